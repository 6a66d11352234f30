#include "app/ui/controllers/ApplicationPorts.h"

#include "app/session/headless/DiskManagerVolumeRegistry.h"
#include "app/session/headless/HeadlessMainController.h"
#include "app/ui/controllers/MainController.h"

namespace {
// The main controller while it is installed; none before and after.
MainController* mainController() { return dynamic_cast<MainController*>(&MainControllerServices::shared()); }
}  // namespace

uint32_t ApplicationScheduledCopyServices::applicationStatus() const {
    const auto* controller = mainController();
    return controller ? controller->applicationStatus() : applicationState().statusWord;
}

std::optional<bool> ApplicationScheduledCopyServices::errorOccurredDuringUnAttendedSession() const {
    const auto* controller = mainController();
    return controller ? controller->errorOccurredDuringUnAttendedSession() : false;
}

void ApplicationScheduledCopyServices::handleQuitScriptCommand(const ScriptCommandDescription& command) {
    // The deferred quit of a scripting client; without a main controller
    // there is no application to quit.
    if (auto* controller = mainController()) controller->handleQuitScriptCommand(command);
}

void installApplicationPorts(AlertPresenter& presenter) {
    // Before the main controller exists and after it has gone there is no
    // main window and no document: what a program without a display has.
    static HeadlessMainController noMainWindow;
    static ApplicationScheduledCopyServices scheduled;
    static DiskManagerVolumeRegistry registry;
    AlertPresenter::setDefault(&presenter);
    MainControllerServices::setDefault(&noMainWindow);
    ScheduledCopyServices::setDefault(&scheduled);
    VolumeRegistry::setDefault(&registry);
}
