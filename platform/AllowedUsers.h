#pragma once
// The allow list of the root helpers: the users who may use the setuid agent
// and the snapshot service. One user name or decimal uid a line; unlocking the
// agent writes it, locking clears it. Only a list that root owns and nobody else
// can change counts: anything else allows nobody.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char* kAllowedUsersFile = "/etc/mirrorlark/allowed-users";

// The list in force: the fixed file for a setuid process; for any other process
// the platform configuration's "AllowedUsersFile" when set, else the fixed file.
std::filesystem::path allowedUsersFile();

// The lines of the list, trimmed, empty ones dropped; nothing when the list is
// missing or fails the ownership check (regular file, owner root, not writable by
// group or others, in a root-owned folder that group and others cannot write).
std::vector<std::string> readAllowedUsers(const std::filesystem::path& file);

// Whether `uid` is on the list, by its user name or by its number.
bool isUserAllowed(uid_t uid, const std::filesystem::path& file);
bool isUserAllowed(uid_t uid);

// The list with the user of `uid` added at its end (by name, or by number for a
// uid without a name), unchanged when a line names that user already.
std::vector<std::string> withUserAllowed(std::vector<std::string> users, uid_t uid);
// The list without every line that names the user of `uid`.
std::vector<std::string> withUserRemoved(std::vector<std::string> users, uid_t uid);
// The text of a list as it is written: one entry a line.
std::string allowedUsersText(const std::vector<std::string>& users);

}  // namespace platform
