#pragma once
// How a copy setup names its source or target: a registered volume by its
// registry GUID, or a disk-image file by its URL, with the display name and
// path current when the reference was made. Immutable once made.
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "foundation/FileURL.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/UUID.h"

// What a reference refers to.
struct VolumeReference {
    enum class Kind { volume, image };
    Kind kind = Kind::volume;
    UUID guid;    // kind volume
    FileURL url;  // kind image

    // The live volume: the registry's volume of the GUID (never mounting), or
    // the mounted volume of the image; none when absent.
    MLDiskVolume::Ptr resolve() const;
    // "volume(GUID)" or "image(URL)".
    std::string description() const;
};

class MLVolumeReference {
public:
    static MLVolumeReference initWithVolumeGUID(const UUID& guid);
    static MLVolumeReference initWithImageURL(const FileURL& url);
    static MLVolumeReference initWithReference(const std::variant<UUID, FileURL>& reference);

    const VolumeReference& volumeRef() const { return volumeRef_; }
    const std::optional<std::string>& name() const { return name_; }
    const std::optional<FileURL>& path() const { return path_; }
    // The icon of the file at path; none without a path.
    std::optional<std::string> icon() const;
    std::string description() const;
    MLDiskVolume::Ptr resolve() const { return volumeRef_.resolve(); }

    // How a GUID turns into the present volume: the known-volume registry
    // installs its lookup here when it starts. Without one, no GUID resolves.
    using GUIDLookup = std::function<MLDiskVolume::Ptr(const UUID&)>;
    static void setRegistryLookup(GUIDLookup lookup);

private:
    MLVolumeReference() = default;
    VolumeReference volumeRef_;
    std::optional<std::string> name_;
    std::optional<FileURL> path_;
};
