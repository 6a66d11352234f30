#include "agent/CallerCheck.h"

#include "platform/AllowedUsers.h"
#include "platform/CodeCheck.h"

#include <unistd.h>

#include <cstdio>

namespace mlagent {

std::optional<std::string> refusalForCaller(uid_t realUid, pid_t parent) {
    if (realUid == 0) return std::nullopt;
    char line[160];
    if (!platform::isUserAllowed(realUid)) {
        std::snprintf(line, sizeof line, "MLAgent %i refused: user %u is not on the allowed-users list. \n", ::getpid(),
                      static_cast<unsigned>(realUid));
        return std::string(line);
    }
    // The parent must still be the one the agent started under: a parent that
    // has gone could have been replaced by another process with its number.
    if (::getppid() == parent && platform::CodeCheck::isLegitimate(parent)) return std::nullopt;
    std::snprintf(line, sizeof line, "MLAgent %i refused: parent process %i is not the application. \n", ::getpid(),
                  static_cast<int>(parent));
    return std::string(line);
}

}  // namespace mlagent
