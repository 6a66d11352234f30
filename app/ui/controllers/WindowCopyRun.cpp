/*
 * Hands the run's start, its status view and its checks before loading the plan and starting the
 * agent to the main window's controller, a refusal coming back as an error text that may be empty.
 */
#include "app/ui/controllers/WindowCopyRun.h"

#include "app/ui/controllers/MainController.h"

WindowCopyRun::WindowCopyRun(MainController& controller) : CopyRun(controller), controller_(controller) {}

void WindowCopyRun::transcriptStarted() {
    CopyRun::transcriptStarted();
    controller_.transcriptStarted();
}

void WindowCopyRun::showStatusView() { controller_.showStatusView(); }

std::expected<void, std::string> WindowCopyRun::checkBeforeLoadingPlan() {
    // A refusal here is passed on unchanged and ends the checks, so the permission alert is not
    // raised as well.
    if (auto checked = controller_.checkEncryptedTargetVolumeGroup(); !checked) return checked;
    // The copy ends in sleep or shut-down without the permission: its sheet says so.
    if (controller_._askForAutomationPermissionIfNeeded()) return std::unexpected(std::string());
    return {};
}

std::expected<void, std::string> WindowCopyRun::checkBeforeStartingAgent() {
    return controller_.checkUpgradeLocation();
}
