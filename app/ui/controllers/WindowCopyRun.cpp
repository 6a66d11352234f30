#include "app/ui/controllers/WindowCopyRun.h"

#include "app/ui/controllers/MainController.h"

WindowCopyRun::WindowCopyRun(MainController& controller) : CopyRun(controller), controller_(controller) {}

void WindowCopyRun::transcriptStarted() {
    CopyRun::transcriptStarted();
    controller_.transcriptStarted();
}

void WindowCopyRun::showStatusView() { controller_.showStatusView(); }

std::expected<void, std::string> WindowCopyRun::checkBeforeLoadingPlan() {
    return controller_.checkEncryptedTargetVolumeGroup();
}

std::expected<void, std::string> WindowCopyRun::checkBeforeStartingAgent() {
    return controller_.checkUpgradeLocation();
}
