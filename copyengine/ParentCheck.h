#pragma once
// Whether MLCopy was started, directly or through the agent, by the
// application: the parent of the oldest member of this process's group must
// be the bundle's application executable or a configured trusted parent.
#include <sys/types.h>

namespace mlcopy {

// Answers the parent application's process id in `parentPid` (0 when none).
bool parentIsLegitimate(pid_t& parentPid);

}  // namespace mlcopy
