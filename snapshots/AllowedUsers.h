#pragma once
// Who besides root may use the snapshot service: the users named on the
// root-owned allow list (one user name or numeric user id a line).
#include <sys/types.h>

#include <filesystem>

namespace snapshots {

inline constexpr const char* kAllowedUsersFile = "/etc/mirrorlark/allowed-users";

// The allow list in use: the configured "AllowedUsersFile" (a seam for tests
// that run as root), else the system file. Setuid programs always use the
// system file.
std::filesystem::path allowedUsersFile();

// Whether `uid` may connect: root always; anyone else only when listed in a
// file that is owned by root and writable by no one else.
bool isAllowedPeer(uid_t uid, const std::filesystem::path& list);

}  // namespace snapshots
