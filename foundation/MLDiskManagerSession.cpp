// The registry's disk session: it notices every disk that appears, watches the
// description of every present volume that has a registry GUID, and when a
// watched volume's identity changes it registers the volume again under the
// same GUID, so that the stored bookmark follows the volume.
//
// The session is a watch over the disk layer's events; each event is handed to
// the registry's serial queue (whose target is the shared execution queue), so
// the handlers run one at a time and never beside a copy command's symbol
// resolution. The disk layer has no approval step: mounts, unmounts and ejects
// are logged as they are reported, which is all the approval handlers do.
#include <fmt/format.h>

#include "foundation/MLDiskManager.h"
#include "foundation/URLResourceValues.h"
#include "foundation/VolumeBookmark.h"

namespace disks = platform::disks;
namespace plist = platform::plist;

namespace {
std::string uuidText(const std::optional<UUID>& u) { return u ? u->uuidString() : std::string(); }

std::string valueText(const plist::Value* v) {
    if (!v) return {};
    switch (v->type()) {
        case plist::Type::String:
            return v->asString();
        case plist::Type::Integer:
            return v->isUnsigned() ? std::to_string(v->asUInt()) : std::to_string(v->asInt());
        case plist::Type::Real:
            return fmt::format("{}", v->asReal());
        case plist::Type::Bool:
            return v->asBool() ? "1" : "0";
        case plist::Type::None:
            return {};
        default:
            return plist::toOpenStep(*v);
    }
}
}  // namespace

void MLDiskManager::startSession() {
    disks::WatchOptions options;
    options.reportExisting = true;  // the disks present now arrive as appeared, as a new session's do
    try {
        session_ =
            disks::watch([this](const disks::Event& e) { daQueue_.async([this, e] { handleEvent(e); }); }, options);
    } catch (const std::exception& e) {
        log().fault(std::string("Unable to create DASession: ") + e.what());
    }
    if (!session_) log().fault("Unable to create DASession");
}

void MLDiskManager::waitForSessionQueue() const {
    daQueue_.sync([] {});
}

void MLDiskManager::handleEvent(const disks::Event& e) {
    if (e.disk.bsdName.empty()) return;
    auto describe = [&] { return MLDiskVolume::initWithDADisk(e.disk)->description(); };
    switch (e.kind) {
        case disks::EventKind::DiskAppeared:
            log().default_("diskPeekCallback - " + describe());
            diskVolumeAppeared(e.disk);
            break;
        case disks::EventKind::DiskDisappeared:
            // Only whole media are reported, as the registry's match asks.
            if (!e.disk.whole) break;
            log().default_("diskEjectApprovalCallback - " + describe());
            diskVolumeDisappeared(e.disk);
            break;
        case disks::EventKind::DescriptionChanged: {
            std::optional<Identity> identity;
            {
                std::lock_guard lock(tableMutex_);
                if (auto it = callbackContext_.find(e.disk.bsdName); it != callbackContext_.end())
                    identity = it->second.identity;
            }
            if (identity) diskVolumeDescriptionChanged(e.disk, e.changedKeys, *identity);
            break;
        }
        case disks::EventKind::VolumeMounted:
            log().default_("diskMountApprovalCallback - " + describe());
            break;
        case disks::EventKind::VolumeUnmounted:
            log().default_("diskUnmountApprovalCallback - " + describe());
            break;
        case disks::EventKind::VolumeRenamed:
            break;  // the description change that comes with it is what counts
    }
}

void MLDiskManager::observeDisk(const MLDiskVolume& volume, const UUID& guid) {
    auto bsd = volume.bsdName();
    if (!bsd) {
        log().error("observeDisk - failed to get BSD device for " + volume.description());
        return;
    }
    Identity identity(guid, volume);
    log().default_("observeDisk - " + *bsd + ", context: " + identity.description());
    std::lock_guard lock(tableMutex_);
    callbackContext_.insert_or_assign(*bsd, Observation{identity, volume.daDisk().wholeDisk});
}

void MLDiskManager::unobserveDisk(const std::string& bsdName) {
    std::lock_guard lock(tableMutex_);
    auto it = callbackContext_.find(bsdName);
    if (it == callbackContext_.end()) {
        log().error("unobserveDisk - bsdName is observed but callBackContext is not in collection");
        return;
    }
    log().default_("unobserveDisk - " + bsdName + ", context: " + it->second.identity.description());
    callbackContext_.erase(it);
}

std::map<std::string, Identity> MLDiskManager::observedDisks() const {
    std::lock_guard lock(tableMutex_);
    std::map<std::string, Identity> out;
    for (const auto& [k, o] : callbackContext_) out.emplace(k, o.identity);
    return out;
}

void MLDiskManager::diskVolumeAppeared(const disks::Disk& disk) {
    auto volume = MLDiskVolume::initWithDADisk(disk);
    log().default_("diskVolumeAppeared - " + volume->description());
    auto guid = GUIDForVolume(*volume, false);
    if (!guid) return;
    log().default_("diskVolumeAppeared - (observing) “" + Identity::nameOf(*volume) +
                   "”, device: " + volume->bsdName().value_or("") + ", guid: " + guid->uuidString() + ", uuid: " +
                   volume->volumeUUIDString().value_or("") + ", mount point: " + volume->mountPath().value_or(""));
    observeDisk(*volume, *guid);
}

void MLDiskManager::diskVolumeDisappeared(const disks::Disk& disk) {
    auto volume = MLDiskVolume::initWithDADisk(disk);
    log().default_(
        "diskVolumeDisappeared - “" + Identity::nameOf(*volume) + "”, device: " + volume->bsdName().value_or("") +
        ", mount point: " + volume->mountPath().value_or("") + ", Role: " + description(volume->volumeRole()));
    if (!volume->mediaWhole()) return;
    log().default_("diskVolumeDisappeared - unobserving registered children");
    if (!volume->bsdUnit()) return;
    // The whole disk, its partitions and its volumes: every name recorded on it
    // (never a name of another disk whose name merely begins the same way).
    std::vector<std::string> names;
    {
        std::lock_guard lock(tableMutex_);
        for (const auto& [name, o] : callbackContext_)
            if (name == disk.bsdName || o.wholeDisk == disk.bsdName) names.push_back(name);
    }
    for (const auto& n : names) unobserveDisk(n);
}

void MLDiskManager::diskVolumeDescriptionChanged(const disks::Disk& disk, const std::vector<std::string>& changedKeys,
                                                 const Identity& identity) {
    auto volume = MLDiskVolume::initWithDADisk(disk);
    const std::string& bsd = disk.bsdName;
    const std::string P = "diskVolumeDescriptionChanged (" + bsd;
    log().default_(P + "): volume “" + Identity::nameOf(*volume) + "”, " + bsd +
                   ", mount point: " + volume->mountPath().value_or("") + ", " + identity.description());

    // A different medium under the same name is another volume.
    auto muid = Identity::mediaUUIDOf(*volume);
    if (muid != identity.muid()) {
        log().error("INTERNAL VOLUME MISMATCH ERROR: DA media ID " + uuidText(muid) +
                    " is not the identity media UUID " + uuidText(identity.muid()) +
                    " - aborting volume registration update");
        return;
    }

    if (disk.description.isDict())
        for (const auto& key : changedKeys)
            log().default_(P + ") - { " + key + " : “" + valueText(disk.description.find(key)) + "” }");

    Identity now(identity.guid(), *volume);
    if (now == identity) {
        log().default_(P + ") - Observed volume properties have not changed - nothing to do");
        return;
    }
    if (now.uuid() != identity.uuid())
        log().default_(P + ") - UUID changed: " + uuidText(identity.uuid()) + " -> " +
                       volume->volumeUUIDString().value_or(""));
    if (now.localizedName() != identity.localizedName()) {
        std::optional<std::string> localized;
        if (auto url = volume->volumePathURL())
            localized = stringResourceValue(*url, URLResourceKey::volumeLocalizedName);
        log().default_(P + ") - Localized Name changed: " + identity.localizedName().value_or("") + " -> " +
                       localized.value_or(""));
    }
    if (now.name() != identity.name()) log().default_(P + ") - Name changed: " + identity.name() + " -> " + now.name());

    auto reg = registrationVolume(*volume);
    if (!reg) {
        log().fault(P + ") - Unable to determine registration volume for " + volume->description());
        return;
    }
    const std::string guid = identity.guid().uuidString();
    log().default_(P + ") - registration volume: " + guid + " => " + reg->description());

    if (!reg->isMounted()) {
        auto regBsd = reg->bsdName();
        if (!regBsd) return;
        std::string regName = Identity::nameOf(*reg);
        log().default_(P + ") - GUID map update not yet possible - registration volume " + regName + ", " + *regBsd +
                       " is not currently mounted");
        bool watched;
        {
            std::lock_guard lock(tableMutex_);
            watched = callbackContext_.count(*regBsd) > 0;
        }
        if (watched) {
            log().default_(P + ") - registration volume " + regName + ", " + *regBsd +
                           " has observer for description changes");
            return;
        }
        log().default_(P + ") - registration volume " + regName + ", " + *regBsd +
                       " does not have an observer - adding observer now");
        observeDisk(*reg, identity.guid());
        return;
    }

    auto prior = VolumeBookmark::initWithBookmarkData(entry(guid));
    log().default_(
        P + ") - GUID map entry prior to update - name: " + (prior ? prior->volumeName().value_or("") : std::string()) +
        ", uuid: " + (prior ? prior->volumeUUIDString().value_or("") : std::string()));
    registerVolume(*reg, identity.guid());
}
