#include "copyengine/ParentCheck.h"

#include "foundation/MLRunningApplication.h"

namespace mlcopy {

bool parentIsLegitimate(pid_t& parentPid) {
    auto app = MLRunningApplication::currentApplication().parentApplication();
    parentPid = app ? app->processIdentifier() : 0;
    return app && app->isLegitimate();
}

}  // namespace mlcopy
