#pragma once
// What a watched volume looked like when the known-volume registry started
// watching it: the disk-arbitration handlers compare it with the volume's
// present state to decide whether the registry entry must be renewed.
// Immutable once made; safe to share between threads.
#include <optional>
#include <string>

#include "foundation/UUID.h"
#include "platform/base/MLError.h"

class MLDiskVolume;

class Identity {
public:
    // The fields of `volume` as it is now, watched under `guid`.
    Identity(const UUID& guid, const MLDiskVolume& volume);
    Identity(std::string name, UUID guid, std::optional<UUID> uuid, std::optional<UUID> muid,
             std::optional<std::string> localizedName);

    // The volume name, else the media name, else empty.
    const std::string& name() const { return name_; }
    const UUID& guid() const { return guid_; }
    const std::optional<UUID>& uuid() const { return uuid_; }
    // For an APFS volume the media UUID of the whole disk that holds it, else its own.
    const std::optional<UUID>& muid() const { return muid_; }
    // The localized volume name while mounted; none when unmounted.
    const std::optional<std::string>& localizedName() const { return localizedName_; }

    // "Identity (guid, uuid, muid) = (G, U, M)"; absent UUIDs print empty.
    std::string description() const;
    // The description + ": Name = N, UUID = U".
    std::string debugDescription() const;

    friend bool operator==(const Identity& a, const Identity& b);

    // The media UUID as an Identity takes it (shared with the description handler).
    static std::optional<UUID> mediaUUIDOf(const MLDiskVolume& volume);
    // The volume name, else the media name, else empty.
    static std::string nameOf(const MLDiskVolume& volume);

private:
    std::string name_;
    UUID guid_;
    std::optional<UUID> uuid_;
    std::optional<UUID> muid_;
    std::optional<std::string> localizedName_;
};

// Why a registered volume cannot be used now.
enum class VolumeAccessError : int {
    automountableVolumeNotMounted = 0,     // the bookmark says ejectable: it can be offered for mounting
    localVolumeAttachedButNotMounted = 1,  // a local disk with the volume's UUID is present, unmounted
    localVolumeNotAvailable = 2,           // not a GUID, no entry, or no such disk present
};

inline constexpr const char* kVolumeAccessErrorDomain = "Mirrorlark.volumeAccessError";

// The error object of a case: its domain and the case number as code, and no
// user information of its own.
MLError volumeAccessErrorObject(VolumeAccessError e);
