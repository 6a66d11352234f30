/*
 * Answers requests for named properties of a file and of the volume it lies on. The main function
 * checks that the item exists, gathers the volume's facts at most once, and fills a dictionary key
 * by key. The typed readers at the end each request a single key through oneValue and turn a
 * failure, a missing value or a value of another type into none. A caller that needs the reason
 * for a failure must use the dictionary function, since the typed readers only log it.
 */
#include "foundation/URLResourceValues.h"

#include <sys/stat.h>

#include "foundation/Log.h"
#include "platform/disks/Disks.h"

namespace plist = platform::plist;
namespace disks = platform::disks;

namespace {
const Log& resourceLog() {
    static const Log log = LogFactory::makeLog("Extensions", "URLResourceValues");
    return log;
}

// This prefix decides whether volume facts are fetched. A volume key without it would be left out
// of the result unless another requested key caused the fetch.
bool isVolumeKey(std::string_view k) { return k.starts_with("NSURLVolume"); }

// An unknown value leaves its key out, so callers recognise it by the key's absence and not by an
// empty text.
void put(plist::Dict& d, const std::string& key, const std::optional<std::string>& v) {
    if (v) d.set(key, *v);
}
}  // namespace

std::expected<plist::Dict, MLError> resourceValuesForKeys(const FileURL& url, const std::vector<std::string>& keys) {
    std::string path = url.fileSystemPath();
    struct stat st {};
    // stat follows symbolic links, so a link whose target is gone counts as missing. Every stat
    // failure is reported with the same error.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return std::unexpected(
            MLError("NSCocoaErrorDomain", 260,
                    "The file “" + url.lastPathComponent() + "” couldn’t be opened because there is no such file.",
                    {{"NSFilePath", path}}));
    }
    plist::Dict out;
    bool needVolume = false;
    // The localized name needs the facts as well, because the item may turn out to be a volume's
    // root.
    for (auto& k : keys) needVolume = needVolume || isVolumeKey(k) || k == URLResourceKey::localizedName;
    std::optional<disks::VolumeFacts> facts;
    if (needVolume) {
        auto f = disks::volumeFacts(path);
        // One failed lookup fails the whole request, including keys such as the plain name that do
        // not depend on the volume.
        if (!f) return std::unexpected(f.error());
        facts = std::move(*f);
    }
    // This compares text, so a path that reaches the root under another spelling is treated as an
    // ordinary item.
    bool isVolumeRoot = facts && facts->mountPath == path;
    for (const auto& k : keys) {
        if (k == URLResourceKey::name) {
            out.set(k, url.lastPathComponent());
        } else if (k == URLResourceKey::localizedName) {
            // A volume's root shows the volume's name; any other item its file name.
            if (isVolumeRoot && facts->localizedName)
                out.set(k, *facts->localizedName);
            else
                out.set(k, url.lastPathComponent());
        } else if (!facts) {
            // Facts are absent only when no requested key needed them, so this key is one the
            // function does not know, and it is left out without an error. The branches below can
            // rely on facts being present.
            continue;
        } else if (k == URLResourceKey::volumeURL) {
            // The location is stored as text; urlResourceValue makes a FileURL of it again.
            out.set(k, FileURL::directory(facts->mountPath).path);
        } else if (k == URLResourceKey::volumeName) {
            // The localized name stands in for a missing volume name. With neither known, the key
            // is left out.
            put(out, k, facts->volumeName ? facts->volumeName : facts->localizedName);
        } else if (k == URLResourceKey::volumeLocalizedName) {
            put(out, k, facts->localizedName);
        } else if (k == URLResourceKey::volumeUUIDString) {
            put(out, k, facts->volumeUUID);
        } else if (k == URLResourceKey::volumeURLForRemounting) {
            put(out, k, facts->remountURL);
        } else if (k == URLResourceKey::volumeIsEjectable) {
            out.set(k, facts->ejectable);
        } else if (k == URLResourceKey::volumeIsRemovable) {
            out.set(k, facts->removable);
        } else if (k == URLResourceKey::volumeIsInternal) {
            out.set(k, facts->internal);
        } else if (k == URLResourceKey::volumeIsLocal) {
            out.set(k, !facts->network);
        } else if (k == URLResourceKey::volumeIsReadOnly) {
            out.set(k, facts->readOnly);
        } else if (k == URLResourceKey::volumeIsBrowsable) {
            out.set(k, facts->browsable);
        } else if (k == URLResourceKey::volumeLocalizedFormatDescription) {
            put(out, k, facts->formatDescription);
        } else if (k == URLResourceKey::volumeSupportsHardLinks) {
            out.set(k, facts->supportsHardLinks);
        } else if (k == URLResourceKey::volumeSupportsSparseFiles) {
            out.set(k, facts->supportsSparseFiles);
        } else if (k == URLResourceKey::volumeIsJournaling) {
            out.set(k, facts->journaling);
        } else if (k == URLResourceKey::volumeSupportsExtendedSecurity) {
            out.set(k, facts->supportsACLs);
        } else if (k == URLResourceKey::volumeSupportsCaseSensitiveNames) {
            out.set(k, facts->caseSensitive);
        } else if (k == URLResourceKey::volumeSupportsCasePreservedNames) {
            out.set(k, facts->casePreserving);
        } else if (k == URLResourceKey::volumeAvailableCapacity) {
            out.set(k, static_cast<int64_t>(facts->availableBytes()));
        } else if (k == URLResourceKey::volumeTotalCapacity) {
            out.set(k, static_cast<int64_t>(facts->totalBytes()));
        } else if (k == URLResourceKey::volumeIdentifier) {
            // An empty identifier counts as unknown, so dataResourceValue gives none and not an
            // empty block of bytes.
            if (!facts->volumeIdentifier.empty()) out.set(k, plist::Data(facts->volumeIdentifier));
        }
    }
    return out;
}

namespace {
// None has two sources here: a failed request, which is logged, and a key without a value, which
// is not.
std::optional<plist::Value> oneValue(const FileURL& url, std::string_view key) {
    auto values = resourceValuesForKeys(url, {std::string(key)});
    if (!values) {
        resourceLog().error(values.error().localizedDescription);
        return std::nullopt;
    }
    // The value is copied out because the dictionary ends with this function.
    if (const plist::Value* v = values->find(key)) return *v;
    return std::nullopt;
}
}  // namespace

// Each typed reader makes a complete request of its own, with a new stat and, for volume keys, a
// new volume lookup. For several properties of one item, a single resourceValuesForKeys call
// avoids the repetition.
std::optional<std::string> stringResourceValue(const FileURL& url, std::string_view key) {
    auto v = oneValue(url, key);
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

std::optional<bool> boolResourceValue(const FileURL& url, std::string_view key) {
    auto v = oneValue(url, key);
    // Nothing is converted, so a text value gives none. None is also distinct from false: callers
    // must test for a value before reading it as a no.
    if (!v || !v->isBool()) return std::nullopt;
    return v->asBool();
}

std::optional<FileURL> urlResourceValue(const FileURL& url, std::string_view key) {
    auto v = oneValue(url, key);
    // Locations are kept as strings in the dictionary, so any text value passes this test, a
    // volume name included. The key must be one that holds a location.
    if (!v || !v->isString()) return std::nullopt;
    return FileURL(v->asString());
}

std::optional<std::vector<uint8_t>> dataResourceValue(const FileURL& url, std::string_view key) {
    auto v = oneValue(url, key);
    if (!v || !v->isData()) return std::nullopt;
    return v->asData();
}

std::optional<int64_t> numberResourceValue(const FileURL& url, std::string_view key) {
    auto v = oneValue(url, key);
    // Suits the two capacity keys, which are stored as signed 64-bit integers.
    if (!v || !v->isInteger()) return std::nullopt;
    return v->asInt();
}
