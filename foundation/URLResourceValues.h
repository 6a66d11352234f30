#pragma once
// Resource values of file URLs: facts about a file and about the volume that
// holds it, read through the disk layer. Every failure reads as no value; a
// refused request is written to the log (never to standard output, which some
// programs' callers parse).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/FileURL.h"
#include "platform/Plist.h"
#include "platform/base/MLError.h"

namespace URLResourceKey {
inline constexpr const char* name = "NSURLNameKey";
inline constexpr const char* localizedName = "NSURLLocalizedNameKey";
inline constexpr const char* volumeURL = "NSURLVolumeURLKey";
inline constexpr const char* volumeName = "NSURLVolumeNameKey";
inline constexpr const char* volumeLocalizedName = "NSURLVolumeLocalizedNameKey";
inline constexpr const char* volumeUUIDString = "NSURLVolumeUUIDStringKey";
inline constexpr const char* volumeURLForRemounting = "NSURLVolumeURLForRemountingKey";
inline constexpr const char* volumeIsEjectable = "NSURLVolumeIsEjectableKey";
inline constexpr const char* volumeIsRemovable = "NSURLVolumeIsRemovableKey";
inline constexpr const char* volumeIsInternal = "NSURLVolumeIsInternalKey";
inline constexpr const char* volumeIsLocal = "NSURLVolumeIsLocalKey";
inline constexpr const char* volumeIsReadOnly = "NSURLVolumeIsReadOnlyKey";
inline constexpr const char* volumeIsBrowsable = "NSURLVolumeIsBrowsableKey";
inline constexpr const char* volumeLocalizedFormatDescription = "NSURLVolumeLocalizedFormatDescriptionKey";
inline constexpr const char* volumeSupportsHardLinks = "NSURLVolumeSupportsHardLinksKey";
inline constexpr const char* volumeSupportsSparseFiles = "NSURLVolumeSupportsSparseFilesKey";
inline constexpr const char* volumeIsJournaling = "NSURLVolumeIsJournalingKey";
inline constexpr const char* volumeSupportsExtendedSecurity = "NSURLVolumeSupportsExtendedSecurityKey";
inline constexpr const char* volumeSupportsCaseSensitiveNames = "NSURLVolumeSupportsCaseSensitiveNamesKey";
inline constexpr const char* volumeSupportsCasePreservedNames = "NSURLVolumeSupportsCasePreservedNamesKey";
inline constexpr const char* volumeAvailableCapacity = "NSURLVolumeAvailableCapacityKey";
inline constexpr const char* volumeTotalCapacity = "NSURLVolumeTotalCapacityKey";
inline constexpr const char* volumeIdentifier = "NSURLVolumeIdentifierKey";
}  // namespace URLResourceKey

// The values of `keys` for the item at `url`; keys without a value are absent.
// Fails (NSCocoaErrorDomain 260) when no item exists at the path.
std::expected<platform::plist::Dict, MLError> resourceValuesForKeys(const FileURL& url,
                                                                    const std::vector<std::string>& keys);

// One value: none when the request is refused (logged), the value is absent,
// or it has another type.
std::optional<std::string> stringResourceValue(const FileURL& url, std::string_view key);
std::optional<bool> boolResourceValue(const FileURL& url, std::string_view key);
std::optional<FileURL> urlResourceValue(const FileURL& url, std::string_view key);
std::optional<std::vector<uint8_t>> dataResourceValue(const FileURL& url, std::string_view key);
std::optional<int64_t> numberResourceValue(const FileURL& url, std::string_view key);
