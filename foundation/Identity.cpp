/*
 * Takes a snapshot of a volume's names and UUIDs as plain values, so that a later snapshot can be
 * compared with it field by field. The constructor that takes a volume reads them through nameOf
 * and mediaUUIDOf, and nothing is read from the disk again afterwards. Volume access errors are
 * also turned into MLError objects here.
 */
#include "foundation/Identity.h"

#include <fmt/format.h>

#include "foundation/MLDiskVolume.h"
#include "foundation/URLResourceValues.h"

namespace {
std::string text(const std::optional<UUID>& u) { return u ? u->uuidString() : std::string(); }
}  // namespace

std::string Identity::nameOf(const MLDiskVolume& v) {
    if (auto n = v.volumeName(); n && !n->empty()) return *n;
    if (auto n = v.mediaName(); n && !n->empty()) return *n;
    return {};
}

std::optional<UUID> Identity::mediaUUIDOf(const MLDiskVolume& v) {
    if (!v.isAPFSFileSystem()) return v.mediaUUID();
    // An APFS volume's own media changes with every volume; its container's disk does not.
    const std::string& whole = v.daDisk().wholeDisk;
    if (whole.empty()) return std::nullopt;
    if (whole == v.daDisk().bsdName) return v.mediaUUID();
    // With bsdName disk3s1 and wholeDisk disk3, the result is the media UUID of disk3, so volumes
    // that share a whole disk share the value.
    auto disk = MLDiskVolume::initWithBsdName(whole);
    if (!disk) return std::nullopt;
    return disk->mediaUUID();
}

Identity::Identity(const UUID& guid, const MLDiskVolume& v)
    : name_(nameOf(v)), guid_(guid), uuid_(v.volumeUUID()), muid_(mediaUUIDOf(v)) {
    // Without a path URL there is nothing to query, and localizedName_ stays empty.
    if (auto url = v.volumePathURL()) localizedName_ = stringResourceValue(*url, URLResourceKey::volumeLocalizedName);
}

Identity::Identity(std::string name, UUID guid, std::optional<UUID> uuid, std::optional<UUID> muid,
                   std::optional<std::string> localizedName)
    : name_(std::move(name)), guid_(guid), uuid_(uuid), muid_(muid), localizedName_(std::move(localizedName)) {}

std::string Identity::description() const {
    return fmt::format("Identity (guid, uuid, muid) = ({}, {}, {})", guid_.uuidString(), text(uuid_), text(muid_));
}

std::string Identity::debugDescription() const {
    return description() + ": Name = " + name_ + ", UUID = " + text(uuid_);
}

bool operator==(const Identity& a, const Identity& b) {
    // Two absent optionals are equal, but an absent and a present one are not, so gaining or
    // losing a localized name alone makes identities differ.
    return a.guid_ == b.guid_ && a.muid_ == b.muid_ && a.uuid_ == b.uuid_ && a.name_ == b.name_ &&
           a.localizedName_ == b.localizedName_;
}

MLError volumeAccessErrorObject(VolumeAccessError e) {
    // The enumerator's number is the code: localVolumeNotAvailable gives 2 and a text ending in
    // "error 2.)".
    int code = static_cast<int>(e);
    return MLError(kVolumeAccessErrorDomain, code,
                   fmt::format("The operation couldn’t be completed. ({} error {}.)", kVolumeAccessErrorDomain, code));
}
