#include "app/ui/controllers/ApplicationPorts.h"

#include "app/session/headless/DiskManagerVolumeRegistry.h"
#include "app/session/headless/HeadlessMainController.h"
#include "app/ui/controllers/MainController.h"

uint32_t ApplicationScheduledCopyServices::applicationStatus() const { return applicationState().statusWord; }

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
