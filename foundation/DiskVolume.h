#pragma once
// DiskVolume: the older volume object. It knows a volume by the 64-bit
// identifier kept in the Finder information of the volume's root folder (here
// the 32-byte extended attribute "user.com.apple.FinderInfo": the identifier in
// the big-endian words at bytes 24 and 28, the Finder flags at bytes 8 and 9),
// and a disk image by its file path. The disk tool finds volumes with it; the
// application decodes it from settings of older versions.
//
//   auto v = DiskVolume::volumeWithMountPath("/media/Backup");   // nullptr when none
//   v->UUIDstring();                                           // "00000001000000FF"
//   v->setUUID(1, 255);
#include "foundation/MLException.h"
#include "foundation/MLSystemVersion.h"
#include "platform/Plist.h"
#include "platform/base/MLError.h"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class KeyedArchiver;
class KeyedUnarchiver;
}  // namespace platform

// A named exception of the volume object with the user information the
// settings reader needs ("Unable to locate volume": Name, uuidHigh, uuidLow, Path).
class DiskVolumeException : public MLException {
public:
    DiskVolumeException(std::string name, std::string reason, platform::plist::Dict userInfo = {});
    const platform::plist::Dict& userInfo() const { return userInfo_; }

private:
    platform::plist::Dict userInfo_;
};

class DiskVolume {
public:
    using Ptr = std::shared_ptr<DiskVolume>;
    using FinderInfo = std::array<std::uint8_t, 32>;

    struct VolumeUUID {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        bool isZero() const { return high == 0 && low == 0; }
        bool operator==(const VolumeUUID&) const = default;
    };

    static constexpr const char* kFinderInfoAttribute = "user.com.apple.FinderInfo";
    static constexpr std::uint16_t kHasCustomIcon = 0x0400;

    // Construction; nullptr where the system gives nil.
    static Ptr volumeWithMountPath(const std::string& mountPath);  // a mounted local file system
    static Ptr volumeWithDevice(const std::string& device);        // the mounted volume of "/dev/…"
    static Ptr volumeWithImagePath(const std::string& imagePath);  // a disk-image object
    // The mounted local volume with this identifier; 0/0 never matches, since it
    // is what every volume without an identifier reads as.
    static Ptr volumeWithUUID(std::uint64_t high, std::uint64_t low);
    static Ptr startupVolume();  // the volume mounted at "/"

    static VolumeUUID getUUIDForVolumeMountedOnPath(const std::string& mountPath);
    static std::string hexStringRepresentationForUUID(std::uint64_t high, std::uint64_t low);
    static VolumeUUID UUIDforHexStringRepresentation(std::string_view text);
    static std::vector<std::string> mountedLocalVolumePaths();
    static std::vector<Ptr> mountedLocalDiskVolumes();

    VolumeUUID UUID() const { return uuid_; }
    std::string UUIDstring() const { return hexStringRepresentationForUUID(uuid_.high, uuid_.low); }
    // Writes the identifier into the root folder's Finder information, then reads it back.
    std::expected<void, MLError> setUUID(std::uint64_t high, std::uint64_t low);

    // The 32 bytes of Finder and extended Finder information of the root folder
    // (all zero when the folder has none).
    std::expected<FinderInfo, MLError> finderInfo() const;
    std::expected<void, MLError> setFinderInfo(const FinderInfo& info);
    std::expected<std::uint16_t, MLError> finderFlags() const;
    std::expected<void, MLError> setFinderFlags(std::uint16_t flags);
    std::expected<void, MLError> setHasCustomIcon(bool hasCustomIcon);

    const std::string& mountPath() const { return mountPath_; }
    const std::string& volURL() const { return volURL_; }
    const std::string& absolutePath() const { return absolutePath_; }
    const std::string& device() const { return device_; }
    const std::string& type() const { return type_; }
    std::uint64_t mountFlags() const { return mountFlags_; }
    const std::string& content() const { return content_; }
    const std::string& OSversion() const { return OSversion_; }
    const std::optional<MLSystemVersion>& systemVersion() const { return systemVersion_; }
    const std::string& icon() const { return icon_; }
    std::uint32_t signature() const { return signature_; }
    std::int16_t fType() const { return fType_; }
    bool isDiskImage() const { return type_ == "image"; }
    std::string name() const;
    std::string imagePath() const { return isDiskImage() ? absolutePath_ : std::string(); }

    // Keyed archive: "Name", "Type", "AbsolutePath", "uuidHigh", "uuidLow" and,
    // when one can be made, "Alias" (a bookmark of the absolute path).
    static std::vector<std::string> archiveClassHierarchy() { return {"DiskVolume", "NSObject"}; }
    void encodeWithCoder(platform::KeyedArchiver& coder) const;
    // The archived volume, found among the mounted ones (mounting it through the
    // alias when it can); throws MLException "initWithCoder" when it cannot be found.
    static Ptr initWithCoder(platform::KeyedUnarchiver& coder);

    // Mount flags in the system's numbering, as `mountFlags` reports them.
    static constexpr std::uint64_t kMountReadOnly = 0x1;
    static constexpr std::uint64_t kMountNoExec = 0x4;
    static constexpr std::uint64_t kMountNoSuid = 0x8;
    static constexpr std::uint64_t kMountNoDev = 0x10;
    static constexpr std::uint64_t kMountLocal = 0x1000;
    static constexpr std::uint64_t kMountRootFS = 0x4000;
    static constexpr std::uint64_t kMountIgnoreOwnership = 0x200000;
    static constexpr std::uint64_t kMountJournaled = 0x800000;

private:
    DiskVolume() = default;

    std::string volURL_;
    std::string mountPath_;
    std::string absolutePath_;
    std::string device_;
    std::string type_;
    std::uint64_t mountFlags_ = 0;
    std::string content_;
    std::string OSversion_;
    std::optional<MLSystemVersion> systemVersion_;
    std::string icon_;
    std::uint32_t signature_ = 0;
    VolumeUUID uuid_;
    std::int16_t fType_ = 0;
    std::string volumeName_;
};
