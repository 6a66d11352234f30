// The live source and target of a settings document: resolving the stored
// forms of every layout version, the sheets while a volume is mounted or
// missing, the prompt-free look-up, and the references handed to a run.
#include "app/session/ports/AlertPresenter.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/text/MLLocalizedStrings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/ports/MLVolumeRegistry.h"
#include "app/session/ports/MainControllerServices.h"
#include "foundation/DiskVolume.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLPathUtilities.h"
#include "foundation/MLVolumeReference.h"
#include "platform/KeyedArchive.h"
#include "platform/NotificationCenter.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>

using platform::plist::Data;
using platform::plist::Value;

namespace {

constexpr const char* kAutomountNotification = "Automount Notification";

// The image a version-3 package names by its URL's byte form.
std::shared_ptr<MLDiskImageFile> imageFromURLData(const Data& data)
{
    std::string url(data.begin(), data.end());
    constexpr std::string_view scheme = "file://";
    if (url.rfind(scheme, 0) != 0) return nullptr;
    std::string path = MLPathUtilities::stringByRemovingPercentEscapes(url.substr(scheme.size()));
    if (path.empty() || path[0] != '/') return nullptr;
    return MLDiskImageFile::initWithImagePath(FileURL(path));
}

bool volumeIsReadyForUse(const MLDiskVolume& v)
{
    if (!v.volumeGroupUUID()) return v.isReady();
    auto system = v.systemVolume();
    auto data = v.dataVolume();
    return system && data && system->isReady() && data->isReady();
}

}  // namespace

void MLSessionSettings::loadVolumes()
{
    long version = sessionSettingsVersion();
    log_.debug(fmt::format("loadVolumes - settingsVersion: {}", version));
    if (version < 3) {
        auto& nc = platform::NotificationCenter::defaultCenter();
        std::shared_ptr<AlertSheet> panel;
        auto token = nc.addObserver(kAutomountNotification, nullptr, [&](const platform::Notification& n) {
            auto phase = n.userInfo.find("Phase");
            std::string p = phase != n.userInfo.end() ? std::any_cast<std::string>(phase->second) : std::string();
            if (p == "start") {
                if (panel) return;  // one at a time
                auto nameIt = n.userInfo.find("Name");
                std::string name = nameIt != n.userInfo.end() ? std::any_cast<std::string>(nameIt->second) : std::string();
                AlertRequest r;
                r.style = AlertStyle::Informational;
                r.messageText = MLLocalizedString("Mounting volume.");
                r.informativeText = MLStringWithFormat(MLLocalizedString("Mounting volume “%@”"), {name}) + "\n" +
                                    MLLocalizedString("Please wait.");
                r.buttons = {MLLocalizedString("OK")};
                r.window = windowForSheet() ? windowForSheet() : MainControllerServices::shared().mainWindowController().window();
                panel = AlertPresenter::shared().beginSheet(r, nullptr);
            } else {
                if (panel && panel->isVisible()) panel->end(kModalResponseStop);
                panel.reset();
            }
        }, this);
        auto legacy = [&](const char* key, const char* which, Disk& live, std::optional<std::string>& name) {
            const Value& v = settings_[key];
            if (!v.isData()) return;
            if (auto found = resolveSerializedVolume(v.asData(), which)) {
                live = found;
                name = found->name();
                updateChangeCount(ChangeType::Done);
            }
        };
        legacy("MLsourceVolume", "source", sourceVolume_, sourceVolumeName_);
        legacy("MLtargetVolume", "target", targetVolume_, targetVolumeName_);
        nc.removeObserver(token);
        if (panel && panel->isVisible()) panel->end(kModalResponseStop);
    } else {
        if (auto s = loadVolumeForKey("MLSourceVolume")) {
            sourceVolume_ = s;
            sourceVolumeName_ = s->name();
        }
        log_.default_("sourceVolume: " + (sourceVolume_ ? sourceVolume_->name() : std::string("(null)")));
        if (auto t = loadVolumeForKey("MLTargetVolume")) {
            targetVolume_ = t;
            targetVolumeName_ = t->name();
        }
        log_.default_("targetVolume: " + (targetVolume_ ? targetVolume_->name() : std::string("(null)")));
    }
    symbolTable_.reset();
    publishSettingsChangedNotification();
}

MLSessionSettings::Disk MLSessionSettings::resolveSerializedVolume(const Data& data, const std::string& which)
{
    std::string bytes(data.begin(), data.end());
    std::string missingName;
    uint64_t high = 0, low = 0;
    try {
        auto v = platform::KeyedUnarchiver::unarchivedObjectOfClass<DiskVolume>(bytes);
        if (!v || !*v) return nullptr;
        DiskVolume::Ptr found = *v;
        if (found->isDiskImage()) return MLDiskImageFile::initWithImagePath(FileURL(found->imagePath()));
        return MLDiskVolume::initWithVolumePath(FileURL::directory(found->mountPath()));
    } catch (const DiskVolumeException& e) {
        missingName = e.userInfo()["Name"].asString();
        high = e.userInfo()["uuidHigh"].asUInt();
        low = e.userInfo()["uuidLow"].asUInt();
    }
    if (MLAppSettings::sharedSettings().isRunningUnAttended()) return nullptr;
    auto& shell = MainControllerServices::shared();
    AlertRequest r;
    r.style = AlertStyle::Warning;
    r.messageText = MLStringWithFormat(MLLocalizedString("Mirrorlark cannot find %@ volume “%@”."),
                                       {MLLocalizedString(which), missingName});
    r.informativeText = MLStringWithFormat(
        MLLocalizedString("Please attach or mount the volume named “%@”. If you can’t find this volume, or it was erased outside Mirrorlark, click Cancel."),
        {missingName});
    r.buttons = {MLLocalizedString("Cancel")};
    r.window = windowForSheet() ? windowForSheet() : shell.mainWindowController().window();
    auto session = AlertPresenter::shared().beginModalSheet(r);
    constexpr long kFound = 99;
    DiskVolume::Ptr found;
    size_t lastCount = 0;
    bool first = true;
    std::optional<long> result;
    while (!result) {
        auto paths = DiskVolume::mountedLocalVolumePaths();
        if ((first && !paths.empty()) || paths.size() != lastCount) {
            for (const auto& p : paths) {
                auto id = DiskVolume::getUUIDForVolumeMountedOnPath(p);
                if (!id.isZero() && id.high == high && id.low == low) {
                    found = DiskVolume::volumeWithMountPath(p);
                    session->stop(kFound);
                    break;
                }
            }
        }
        first = false;
        lastCount = paths.size();
        shell.runMainLoopFor(std::chrono::milliseconds(100));
        result = session->runOnce();
    }
    session->end();
    if (*result != kFound || !found) return nullptr;
    if (found->isDiskImage()) return MLDiskImageFile::initWithImagePath(FileURL(found->imagePath()));
    return MLDiskVolume::initWithVolumePath(FileURL::directory(found->mountPath()));
}

MLSessionSettings::Disk MLSessionSettings::loadVolumeForKey(const std::string& key)
{
    const Value& v = settings_[key];
    if (v.isNone()) return nullptr;
    if (v.isString()) {
        log_.debug(fmt::format("{} volume is represented by guid {}", key, v.asString()));
        return loadVolumeForGUID(v.asString());
    }
    if (!v.isData()) return nullptr;
    long version = sessionSettingsVersion();
    if (version >= 4) {
        log_.debug(key + " volume is represented by bookmark");
        return MLDiskImageFile::initWithBookmark(v.asData());
    }
    if (version == 3) {
        log_.debug(key + " volume is represented by url dataRepresentation");
        return imageFromURLData(v.asData());
    }
    return nullptr;
}

std::shared_ptr<MLDiskVolume> MLSessionSettings::loadVolumeForGUID(const std::string& guid)
{
    auto& registry = MLVolumeRegistry::shared();
    auto& shell = MainControllerServices::shared();
    if (auto v = registry.volumeForGUIDString(guid); v && volumeIsReadyForUse(*v)) return v;
    auto mounted = registry.mountedVolumeForGUIDString(guid);
    std::string localizedName = registry.volumeLocalizedName(guid).value_or(guid);
    if (mounted && *mounted) return *mounted;
    if (mounted) return nullptr;  // no volume and no reason
    MLDiskVolume::Ptr volume;
    const void* window = shell.mainWindowController().window();
    bool unattended = MLAppSettings::sharedSettings().isRunningUnAttended();
    if (mounted.error().code == MLVolumeRegistry::kAutomountableVolumeNotMounted) {
        AlertRequest r;
        r.style = AlertStyle::Informational;
        r.messageText = MLLocalizedString("Mounting volume.");
        r.informativeText = MLStringWithFormat(MLLocalizedString("Mounting volume “%@”"), {localizedName}) + "\n" +
                            MLLocalizedString("Please wait.");
        r.buttons = {MLLocalizedString("OK")};
        r.window = window;
        // An unattended run shows nothing; the volume is mounted all the same.
        std::shared_ptr<AlertSheet> sheet = unattended ? nullptr : AlertPresenter::shared().beginSheet(r, nullptr);
        struct Wait {
            std::mutex m;
            MLDiskVolume::Ptr v;
            std::atomic<bool> done{false};
        };
        auto wait = std::make_shared<Wait>();
        registry.mountVolumeForGUIDString(guid, [wait, &shell](MLDiskVolume::Ptr v) {
            {
                std::lock_guard lk(wait->m);
                wait->v = std::move(v);
            }
            wait->done = true;
            shell.wakeMainLoop();
        });
        while (!wait->done) shell.runMainLoopOnce();
        if (sheet && sheet->isVisible()) sheet->end(kModalResponseStop);
        std::lock_guard lk(wait->m);
        volume = wait->v;
    }
    if (!volume && !unattended) {
        AlertRequest r;
        r.style = AlertStyle::Informational;
        r.messageText = MLLocalizedString("Unable to locate volume.");
        r.informativeText = MLStringWithFormat(
            MLLocalizedString("Please attach or mount the volume named “%@”. If you can’t find this volume, or it was erased outside Mirrorlark, click Cancel."),
            {localizedName});
        r.buttons = {MLLocalizedString("Cancel")};
        r.window = window;
        auto session = AlertPresenter::shared().beginModalSheet(r);
        std::optional<long> result;
        while (!(result = session->runOnce())) {
            shell.runMainLoopFor(std::chrono::milliseconds(100));
            auto again = registry.mountedVolumeForGUIDString(guid);
            if (again && *again) {
                volume = *again;
                session->stop(kModalResponseStop);
            }
        }
        session->end();
        if (*result != kModalResponseStop) volume.reset();
    }
    return volume;
}

MLSessionSettings::Disk MLSessionSettings::volumeFromBackingStoreForKey(const std::string& key) const
{
    const Value& v = settings_[key];
    if (v.isString()) {
        auto m = MLVolumeRegistry::shared().mountedVolumeForGUIDString(v.asString());
        return m ? Disk(*m) : nullptr;
    }
    if (!v.isData()) return nullptr;
    long version = sessionSettingsVersion();
    if (version >= 4) return MLDiskImageFile::initWithBookmark(v.asData());
    if (version == 3) return imageFromURLData(v.asData());
    return nullptr;
}

namespace {
std::optional<MLVolumeReference> referenceFor(const MLSessionSettings::Disk& disk, const char* what, const Log& log)
{
    std::optional<MLVolumeReference> ref;
    if (disk) {
        const auto* compat = dynamic_cast<const DiskVolumeCompatible*>(disk.get());
        auto image = compat ? compat->imagePath() : std::nullopt;
        if (image) {
            ref = MLVolumeReference::initWithImageURL(*image);
        } else if (auto* v = dynamic_cast<const MLDiskVolume*>(disk.get())) {
            if (auto guid = MLVolumeRegistry::shared().GUIDForVolume(*v, false)) ref = MLVolumeReference::initWithVolumeGUID(*guid);
        }
    }
    log.default_(fmt::format("{} - {}", what, ref ? ref->description() : std::string("(null)")));
    return ref;
}
}  // namespace

std::optional<MLVolumeReference> MLSessionSettings::sourceVolumeReference() const
{
    return referenceFor(sourceVolume_, "sourceVolumeReference", log_);
}

std::optional<MLVolumeReference> MLSessionSettings::targetVolumeReference() const
{
    return referenceFor(targetVolume_, "targetVolumeReference", log_);
}

bool MLSessionSettings::targetVolumeIsUnmountable() const
{
    if (const auto* c = dynamic_cast<const DiskVolumeCompatible*>(targetVolume_.get())) return c->isUnMountable();
    return settings_["MLtargetVolumeIsUnmountable"].boolOr(false);
}
