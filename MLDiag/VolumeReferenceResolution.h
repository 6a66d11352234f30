#pragma once
// How a settings document's volume reference resolves through the known-volume
// registry now: by its GUID and name, by its name through another registry
// entry, or not at all. Never registers, never mounts.
//
//   auto [volume, resolution] = resolveVolumeReference(registry, reference);
#include <optional>
#include <string>
#include <utility>

#include "MLDiag/SettingsManager.h"
#include "foundation/MLDiskManager.h"
#include "foundation/MLDiskVolume.h"

enum class Resolution {
    knownVolumeMatchesIdentity,
    knownVolumeMatchesName,
    unknownVolumeGUID,
    unresolvable,
};

// "GUID and Name map directly to volume", ...
std::string rawValue(Resolution r);
std::optional<Resolution> resolutionFromRawValue(const std::string& raw);
// "knownVolumeMatchesIdentity", ...
std::string caseName(Resolution r);

struct VolumeReferenceResolvable {
    SettingsVolumeReference reference;
    MLDiskVolume::Ptr volume;
    Resolution resolution = Resolution::unresolvable;

    // Three lines: the reference, ", resolution: " and the case; a tab and the
    // volume's description; a tab and "Media UUID: " with the media UUID.
    std::string description() const;
    // By reference and volume; the resolution takes no part.
    size_t hash() const;
    friend bool operator==(const VolumeReferenceResolvable& a, const VolumeReferenceResolvable& b);
};

// One reference per registry entry whose key is a UUID and whose bookmark
// holds a volume name, in the registry's order.
VolumeReferenceSet registryVolumeReferences(MLDiskManager& registry);

std::pair<MLDiskVolume::Ptr, Resolution> resolveVolumeReference(MLDiskManager& registry,
                                                                const SettingsVolumeReference& reference);
