/*
 * Decides which volume a saved reference means now, and names the outcome. resolveVolumeReference
 * first asks the registry by GUID, then checks whether that GUID is registered at all, and only
 * then looks for another entry by name. registryVolumeReferences supplies the registered names by
 * decoding each entry's bookmark. The other functions turn outcomes into text and back, or
 * describe, hash and compare a resolved reference.
 */
#include "MLDiag/VolumeReferenceResolution.h"

#include "foundation/StringCompare.h"
#include "foundation/VolumeBookmark.h"

namespace {
struct Names {
    Resolution r;
    const char* raw;
    const char* name;
};
constexpr Names kNames[] = {
    {Resolution::knownVolumeMatchesIdentity, "GUID and Name map directly to volume", "knownVolumeMatchesIdentity"},
    {Resolution::knownVolumeMatchesName, "Name matches another known volume that is available",
     "knownVolumeMatchesName"},
    {Resolution::unknownVolumeGUID, "GUID is not in registry", "unknownVolumeGUID"},
    {Resolution::unresolvable, "No volume found by GUID or Name", "unresolvable"},
};
}  // namespace

// Empty for a value that has no row in kNames, so a new enumerator needs a row there.
std::string rawValue(Resolution r) {
    for (const auto& n : kNames)
        if (n.r == r) return n.raw;
    return {};
}

std::optional<Resolution> resolutionFromRawValue(const std::string& raw) {
    for (const auto& n : kNames)
        if (raw == n.raw) return n.r;
    return std::nullopt;
}

std::string caseName(Resolution r) {
    for (const auto& n : kNames)
        if (n.r == r) return n.name;
    return {};
}

std::string VolumeReferenceResolvable::description() const {
    std::string media;
    if (volume)
        if (auto m = volume->mediaUUID()) media = m->uuidString();
    return reference.description() + ", resolution: " + caseName(resolution) + "\n\t" +
           (volume ? volume->description() : std::string()) + "\n\tMedia UUID: " + media;
}

size_t VolumeReferenceResolvable::hash() const {
    size_t h = reference.hash();
    // Each step depends on the hash so far, so the order of the mix calls matters. The 0 or 1
    // mixed in first tells a missing volume from a present one.
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    if (!volume)
        mix(0);
    else {
        mix(1);
        mix(volume->hash());
    }
    return h;
}

bool operator==(const VolumeReferenceResolvable& a, const VolumeReferenceResolvable& b) {
    if (!(a.reference == b.reference)) return false;
    // Two missing volumes are equal; one missing and one present are not.
    if (!a.volume || !b.volume) return !a.volume && !b.volume;
    return a.volume->isEqual(b.volume.get());
}

VolumeReferenceSet registryVolumeReferences(MLDiskManager& registry) {
    VolumeReferenceSet out;
    for (const auto& [key, data] : registry.knownVolumes()) {
        auto guid = UUID::fromString(key);
        if (!guid) continue;
        auto bookmark = VolumeBookmark::initWithBookmarkData(data);
        if (!bookmark) continue;
        auto name = bookmark->volumeName();
        if (!name) continue;
        out.insert(SettingsVolumeReference{*guid, *name});
    }
    return out;
}

std::pair<MLDiskVolume::Ptr, Resolution> resolveVolumeReference(MLDiskManager& registry,
                                                                const SettingsVolumeReference& reference) {
    MLDiskVolume::Ptr v = registry.volumeForGUID(reference.guid);
    // A volume found by GUID under a different name does not settle it; the search goes on.
    if (v && stringsEqual(v->name(), reference.name)) return {v, Resolution::knownVolumeMatchesIdentity};
    bool known = false;
    const VolumeReferenceSet registered = registryVolumeReferences(registry);
    for (const auto& r : registered.items())
        if (r.guid == reference.guid) known = true;
    // v goes back as the GUID lookup gave it: null, or a volume whose name differs.
    if (!known) return {v, Resolution::unknownVolumeGUID};
    // Read again: the registry may have changed since.
    const VolumeReferenceSet again = registryVolumeReferences(registry);
    // The first entry with the name and an obtainable volume wins. The reference's own GUID is not
    // excluded: if its bookmark still holds the recorded name while the volume now has another,
    // that same volume is returned as knownVolumeMatchesName.
    for (const auto& r : again.items()) {
        if (!stringsEqual(r.name, reference.name)) continue;
        if (auto found = registry.volumeForGUID(r.guid)) return {found, Resolution::knownVolumeMatchesName};
    }
    return {nullptr, Resolution::unresolvable};
}
