/*
 * Returns the installed services, or a function-local headless instance while the atomic pointer
 * is null; the installer keeps ownership.
 */
#include "app/session/MainControllerServices.h"


#include <atomic>

namespace {
std::atomic<MainControllerServices*> gServices{nullptr};
}

MainControllerServices& MainControllerServices::shared()
{
    static MainControllerServices headless;
    auto* s = gServices.load();
    return s ? *s : headless;
}

void MainControllerServices::setShared(MainControllerServices* services) { gServices.store(services); }
