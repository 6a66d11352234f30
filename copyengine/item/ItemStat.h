#pragma once
// The compact status record the walk keeps per item, and the flags of an item
// that a copy carries over.
#include <linux/stat.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace mlcopy {

struct ItemStat {
    uint64_t ino = 0, size = 0, blocks = 0, attrs = 0;
    uint64_t mntId = 0;  // the mount it was reached through (0 when the kernel does not say)
    int64_t mtimeSec = 0, atimeSec = 0;
    uint32_t mtimeNsec = 0, atimeNsec = 0;
    uint32_t mode = 0, uid = 0, gid = 0, nlink = 0, blksize = 0;
    dev_t dev = 0, rdev = 0;
};

bool statAt(int dirfd, const char* name, ItemStat& st);  // statx, links not followed

// The flags that lock an item against change, and those a copy carries over,
// as statx reports them.
inline constexpr uint64_t kStatxLocked = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
inline constexpr uint64_t kStatxCopied = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND | STATX_ATTR_NODUMP;

// An inode of one file system: btrfs numbers the inodes of each subvolume
// afresh, so the number alone does not tell two files apart.
struct InodeKey {
    dev_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const InodeKey&) const = default;
    static InodeKey of(const ItemStat& st) { return {st.dev, st.ino}; }
};
struct InodeKeyHash {
    size_t operator()(const InodeKey& key) const noexcept {
        return std::hash<uint64_t>()(key.ino * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(key.dev));
    }
};

}  // namespace mlcopy
