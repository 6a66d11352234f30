#pragma once
// The mount table of this process, read through libmount: the one reader every
// library uses, so that escapes in paths and odd lines are handled one way.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::disks {

// One mount of /proc/self/mountinfo, its paths with the escapes decoded.
struct MountEntry {
    int id = 0;
    dev_t device = 0;  // st_dev of the mount (maj:min field)
    std::string root;  // root of the mount within its file system
    std::string mountPoint;
    std::string mountOptions;  // per-mount options ("rw,nosuid,nodev,relatime")
    std::string fsType;
    std::string source;        // "/dev/loop3", "tmpfs", "none", ...
    std::string superOptions;  // the file system's own options
    dev_t sourceDevice = 0;    // rdev of the source when it is a block device node
};

// Every mount in the order the kernel lists them (later mounts last); empty
// when the table cannot be read.
std::vector<MountEntry> readMountInfo();

// The mount that holds `realPath` (already resolved), by mount id when the
// kernel tells it, else by the longest mount-point prefix on the same device.
std::optional<MountEntry> mountHolding(const std::string& realPath, const std::vector<MountEntry>& mounts);

// Whether the local snapshot `name` of the volume mounted at `volumeMountPath`
// is mounted somewhere: a mount of the same file system has the snapshot's
// folder (".mlsnapshots/NAME" of the volume) as its root.
bool localSnapshotIsMounted(const std::string& volumeMountPath, const std::string& name,
                            const std::vector<MountEntry>& mounts);

}  // namespace platform::disks
