/*
 * Hands out the installed services object, or a default one built on first need while the atomic
 * pointer is null; installed objects are not owned.
 */
#include "app/session/MLScheduledCopyServices.h"

#include <atomic>

namespace {
MLScheduledCopyServices& headless()
{
    static MLScheduledCopyServices s;
    return s;
}
std::atomic<MLScheduledCopyServices*> gShared{nullptr};
}  // namespace

MLScheduledCopyServices& MLScheduledCopyServices::shared()
{
    MLScheduledCopyServices* s = gShared.load();
    return s ? *s : headless();
}

void MLScheduledCopyServices::setShared(MLScheduledCopyServices* services) { gShared.store(services); }
