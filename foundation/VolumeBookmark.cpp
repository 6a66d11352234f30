/*
 * Packs a mounted volume's root and its identifying values into bookmark data, and reads such
 * values back out of the data. Creation collects the identifiers as temporary values, merges them
 * with the standard resource values and bakes both into the bytes. From then on the getters go
 * through value(), which consults only those bytes and the key list, not the temporary values. An
 * object built from stored data has no URL, and the setters leave it unchanged.
 */
#include "foundation/VolumeBookmark.h"

#include <algorithm>

#include "foundation/Log.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/URLResourceValues.h"
#include "platform/Bookmark.h"

namespace plist = platform::plist;

namespace {
// Built on first use and shared by all later calls.
const Log& bookmarkLog() {
    static const Log log = LogFactory::makeLog("Utilities", "VolumeBookmark");
    return log;
}
}  // namespace

const std::vector<std::string>& VolumeBookmark::standardKeys() {
    static const std::vector<std::string> keys = {
        URLResourceKey::volumeName, URLResourceKey::volumeLocalizedName, URLResourceKey::volumeUUIDString,
        URLResourceKey::volumeURLForRemounting, URLResourceKey::volumeIsEjectable};
    return keys;
}

VolumeBookmark::VolumeBookmark() : resourceKeys_(standardKeys()) {}

// Looks the disk up again by BSD name and takes the root path from that new object; each missing
// step ends in none, and only a failure to create the data is logged here.
std::optional<VolumeBookmark> VolumeBookmark::initWithDiskVolume(const MLDiskVolume& v) {
    VolumeBookmark b;
    auto bsd = v.bsdName();
    if (!bsd) return std::nullopt;
    auto fresh = MLDiskVolume::initWithBsdName(*bsd);
    if (!fresh) return std::nullopt;
    auto url = fresh->path();
    if (!url) return std::nullopt;
    // Must come before the setTemporary calls below, which do nothing while url_ is empty.
    b.url_ = url;
    // The identifiers come from the volume given, the root from the fresh one.
    auto media = v.mediaUUID();
    auto group = v.volumeGroupUUID();
    b.setTemporary(MLDiskVolume::volumeMediaUUIDStringKey, media ? std::optional(media->uuidString()) : std::nullopt);
    b.setTemporary(MLDiskVolume::volumeRealUUIDStringKey, v.volumeUUIDString());
    b.setTemporary(MLDiskVolume::volumeGroupUUIDStringKey, group ? std::optional(group->uuidString()) : std::nullopt);

    plist::Dict baked;
    // A failed read of the standard values is not fatal: the bookmark is then made with the
    // identifiers alone.
    if (auto standard = resourceValuesForKeys(*url, standardKeys())) baked = *standard;
    for (const auto& e : b.temporaryValues_) baked.set(e.key, e.value);
    auto data = platform::bookmark::create(url->fileSystemPath(), baked);
    if (!data) {
        bookmarkLog().error("Error creating MLDiskVolume bookmark: " + data.error().localizedDescription);
        return std::nullopt;
    }
    b.bookmark_ = std::move(*data);
    return b;
}

// The bytes are taken as they are, even an empty vector; if they cannot be read, that shows later
// as absent values from the getters.
std::optional<VolumeBookmark> VolumeBookmark::initWithBookmarkData(const std::optional<std::vector<uint8_t>>& data) {
    if (!data) return std::nullopt;
    VolumeBookmark b;
    b.bookmark_ = *data;
    return b;
}

// Records a value or, for none, removes it. The key joins resourceKeys_ in both cases, but only
// once, so setting the same key repeatedly does not lengthen the list that value() asks for.
void VolumeBookmark::setTemporary(const std::string& key, std::optional<std::string> v) {
    if (!url_) return;
    if (v)
        temporaryValues_.set(key, *v);
    else
        temporaryValues_.erase(key);  // an absent value
    if (std::find(resourceKeys_.begin(), resourceKeys_.end(), key) == resourceKeys_.end()) resourceKeys_.push_back(key);
}

// Reads the data anew on every call, so a value given to a setter after creation does not show
// here: the getter still returns what was baked in.
std::optional<plist::Value> VolumeBookmark::value(const std::string& key) const {
    auto values = platform::bookmark::resourceValues(bookmark_, resourceKeys_);
    if (!values) return std::nullopt;
    if (const plist::Value* v = values->find(key)) return *v;
    return std::nullopt;
}

// A value of another type counts as absent rather than being converted.
std::optional<std::string> VolumeBookmark::text(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

std::optional<std::string> VolumeBookmark::volumeName() const { return text(URLResourceKey::volumeName); }
std::optional<std::string> VolumeBookmark::volumeLocalizedName() const {
    return text(URLResourceKey::volumeLocalizedName);
}
std::optional<std::string> VolumeBookmark::volumeUUIDString() const { return text(URLResourceKey::volumeUUIDString); }
std::optional<bool> VolumeBookmark::volumeIsEjectable() const {
    auto v = value(URLResourceKey::volumeIsEjectable);
    if (!v || !v->isBool()) return std::nullopt;
    return v->asBool();
}

std::optional<std::string> VolumeBookmark::volumeRealUUIDString() const {
    return text(MLDiskVolume::volumeRealUUIDStringKey);
}
std::optional<std::string> VolumeBookmark::volumeMediaUUIDString() const {
    return text(MLDiskVolume::volumeMediaUUIDStringKey);
}
std::optional<std::string> VolumeBookmark::volumeGroupUUIDString() const {
    return text(MLDiskVolume::volumeGroupUUIDStringKey);
}

void VolumeBookmark::setVolumeRealUUIDString(std::optional<std::string> v) {
    setTemporary(MLDiskVolume::volumeRealUUIDStringKey, std::move(v));
}
void VolumeBookmark::setVolumeMediaUUIDString(std::optional<std::string> v) {
    setTemporary(MLDiskVolume::volumeMediaUUIDStringKey, std::move(v));
}
void VolumeBookmark::setVolumeGroupUUIDString(std::optional<std::string> v) {
    setTemporary(MLDiskVolume::volumeGroupUUIDStringKey, std::move(v));
}

// An absent value prints as an empty string, so it looks the same as an empty one. Each of the six
// lines costs a separate read of the bookmark data.
std::string VolumeBookmark::description() const {
    return "  volumeName:            " + volumeName().value_or("") + "\n" +
           "  volumeLocalizedName:   " + volumeLocalizedName().value_or("") + "\n" +
           "  volumeUUIDString:      " + volumeUUIDString().value_or("") + "\n" +
           "  volumeRealUUIDString:  " + volumeRealUUIDString().value_or("") + "\n" +
           "  volumeMediaUUIDString: " + volumeMediaUUIDString().value_or("") + "\n" +
           "  volumeGroupUUIDString: " + volumeGroupUUIDString().value_or("");
}
