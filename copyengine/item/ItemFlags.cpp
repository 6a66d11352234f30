/*
 * Translates statx attributes into the bits of the flag ioctls, and lifts locks by reading the
 * flags before writing them back, since the ioctl replaces the whole set.
 */
#include "copyengine/item/ItemFlags.h"

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

namespace mlcopy {

int kindOf(uint32_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR:
            return K_D;
        case S_IFREG:
            return K_F;
        case S_IFLNK:
            return K_SL;
        default:
            return K_DEFAULT;
    }
}

int flagsFromAttrs(uint64_t attrs) {
    int flags = 0;
    if (attrs & STATX_ATTR_IMMUTABLE) flags |= FS_IMMUTABLE_FL;
    if (attrs & STATX_ATTR_APPEND) flags |= FS_APPEND_FL;
    if (attrs & STATX_ATTR_NODUMP) flags |= FS_NODUMP_FL;
    return flags;
}

int getFlags(int fd, int& flags) { return ioctl(fd, FS_IOC_GETFLAGS, &flags); }
int setFlags(int fd, int flags) { return ioctl(fd, FS_IOC_SETFLAGS, &flags); }

int openForFlags(int dirfd, const char* name) {
    // O_NONBLOCK keeps a pipe under this name from making the open wait for a writer.
    return openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool clearLocked(int fd, int* previous) {
    int flags = 0;
    // A file system without flags cannot lock an item, so this is a success, and `previous` stays
    // unwritten.
    if (getFlags(fd, flags) != 0) return errno == ENOTTY || errno == EOPNOTSUPP;
    if (previous) *previous = flags;
    if (!(flags & kFlagsLocked)) return true;
    return setFlags(fd, flags & ~kFlagsLocked) == 0;
}

std::string procEntry(int dirfd, const char* name) { return "/proc/self/fd/" + std::to_string(dirfd) + "/" + name; }

}  // namespace mlcopy
