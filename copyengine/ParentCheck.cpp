#include "copyengine/ParentCheck.h"

#include <unistd.h>

#include <string>

#include "foundation/RunningApplication.h"
#include "platform/Processes.h"

namespace mlcopy {

// The process that started this process group (the parent of its leader), for
// the refusal's message when that process is no application; 0 when the
// leader is gone.
static pid_t groupStarter() {
    auto stat = platform::Processes::stat(getpgrp());
    return stat ? stat->parent : 0;
}

bool parentIsLegitimate(pid_t& parentPid) {
    auto app = RunningApplication::currentApplication().parentApplication();
    parentPid = app ? app->processIdentifier() : groupStarter();
    return app && app->isLegitimate();
}

}  // namespace mlcopy
