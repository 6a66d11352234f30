// The main window's side of the privacy permissions: the sheet of a copy
// that ends in sleep or shut-down without the permission to do so.
#include "app/session/settings/MLSessionSettings.h"
#include "app/ui/controllers/AccessPermission.h"
#include "app/ui/controllers/MainController.h"
#include "app/ui/controllers/ModalAlerts.h"

// The completion gets true for the first button and false for any other response. Without a view
// no sheet is shown and the completion is not called.
void MainController::presentSettingsSleepOrShutdownAccessAlertWithCompletion(std::function<void(bool)> completion) {
    if (!view_) return;
    AlertRequest alert{
        AlertStyle::Critical,
        "Authorization Required",
        "This copy is set to Shut Down or Sleep, but you have denied Mirrorlark’s access to Finder.\n\nClick \"Open "
        "Security & Privacy\" and we’ll guide you through the process of allowing access (or change this copy to not "
        "use Sleep or Shut Down).",
        {"Open Security & Privacy", "Don’t Allow"}};
    runModalSheetWithWindow(AlertPresenter::shared(), std::move(alert), view_->windowHandle(),
                            [completion = std::move(completion)](long response) {
                                if (completion) completion(response == kAlertFirstButtonReturn);
                            });
}

// Returns true once the sheet has been asked for, and false when the copy needs no permission or
// already has it. The user's answer does not change the return value; it only decides whether
// access is requested.
bool MainController::_askForAutomationPermissionIfNeeded() {
    auto d = document();
    // The need comes first, so the permission is looked up only for a copy that uses it.
    if (!d || !d->needsSleepOrShutdownPermission()) return false;
    if (BundlePermissions::hasSleepAndShutdownPermission()) return false;
    presentSettingsSleepOrShutdownAccessAlertWithCompletion([](bool accepted) {
        if (!accepted) return;
        if (auto* kit = PrivacyPermissionKit::shared()) kit->requestAccess("Privacy_Automation");
    });
    return true;
}
