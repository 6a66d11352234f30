/*
 * Turns a file path into a self-contained property list and later back into a path. create()
 * stores the absolute path as well as the volume's UUID with the path inside it; resolve() joins
 * the latter to the volume's current mount point, and falls back to the absolute path when no UUID
 * was stored. resolve() and resourceValues() both start with parseData(), so they work on a
 * checked dictionary. No state is kept between calls.
 */
#include "platform/Bookmark.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "platform/SystemPaths.h"
#include "platform/Task.h"
#include "platform/disks/Disks.h"

namespace platform::bookmark {
namespace {
namespace fs = std::filesystem;

MLError notABookmark() {
    return MLError("NSCocoaErrorDomain", 259, "The file couldn’t be opened because it isn’t in the correct format.");
}

MLError noSuchFile(const std::string& path) {
    return MLError("NSCocoaErrorDomain", 4, "The file doesn’t exist.", {{"NSFilePath", path}});
}

// stat() follows links, so a link whose target is gone counts as missing.
bool exists(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// Only the exact format version passes, so data marked with version 2 is rejected as if it were no
// bookmark.
std::expected<plist::Value, MLError> parseData(const std::vector<uint8_t>& data) {
    if (data.empty()) return std::unexpected(notABookmark());
    auto v = plist::parse(std::span<const uint8_t>(data.data(), data.size()));
    if (!v || !v->isDict()) return std::unexpected(notABookmark());
    const plist::Value* f = v->find(kFormatKey);
    if (!f || !f->isInteger() || f->asInt() != kFormatVersion) return std::unexpected(notABookmark());
    return *v;
}

// Returns a count rather than a yes, because resolve() has to notice a second volume with the same
// UUID. Letter case is ignored in the comparison.
size_t presentWithUUID(const std::string& uuid) {
    auto same = [](const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    };
    size_t n = 0;
    for (const auto& d : disks::list())
        if (auto u = d.volumeUUID(); u && same(*u, uuid)) ++n;
    return n;
}

// "/mnt/usb" and "docs/a.txt" give "/mnt/usb/docs/a.txt". The root mount is handled apart, as it
// would otherwise yield "//docs/a.txt", and an empty relative path means the volume's root itself.
std::string joinPath(const std::string& mount, const std::string& rel) {
    if (rel.empty()) return mount;
    if (mount == "/") return "/" + rel;
    return mount + "/" + rel;
}
}  // namespace

std::expected<std::vector<uint8_t>, MLError> create(const std::string& path, const plist::Dict& extraValues) {
    if (path.empty() || path.front() != '/' || !exists(path)) return std::unexpected(noSuchFile(path));
    // "/mnt/usb/./docs/" becomes "/mnt/usb/docs". The closing slash has to go because resolve()
    // compares paths as text and would otherwise report an unmoved folder as stale. Links in the
    // path are not resolved.
    std::string clean = fs::path(path).lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    auto facts = disks::volumeFacts(clean);
    if (!facts) return std::unexpected(facts.error());
    plist::Value b;
    b.set(kFormatKey, kFormatVersion);
    b.set("Path", clean);
    b.set("VolumePath", facts->mountPath);
    // "/mnt/usb/docs/a.txt" on "/mnt/usb" gives "docs/a.txt". The mount point itself gives ".",
    // stored as an empty string, which joinPath() expects.
    std::string rel = fs::path(clean).lexically_relative(facts->mountPath).string();
    if (rel == ".") rel.clear();
    b.set("RelativePath", rel);
    if (facts->volumeUUID) b.set("VolumeUUID", *facts->volumeUUID);
    if (facts->volumeName) b.set("VolumeName", *facts->volumeName);
    if (facts->localizedName) b.set("VolumeLocalizedName", *facts->localizedName);
    b.set("VolumeIsEjectable", facts->ejectable);
    if (!facts->fsType.empty()) b.set("FileSystemType", facts->fsType);
    if (facts->bsdName) b.set("Device", *facts->bsdName);
    // The extra values get a dictionary of their own, so a key such as "Path" among them cannot
    // overwrite a field of the bookmark.
    plist::Dict extras;
    for (const auto& e : extraValues)
        if (!e.value.isNone()) extras.set(e.key, e.value);
    b.set("ResourceValues", extras);
    std::string bytes = plist::toBinary(b);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::expected<plist::Dict, MLError> resourceValues(const std::vector<uint8_t>& data,
                                                   const std::vector<std::string>& keys) {
    auto b = parseData(data);
    if (!b) return std::unexpected(b.error());
    plist::Dict out;
    // A field that was not stored leaves its key out of the result instead of adding an empty
    // value.
    auto copy = [&](const std::string& key, const char* field) {
        if (const plist::Value* v = b->find(field)) out.set(key, *v);
    };
    const plist::Value& extras = (*b)["ResourceValues"];
    // The standard keys are tested first, so an extra value stored under one of those names is not
    // returned, even when the volume fact is absent.
    for (const auto& k : keys) {
        if (k == kPathKey)
            copy(k, "Path");
        else if (k == kVolumeNameKey)
            copy(k, "VolumeName");
        else if (k == kVolumeLocalizedNameKey)
            copy(k, "VolumeLocalizedName");
        else if (k == kVolumeUUIDStringKey)
            copy(k, "VolumeUUID");
        else if (k == kVolumeIsEjectableKey)
            copy(k, "VolumeIsEjectable");
        else if (const plist::Value* v = extras.find(k))
            out.set(k, *v);
    }
    return out;
}

std::expected<Resolved, MLError> resolve(const std::vector<uint8_t>& data, const ResolveOptions& options) {
    auto b = parseData(data);
    if (!b) return std::unexpected(b.error());
    std::string storedPath = b->getString("Path");
    std::string rel = b->getString("RelativePath");
    const plist::Value* uuid = b->find("VolumeUUID");
    Resolved r;
    if (uuid && uuid->isString()) {
        // Two present volumes with one UUID (a cloned image attached twice)
        // cannot be told apart: resolving to either could pick the wrong one.
        if (presentWithUUID(uuid->asString()) > 1)
            return std::unexpected(MLError("NSCocoaErrorDomain", 4,
                                           "More than one present volume has the UUID " + uuid->asString() + ".",
                                           {{"NSFilePath", storedPath}}));
        auto disk = disks::byVolumeUUID(uuid->asString());
        if (!disk) return std::unexpected(noSuchFile(storedPath));
        if (!disk->mounted() && options.mount) {
            // Mount the way every other mount of a known volume is done.
            Task t(toolPath("diskutil"), {"mount", disk->bsdName});
            auto done = t.run();
            (void)done;
            // Looked up again because the entry in hand dates from before the mount. The command's
            // own result is not needed: if mounting failed, the volume has no mount path below and
            // the call ends with an error.
            disk = disks::byVolumeUUID(uuid->asString());
            if (!disk) return std::unexpected(noSuchFile(storedPath));
        }
        auto mp = disk->mountPath();
        // An unmounted volume also ends here when the caller did not ask for mounting.
        if (!mp) return std::unexpected(noSuchFile(storedPath));
        r.volumePath = *mp;
        r.path = joinPath(*mp, rel);
    } else {
        // A volume without a UUID can only be found where it was.
        r.path = storedPath;
        r.volumePath = b->getString("VolumePath");
    }
    // A volume that was found says nothing about the file, which may have been deleted or moved
    // inside it.
    if (!exists(r.path)) return std::unexpected(noSuchFile(r.path));
    // A file stored as "/mnt/usb/a.txt" whose volume is now at "/media/usb" resolves to
    // "/media/usb/a.txt" and is stale. Without a UUID the two paths are the same, so stale stays
    // false.
    r.stale = r.path != storedPath;
    return r;
}

}  // namespace platform::bookmark
