/*
 * Ties a path to the mount that holds it and collects what the engine needs to know of that
 * volume. The mount id from statx picks the row of the mount table; the row's source, when it is a
 * block device, leads on to sysfs, a blkid probe and the ext superblock. The resulting record is a
 * snapshot: mountPresent and loopBackingFile read the system afresh, so that a caller can compare
 * the record with the present state. Used and free space come separately, from an open descriptor.
 */
#include "copyengine/volume/MountedVolume.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/base/Posix.h"
#include "platform/disks/MountTable.h"

namespace mlcopy {

namespace {

bool hasOption(const std::string& options, const char* name) {
    // Whole option names are matched, so "ro" is not found in "rw,errors=remount-ro". A list that
    // cannot be parsed counts as lacking the option.
    return mnt_optstr_get_option(options.c_str(), name, nullptr, nullptr) == 0;
}

// Probes the device itself: the library's cache may still describe an image
// that a reused loop device held before.
std::string blkidTag(const std::string& dev, const char* tag) {
    blkid_probe pr = blkid_new_probe_from_filename(dev.c_str());
    if (!pr) return {};
    std::string r;
    if (blkid_do_safeprobe(pr) == 0) {
        const char* v = nullptr;
        // The value belongs to the probe, so it is copied before the probe is freed.
        if (blkid_probe_lookup_value(pr, tag, &v, nullptr) == 0 && v) r = v;
    }
    blkid_free_probe(pr);
    return r;
}

}  // namespace

// An ext file system keeps nanoseconds only in inodes larger than the
// original 128 bytes; the superblock says how large its inodes are. When it
// cannot be read the default (256 bytes) is assumed.
static bool extInodesHoldNanoseconds(const std::string& device) {
    platform::UniqueFd fd(open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return true;
    // The ext superblock starts at byte 1024, and 96 bytes reach past the inode size at offset 88.
    unsigned char sb[96] = {};
    ssize_t n = pread(fd.get(), sb, sizeof sb, 1024);
    if (n != static_cast<ssize_t>(sizeof sb) || sb[56] != 0x53 || sb[57] != 0xEF) return true;  // no ext magic
    uint32_t rev = sb[76] | sb[77] << 8 | sb[78] << 16 | static_cast<uint32_t>(sb[79]) << 24;
    // Revision 0 has no inode size field and always uses 128. Otherwise the bytes are
    // little-endian: 0x00 0x01 gives 256, which holds nanoseconds.
    unsigned inodeSize = rev == 0 ? 128 : (sb[88] | sb[89] << 8);
    return inodeSize > 128;
}

std::optional<MountedVolume> volumeForPath(const std::string& path) {
    struct statx sx {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID | STATX_BASIC_STATS, &sx) != 0) return std::nullopt;
    // A kernel that does not report mount ids leaves this bit clear, and the id field then means
    // nothing.
    if (!(sx.stx_mask & STATX_MNT_ID)) return std::nullopt;
    for (auto& m : platform::disks::readMountInfo()) {
        // Matching by id rather than by path prefix also finds the right mount where several are
        // stacked on one directory.
        if (static_cast<uint64_t>(m.id) != sx.stx_mnt_id) continue;
        MountedVolume f;
        f.mountPath = m.mountPoint;
        f.fsType = m.fsType;
        f.source = m.source;
        f.mountId = static_cast<uint64_t>(m.id);
        f.readOnly = hasOption(m.mountOptions, "ro");
        struct stat root {};
        if (stat(f.mountPath.c_str(), &root) != 0) return std::nullopt;
        f.dev = root.st_dev;
        struct stat sdev {};
        // Sources such as "tmpfs" or "host:/share" name no device: blockDevice stays 0 and the
        // device's facts stay empty.
        if (!f.source.empty() && f.source[0] == '/' && stat(f.source.c_str(), &sdev) == 0 && S_ISBLK(sdev.st_mode)) {
            f.blockDevice = sdev.st_rdev;
            char link[64];
            snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(sdev.st_rdev), minor(sdev.st_rdev));
            char target[512];
            ssize_t n = readlink(link, target, sizeof target - 1);
            // readlink adds no terminator, hence the byte kept spare. A link ending in
            // "/block/loop3" gives "loop3".
            if (n > 0) {
                target[n] = 0;
                const char* slash = strrchr(target, '/');
                f.bsdName = slash ? slash + 1 : target;
            }
            f.backingFile = loopBackingFile(sdev.st_rdev);
            f.uuid = blkidTag(f.source, "UUID");
            f.name = blkidTag(f.source, "LABEL");
        }
        // Without a label "/mnt/data" is named "data"; the root needs its own case because nothing
        // follows its slash.
        if (f.name.empty()) {
            size_t s = f.mountPath.find_last_of('/');
            f.name = (f.mountPath == "/") ? "/" : f.mountPath.substr(s + 1);
        }
        static const char* aclTypes[] = {"ext2", "ext3",     "ext4",  "xfs",   "btrfs",   "f2fs",
                                         "jfs",  "reiserfs", "tmpfs", "ocfs2", "bcachefs"};
        for (auto t : aclTypes)
            if (f.fsType == t) f.supportsACLs = true;
        // Must come after the type list, whose answer it overrides: btrfs with noacl ends up
        // false.
        if (hasOption(m.superOptions, "noacl")) f.supportsACLs = false;
        static const char* noLinks[] = {"vfat", "msdos", "exfat", "fat", "iso9660", "squashfs"};
        for (auto t : noLinks)
            if (f.fsType == t) f.supportsHardLinks = false;
        static const char* fineTimes[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "tmpfs", "f2fs", "bcachefs", "zfs"};
        for (auto t : fineTimes)
            if (f.fsType == t) f.keepsNanoseconds = true;
        // Replaces the table's answer for ext on a block device, since there the inode size
        // decides, not the type.
        if (f.fsType.rfind("ext", 0) == 0 && f.blockDevice) f.keepsNanoseconds = extInodesHoldNanoseconds(f.source);
        static const char* caseless[] = {"vfat", "msdos", "exfat", "fat", "ntfs", "ntfs3", "cifs", "smb3"};
        for (auto t : caseless)
            if (f.fsType == t) f.caseSensitive = false;
        return f;
    }
    return std::nullopt;
}

bool mountPresent(const MountedVolume& v) {
    // An empty table is one that could not be read (a process always sees
    // its root): cannot tell, so the copy is not stopped on a guess.
    auto mounts = platform::disks::readMountInfo();
    if (mounts.empty()) return true;
    for (auto& m : mounts) {
        if (static_cast<uint64_t>(m.id) == v.mountId && m.mountPoint == v.mountPath && m.source == v.source)
            return true;
    }
    return false;
}

std::string loopBackingFile(dev_t dev) {
    char p[96];
    // Only an attached loop device has this file; for others the read fails and the answer is
    // empty.
    snprintf(p, sizeof p, "/sys/dev/block/%u:%u/loop/backing_file", major(dev), minor(dev));
    auto text = platform::readFile(p);
    if (!text) return {};
    auto lines = platform::splitLines(*text);
    return lines.empty() ? std::string() : lines.front();
}

std::optional<VolumeStats> volumeStats(int fd) {
    struct statvfs s {};
    if (fstatvfs(fd, &s) != 0) return std::nullopt;
    VolumeStats v;
    uint64_t frsize = s.f_frsize ? s.f_frsize : s.f_bsize;
    v.blockSize = static_cast<int64_t>(frsize);
    // Blocks are counted in fragment units: 600 used blocks of 4096 bytes become 600 * 8 = 4800.
    v.usedBlocks512 = static_cast<int64_t>((s.f_blocks - s.f_bfree) * (frsize / 512));
    // The check keeps the unsigned subtraction from wrapping when more inodes are reported free
    // than exist.
    v.usedInodes = s.f_files >= s.f_ffree ? s.f_files - s.f_ffree : 0;
    // f_bavail leaves out blocks reserved for root, so used and available need not add up to the
    // volume's size.
    v.availableBytes = static_cast<int64_t>(s.f_bavail * frsize);
    return v;
}

}  // namespace mlcopy
