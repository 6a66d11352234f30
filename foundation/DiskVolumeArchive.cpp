// The keyed archive of DiskVolume, as settings of older versions hold it.
#include "foundation/DiskVolume.h"

#include "foundation/Log.h"
#include "platform/Bookmark.h"
#include "platform/KeyedArchive.h"
#include "platform/NotificationCenter.h"

#include <filesystem>

namespace {

namespace fs = std::filesystem;

const Log& log() {
    static const Log l = LogFactory::volume("DiskVolume");
    return l;
}

// Written into the alias by encodeWithCoder and read from it by initWithCoder, so both must use
// the same key.
constexpr const char* kIsDirectoryKey = "NSURLIsDirectoryKey";
constexpr const char* kAutomountNotification = "Automount Notification";

}  // namespace

DiskVolumeException::DiskVolumeException(std::string name, std::string reason, platform::plist::Dict userInfo)
    : MLException(std::move(name), std::move(reason)), userInfo_(std::move(userInfo)) {}

// Writes the plain fields first and the alias last. The alias is optional: when neither path
// exists the archive ends without it, and the reader falls back on the identifier or, for an
// image, the path.
void DiskVolume::encodeWithCoder(platform::KeyedArchiver& coder) const {
    coder.encodeString(name(), "Name");
    coder.encodeString(type_, "Type");
    coder.encodeString(absolutePath_, "AbsolutePath");
    coder.encodeValue(platform::plist::Value::unsignedInteger(uuid_.high), "uuidHigh");
    coder.encodeValue(platform::plist::Value::unsignedInteger(uuid_.low), "uuidLow");

    // The alias names the absolute path; a volume mounted outside the volumes
    // folder is named by its mount path, which is where it can be found again.
    std::error_code ec;
    std::string target = absolutePath_;
    if (!isDiskImage() && !fs::exists(target, ec) && !mountPath_.empty()) target = mountPath_;
    if (!fs::exists(target, ec)) return;
    auto alias =
        platform::bookmark::create(target, platform::plist::Dict{{kIsDirectoryKey, fs::is_directory(target, ec)}});
    // The coder already holds the five plain fields when this throws, so the archive is incomplete
    // at that point.
    if (!alias) {
        std::string text = "Error creating alias for volume: " + mountPath_;
        log().error(text);
        throw MLException("NSInternalInconsistencyException", text);
    }
    coder.encodeData(*alias, "Alias");
}

// Resolves the alias first, because doing so may mount the volume, and the search by identifier
// below covers mounted volumes only. The resolved path itself is used just for images.
DiskVolume::Ptr DiskVolume::initWithCoder(platform::KeyedUnarchiver& coder) {
    const std::string type = coder.decodeString("Type");
    std::optional<std::string> resolvedPath;
    if (auto alias = coder.decodeData("Alias")) {
        namespace bm = platform::bookmark;
        // Alias bytes that are not one of our bookmarks (an alias record of
        // another system) count as no alias.
        auto values =
            bm::resourceValues(*alias, {bm::kPathKey, bm::kVolumeNameKey, bm::kVolumeIsEjectableKey, kIsDirectoryKey});
        if (values) {
            auto& nc = platform::NotificationCenter::defaultCenter();
            std::error_code ec;
            const std::string path = (*values)[bm::kPathKey].asString();
            // Announces a mount only for an ejectable directory whose recorded path does not exist
            // now, which is taken to mean that it is not mounted yet.
            const bool announce = (*values)[bm::kVolumeIsEjectableKey].boolOr(false) &&
                                  (*values)[kIsDirectoryKey].boolOr(false) && !path.empty() && !fs::exists(path, ec);
            if (announce)
                nc.post(kAutomountNotification, nullptr, {},
                        {{"Phase", std::string("start")}, {"Name", (*values)[bm::kVolumeNameKey].asString()}});
            if (auto resolved = bm::resolve(*alias, {.mount = true})) resolvedPath = resolved->path;
            // Posted whether or not the alias could be resolved, so that a listener which saw
            // "start" also gets "end".
            if (announce) nc.post(kAutomountNotification, nullptr, {}, {{"Phase", std::string("end")}});
        }
    }
    Ptr volume;
    if (type == "image") {
        // A moved image is found through its alias; otherwise the archived path is used. This
        // branch yields a volume even if the file is gone, so it does not reach the exception
        // below.
        volume = volumeWithImagePath(resolvedPath.value_or(coder.decodeString("AbsolutePath")));
    } else {
        // Missing identifiers decode as 0/0, which volumeWithUUID() answers with nullptr, and that
        // leads to the exception.
        volume = volumeWithUUID(coder.decodeValue("uuidHigh").intOr(0), coder.decodeValue("uuidLow").intOr(0));
    }
    if (!volume) {
        // Carries the archived name, identifier and path, so that the catcher can still say which
        // volume was wanted.
        throw DiskVolumeException(
            "initWithCoder", "Unable to locate volume",
            platform::plist::Dict{
                {"Name", coder.decodeString("Name")},
                {"uuidHigh", platform::plist::Value::unsignedInteger(coder.decodeValue("uuidHigh").intOr(0))},
                {"uuidLow", platform::plist::Value::unsignedInteger(coder.decodeValue("uuidLow").intOr(0))},
                {"Path", coder.decodeString("AbsolutePath")}});
    }
    return volume;
}
