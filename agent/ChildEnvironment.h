#pragma once
// The environment every command of the agent runs with. The agent runs commands
// as root on behalf of a caller, so nothing of the caller's environment reaches
// them but a fixed list of harmless names: LANG, LC_*, TZ, and
// MIRRORLARK_PLATFORM when the caller itself is root. PATH and HOME are root's
// own, never the caller's: a caller's home holds start-up files and tool
// configurations that root must not read. Loader and shell start-up variables
// (LD_PRELOAD, LD_LIBRARY_PATH, BASH_ENV, SHELLOPTS, ...) and the command
// pipe's descriptor number never pass.
#include <string>
#include <vector>

namespace mlagent {

inline constexpr char kCommandPath[] = "PATH=/bin:/sbin:/usr/bin:/usr/sbin";
inline constexpr char kCommandHome[] = "HOME=/root";

bool isPassedToCommands(const std::string& name, bool callerIsRoot);

// The fixed PATH and HOME, then the entries of `environment` (a
// NULL-terminated "NAME=value" array) that pass, in their order.
std::vector<std::string> childEnvironment(char* const* environment, bool callerIsRoot);

}  // namespace mlagent
