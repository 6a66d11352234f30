/*
 * Builds references to registered volumes or image files and resolves them to live volumes on
 * demand. Name and path are captured once at creation, while resolve looks the volume up again on
 * each call, so the two can differ after a rename or unmount. GUIDs are resolved through a
 * process-wide lookup function, which a mutex guards because it can be installed while other
 * threads resolve.
 */
#include "foundation/MLVolumeReference.h"

#include <mutex>

#include "foundation/FileIcon.h"
#include "foundation/URLResourceValues.h"

namespace {
std::mutex lookupMutex;
// A local static is constructed on first use, so the lookup can be installed even during static
// initialization.
MLVolumeReference::GUIDLookup& registryLookup() {
    static MLVolumeReference::GUIDLookup lookup;
    return lookup;
}

MLDiskVolume::Ptr volumeForGUID(const UUID& guid) {
    MLVolumeReference::GUIDLookup lookup;
    {
        // The function is copied under the lock and called after it is released, so a slow lookup
        // doesn't block others and one that comes back to this code can't deadlock.
        std::lock_guard<std::mutex> lock(lookupMutex);
        lookup = registryLookup();
    }
    // Calling an empty std::function would throw, so no installed lookup means no volume.
    return lookup ? lookup(guid) : nullptr;
}
}  // namespace

void MLVolumeReference::setRegistryLookup(GUIDLookup lookup) {
    std::lock_guard<std::mutex> lock(lookupMutex);
    registryLookup() = std::move(lookup);
}

MLDiskVolume::Ptr VolumeReference::resolve() const {
    if (kind == Kind::volume) return volumeForGUID(guid);
    return MLDiskVolume::initWithImagePath(url);
}

std::string VolumeReference::description() const {
    if (kind == Kind::volume) return "volume(" + guid.uuidString() + ")";
    return "image(" + url.absoluteString() + ")";
}

MLVolumeReference MLVolumeReference::initWithVolumeGUID(const UUID& guid) {
    MLVolumeReference r;
    r.volumeRef_.kind = VolumeReference::Kind::volume;
    r.volumeRef_.guid = guid;
    // The name falls back from the localized volume name to the volume's own name, then the media
    // name, then "". When the GUID resolves to nothing, name and path stay unset; the path also
    // stays unset for a volume that isn't mounted.
    if (auto v = volumeForGUID(guid)) {
        std::optional<std::string> n;
        if (auto url = v->volumePathURL()) n = stringResourceValue(*url, URLResourceKey::volumeLocalizedName);
        if (!n) n = v->volumeName();
        if (!n) n = v->mediaName();
        r.name_ = n.value_or("");
        if (auto mp = v->mountPath()) r.path_ = FileURL::directory(*mp);
    }
    return r;
}

MLVolumeReference MLVolumeReference::initWithImageURL(const FileURL& url) {
    MLVolumeReference r;
    r.volumeRef_.kind = VolumeReference::Kind::image;
    r.volumeRef_.url = url;
    r.name_ = stringResourceValue(url, URLResourceKey::localizedName);
    // An image's path is the file itself, whether or not the image is mounted.
    r.path_ = url;
    return r;
}

MLVolumeReference MLVolumeReference::initWithReference(const std::variant<UUID, FileURL>& reference) {
    if (const UUID* g = std::get_if<UUID>(&reference)) return initWithVolumeGUID(*g);
    return initWithImageURL(std::get<FileURL>(reference));
}

std::optional<std::string> MLVolumeReference::icon() const {
    if (!path_) return std::nullopt;
    return iconForFile(path_->fileSystemPath());
}

std::string MLVolumeReference::description() const {
    return "(MLVolumeReference) name=" + name_.value_or("") + ", path=" + (path_ ? path_->fileSystemPath() : "") +
           ", reference=" + volumeRef_.description();
}
