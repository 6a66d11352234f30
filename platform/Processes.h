#pragma once
// Facts about any process, read from /proc: arguments, environment, parent,
// process group and its members, start time, executable, owner. Reading another
// user's environment needs the rights /proc asks for (the same user or root).
// Errors are NSPOSIXErrorDomain with the errno: ESRCH for a process that does not
// exist, EACCES/EPERM where /proc refuses.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/base/MLError.h"

namespace platform {

struct ProcessStat {
    pid_t pid = -1;
    std::string name;  // the kernel's short name (comm)
    char state = '?';  // R, S, D, Z, T, ...
    pid_t parent = -1;
    pid_t processGroup = -1;
    pid_t session = -1;
    unsigned long long startTicks = 0;  // clock ticks after boot
};

class Processes {
public:
    static std::expected<std::vector<std::string>, MLError> arguments(pid_t pid);
    static std::expected<std::map<std::string, std::string>, MLError> environment(pid_t pid);
    // The environment as the kernel keeps it: every NAME=VALUE string, in order.
    static std::expected<std::vector<std::string>, MLError> environmentStrings(pid_t pid);
    static std::expected<ProcessStat, MLError> stat(pid_t pid);
    static std::expected<pid_t, MLError> parent(pid_t pid);
    static std::expected<pid_t, MLError> processGroup(pid_t pid);
    // Every live process in process group `pgid`, by rising pid.
    static std::expected<std::vector<pid_t>, MLError> groupMembers(pid_t pgid);
    static std::expected<std::chrono::system_clock::time_point, MLError> startTime(pid_t pid);
    // The executable's path; a file deleted since it started keeps the kernel's " (deleted)" suffix.
    static std::expected<std::filesystem::path, MLError> executablePath(pid_t pid);
    static std::expected<uid_t, MLError> uid(pid_t pid);  // real user
    static std::expected<uid_t, MLError> effectiveUid(pid_t pid);
    // Every process id now in /proc, by rising pid.
    static std::vector<pid_t> all();
};

}  // namespace platform
