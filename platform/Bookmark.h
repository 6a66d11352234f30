#pragma once
// Bookmarks: data that finds a file again after its volume was unmounted,
// renamed or mounted somewhere else. Our own format, a binary property list:
//
//   MLBookmarkFormat     integer 1 (what marks the data as a bookmark)
//   Path                 the file's path when the bookmark was made
//   VolumePath           the mount point of the volume that held it
//   RelativePath         the file's path inside that volume ("" for its root)
//   VolumeUUID, VolumeName, VolumeLocalizedName, VolumeIsEjectable,
//   FileSystemType, Device      facts of that volume, each absent when unknown
//   ResourceValues       a dictionary of further resource values (key -> value)
//
// Reading the values back never resolves and never mounts. Resolving finds the
// volume by its UUID (wherever it is mounted now) and, when asked, mounts it
// with "diskutil mount".
#include "platform/Plist.h"
#include "platform/base/MLError.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace platform::bookmark {

inline constexpr const char* kFormatKey = "MLBookmarkFormat";
inline constexpr int64_t kFormatVersion = 1;

// Resource keys answered from the stored volume facts.
inline constexpr const char* kPathKey = "NSURLPathKey";
inline constexpr const char* kVolumeNameKey = "NSURLVolumeNameKey";
inline constexpr const char* kVolumeLocalizedNameKey = "NSURLVolumeLocalizedNameKey";
inline constexpr const char* kVolumeUUIDStringKey = "NSURLVolumeUUIDStringKey";
inline constexpr const char* kVolumeIsEjectableKey = "NSURLVolumeIsEjectableKey";
inline constexpr const char* kVolumeURLForRemountingKey = "NSURLVolumeURLForRemountingKey";

// Makes bookmark data for the item at `path` (which must exist), with the facts
// of the volume that holds it and `extraValues` baked in (None values are left out).
std::expected<std::vector<uint8_t>, MLError> create(const std::string& path, const plist::Dict& extraValues = {});

// The stored values for `keys`, without resolving: the standard keys above from
// the stored facts, any other key from the stored extra values. Keys without a
// value are absent. Fails when the data is not a bookmark.
std::expected<plist::Dict, MLError> resourceValues(const std::vector<uint8_t>& data,
                                                   const std::vector<std::string>& keys);

struct ResolveOptions {
    bool mount = false;  // mount the volume ("diskutil mount DEVICE") when it is not mounted
};

struct Resolved {
    std::string path;        // where the item is now
    bool stale = false;      // it moved: the data should be made again
    std::string volumePath;  // the mount point of its volume
};

std::expected<Resolved, MLError> resolve(const std::vector<uint8_t>& data, const ResolveOptions& options = {});

}  // namespace platform::bookmark
