/*
 * Builds one headless object per port and registers it as that port's default.
 */
#include "app/session/headless/HeadlessDefaults.h"

#include "app/session/headless/EmptyVolumeRegistry.h"
#include "app/session/headless/HeadlessAlertPresenter.h"
#include "app/session/headless/HeadlessMainController.h"
#include "app/session/headless/HeadlessScheduledCopyServices.h"

void installHeadlessDefaults() {
    // The ports receive bare addresses, so the objects are static and outlive this call; calling
    // again registers the same four.
    static HeadlessAlertPresenter presenter;
    static HeadlessMainController shell;
    static EmptyVolumeRegistry registry;
    static HeadlessScheduledCopyServices scheduled;
    AlertPresenter::setDefault(&presenter);
    MainControllerServices::setDefault(&shell);
    VolumeRegistry::setDefault(&registry);
    ScheduledCopyServices::setDefault(&scheduled);
}
