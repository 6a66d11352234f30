/*
 * Builds volume objects over records of the disk layer and answers where a volume is mounted, what
 * it is called, how it relates to other disks and when two objects count as the same. The
 * factories end in initWithDADisk(), and most readers then go through two cached dictionaries, the
 * disk description and the media registry properties. Family relations build on each other:
 * siblings() asks parent(), whose children() filters a new enumeration of the machine. Slots keep
 * their first answer, while mount checks and resource values go to the file system at each call.
 */
#include "foundation/MLDiskVolume.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>

#include "foundation/FileIcon.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/OperatingSystemVersion.h"
#include "foundation/URLResourceValues.h"
#include "foundation/process/ProcessRunner.h"

namespace plist = platform::plist;
namespace disks = platform::disks;

using Ptr = MLDiskVolume::Ptr;

const std::string MLDiskVolume::volumeRealUUIDStringKey = "MLDiskVolume.volumeRealUUIDStringKey";
const std::string MLDiskVolume::volumeMediaUUIDStringKey = "MLDiskVolume.volumeMediaUUIDStringKey";
const std::string MLDiskVolume::volumeGroupUUIDStringKey = "MLDiskVolume.volumeGroupUUIDStringKey";

namespace {
// True for a file or folder that stat can reach. An unreachable path, such as one with a missing
// parent folder, reads as absent.
bool fileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}
}  // namespace

// --- Construction ---------------------------------------------------------------

Ptr MLDiskVolume::initWithDADisk(disks::Disk disk) { return std::make_shared<MLDiskVolume>(std::move(disk)); }

Ptr MLDiskVolume::initWithVolumePath(const FileURL& mountPoint) {
    auto d = disks::byMountPath(mountPoint.fileSystemPath());
    if (!d) return nullptr;
    return initWithDADisk(std::move(*d));
}

// The "/dev/" prefix is added only for the device node check: "disk3s1" is tested as
// "/dev/disk3s1". The lookup itself gets the name as the caller wrote it.
Ptr MLDiskVolume::initWithBsdName(const std::string& bsdName) {
    std::string device = bsdName.starts_with("/dev/") ? bsdName : "/dev/" + bsdName;
    if (!disks::deviceExists(device)) return nullptr;
    auto d = disks::byBSDName(bsdName);
    if (!d) return nullptr;
    return initWithDADisk(std::move(*d));
}

// Searches the mounted volumes in ascending disk order and stops at the first one backed by this
// image. The result is a new object over the same disk record, so none of the slots filled during
// the search carry over to the caller.
Ptr MLDiskVolume::initWithImagePath(const FileURL& imageFile) {
    for (const auto& v : localMountedVolumes()) {
        auto ip = v->imagePath();
        if (!ip || !(*ip == imageFile)) continue;
        // The System volume comes from the siblings of the match, so it need not be mounted
        // itself.
        if (auto sys = v->systemVolume()) return initWithDADisk(sys->daDisk());
        return initWithDADisk(v->daDisk());
    }
    return nullptr;
}

// --- Lazy slots -------------------------------------------------------------------

const std::optional<plist::Value>& MLDiskVolume::properties() const {
    if (!propertiesRead_) {
        // The flag is separate from the value so that a description that is no dictionary is
        // remembered as none and not examined again.
        propertiesRead_ = true;
        if (daDisk_.description.isDict()) properties_ = daDisk_.description;
    }
    return properties_;
}

// Holds the media properties as they were at the first call. The registry readers below share this
// copy, so they agree with one another for the object's life.
const std::optional<plist::Value>& MLDiskVolume::registryProperties() const {
    if (!registryRead_) {
        registryRead_ = true;
        registryProperties_ = currentMedia();
    }
    return registryProperties_;
}

Ptr MLDiskVolume::parent() const {
    if (!parentRead_) {
        parentRead_ = true;
        if (!mediaWhole()) {
            // A disk that the disk layer names as its own whole disk gets no parent, which keeps
            // the object from becoming its own ancestor.
            if (auto w = disks::wholeDiskOf(daDisk_); w && w->bsdName != daDisk_.bsdName)
                parent_ = initWithDADisk(std::move(*w));
        }
    }
    return parent_;
}

std::optional<std::string> MLDiskVolume::parentBSDName() const {
    // Once the parent has been asked for, its answer holds; before that the
    // disk's own record of its whole disk names the same parent without making it.
    if (parentRead_) return parent_ ? parent_->bsdName() : std::nullopt;
    // These tests mirror those in parent(): a whole disk, or one whose record names no other disk
    // as its whole, has no parent.
    if (mediaWhole() || daDisk_.wholeDisk.empty() || daDisk_.wholeDisk == daDisk_.bsdName) return std::nullopt;
    return daDisk_.wholeDisk;
}

// Only a whole disk has children. They are new objects from a new enumeration, and each makes its
// own parent object when asked, so parent and child do not own each other in a cycle. A disk
// without partitions reads as none, not as an empty set.
const std::optional<MLDiskVolume::VolumeSet>& MLDiskVolume::children() const {
    if (!childrenRead_) {
        childrenRead_ = true;
        if (mediaWhole()) {
            auto found = volumesWithParent(localDiskSet(), *this);
            if (!found.empty()) children_ = std::move(found);
        }
    }
    return children_;
}

// Takes the children of the parent and leaves out the one with this volume's device name. A whole
// disk, a volume without a parent and an only child all read as none, so callers test the optional
// and need not handle an empty set.
const std::optional<MLDiskVolume::VolumeSet>& MLDiskVolume::siblings() const {
    if (!siblingsRead_) {
        siblingsRead_ = true;
        if (!mediaWhole()) {
            if (auto p = parent()) {
                if (const auto& kids = p->children()) {
                    auto others = volumesOtherThan(*kids, *this);
                    if (!others.empty()) siblings_ = std::move(others);
                }
            }
        }
    }
    return siblings_;
}

// An unmounted volume, a failed tmutil run and empty output all count as not included, and that
// answer is kept like any other.
bool MLDiskVolume::volumeIsIncludedInTimeMachine() const {
    if (!includedInTimeMachine_) {
        bool included = false;
        if (isMounted()) {
            // isMounted() implies a volume path, so mountPath() has a value here.
            auto lines = runTmutil({"isexcluded", *mountPath()});
            included = lines && !lines->empty() && lines->front().find("[Included]") != std::string::npos;
        }
        includedInTimeMachine_ = included;
    }
    return *includedInTimeMachine_;
}

// Lines from which MLSnapshot::make() builds nothing are left out. An unmounted volume or a failed
// run gives an empty list, which is also kept and not asked for again.
const std::vector<std::shared_ptr<MLSnapshot>>& MLDiskVolume::volumeLocalSnapshots() const {
    if (!localSnapshots_) {
        std::vector<std::shared_ptr<MLSnapshot>> list;
        if (isMounted()) {
            if (auto lines = runTmutil({"listlocalsnapshots", *mountPath()})) {
                for (const auto& line : *lines)
                    if (auto s = MLSnapshot::make(line)) list.push_back(std::move(s));
            }
        }
        localSnapshots_ = std::move(list);
    }
    return *localSnapshots_;
}

// --- Description readers -------------------------------------------------------------

std::optional<std::string> MLDiskVolume::descriptionString(std::string_view key) const {
    const auto& p = properties();
    if (!p) return std::nullopt;
    const plist::Value* v = p->find(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

// A missing key and a value that is not a boolean both read as false, so callers cannot tell them
// from an explicit no.
bool MLDiskVolume::descriptionFlag(std::string_view key) const {
    const auto& p = properties();
    if (!p) return false;
    const plist::Value* v = p->find(key);
    return v && v->isBool() && v->asBool();
}

std::optional<std::string> MLDiskVolume::volumeName() const { return descriptionString(disks::kDAVolumeName); }
std::optional<std::string> MLDiskVolume::mediaName() const { return descriptionString(disks::kDAMediaName); }
std::optional<std::string> MLDiskVolume::volumeKind() const { return descriptionString(disks::kDAVolumeKind); }
bool MLDiskVolume::volumeMountable() const { return descriptionFlag(disks::kDAVolumeMountable); }
// A description without this flag makes the disk count as a part: parent() then looks for its
// whole disk and children() stays none.
bool MLDiskVolume::mediaWhole() const { return descriptionFlag(disks::kDAMediaWhole); }

std::optional<UUID> MLDiskVolume::mediaUUID() const {
    auto s = descriptionString(disks::kDAMediaUUID);
    return s ? UUID::fromString(*s) : std::nullopt;
}

// Only an absolute path is accepted. Mount state, icon, hash and resource values build on this, so
// a relative or empty path makes the volume read as having no place in the file system.
std::optional<FileURL> MLDiskVolume::volumePathURL() const {
    auto s = descriptionString(disks::kDAVolumePath);
    if (!s || s->empty() || s->front() != '/') return std::nullopt;
    return FileURL::directory(*s);
}

// Path and mountable flag come from the kept description, but the folder is checked at each call.
// A volume whose mount folder has gone therefore reads as unmounted even on an old object.
bool MLDiskVolume::isMounted() const {
    auto url = volumePathURL();
    return url && volumeMountable() && fileExists(url->fileSystemPath());
}

bool MLDiskVolume::isReady() const { return isMounted(); }

// Finds the snapshot device through the registry's mount source, and accepts it only if it is the
// first snapshot of the group's System volume. With a System volume disk3s1 the source must be
// "/dev/disk3s1s1"; another name gives none.
Ptr MLDiskVolume::mountedSystemSnapshotVolume() const {
    auto sys = systemVolume();
    if (!sys) return nullptr;
    auto sysName = sys->bsdName();
    if (!sysName) return nullptr;
    auto from = registryStringProperty(disks::kIOVolGroupMntFromName);
    if (!from) return nullptr;
    if (*from != "/dev/" + *sysName + "s1") return nullptr;
    return initWithBsdName(*from);
}

std::optional<std::string> MLDiskVolume::remountingURL() const {
    auto url = volumePathURL();
    if (!url) return std::nullopt;
    return stringResourceValue(*url, URLResourceKey::volumeURLForRemounting);
}

std::optional<uint64_t> MLDiskVolume::mediaBlockSize() const {
    const auto& p = properties();
    if (!p) return std::nullopt;
    const plist::Value* v = p->find(disks::kDAMediaBlockSize);
    if (!v || !v->isInteger()) return std::nullopt;
    return v->asUInt();
}

// --- Names and paths ---------------------------------------------------------------------

std::string MLDiskVolume::name() const {
    if (auto v = volumeName()) return *v;
    if (auto m = mediaName()) return *m;
    return {};
}

std::optional<FileURL> MLDiskVolume::path() const {
    // On this platform the running system's root is presented as "/" itself:
    // there is no folder of its name among the other volumes' mount points.
    return volumePathURL();
}

std::optional<std::string> MLDiskVolume::icon() const {
    auto url = volumePathURL();
    if (!url) return std::nullopt;
    return iconForFile(url->fileSystemPath());
}

// --- Identity --------------------------------------------------------------------------------

size_t MLDiskVolume::hash() const {
    std::hash<std::string> text;
    size_t h = 0;
    if (auto b = bsdName()) h ^= text(*b);
    if (auto u = volumeUUIDString()) h ^= text(*u);
    if (auto url = volumePathURL()) {
        if (auto ln = stringResourceValue(*url, URLResourceKey::volumeLocalizedName)) h ^= text(*ln);
    }
    if (auto mp = mountPath()) h ^= text(*mp);
    // Exclusive or gives zero when no part is known. The device path and number then stand in, so
    // that nameless disks do not all count as equal.
    if (h == 0) h = text(daDisk_.devicePath) ^ std::hash<uint64_t>()(daDisk_.device);
    return h * 4256233u;
}

// Equality rests on the hash alone, so two objects made at different times over one volume can be
// equal. Null equals nothing.
bool MLDiskVolume::isEqual(const MLDiskVolume* other) const { return other && hash() == other->hash(); }

// --- Registry readers -----------------------------------------------------------------------

std::optional<plist::Value> MLDiskVolume::currentMedia() const {
    if (daDisk_.bsdName.empty()) return daDisk_.media.isDict() ? std::optional(daDisk_.media) : std::nullopt;
    auto d = disks::byBSDName(daDisk_.bsdName);
    if (!d || !d->media.isDict()) return std::nullopt;
    return d->media;
}

std::optional<std::string> MLDiskVolume::registryStringProperty(std::string_view key) const {
    const auto& m = registryProperties();
    if (!m) return std::nullopt;
    const plist::Value* v = m->find(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

// Keeps three answers apart: true, false, and none for a missing key or another type. Callers that
// want a plain flag choose their own default.
std::optional<bool> MLDiskVolume::registryBoolProperty(std::string_view key) const {
    const auto& m = registryProperties();
    if (!m) return std::nullopt;
    const plist::Value* v = m->find(key);
    if (!v || !v->isBool()) return std::nullopt;
    return v->asBool();
}

// One element that is not a string makes the whole list none, so a caller does not work from a
// partial list. An empty array gives an empty list.
std::optional<std::vector<std::string>> MLDiskVolume::registryStringListProperty(std::string_view key) const {
    const auto& m = registryProperties();
    if (!m) return std::nullopt;
    const plist::Value* v = m->find(key);
    if (!v || !v->isArray()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v->asArray()) {
        if (!e.isString()) return std::nullopt;
        out.push_back(e.asString());
    }
    return out;
}
