#pragma once
// The setuid agent's own check of who started it: a caller whose real uid is
// not root must be on the root-owned allow list, and its parent must be the
// application of the agent's own bundle.
#include <sys/types.h>

#include <optional>
#include <string>

namespace mlagent {

// The line the agent writes to its error pipe when it must not serve this
// caller; nothing when it may.
std::optional<std::string> refusalForCaller(uid_t realUid, pid_t parent);

}  // namespace mlagent
