#include "copyengine/ParentCheck.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/RunningApplication.h"

namespace mlcopy {

// The process that started this process group (the parent of its leader), for
// the refusal's message when that process is no application; 0 when the
// leader is gone.
static pid_t groupStarter() {
    std::ifstream in("/proc/" + std::to_string(getpgrp()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

bool parentIsLegitimate(pid_t& parentPid) {
    auto app = RunningApplication::currentApplication().parentApplication();
    parentPid = app ? app->processIdentifier() : groupStarter();
    return app && app->isLegitimate();
}

}  // namespace mlcopy
