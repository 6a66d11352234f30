/*
 * Answers questions about a disk image from its file path alone. Most methods first check path_,
 * which setPath can clear, and return an empty or absent value without it. Mount points are
 * predicted by counting mounted volumes, and bookmark and initWithBookmark convert between the
 * path and storable data.
 */
#include "foundation/MLDiskImageFile.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "foundation/FileIcon.h"
#include "foundation/Log.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/URLResourceValues.h"
#include "platform/Bookmark.h"
#include "platform/Config.h"

namespace {
const Log& imageLog() {
    static const Log log = LogFactory::makeLog("Volumes", "MLDisk");
    return log;
}
}  // namespace

std::string MLDiskImageFile::name() const { return path_ ? path_->nameWithoutExtension() : std::string(); }

std::optional<std::string> MLDiskImageFile::icon() const {
    if (!path_) return std::nullopt;
    return iconForFile(path_->fileSystemPath());
}

bool MLDiskImageFile::isReady() const {
    struct stat st {};
    // path_ is tested first because the stat call dereferences it. stat follows symbolic links, so
    // a link whose target is gone is not ready.
    return path_ && ::stat(path_->fileSystemPath().c_str(), &st) == 0;
}

std::string MLDiskImageFile::info() const {
    return fmt::format("MLDiskImageFile \n   {:<21} : {} \n   {:<21} : {}\n   {:<21} : {}", "Image Name", name(),
                       "Image Path", path_ ? path_->absoluteString() : std::string(), "Ready",
                       isReady() ? "YES" : "NO");
}

std::string MLDiskImageFile::description() const {
    return "Disk Image: " + name() + ", path: " + (path_ ? path_->fileSystemPath() : std::string());
}

// An absent path hashes like an empty one.
size_t MLDiskImageFile::hash() const { return std::hash<std::string>()(path_ ? path_->path : std::string()); }

// An image without a path counts as writable.
bool MLDiskImageFile::isWritable() const { return !path_ || path_->pathExtension() != "dmg"; }

std::optional<std::vector<uint8_t>> MLDiskImageFile::volumeIdentifier() const {
    if (!path_) return std::nullopt;
    return dataResourceValue(*path_, URLResourceKey::volumeIdentifier);
}

std::string MLDiskImageFile::predictedMountPath(const std::string& n) const {
    // The count becomes the suffix: for "Backup", no match predicts "Backup" under the root, and
    // two matches predict "Backup 2".
    size_t k = MLDiskVolume::mountedVolumesWithNamePrefix(n).size();
    // The name is appended with no separator, so this root has to end in a slash.
    std::string root = FileURL::directory(platform::Config::shared().volumesRoot().string()).path;
    return k == 0 ? root + n : fmt::format("{}{} {}", root, n, k);
}

std::optional<std::string> MLDiskImageFile::mountPath() const { return predictedMountPath(name()); }

std::string MLDiskImageFile::predictedDataVolumeMountPath() const { return predictedMountPath(name() + " - Data"); }

std::optional<std::vector<uint8_t>> MLDiskImageFile::bookmark() const {
    if (!path_) {
        imageLog().error("MLDiskImageFile bookmark creation failed - alias is nil");
        return std::nullopt;
    }
    platform::plist::Dict extra;
    // The localized name is an optional extra: when it cannot be read, the bookmark is still made,
    // with an empty dictionary.
    auto values = resourceValuesForKeys(*path_, {URLResourceKey::localizedName});
    if (values) extra = *values;
    auto data = platform::bookmark::create(path_->fileSystemPath(), extra);
    if (!data) {
        imageLog().error("MLDiskImageFile bookmark creation failed: " + data.error().localizedDescription);
        return std::nullopt;
    }
    return *data;
}

std::shared_ptr<MLDiskImageFile> MLDiskImageFile::initWithBookmark(const std::vector<uint8_t>& data) {
    auto r = platform::bookmark::resolve(data, {});
    if (!r) {
        imageLog().error("Failed to deserialize MLDiskImage bookmark data due to error “" +
                         r.error().localizedDescription + "”, isStale = false");
        return nullptr;
    }
    // Only the resolved path is kept, so the new object holds the location found now, and later
    // bookmarks are made from that.
    return std::make_shared<MLDiskImageFile>(FileURL(r->path));
}
