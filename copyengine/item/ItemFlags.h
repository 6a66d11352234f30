#pragma once
// The kinds items are reported with, and the file flags (immutable,
// append-only, no-dump) as the target's ioctl sets them.
#include <linux/fs.h>

#include <cstdint>
#include <string>

namespace mlcopy {

// The kinds a walk entry is reported with (the numbers of the classic walk API).
enum ItemKind : int { K_D = 1, K_DEFAULT = 3, K_DNR = 4, K_DP = 6, K_ERR = 7, K_F = 8, K_NS = 10, K_SL = 12 };
int kindOf(uint32_t mode);

inline constexpr int kFlagsLocked = FS_IMMUTABLE_FL | FS_APPEND_FL;
inline constexpr int kFlagsCopied = FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL;

// The file flags of statx attributes.
int flagsFromAttrs(uint64_t attrs);
int getFlags(int fd, int& flags);
int setFlags(int fd, int flags);

// Opens a regular file or folder of the target to change its flags; never a
// device or pipe, never through a final symbolic link.
int openForFlags(int dirfd, const char* name);

// Lifts the immutable and append-only flags (the old flags in `previous`);
// true where the file system has no flags at all.
bool clearLocked(int fd, int* previous = nullptr);

// The item `name` of the folder open as `dirfd`, as a path through /proc.
std::string procEntry(int dirfd, const char* name);

}  // namespace mlcopy
