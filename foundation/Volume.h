/*
 * Declares a purely abstract view of a volume, so a caller can ask about one without knowing the
 * class behind it. Facts that may be missing come back as optionals, whereas the permission,
 * security, case, journaling and removable questions answer with a plain bool, which cannot tell
 * "unknown" from "no".
 */
#pragma once
// Identifiers, capacities, counts and capabilities of a volume.
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/UUID.h"

class Volume {
public:
    // Lets an implementation be destroyed through a Volume pointer.
    virtual ~Volume() = default;
    virtual std::optional<std::string> bsdName() const = 0;
    virtual std::optional<UUID> volumeUUID() const = 0;
    virtual std::optional<std::string> volumeUUIDString() const = 0;
    virtual std::optional<std::string> volumePersonality() const = 0;
    virtual std::optional<int64_t> volumeTotalCapacity() const = 0;
    virtual std::optional<int64_t> volumeUsedCapacity() const = 0;
    virtual std::optional<int64_t> volumeAvailableCapacity() const = 0;
    virtual std::optional<std::string> volumeOperatingSystemString() const = 0;
    virtual std::optional<int32_t> volumeFileCount() const = 0;
    virtual std::optional<int32_t> volumeDirectoryCount() const = 0;
    virtual bool volumePermissionsAreEnabled() const = 0;
    virtual bool volumeHasExtendedSecurity() const = 0;
    virtual bool volumeSupportsExtendedSecurity() const = 0;
    virtual bool volumeIsCaseSensitive() const = 0;
    virtual bool volumeIsJournaling() const = 0;
    virtual bool isRemovable() const = 0;
};
