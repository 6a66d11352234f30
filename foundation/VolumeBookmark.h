#pragma once
// What the known-volume registry stores for a volume: bookmark data of the
// volume's root with its resource values baked in (name, localized name, volume
// UUID, ejectable flag) plus three identifiers of the volume model's own: the
// registered volume's UUID, its media UUID and its volume-group UUID.
// Reading the values back never resolves the bookmark and never mounts anything.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/FileURL.h"
#include "platform/Plist.h"

class MLDiskVolume;

class VolumeBookmark {
public:
    // The bookmark of a mounted volume; none when it has no BSD name, no disk can
    // be made for that name, it is not mounted, or the data cannot be made (logged).
    static std::optional<VolumeBookmark> initWithDiskVolume(const MLDiskVolume& volume);
    // A bookmark over stored data; none when no data is given.
    static std::optional<VolumeBookmark> initWithBookmarkData(const std::optional<std::vector<uint8_t>>& data);

    const std::vector<uint8_t>& bookmark() const { return bookmark_; }

    std::optional<std::string> volumeName() const;
    std::optional<std::string> volumeLocalizedName() const;
    std::optional<std::string> volumeUUIDString() const;
    std::optional<bool> volumeIsEjectable() const;

    std::optional<std::string> volumeRealUUIDString() const;
    std::optional<std::string> volumeMediaUUIDString() const;
    std::optional<std::string> volumeGroupUUIDString() const;
    // Only a bookmark made from a volume (it still has its URL) takes these; the
    // value becomes a temporary resource value of the URL, the data is not renewed.
    void setVolumeRealUUIDString(std::optional<std::string> v);
    void setVolumeMediaUUIDString(std::optional<std::string> v);
    void setVolumeGroupUUIDString(std::optional<std::string> v);

    // Six lines, "  volumeName:            " ... "  volumeGroupUUIDString: ", no final line feed.
    std::string description() const;

    // The five standard keys every bookmark is read back with.
    static const std::vector<std::string>& standardKeys();

private:
    VolumeBookmark();
    std::optional<platform::plist::Value> value(const std::string& key) const;
    std::optional<std::string> text(const std::string& key) const;
    void setTemporary(const std::string& key, std::optional<std::string> v);

    std::optional<FileURL> url_;
    std::vector<uint8_t> bookmark_;
    std::vector<std::string> resourceKeys_;
    platform::plist::Dict temporaryValues_;  // of url_, this process only
};
