// Identifiers, format, capacities, flags, device and installed system of a volume.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cctype>
#include <map>

#include "foundation/MLDiskVolume.h"
#include "foundation/OperatingSystemVersion.h"
#include "foundation/URLResourceValues.h"
#include "platform/SystemPaths.h"

namespace plist = platform::plist;
namespace disks = platform::disks;

namespace {
// Maps a format description to a short personality name. Encryption is dropped, so "APFS
// (Encrypted)" gives "APFS", while case sensitivity and journaling stay in the name. Keys must
// match the description exactly. The table is built at the first call and shared afterwards.
const std::map<std::string, std::string>& formatPersonalityTable() {
    static const std::map<std::string, std::string> table = {
        {"APFS", "APFS"},
        {"APFS (Encrypted)", "APFS"},
        {"ExFAT", "ExFAT"},
        {"MS-DOS (FAT)", "MS-DOS"},
        {"Mac OS Extended", "HFS+"},
        {"Linux Swap", "Linux Swap"},
        {"Free Space", "Free Space"},
        {"Linux Native", "Linux Native"},
        {"MS-DOS (FAT12)", "MS-DOS FAT12"},
        {"MS-DOS (FAT16)", "MS-DOS FAT16"},
        {"MS-DOS (FAT32)", "MS-DOS FAT32"},
        {"Universal Disk Format (UDF)", "UDF"},
        {"APFS (Case-sensitive)", "Case-sensitive APFS"},
        {"APFS (Case-sensitive, Encrypted)", "Case-sensitive APFS"},
        {"Mac OS Extended (Journaled)", "Journaled HFS+"},
        {"Mac OS Extended (Journaled, Encrypted)", "Journaled HFS+"},
        {"Mac OS Extended (Case-sensitive)", "Case-sensitive HFS+"},
        {"Mac OS Extended (Case-sensitive, Journaled)", "Case-sensitive Journaled HFS+"},
        {"Mac OS Extended (Case-sensitive, Journaled, Encrypted)", "Case-sensitive Journaled HFS+"},
    };
    return table;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The contents of out have meaning only when this returns true.
bool statvfsOf(const std::optional<FileURL>& url, struct statvfs& out) {
    if (!url) return false;
    return ::statvfs(url->fileSystemPath().c_str(), &out) == 0;
}

}  // namespace

// --- Identifiers ---------------------------------------------------------------------------

std::optional<std::string> MLDiskVolume::bsdName() const { return descriptionString(disks::kDAMediaBSDName); }

// A unit that is missing or not an integer reads as none, which keeps it apart from unit 0.
std::optional<uint32_t> MLDiskVolume::bsdUnit() const {
    const auto& p = properties();
    if (!p) return std::nullopt;
    const plist::Value* v = p->find(disks::kDAMediaBSDUnit);
    if (!v || !v->isInteger()) return std::nullopt;
    return static_cast<uint32_t>(v->asUInt());
}

std::optional<UUID> MLDiskVolume::volumeUUID() const {
    auto s = descriptionString(disks::kDAVolumeUUID);
    return s ? UUID::fromString(*s) : std::nullopt;
}

// Goes through UUID instead of returning the raw text, so the spelling is the one uuidString()
// writes. hash() relies on this text.
std::optional<std::string> MLDiskVolume::volumeUUIDString() const {
    auto u = volumeUUID();
    return u ? std::optional(u->uuidString()) : std::nullopt;
}

std::optional<std::vector<uint8_t>> MLDiskVolume::volumeIdentifier() const {
    auto p = path();
    if (!p) return std::nullopt;
    return dataResourceValue(*p, URLResourceKey::volumeIdentifier);
}

// Reads the device number from the mount folder at each call. No path or a failed stat gives -1.
int32_t MLDiskVolume::volumeDeviceIdentifier() const {
    auto p = path();
    struct stat st {};
    if (!p || ::stat(p->fileSystemPath().c_str(), &st) != 0) return -1;
    return static_cast<int32_t>(st.st_dev);
}

int32_t MLDiskVolume::volumeRealDeviceIdentifier() const {
    // The real device is the block device under the file system; a file system
    // whose files report another device number (a btrfs subvolume) still names
    // its block device here. Without a block device, the device number stands in.
    auto p = path();
    if (!p) return -1;
    struct stat st {};
    if (::stat(p->fileSystemPath().c_str(), &st) != 0) return -1;
    // The folder has to answer stat before this point, so a known block device still reads as -1
    // when its volume cannot be reached.
    if (daDisk_.device != 0) return static_cast<int32_t>(daDisk_.device);
    return static_cast<int32_t>(st.st_dev);
}

// Reads the image path from the media as raw bytes and turns it into a file URL once it has proved
// to be text. Empty, malformed and non-data values all read as none, which callers take to mean
// that the volume does not come from an image.
std::optional<FileURL> MLDiskVolume::imagePath() const {
    if (daDisk_.bsdName.empty()) return std::nullopt;
    auto d = disks::byBSDName(daDisk_.bsdName);
    // A current record is preferred; the one this object was made with serves if the disk can no
    // longer be found.
    auto v = disks::mediaProperty(d ? *d : daDisk_, disks::kIOImagePath, true);
    if (!v || !v->isData()) return std::nullopt;
    const auto& bytes = v->asData();
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // Only UTF-8 text names a file.
    for (size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        // The top bits of the lead byte give the length of the character: 0xC3 >> 5 is 6, so two
        // bytes; 0xE2 >> 4 is 14, so three; 0xF0 >> 3 is 30, so four. A stray continuation byte
        // such as 0x80 fits none of these and gives 0.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A character cut off by the end of the text is refused, which also keeps the loop below
        // within the string.
        if (n == 0 || i + n > text.size()) return std::nullopt;
        // Following bytes must start with the bits 10. In the pair 0xC3 0xA9, 0xA9 >> 6 is 2, so
        // the pair passes.
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return std::nullopt;
        i += n;
    }
    // A value made only of zero bytes has been trimmed to nothing by now and names no file.
    if (text.empty()) return std::nullopt;
    return FileURL(text);
}

std::optional<std::string> MLDiskVolume::mountPath() const {
    auto url = volumePathURL();
    if (!url) return std::nullopt;
    return url->fileSystemPath();
}

// --- Format ------------------------------------------------------------------------------------

std::optional<std::string> MLDiskVolume::volumeFormatDescription() const {
    // For a mounted volume the file system's answer is final, even when it is none. The
    // description is used only for unmounted volumes.
    if (isMounted()) return stringResourceValue(*volumePathURL(), URLResourceKey::volumeLocalizedFormatDescription);
    if (auto t = descriptionString(disks::kDAVolumeType)) return t;
    if (auto k = volumeKind()) {
        std::string u = *k;
        // toupper() is undefined for negative values, hence the step through unsigned char.
        for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // An unmounted "msdos" becomes "MS-DOS (FAT32)", which has an entry in the personality
        // table. Other kinds keep their capitals: "apfs" gives "APFS", also in the table, while
        // "ext4" gives "EXT4", which is not.
        if (u == "MSDOS") return std::string("MS-DOS (FAT32)");
        return u;
    }
    return std::nullopt;
}

// A description that is not in the table gives none, so formats need an entry there before they
// have a personality.
std::optional<std::string> MLDiskVolume::volumePersonality() const {
    auto f = volumeFormatDescription();
    if (!f) return std::nullopt;
    auto it = formatPersonalityTable().find(*f);
    if (it == formatPersonalityTable().end()) return std::nullopt;
    return it->second;
}

// A volume of unknown kind compares unequal here and in the HFS test, so both answer false for it.
bool MLDiskVolume::isAPFSFileSystem() const { return volumeKind() == std::optional<std::string>("apfs"); }
bool MLDiskVolume::isHFSFileSystem() const { return volumeKind() == std::optional<std::string>("hfs"); }

bool MLDiskVolume::isForeignFileSystem() const {
    // The native families here are ext2/3/4, xfs and btrfs, besides hfs and
    // apfs; everything else, and a volume of no known kind, is foreign.
    auto k = volumeKind();
    if (!k) return true;
    // Names are matched exactly and in lower case, so another native file system has to be added
    // here in that form.
    static const char* native[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "hfs", "apfs"};
    for (const char* n : native)
        if (*k == n) return false;
    return true;
}

// --- Capacities and counts -----------------------------------------------------------------------

std::optional<int64_t> MLDiskVolume::volumeTotalCapacity() const {
    const auto& p = properties();
    if (!p) return std::nullopt;
    // This is the size of the media, not of the file system on it, so it is known for unmounted
    // volumes too. Used and available bytes come from other sources and need not add up to it.
    const plist::Value* v = p->find(disks::kDAMediaSize);
    if (!v || !v->isInteger()) return std::nullopt;
    return v->asInt();
}

std::optional<int64_t> MLDiskVolume::volumeAvailableCapacity() const {
    if (!isMounted()) return std::nullopt;
    // The volume menus ask it of every volume they list: the disk layer
    // answers it without gathering every other fact of the volume.
    auto bytes = disks::availableBytes(volumePathURL()->fileSystemPath());
    if (!bytes) return std::nullopt;
    return static_cast<int64_t>(*bytes);
}

// Blocks in use are all blocks less the free ones, counted in fragment units. With f_frsize 4096,
// 1000 blocks and 400 free, the result is 4096000 - 1638400 = 2457600 bytes.
std::optional<int64_t> MLDiskVolume::volumeUsedCapacity() const {
    if (!isMounted()) return std::nullopt;
    struct statvfs s {};
    if (!statvfsOf(path(), s)) return std::nullopt;
    int64_t size = static_cast<int64_t>(s.f_frsize);
    // f_bfree also counts free blocks reserved for the superuser, so these are not reported as
    // used. The casts come before the products, so the arithmetic is done in 64 bits.
    return static_cast<int64_t>(s.f_blocks) * size - static_cast<int64_t>(s.f_bfree) * size;
}

std::optional<int32_t> MLDiskVolume::volumeFileCount() const {
    if (!isMounted()) return std::nullopt;
    auto f = disks::volumeFacts(volumePathURL()->fileSystemPath());
    // A file system may be readable and still report no count; this gives none instead of 0.
    if (!f || !f->fileCount) return std::nullopt;
    return static_cast<int32_t>(*f->fileCount);
}

std::optional<int32_t> MLDiskVolume::volumeDirectoryCount() const {
    if (!isMounted()) return std::nullopt;
    auto f = disks::volumeFacts(volumePathURL()->fileSystemPath());
    if (!f || !f->directoryCount) return std::nullopt;
    return static_cast<int32_t>(*f->directoryCount);
}

// --- Capabilities and kind flags ---------------------------------------------------------------

namespace {
// Asks for a resource value wherever the description names a path, without the further tests of
// isMounted(). No path and no answer both read as false.
bool mountedFlag(const MLDiskVolume& v, const char* key) {
    auto url = v.volumePathURL();
    if (!url) return false;
    return boolResourceValue(*url, key).value_or(false);
}
}  // namespace

bool MLDiskVolume::volumeSupportsHardLinks() const {
    return mountedFlag(*this, URLResourceKey::volumeSupportsHardLinks);
}
bool MLDiskVolume::volumeSupportsSparseFiles() const {
    return mountedFlag(*this, URLResourceKey::volumeSupportsSparseFiles);
}
bool MLDiskVolume::volumeIsJournaling() const { return mountedFlag(*this, URLResourceKey::volumeIsJournaling); }
bool MLDiskVolume::volumeSupportsExtendedSecurity() const {
    return mountedFlag(*this, URLResourceKey::volumeSupportsExtendedSecurity);
}
// Having and supporting extended security are the same answer here, taken from one resource value.
bool MLDiskVolume::volumeHasExtendedSecurity() const { return volumeSupportsExtendedSecurity(); }
bool MLDiskVolume::volumeIsCaseSensitive() const {
    return mountedFlag(*this, URLResourceKey::volumeSupportsCaseSensitiveNames);
}

bool MLDiskVolume::volumePermissionsAreEnabled() const {
    // isMounted() implies a path, which the lookup below reads without a test.
    if (!isMounted()) return false;
    // File systems that keep no owners are mounted with owners ignored.
    auto f = disks::volumeFacts(path()->fileSystemPath());
    return f && f->permissionsEnabled;
}

// Only a file system that reports itself as read-only gives false. A volume without a path, or one
// that statvfs cannot read, counts as writable, so a true answer does not show that it is mounted.
bool MLDiskVolume::isWritable() const {
    struct statvfs s {};
    if (!statvfsOf(path(), s)) return true;
    return (s.f_flag & ST_RDONLY) == 0;
}

// Relies on the running system's root being presented as exactly "/".
bool MLDiskVolume::isBootVolume() const {
    auto url = volumePathURL();
    return url && url->path == "/";
}

// Recognizes a backup volume by the Backups.backupdb entry at the top of its mount folder, looked
// up at each call.
bool MLDiskVolume::isTimeMachineVolume() const {
    auto url = volumePathURL();
    return url && fileExists(url->appending("Backups.backupdb").path);
}

bool MLDiskVolume::isRemovable() const { return descriptionFlag(disks::kDAMediaRemovable); }

// One of the first three signs is enough. A missing internal flag reads as false and so counts as
// external, which makes the volume unmountable by default; only a disk marked internal and neither
// ejectable nor removable goes on to the SoftRAID test.
bool MLDiskVolume::isUnMountable() const {
    if (descriptionFlag(disks::kDAMediaEjectable) || isRemovable() || !descriptionFlag(disks::kDADeviceInternal))
        return true;
    return isSoftRAIDVolume();
}

// For a CoreStorage volume its own encryption property decides, and the general one is not
// consulted. A missing property reads as not encrypted.
bool MLDiskVolume::isEncrypted() const {
    if (registryBoolProperty("CoreStorage") == std::optional<bool>(true))
        return registryBoolProperty("CoreStorage Encrypted").value_or(false);
    return registryBoolProperty(disks::kIOEncrypted).value_or(false);
}

bool MLDiskVolume::isSoftRAIDVolume() const { return registryBoolProperty("SoftRAID Volume ID").has_value(); }
bool MLDiskVolume::isRAIDVolume() const { return registryBoolProperty("RAID").has_value(); }

// --- Device ---------------------------------------------------------------------------------------

std::optional<std::string> MLDiskVolume::deviceProtocol() const {
    auto p = descriptionString(disks::kDADeviceProtocol);
    if (!p) return std::nullopt;
    // "Virtual Interface" says nothing about the device, so the model is given in its place, or
    // none if there is no model.
    if (*p == "Virtual Interface") return descriptionString(disks::kDADeviceModel);
    return p;
}

// --- Installed system -------------------------------------------------------------------------------

std::optional<plist::Value> MLDiskVolume::systemVersionDictionary() const {
    if (!isMounted()) return std::nullopt;
    // The volume's SystemVersion.plist, or what its etc/os-release says.
    auto dict = platform::systemVersionDictionary(volumePathURL()->fileSystemPath());
    if (!dict || !dict->isDict() || dict->size() == 0) return std::nullopt;
    // One value that is not text rejects the whole dictionary. The readers below depend on this
    // when they call asString() without testing the type.
    for (const auto& e : dict->asDict())
        if (!e.value.isString()) return std::nullopt;
    return dict;
}

// The version is parsed and written out again, so the text has the form of
// operatingSystemVersionString() and not necessarily that of the file. Text that does not parse
// gives none.
std::optional<std::string> MLDiskVolume::volumeOperatingSystemString() const {
    auto d = systemVersionDictionary();
    if (!d) return std::nullopt;
    const plist::Value* v = d->find("ProductVersion");
    if (!v) return std::nullopt;
    auto parsed = operatingSystemVersionFromString(v->asString());
    if (!parsed) return std::nullopt;
    return operatingSystemVersionString(*parsed);
}

// Needs both parts: version 14.5 with build 23F79 gives "14.5 (23F79)", and without a build the
// result is none, not the bare version.
std::optional<std::string> MLDiskVolume::volumeOperatingSystemExtendedString() const {
    auto os = volumeOperatingSystemString();
    if (!os) return std::nullopt;
    auto d = systemVersionDictionary();
    // The dictionary is read a second time here and may be gone by then, so it is tested again.
    const plist::Value* b = d ? d->find("ProductBuildVersion") : nullptr;
    if (!b) return std::nullopt;
    return *os + " (" + b->asString() + ")";
}
