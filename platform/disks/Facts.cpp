// Live facts of a mounted volume: statvfs, statx, the mount's options and a few
// probes of what the file system can do.
#include "platform/disks/Disks.h"
#include "platform/disks/Internal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

namespace platform::disks::detail {

namespace fs = std::filesystem;

namespace {

// Compares whole comma-separated items, so a wanted "ro" does not match inside
// "errors=remount-ro". For "rw,noacl" and "noacl" the first round compares "rw" (b=0, e=2) and the
// second compares "noacl" (b=3, e=8), which matches.
bool hasOption(const std::string& opts, const std::string& want) {
    size_t b = 0;
    // The last item has no comma, so e becomes the string's size and b then moves one past it,
    // which ends the loop.
    while (b <= opts.size()) {
        size_t e = opts.find(',', b);
        if (e == std::string::npos) e = opts.size();
        if (opts.compare(b, e - b, want) == 0) return true;
        b = e + 1;
    }
    return false;
}

// Whether the file system answers for POSIX ACLs at its root: an absent ACL
// (ENODATA) means it could hold one.
bool probeACLs(const std::string& mountPath, const std::string& superOptions) {
    if (hasOption(superOptions, "noacl")) return false;
    errno = 0;
    // A null buffer of size 0 asks just for the attribute's length, so nothing is copied. An error
    // other than ENODATA, such as EOPNOTSUPP, counts as no ACL support.
    ssize_t r = ::getxattr(mountPath.c_str(), "system.posix_acl_access", nullptr, 0);
    if (r >= 0) return true;
    return errno == ENODATA;
}

// A root that cannot be opened or asked for its flags counts as not casefolded, which leaves the
// verdict to the type list in linuxVolumeFacts.
bool casefoldedRoot(const std::string& mountPath) {
    UniqueFd fd(::open(mountPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    int flags = 0;
    return ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & 0x40000000 /* FS_CASEFOLD_FL */);
}

bool ext4Journaling(const std::string& source, dev_t sourceDev) {
    // A mounted ext3/ext4 with a journal has a jbd2 entry named after its device.
    std::error_code ec;
    std::string name = fs::path(source).filename().string();
    // The mount source may be an alias such as /dev/mapper/root, while jbd2 uses the kernel's
    // name. The sysfs link for major:minor resolves to that name, for example dm-0; if it cannot
    // be resolved, the source's last component stays in use.
    if (sourceDev) {
        auto link = fs::canonical(
            "/sys/dev/block/" + std::to_string(major(sourceDev)) + ":" + std::to_string(minor(sourceDev)), ec);
        if (!ec) name = link.filename().string();
    }
    // The hyphen belongs to the prefix: "sda1-" matches "sda1-8" but not "sda12-8". A missing
    // directory sets ec and yields an empty loop, so the answer is false.
    for (auto& e : fs::directory_iterator("/proc/fs/jbd2", ec))
        if (e.path().filename().string().rfind(name + "-", 0) == 0) return true;
    return false;
}

}  // namespace

std::expected<VolumeFacts, MLError> linuxVolumeFacts(const std::string& path) {
    std::error_code ec;
    // Symbolic links are resolved first, so the mount is looked up for the real location rather
    // than for the link's.
    auto real = fs::canonical(path, ec);
    if (ec) return std::unexpected(posixError(ec.value(), path));
    auto mounts = readMountInfo();
    auto m = mountHolding(real.string(), mounts);
    if (!m) return std::unexpected(MLError(kPOSIXErrorDomain, ENOENT, "No mount holds " + path));
    VolumeFacts f;
    f.mountPath = m->mountPoint;
    f.source = m->source;
    f.fsType = m->fsType;
    f.mountOptions = m->mountOptions;
    f.superOptions = m->superOptions;

    struct statvfs sv {};
    if (::statvfs(f.mountPath.c_str(), &sv) != 0) return std::unexpected(posixError(errno, "statvfs " + f.mountPath));
    // statvfs counts its blocks in units of f_frsize, so that is the size to multiply them by;
    // f_bsize stands in when it is zero.
    f.blockSize = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    f.totalBlocks = sv.f_blocks;
    f.freeBlocks = sv.f_bfree;
    f.availableBlocks = sv.f_bavail;
    f.fsid = sv.f_fsid;
    // Some file systems report no inode totals. The count then stays unset, and the second test
    // keeps the unsigned subtraction from wrapping.
    if (sv.f_files > 0 && sv.f_files >= sv.f_ffree) f.fileCount = sv.f_files - sv.f_ffree;
    f.readOnly = (sv.f_flag & ST_RDONLY) != 0;
    f.noSuid = (sv.f_flag & ST_NOSUID) != 0;
    f.noDev = (sv.f_flag & ST_NODEV) != 0;
    f.noExec = (sv.f_flag & ST_NOEXEC) != 0;

    struct statx sx {};
    if (::statx(AT_FDCWD, f.mountPath.c_str(), 0, STATX_BASIC_STATS, &sx) == 0)
        f.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    f.volumeIdentifier.resize(sizeof(uint64_t));
    uint64_t dev = f.device;
    // Stores the device number lowest byte first, whatever the host's byte order: 0x0801 becomes
    // 01 08 followed by six zero bytes.
    for (size_t i = 0; i < sizeof dev; ++i) f.volumeIdentifier[i] = static_cast<uint8_t>(dev >> (8 * i));

    const std::string& t = f.fsType;
    static const std::set<std::string> noOwners{"vfat", "msdos", "exfat", "ntfs", "fuseblk"};
    static const std::set<std::string> noCase{"vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk", "hfsplus"};
    static const std::set<std::string> noLinks{"vfat", "msdos", "exfat"};
    static const std::set<std::string> sparse{"ext2", "ext3", "ext4", "xfs", "btrfs", "tmpfs", "f2fs", "ntfs3", "zfs"};
    f.permissionsEnabled = !noOwners.count(t);
    // Types listed in noCase skip the casefold probe. For the others a casefolded root is enough
    // to report the volume as case-insensitive.
    f.caseSensitive = !noCase.count(t) && !casefoldedRoot(f.mountPath);
    f.casePreserving = t != "msdos";
    f.supportsHardLinks = !noLinks.count(t);
    f.supportsSparseFiles = sparse.count(t) > 0;
    f.supportsACLs = probeACLs(f.mountPath, f.superOptions);
    if (t == "ext3" || t == "ext4")
        f.journaling = ext4Journaling(f.source, m->sourceDevice);
    else if (t == "xfs" || t == "jfs" || t == "reiserfs" || t == "hfsplus")
        f.journaling = true;
    f.network =
        t == "nfs" || t == "nfs4" || t == "cifs" || t == "smb3" || t == "sshfs" || t.rfind("fuse.sshfs", 0) == 0;
    f.localizedName = f.mountPath == "/" ? std::optional<std::string>{} : fs::path(f.mountPath).filename().string();
    return f;
}

}  // namespace platform::disks::detail
