/*
 * Builds volume objects from mounted block-device file systems or from a disk-image path, and
 * reads and writes the Finder information on a volume's root folder. Lookups by device or
 * identifier walk the mount table, build an object for each candidate and compare, so they see the
 * mounts as they are at the time of the call. The identifier, the Finder flags and the custom-icon
 * bit share one 32-byte attribute, so each setter reads the whole block, changes its own bytes and
 * writes it all back.
 */
#include "foundation/DiskVolume.h"

#include "foundation/Log.h"
#include "platform/Config.h"
#include "platform/SystemPaths.h"
#include "platform/disks/Disks.h"
#include "platform/disks/MountTable.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const Log& log() {
    static const Log l = LogFactory::volume("DiskVolume");
    return l;
}

// A local file system is one mounted from a block device: network shares,
// pseudo and memory file systems are not volumes of this machine's disks.
bool isBlockDevice(const std::string& source) {
    // A source such as "tmpfs" fails on its first character. stat follows links, so a symbolic
    // link to a block device counts as one.
    struct stat st {};
    return !source.empty() && source.front() == '/' && ::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// Bytes 00 00 01 FF read as 511. The offset may be at most 28, since four bytes are read from an
// array of 32.
std::uint32_t readBigEndian32(const DiskVolume::FinderInfo& info, std::size_t at) {
    return static_cast<std::uint32_t>(info[at]) << 24 | static_cast<std::uint32_t>(info[at + 1]) << 16 |
           static_cast<std::uint32_t>(info[at + 2]) << 8 | static_cast<std::uint32_t>(info[at + 3]);
}

void writeBigEndian32(DiskVolume::FinderInfo& info, std::size_t at, std::uint32_t v) {
    info[at] = static_cast<std::uint8_t>(v >> 24);
    info[at + 1] = static_cast<std::uint8_t>(v >> 16);
    info[at + 2] = static_cast<std::uint8_t>(v >> 8);
    info[at + 3] = static_cast<std::uint8_t>(v);
}

// A missing attribute is not an error but reads as 32 zeros, so a volume that was never marked has
// identifier 0/0. Other failures return the errno value.
std::expected<DiskVolume::FinderInfo, int> readFinderInfo(const std::string& path) {
    DiskVolume::FinderInfo info{};
    ssize_t n = ::getxattr(path.c_str(), DiskVolume::kFinderInfoAttribute, info.data(), info.size());
    if (n >= 0) return info;  // a shorter attribute reads as zeros after its bytes
    if (errno == ENODATA) return DiskVolume::FinderInfo{};
    if (errno == ERANGE) {
        // A longer attribute than Finder information ever is: take its first 32 bytes.
        std::vector<std::uint8_t> all(65536);
        n = ::getxattr(path.c_str(), DiskVolume::kFinderInfoAttribute, all.data(), all.size());
        if (n < 0) return std::unexpected(errno);
        std::copy_n(all.begin(), std::min<std::size_t>(32, static_cast<std::size_t>(n)), info.begin());
        return info;
    }
    return std::unexpected(errno);
}

// Trailing slashes are removed so that callers can append "/" themselves.
std::string volumesRoot() {
    std::string root = platform::Config::shared().volumesRoot().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

}  // namespace

// Gives nullptr unless the path has volume facts, is not a network mount and comes from a block
// device. The facts that are merely missing later, such as a system version or a disk description,
// leave their fields empty.
DiskVolume::Ptr DiskVolume::volumeWithMountPath(const std::string& mountPath) {
    if (mountPath.empty()) return nullptr;
    auto facts = platform::disks::volumeFacts(mountPath);
    if (!facts || facts->network || !isBlockDevice(facts->source)) return nullptr;
    struct statfs fs {};
    if (::statfs(mountPath.c_str(), &fs) != 0) return nullptr;

    Ptr v(new DiskVolume());
    v->mountPath_ = mountPath;
    v->volURL_ = "file://" + mountPath + (mountPath.back() == '/' ? "" : "/");
    v->device_ = facts->source;
    v->type_ = facts->fsType;
    // Keeps the low 16 bits as a signed number, so 0xEF53 is reported as -4269.
    v->fType_ = static_cast<std::int16_t>(static_cast<std::uint64_t>(fs.f_type) & 0xFFFF);
    // Network mounts were turned away above, so the local flag always holds. A read-only root
    // volume with permissions enabled and no other flag gives 0x1000 + 0x1 + 0x4000 = 0x5001.
    std::uint64_t flags = kMountLocal;
    if (facts->readOnly) flags |= kMountReadOnly;
    if (facts->noExec) flags |= kMountNoExec;
    if (facts->noSuid) flags |= kMountNoSuid;
    if (facts->noDev) flags |= kMountNoDev;
    if (facts->mountPath == "/") flags |= kMountRootFS;
    if (!facts->permissionsEnabled) flags |= kMountIgnoreOwnership;
    if (facts->journaling) flags |= kMountJournaled;
    v->mountFlags_ = flags;
    v->volumeName_ = facts->volumeName.value_or(facts->localizedName.value_or(""));

    // The folder where the platform mounts volumes stands for /Volumes.
    const std::string root = volumesRoot();
    // The slash is part of the comparison so that with the root "/media" a path like "/media2/A"
    // does not match. A volume mounted elsewhere gets a made-up path from its name, which need not
    // exist on disk.
    if (mountPath.rfind(root + "/", 0) == 0)
        v->absolutePath_ = mountPath;
    else
        v->absolutePath_ = root + "/" + v->name();

    v->uuid_ = getUUIDForVolumeMountedOnPath(mountPath);

    if (auto system = platform::systemVersionDictionary(mountPath)) {
        std::string version = system->getString("ProductVersion");
        std::string build = system->getString("ProductBuildVersion");
        if (!version.empty()) {
            v->OSversion_ = fmt::format("{} ({})", version, build);
            v->systemVersion_ = MLSystemVersion(version);
        }
    }
    v->icon_ = facts->removable || facts->ejectable ? "drive-removable-media" : "drive-harddisk";
    // The signature of an HFS+ volume, for the file systems that stand for it here.
    if (v->type_ == "hfs" || v->type_ == "ext2" || v->type_ == "ext3" || v->type_ == "ext4") v->signature_ = 0x482B;
    if (auto disk = platform::disks::byDevicePath(v->device_))
        v->content_ = disk->description.getString(platform::disks::kDAMediaContent);
    return v;
}

// Does not touch the file system, so the image need not exist. The type "image" is what
// isDiskImage() tests; mount path, device and identifier stay empty.
DiskVolume::Ptr DiskVolume::volumeWithImagePath(const std::string& imagePath) {
    Ptr v(new DiskVolume());
    v->absolutePath_ = imagePath;
    v->icon_ = "diskimage.tif";
    v->type_ = "image";
    v->fType_ = 17;
    v->signature_ = 0x482B;
    // These are the mount flags for ignored ownership and no execution, 0x200000 + 0x4, with
    // read-only, 0x1, added for a ".dmg".
    v->mountFlags_ = imagePath.ends_with(".dmg") ? 0x200005 : 0x200004;
    return v;
}

// Gives nullptr when "/" is not on a block device, as with an overlay root in a container.
DiskVolume::Ptr DiskVolume::startupVolume() { return volumeWithMountPath("/"); }

// Compares device names as text, so another name for the same device does not match. The first
// mount of the device wins.
DiskVolume::Ptr DiskVolume::volumeWithDevice(const std::string& device) {
    for (const auto& v : mountedLocalDiskVolumes())
        if (v->device() == device) return volumeWithMountPath(v->mountPath());
    return nullptr;
}

DiskVolume::Ptr DiskVolume::volumeWithUUID(std::uint64_t high, std::uint64_t low) {
    if (high == 0 && low == 0) return nullptr;
    // Both halves are compared in full, while the stored words have 32 bits each; a half above
    // 0xFFFFFFFF therefore matches no volume.
    const VolumeUUID wanted{high, low};
    for (const auto& v : mountedLocalDiskVolumes())
        if (v->UUID() == wanted) return volumeWithMountPath(v->mountPath());
    return nullptr;
}

// A first filter on the mount table; mountedLocalDiskVolumes() still drops the paths that
// volumeWithMountPath() rejects.
std::vector<std::string> DiskVolume::mountedLocalVolumePaths() {
    std::vector<std::string> paths;
    for (const auto& e : platform::disks::readMountInfo())
        if (e.sourceDevice != 0) paths.push_back(e.mountPoint);
    return paths;
}

std::vector<DiskVolume::Ptr> DiskVolume::mountedLocalDiskVolumes() {
    std::vector<Ptr> volumes;
    for (const auto& path : mountedLocalVolumePaths())
        if (auto v = volumeWithMountPath(path)) volumes.push_back(v);
    return volumes;
}

// A read error and a missing identifier both give 0/0; use finderInfo() to tell them apart.
DiskVolume::VolumeUUID DiskVolume::getUUIDForVolumeMountedOnPath(const std::string& mountPath) {
    auto info = readFinderInfo(mountPath);
    if (!info) return {};
    return {readBigEndian32(*info, 24), readBigEndian32(*info, 28)};
}

std::string DiskVolume::hexStringRepresentationForUUID(std::uint64_t high, std::uint64_t low) {
    char text[40];
    // Each half fills at least eight digits. Even two full 64-bit halves need 33 characters with
    // the terminator, which fits.
    std::snprintf(text, sizeof text, "%08lX%08lX", static_cast<unsigned long>(high), static_cast<unsigned long>(low));
    return text;
}

// The field width of eight splits the text: "00000001000000FF" gives 1 and 255. Parts that cannot
// be read stay 0. The copy supplies the terminator that sscanf needs and a string_view lacks.
DiskVolume::VolumeUUID DiskVolume::UUIDforHexStringRepresentation(std::string_view text) {
    unsigned long high = 0, low = 0;
    std::string s(text);
    if (!s.empty()) std::sscanf(s.c_str(), "%8lX%8lX", &high, &low);
    return {high, low};
}

// Fails for a disk image, whose mount path is empty. The error code is the plain errno value.
std::expected<DiskVolume::FinderInfo, MLError> DiskVolume::finderInfo() const {
    auto info = readFinderInfo(mountPath_);
    if (!info)
        return std::unexpected(
            MLError("NSOSStatusErrorDomain", info.error(),
                    fmt::format("MacOS error {} occurred while retrieving finder info", info.error())));
    return *info;
}

std::expected<void, MLError> DiskVolume::setFinderInfo(const FinderInfo& info) {
    if (::setxattr(mountPath_.c_str(), kFinderInfoAttribute, info.data(), info.size(), 0) != 0) {
        // Saved first, because logging may change errno.
        int e = errno;
        log().error(fmt::format("underlying error ({}): {}", e, std::strerror(e)));
        return std::unexpected(MLError("NSOSStatusErrorDomain", e, "Error setting finder info"));
    }
    return {};
}

std::expected<std::uint16_t, MLError> DiskVolume::finderFlags() const {
    auto info = finderInfo();
    if (!info) return std::unexpected(info.error());
    // The high byte comes first: 04 at byte 8 and 00 at byte 9 give 0x0400, the custom-icon flag.
    return static_cast<std::uint16_t>((*info)[8] << 8 | (*info)[9]);
}

// Starts from the current block so that the identifier and the other Finder bytes survive the
// write.
std::expected<void, MLError> DiskVolume::setFinderFlags(std::uint16_t flags) {
    auto info = finderInfo();
    if (!info) return std::unexpected(info.error());
    (*info)[8] = static_cast<std::uint8_t>(flags >> 8);
    (*info)[9] = static_cast<std::uint8_t>(flags);
    return setFinderInfo(*info);
}

std::expected<void, MLError> DiskVolume::setHasCustomIcon(bool hasCustomIcon) {
    auto flags = finderFlags();
    if (!flags) return std::unexpected(flags.error());
    // Clears the bit before setting it again on request, leaving the others alone: 0x0500 becomes
    // 0x0100 when the icon is switched off.
    std::uint16_t f = static_cast<std::uint16_t>(*flags & ~kHasCustomIcon);
    if (hasCustomIcon) f |= kHasCustomIcon;
    return setFinderFlags(f);
}

// Stores the low 32 bits of each half.
std::expected<void, MLError> DiskVolume::setUUID(std::uint64_t high, std::uint64_t low) {
    auto info = finderInfo();
    if (!info) return std::unexpected(info.error());
    writeBigEndian32(*info, 24, static_cast<std::uint32_t>(high));
    writeBigEndian32(*info, 28, static_cast<std::uint32_t>(low));
    auto written = setFinderInfo(*info);
    // Read back even after a failed write, so that UUID() reports what the volume holds and not
    // what was asked for.
    uuid_ = getUUIDForVolumeMountedOnPath(mountPath_);
    return written;
}

// An image has no volume name, so its file name without the extension serves: "/a/Backup.dmg"
// gives "Backup".
std::string DiskVolume::name() const {
    if (isDiskImage()) return std::filesystem::path(absolutePath_).stem().string();
    return volumeName_;
}
