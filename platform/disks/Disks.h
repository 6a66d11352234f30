#pragma once
// The disk layer: every disk and volume of the machine as the volume model sees
// them, described with the keys of a disk-arbitration description and of an I/O
// registry media entry, plus live volume facts, events and (un)mounting.
//
//   using namespace platform::disks;
//   for (const Disk& d : list()) ...                 // whole disks and their volumes, in order
//   auto d = byBSDName("loop3p1");                   // or byMountPath, byDevicePath, byVolumeUUID
//   d->description.getString(kDAVolumeName);         // "Backup"
//   auto f = volumeFacts("/media/Backup");           // statvfs, statx, flags, probes
//   auto w = watch([](const Event& e) { ... });      // appeared, disappeared, changed, mounted...
//
// Two backends answer: the Linux backend (sysfs, libblkid, mountinfo, loop
// backing files, uevents) and the fixture backend (a plist that describes disks
// and volumes the machine cannot have: APFS containers, roles, volume groups,
// sealed system snapshots, encryption). `backend()` picks the one that
// `platform::Config` names under "DiskBackend" ("linux", or a fixture path).
//
// Conventions of the dictionaries (plist values):
//  - UUIDs are canonical upper-case text ("0B9E6F7A-...").
//  - URLs (DAVolumePath) are file-system paths as text: "/media/Backup"; the
//    running system's root is "/".
//  - Absent facts are absent keys, never empty values.
#include "platform/Dispatch.h"
#include "platform/Plist.h"
#include "platform/base/MLError.h"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::disks {

// Disk-arbitration description keys.
inline constexpr const char* kDAMediaBSDName = "DAMediaBSDName";        // string, "loop3p1"
inline constexpr const char* kDAMediaBSDUnit = "DAMediaBSDUnit";        // integer, unit of the whole disk
inline constexpr const char* kDAMediaBSDMajor = "DAMediaBSDMajor";      // integer
inline constexpr const char* kDAMediaBSDMinor = "DAMediaBSDMinor";      // integer
inline constexpr const char* kDAMediaPath = "DAMediaPath";              // string, the sysfs path
inline constexpr const char* kDAMediaWhole = "DAMediaWhole";            // bool
inline constexpr const char* kDAMediaLeaf = "DAMediaLeaf";              // bool
inline constexpr const char* kDAMediaSize = "DAMediaSize";              // integer, bytes
inline constexpr const char* kDAMediaBlockSize = "DAMediaBlockSize";    // integer, bytes
inline constexpr const char* kDAMediaWritable = "DAMediaWritable";      // bool
inline constexpr const char* kDAMediaRemovable = "DAMediaRemovable";    // bool
inline constexpr const char* kDAMediaEjectable = "DAMediaEjectable";    // bool
inline constexpr const char* kDAMediaName = "DAMediaName";              // string
inline constexpr const char* kDAMediaKind = "DAMediaKind";              // string, "IOMedia"
inline constexpr const char* kDAMediaContent = "DAMediaContent";        // string
inline constexpr const char* kDAMediaUUID = "DAMediaUUID";              // UUID text
inline constexpr const char* kDAVolumeKind = "DAVolumeKind";            // string, "ext4", "btrfs", "msdos", "apfs"
inline constexpr const char* kDAVolumeType = "DAVolumeType";            // string, the format description
inline constexpr const char* kDAVolumeName = "DAVolumeName";            // string, the label
inline constexpr const char* kDAVolumeUUID = "DAVolumeUUID";            // UUID text
inline constexpr const char* kDAVolumePath = "DAVolumePath";            // path text, present while mounted
inline constexpr const char* kDAVolumeMountable = "DAVolumeMountable";  // bool
inline constexpr const char* kDAVolumeNetwork = "DAVolumeNetwork";      // bool
inline constexpr const char* kDADeviceInternal = "DADeviceInternal";    // bool
inline constexpr const char* kDADeviceProtocol = "DADeviceProtocol";    // string, "USB", "SATA", "Virtual Interface"...
inline constexpr const char* kDADeviceModel = "DADeviceModel";          // string
inline constexpr const char* kDADeviceVendor = "DADeviceVendor";        // string
inline constexpr const char* kDABusName = "DABusName";                  // string

// I/O registry media property keys. The Linux backend sets those it can tell;
// the APFS-only ones ("Role", "VolGroupUUID", "VolGroupMntFromName") come only
// from fixtures.
inline constexpr const char* kIOBSDName = "BSD Name";
inline constexpr const char* kIOBSDUnit = "BSD Unit";
inline constexpr const char* kIOBSDMajor = "BSD Major";
inline constexpr const char* kIOBSDMinor = "BSD Minor";
inline constexpr const char* kIOSize = "Size";
inline constexpr const char* kIOPreferredBlockSize = "Preferred Block Size";
inline constexpr const char* kIOWhole = "Whole";
inline constexpr const char* kIOLeaf = "Leaf";
inline constexpr const char* kIOWritable = "Writable";
inline constexpr const char* kIORemovable = "Removable";
inline constexpr const char* kIOEjectable = "Ejectable";
inline constexpr const char* kIOContent = "Content";
inline constexpr const char* kIOContentHint = "Content Hint";
inline constexpr const char* kIOUUID = "UUID";
inline constexpr const char* kIOPartitionID = "Partition ID";
inline constexpr const char* kIOEncrypted = "Encrypted";        // bool (LUKS on Linux)
inline constexpr const char* kIOImagePath = "image-path";       // data: UTF-8 bytes of the image file's path
inline constexpr const char* kIORole = "Role";                  // array of strings
inline constexpr const char* kIOVolGroupUUID = "VolGroupUUID";  // UUID text
inline constexpr const char* kIOVolGroupMntFromName = "VolGroupMntFromName";  // "/dev/disk3s1s1"

// One disk: a whole disk, or a partition / volume on it.
struct Disk {
    std::string bsdName;     // kernel name ("sda1", "loop3p1", "nvme0n1p2"); fixture names ("disk3s1")
    std::string devicePath;  // "/dev/" + bsdName
    std::string wholeDisk;   // BSD name of the whole disk; a whole disk names itself
    bool whole = false;
    // The whole disk's unit: its index among the present whole disks in natural
    // order of their names (loop2 before loop10); the same for a whole disk and
    // its children. It moves when other whole disks come and go, so code that
    // groups disks compares `wholeDisk` names, never units.
    int64_t unit = 0;
    std::optional<int> partition;       // partition number; none for a whole disk
    std::vector<std::string> children;  // whole disk: BSD names of its partitions/volumes, in order
    // The parent in the registry (for "image-path" and other inherited properties):
    // the whole disk for a partition; an APFS container's physical store in fixtures.
    std::optional<std::string> registryParent;
    dev_t device = 0;  // device number (0 in fixtures without a device)
    // What makes this the same disk from one listing to the next beside its name
    // (a loop device's backing file): a name that comes back with another
    // identity is another disk.
    std::string identity;
    plist::Value description;  // dictionary of DA keys
    plist::Value media;        // dictionary of registry keys

    bool mounted() const { return description.contains(kDAVolumePath); }
    std::optional<std::string> mountPath() const;
    std::optional<std::string> volumeName() const;
    std::optional<std::string> volumeUUID() const;
    std::optional<std::string> volumeKind() const;
};

// Natural order of names: digit runs compare as numbers ("loop2" < "loop10").
bool naturalLess(std::string_view a, std::string_view b);

// Facts of a mounted volume, read live from the file system.
struct VolumeFacts {
    std::string mountPath;                         // the mount point ("/" for the root)
    std::optional<std::string> bsdName;            // the disk under it, when it is one we list
    std::string source;                            // mount source ("/dev/loop3")
    std::string fsType;                            // kernel type ("ext4", "btrfs", "vfat")
    std::string mountOptions;                      // per-mount options ("rw,relatime")
    std::string superOptions;                      // file-system options
    std::optional<std::string> volumeName;         // the label
    std::optional<std::string> localizedName;      // the label, else the mount folder's name
    std::optional<std::string> volumeUUID;         // UUID text
    std::optional<std::string> formatDescription;  // as DAVolumeType
    dev_t device = 0;                              // st_dev of the mount point
    uint64_t fsid = 0;                             // statvfs f_fsid
    std::vector<uint8_t> volumeIdentifier;  // identifies the file system (its UUID bytes, else the device number)

    uint64_t blockSize = 0;  // f_frsize
    uint64_t totalBlocks = 0, freeBlocks = 0, availableBlocks = 0;
    uint64_t totalBytes() const { return totalBlocks * blockSize; }
    uint64_t freeBytes() const { return freeBlocks * blockSize; }
    uint64_t availableBytes() const { return availableBlocks * blockSize; }
    uint64_t usedBytes() const { return (totalBlocks - freeBlocks) * blockSize; }
    std::optional<uint64_t> fileCount;       // items in use, where the file system counts them
    std::optional<uint64_t> directoryCount;  // none on Linux; fixtures may give it

    bool readOnly = false;
    bool noSuid = false, noDev = false, noExec = false;
    bool permissionsEnabled = true;  // false where the file system keeps no owners (FAT, exFAT, NTFS)
    bool journaling = false;
    bool supportsACLs = false;
    bool caseSensitive = true;
    bool casePreserving = true;
    bool supportsHardLinks = false;
    bool supportsSparseFiles = false;
    bool ejectable = false, removable = false, internal = true;
    bool browsable = true;
    bool network = false;
    std::optional<std::string> remountURL;  // none for local volumes
};

// Facts of the volume that holds `path` (any path on it).
std::expected<VolumeFacts, MLError> volumeFacts(const std::string& path);
// The bytes free to users on the volume that holds `path`: volumeFacts'
// availableBytes() without the rest of the facts (lists of volumes ask it of
// every volume they show).
std::expected<std::uint64_t, MLError> availableBytes(const std::string& path);
// The mount point of the volume that holds `path`.
std::optional<std::string> mountPointOf(const std::string& path);

// Events.
enum class EventKind {
    DiskAppeared,
    DiskDisappeared,
    DescriptionChanged,  // `changedKeys` lists the description keys that changed
    VolumeMounted,       // `newPath`
    VolumeUnmounted,     // `oldPath`
    VolumeRenamed,       // `oldName`/`newName`, `oldPath`/`newPath`
};
const char* eventKindName(EventKind k);

struct Event {
    EventKind kind;
    Disk disk;  // the disk now (as it was last seen, for DiskDisappeared)
    std::vector<std::string> changedKeys;
    std::optional<std::string> oldPath, newPath;
    std::optional<std::string> oldName, newName;
};

using EventHandler = std::function<void(const Event&)>;

struct WatchOptions {
    // Report every disk present at the start as DiskAppeared (as a new
    // disk-arbitration session does).
    bool reportExisting = false;
    // Deliver each event with an asynchronous block on this queue instead of on
    // the watch's own thread (order is kept on a serial queue).
    dispatch::Queue queue;
};

// A running watch; events stop when it is destroyed. The handler runs on the
// watch's own thread (or the options' queue), one event at a time, in order; it
// must not destroy the watch. Events are reported relative to the state at the
// moment watch() returned.
class Watch {
public:
    virtual ~Watch() = default;
};

struct MountOptions {
    bool readOnly = false;
    std::optional<std::string> mountPoint;  // default: under VolumesRoot by the volume's name
};

struct UnmountOptions {
    bool force = false;  // lazy detach when busy
};

// The backend interface; both backends implement it.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::string name() const = 0;  // "linux" or "fixture"

    // Every disk, whole disks and their children, in natural order of whole disks,
    // each whole disk followed by its children in partition order.
    virtual std::vector<Disk> list() = 0;
    virtual std::optional<Disk> byBSDName(std::string_view bsdName);  // "loop3p1" or "/dev/loop3p1"
    virtual std::optional<Disk> byMountPath(std::string_view path);   // exact mount point
    virtual std::optional<Disk> byDevicePath(std::string_view path);  // device node (symlinks resolved)
    virtual std::optional<Disk> byVolumeUUID(std::string_view uuid);  // any case
    // Whether a device node exists for the name ("disk2s1" or "/dev/disk2s1"): in
    // fixtures the listed disks stand for their nodes.
    virtual bool deviceExists(std::string_view bsdNameOrPath);

    virtual std::expected<VolumeFacts, MLError> volumeFacts(const std::string& path) = 0;
    virtual std::expected<std::uint64_t, MLError> availableBytes(const std::string& path);

    virtual std::expected<std::string, MLError> mount(std::string_view bsdName, const MountOptions& o) = 0;
    virtual std::expected<void, MLError> unmount(std::string_view bsdName, const UnmountOptions& o) = 0;

    virtual std::unique_ptr<Watch> watch(EventHandler handler, const WatchOptions& o) = 0;

    // Local snapshots of the volume mounted at `mountPath` (names, oldest first);
    // btrfs read-only snapshots in its ".mlsnapshots" folder on Linux.
    virtual std::vector<std::string> localSnapshots(const std::string& mountPath) = 0;
    virtual std::expected<std::string, MLError> createLocalSnapshot(const std::string& mountPath) = 0;
    virtual std::expected<void, MLError> deleteLocalSnapshot(const std::string& mountPath, const std::string& name) = 0;
    // Whether backups leave `path` out.
    virtual bool isExcludedFromBackup(const std::string& path) = 0;
};

// The process's backend, chosen once from Config "DiskBackend".
Backend& backend();
// Replaces the process's backend (tests); returns the previous one.
std::unique_ptr<Backend> setBackend(std::unique_ptr<Backend> b);
std::unique_ptr<Backend> makeLinuxBackend();
std::expected<std::unique_ptr<Backend>, MLError> makeFixtureBackend(const std::string& fixturePath);

// Short forms over backend().
inline std::vector<Disk> list() { return backend().list(); }
inline std::optional<Disk> byBSDName(std::string_view n) { return backend().byBSDName(n); }
inline std::optional<Disk> byMountPath(std::string_view p) { return backend().byMountPath(p); }
inline std::optional<Disk> byDevicePath(std::string_view p) { return backend().byDevicePath(p); }
inline std::optional<Disk> byVolumeUUID(std::string_view u) { return backend().byVolumeUUID(u); }
inline bool deviceExists(std::string_view n) { return backend().deviceExists(n); }
inline std::unique_ptr<Watch> watch(EventHandler h, const WatchOptions& o = {}) {
    return backend().watch(std::move(h), o);
}
inline std::expected<std::string, MLError> mount(std::string_view bsd, const MountOptions& o = {}) {
    return backend().mount(bsd, o);
}
inline std::expected<void, MLError> unmount(std::string_view bsd, const UnmountOptions& o = {}) {
    return backend().unmount(bsd, o);
}

// Mounts the file system of TYPE on DEVICE at TARGET; 0 or the error number.
// Every mount the system makes goes through here and is nosuid and nodev: a
// set-user-id program or a device node that a volume or image brings along
// never acts for its owner, whoever runs or opens it.
int mountFileSystem(const std::string& device, const std::string& target, const std::string& type, bool readOnly);

// The whole disk of a disk, its children, its registry parent.
std::optional<Disk> wholeDiskOf(const Disk& d);
std::vector<Disk> childrenOf(const Disk& d);
// A registry property of the disk's media, searched upward through its registry
// parents (partition → whole disk → ...) when `searchParents`.
std::optional<plist::Value> mediaProperty(const Disk& d, std::string_view key, bool searchParents = false);

}  // namespace platform::disks
