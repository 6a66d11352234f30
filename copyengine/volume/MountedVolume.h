#pragma once
// What the copy engine needs to know about the two volumes, read from the
// mount table, statx and statvfs: the mount that holds a path, its device,
// file-system type and UUID, and what the file system supports.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace mlcopy {

struct MountedVolume {
    std::string mountPath;      // the mount point of the volume
    std::string name;           // label, else the mount point's last component
    std::string fsType;         // "ext4", "xfs", "btrfs", ...
    std::string source;         // mount source ("/dev/loop3")
    std::string bsdName;        // kernel name of the source device ("loop3"), or empty
    std::string uuid;           // file-system UUID, or empty
    uint64_t mountId = 0;       // mount id (statx STATX_MNT_ID)
    dev_t dev = 0;              // st_dev of the mount root
    dev_t blockDevice = 0;      // rdev of the source block device, 0 when none
    bool supportsACLs = false;  // POSIX access and default ACLs
    bool supportsHardLinks = true;
    bool caseSensitive = true;
    bool readOnly = false;
    bool keepsNanoseconds = false;  // item times are stored to the nanosecond
    std::string backingFile;        // for a loop device: the file behind it
};

// The volume that holds `path` (the mount whose id statx reports for it).
std::optional<MountedVolume> volumeForPath(const std::string& path);

// True while the mount is in this process's mount table: the same id, mount
// point and device (ids are reused once a mount is gone).
bool mountPresent(const MountedVolume& v);

// The file behind a loop device (empty for other devices).
std::string loopBackingFile(dev_t blockDevice);

// Volume statistics: used blocks in 512-byte units, block size, used inodes.
struct VolumeStats {
    int64_t usedBlocks512 = 0;
    int64_t blockSize = 512;
    uint64_t usedInodes = 0;
    int64_t availableBytes = 0;
};
std::optional<VolumeStats> volumeStats(int fd);

}  // namespace mlcopy
