// The main window's information area as the summary and options views see
// it: their controllers wired to the window, Copy Now from the snapshot
// picker, and the views' preparation before each comes on screen.
#include "app/session/runs/CommandProcessor.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/ui/controllers/MainController.h"

void MainController::wireInformationArea() {
    auto& picker = summaryView_.snapshotViewController();
    picker.start = [this] {
        if (copyNowEnabled()) start();
    };
    optionsView_.beginFilePanel = [this](const FilePanelRequest& request,
                                         std::function<void(std::optional<FilePanelResult>)> completion) {
        if (view_)
            view_->beginFilePanel(request, std::move(completion));
        else
            completion(std::nullopt);
    };
    // The new-version view: upgrade now, or back to the summary.
    upgradeView_.upgrade = [this] { performUpgrade(); };
    upgradeView_.notNow = [this] { displayInfoViewAtIndex(0); };
    summaryView_.awakeFromNib();
}

void MainController::informationViewWillAppear(int index) {
    if (index == 0) summaryView_.crossFadeViewWillSwitchToSubview();
    if (index == 3) upgradeView_.crossFadeViewWillSwitchToSubview();
}

bool MainController::copyNowEnabled() const {
    return summaryView_.snapshotViewController().state().segmentEnabled[0] &&
           !CommandProcessor::sharedProcessor().busy() && MLAppSettings::sharedSettings().runMode() != -1;
}
