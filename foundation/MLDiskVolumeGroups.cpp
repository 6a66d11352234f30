// Roles of a volume and the members of its APFS container and volume group.
#include <regex>

#include "foundation/MLDiskVolume.h"

namespace disks = platform::disks;
using Ptr = MLDiskVolume::Ptr;

VolumeRole MLDiskVolume::volumeRole() const {
    // A three-level device name is a snapshot the system mounts from its System volume.
    static const std::regex snapshotDevice("disk[0-9]+s[0-9]+s[0-9]+");
    // The name is tested before the registry role, so disk3s1s1 is a snapshot whatever role its
    // media carries. disk3s1 has only two levels and goes on to the registry.
    if (auto b = bsdName(); b && std::regex_search(*b, snapshotDevice)) return VolumeRole::mountedSystemSnapshot;
    auto roles = registryStringListProperty(disks::kIORole);
    if (!roles || roles->empty()) return VolumeRole::generic;
    // Only the first listed role counts.
    return volumeRoleFromRegistryName(roles->front());
}

// A null UUID means that the volume belongs to no group, so it reads as none, as does text that is
// no UUID.
std::optional<UUID> MLDiskVolume::volumeGroupUUID() const {
    auto s = registryStringProperty(disks::kIOVolGroupUUID);
    if (!s || *s == "00000000-0000-0000-0000-000000000000") return std::nullopt;
    auto u = UUID::fromString(*s);
    if (!u || u->isNull()) return std::nullopt;
    return u;
}

namespace {
// Returns the first match in the order of siblings(). The volume itself is not among its siblings,
// so it is not found here even when it has the role.
Ptr siblingWithRole(const MLDiskVolume& v, VolumeRole role) {
    const auto& sibs = v.siblings();
    if (!sibs) return nullptr;
    for (const auto& s : *sibs)
        if (s->volumeRole() == role) return s;
    return nullptr;
}

// An APFS container can hold several installed systems, so the group must match as well as the
// role. Otherwise one system could be paired with another's Data volume.
Ptr groupMemberWithRole(const MLDiskVolume& v, VolumeRole role) {
    const auto& sibs = v.siblings();
    if (!sibs) return nullptr;
    auto group = v.volumeGroupUUID();
    for (const auto& s : *sibs)
        if (s->volumeGroupUUID() == group && s->volumeRole() == role) return s;
    return nullptr;
}
}  // namespace

// Preboot, Recovery and VM volumes serve the whole container, so these lookups go by role without
// comparing groups.
Ptr MLDiskVolume::prebootVolume() const { return siblingWithRole(*this, VolumeRole::preboot); }
Ptr MLDiskVolume::recoveryVolume() const { return siblingWithRole(*this, VolumeRole::recovery); }
Ptr MLDiskVolume::virtualMemoryVolume() const { return siblingWithRole(*this, VolumeRole::virtualMemory); }

// The volume's own role is checked first because siblings() leaves it out. shared_from_this()
// needs an object already held by a shared pointer, which is what initWithDADisk() provides.
Ptr MLDiskVolume::systemVolume() const {
    if (volumeRole() == VolumeRole::system) return std::const_pointer_cast<MLDiskVolume>(shared_from_this());
    return groupMemberWithRole(*this, VolumeRole::system);
}

Ptr MLDiskVolume::dataVolume() const {
    if (volumeRole() == VolumeRole::data) return std::const_pointer_cast<MLDiskVolume>(shared_from_this());
    return groupMemberWithRole(*this, VolumeRole::data);
}

bool MLDiskVolume::isBootableAPFSContainer() const { return prebootVolume() && recoveryVolume(); }
