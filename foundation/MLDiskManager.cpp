// The known-volume registry: the map, where it is kept, how GUIDs are assigned
// and matched, and the lookups. The disk session, the mounts and the dumps are
// in the MLDiskManager*.cpp files beside this one.
#include "foundation/MLDiskManager.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "foundation/MLSharedExecutionQueue.h"
#include "foundation/MLVolumeReference.h"
#include "foundation/VolumeBookmark.h"
#include "platform/Bundle.h"
#include "platform/Folders.h"

namespace plist = platform::plist;

namespace {
std::mutex& instanceMutex() {
    static std::mutex m;
    return m;
}
// The instance lives until the process ends and is never destroyed then: its
// queue and the disk layer may already be gone by the time statics are torn down.
MLDiskManager*& instanceSlot() {
    static MLDiskManager* p = nullptr;
    return p;
}

MLDiskVolume::Ptr selfPtr(const MLDiskVolume& v) {
    if (auto p = v.weak_from_this().lock()) return std::const_pointer_cast<MLDiskVolume>(p);
    return MLDiskVolume::initWithDADisk(v.daDisk());
}

std::atomic<bool> readOnly{false};

bool isSystemRole(VolumeRole r) { return r == VolumeRole::system || r == VolumeRole::mountedSystemSnapshot; }
}  // namespace

const Log& MLDiskManager::log() {
    static const Log l = LogFactory::makeLog("Settings", "MLDiskKnownVolumes");
    return l;
}

MLDiskManager& MLDiskManager::sharedInstance() {
    std::lock_guard lock(instanceMutex());
    auto& slot = instanceSlot();
    if (!slot) {
        slot = new MLDiskManager();
        slot->startSession();
        // The session's thread must stop before the disk layer it watches is torn
        // down at exit; this handler, registered after the disk layer was made,
        // runs before that.
        static bool once = [] { return std::atexit([] { stopSession(); }) == 0; }();
        (void)once;
    }
    return *slot;
}

void MLDiskManager::setReadOnly() { readOnly = true; }
bool MLDiskManager::isReadOnly() { return readOnly; }

void MLDiskManager::stopSession() {
    platform::dispatch::Queue queue;
    {
        std::lock_guard lock(instanceMutex());
        auto* p = instanceSlot();
        if (!p) return;
        p->session_.reset();
        queue = p->daQueue_;
    }
    // Outside the lock: a handler still queued may ask for the instance.
    if (queue) queue.sync([] {});
}

void MLDiskManager::resetSharedInstanceForTesting() {
    MLDiskManager* old = nullptr;
    {
        std::lock_guard lock(instanceMutex());
        std::swap(old, instanceSlot());
    }
    delete old;
}

MLDiskManager::MLDiskManager() {
    daQueue_ = MLSharedExecutionQueue::sharedInstance().addAncestorQueueWithQoS(
        "com.fennik.mirrorlark.mldiskmanager.daqueue", platform::dispatch::QoS::UserInitiated);
    defaults_ = knownVolumeDefaults();

    // A missing or malformed stored registry is replaced by an empty one at once.
    plist::Value stored = defaults_->objectForKey(kMapKey);
    bool wellFormed = stored.isDict();
    if (wellFormed)
        for (const auto& e : stored.asDict())
            if (!e.value.isData()) wellFormed = false;
    if (!wellFormed) {
        if (readOnly)
            log().debug("MLDiskManager - no usable known volume registry; read-only, nothing stored");
        else if (auto w = defaults_->setObject(plist::Dict{}, kMapKey); !w)
            log().error("MLDiskManager - unable to write the known volume registry: " + w.error().describe());
        stored = plist::Dict{};
    }
    for (const auto& e : stored.asDict()) map_[e.key] = e.value.asData();

    // Volume references find their GUIDs through the registry from now on.
    MLVolumeReference::setRegistryLookup([](const UUID& guid) { return sharedInstance().volumeForGUID(guid); });
}

MLDiskManager::~MLDiskManager() {
    // The session stops first, so that no handler starts after this point;
    // then what the queue still holds runs out.
    session_.reset();
    if (daQueue_) daQueue_.sync([] {});
    std::lock_guard lock(tableMutex_);
    callbackContext_.clear();
}

// --- Defaults --------------------------------------------------------------------------

std::shared_ptr<platform::UserDefaults> MLDiskManager::suiteDefaults(const std::string& suiteName) {
    if (!platform::UserDefaults::domainExists(suiteName)) return nullptr;
    return std::make_shared<platform::UserDefaults>(suiteName);
}

std::shared_ptr<platform::UserDefaults> MLDiskManager::knownVolumeDefaults() {
    // The standard defaults live for the process; the handle must not free them.
    auto standard = [] {
        return std::shared_ptr<platform::UserDefaults>(&platform::UserDefaults::standard(), [](auto*) {});
    };
    if (!platform::Bundle::programBundleIdentifier().empty()) return standard();
    for (const char* suite : {kApplicationDomain, kLegacyDomain}) {
        if (auto d = suiteDefaults(suite)) {
            log().debug(std::string("Using registered defaults: ") + suite);
            return d;
        }
    }
    return standard();
}

// --- The map ---------------------------------------------------------------------------

MLDiskManager::Map MLDiskManager::knownVolumes() const {
    std::lock_guard lock(mapMutex_);
    return map_;
}

std::optional<std::vector<uint8_t>> MLDiskManager::entry(const std::string& key) const {
    std::lock_guard lock(mapMutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

void MLDiskManager::saveLocked() {
    if (readOnly) {
        log().debug("MLDiskManager - known volume registry changed in memory only (read-only)");
        return;
    }
    plist::Dict d;
    for (const auto& [k, v] : map_) d.set(k, plist::Value(v));
    if (auto w = defaults_->setObject(std::move(d), kMapKey); !w) {
        log().error("MLDiskManager - unable to save known volume registry: " + w.error().describe());
        return;
    }
    log().default_("MLDiskManager - updated known volume registry");
}

void MLDiskManager::updateKnownVolumeRegistry(Map map) {
    log().default_("MLDiskManager - updating known volume registry");
    std::lock_guard lock(mapMutex_);
    map_ = std::move(map);
    saveLocked();
}

void MLDiskManager::saveKnownVolumeRegistry() {
    std::lock_guard lock(mapMutex_);
    saveLocked();
}

// --- Registration and presentation volumes -----------------------------------------------

MLDiskVolume::Ptr MLDiskManager::registrationVolume(const MLDiskVolume& v) {
    if (isSystemRole(v.volumeRole()))
        if (auto data = v.dataVolume()) return data;
    return selfPtr(v);
}

MLDiskVolume::Ptr MLDiskManager::presentationVolume(const MLDiskVolume& v) {
    VolumeRole role = v.volumeRole();
    if (role != VolumeRole::system && role != VolumeRole::data && role != VolumeRole::mountedSystemSnapshot)
        return selfPtr(v);
    auto sys = v.systemVolume();
    if (!sys) return nullptr;
    // The group's sealed snapshot is named by whichever member carries the
    // group's mount-from name (the Data volume does, the System volume may).
    auto snap = sys->mountedSystemSnapshotVolume();
    if (!snap)
        if (auto data = sys->dataVolume()) snap = data->mountedSystemSnapshotVolume();
    if (snap && snap->isMounted()) return snap;
    return sys;
}

// --- GUIDs --------------------------------------------------------------------------------

MLDiskVolume::Ptr MLDiskManager::uniqueLocalDiskWithVolumeUUID(const UUID& uuid, const std::string& what) const {
    std::vector<MLDiskVolume::Ptr> found;
    for (auto& v : MLDiskVolume::localDisks())
        if (v->volumeUUID() == uuid) found.push_back(v);
    if (found.empty()) return nullptr;
    if (found.size() > 1) {
        std::string devices;
        for (auto& v : found) devices += (devices.empty() ? "" : ", ") + v->bsdName().value_or("");
        log().error(
            fmt::format("{} - ambiguous volume UUID {}: {} present volumes have it ({}); refusing to choose one", what,
                        uuid.uuidString(), found.size(), devices));
        return nullptr;
    }
    return MLDiskVolume::initWithDADisk(found.front()->daDisk());
}

std::optional<UUID> MLDiskManager::GUIDForVolume(const MLDiskVolume& volume, bool shouldRegister) {
    if (Identity::nameOf(volume).empty()) return std::nullopt;
    if (!volume.volumeUUID()) return std::nullopt;
    auto reg = registrationVolume(volume);
    if (!reg) return std::nullopt;
    auto regUUID = reg->volumeUUIDString();
    // A clone of the volume is present: no entry can tell which of them it names,
    // and a new entry would only add another GUID that cannot tell them apart.
    auto ambiguous = [&] {
        auto u = reg->volumeUUID();
        if (!u) return false;
        size_t present = 0;
        for (auto& v : MLDiskVolume::localDisks())
            if (v->volumeUUID() == u) ++present;
        if (present < 2) return false;
        log().error(fmt::format("GUIDForVolume - ambiguous volume UUID {}: {} present volumes have it; no GUID for {}",
                                *regUUID, present, volume.bsdName().value_or("")));
        return true;
    };
    for (const auto& [key, data] : knownVolumes()) {
        auto b = VolumeBookmark::initWithBookmarkData(data);
        std::optional<std::string> stored = b ? b->volumeUUIDString() : std::nullopt;
        if (stored == regUUID) {
            if (ambiguous()) return std::nullopt;
            return UUID::fromString(key);
        }
    }
    if (!shouldRegister || ambiguous()) return std::nullopt;
    return registerVolume(*reg, UUID::random());
}

std::optional<std::string> MLDiskManager::GUIDStringForVolume(const MLDiskVolume& volume) {
    auto g = GUIDForVolume(volume, true);
    if (!g) return std::nullopt;
    return g->uuidString();
}

std::optional<UUID> MLDiskManager::registerVolume(const MLDiskVolume& volume, const UUID& guid) {
    std::string key = guid.uuidString();
    auto uuid = volume.volumeUUIDString();
    if (!uuid) return std::nullopt;
    std::string name = Identity::nameOf(volume);
    auto bookmark = VolumeBookmark::initWithDiskVolume(volume);
    // A bookmark made while the volume's facts could not all be read (its disk
    // busy or changing) would not find the volume again: keep the old entry.
    if (bookmark && bookmark->volumeUUIDString() != uuid) bookmark.reset();
    if (!bookmark) {
        log().error("registerVolume - Failed to create bookmark while registering " + name + "...");
        return std::nullopt;
    }
    bool existing = static_cast<bool>(entry(key));
    if (existing) {
        log().debug("registerVolume - updating existing volume’s observation identity " + name + ", uuid: " + *uuid);
        if (auto bsd = volume.bsdName()) unobserveDisk(*bsd);
    } else {
        log().debug("registerVolume - adding new volume " + name + ", uuid: " + *uuid +
                    " to known-volume registry, guid: " + key);
    }
    {
        // Read, change and save as one step, so that two registrations at the same
        // time cannot lose each other's entry.
        log().default_("MLDiskManager - updating known volume registry");
        std::lock_guard lock(mapMutex_);
        map_[key] = bookmark->bookmark();
        saveLocked();
    }
    observeDisk(volume, guid);
    return guid;
}

// --- Lookups ------------------------------------------------------------------------------

MLDiskVolume::Ptr MLDiskManager::volumeForGUID(const UUID& guid) {
    auto data = entry(guid.uuidString());
    if (!data) return nullptr;
    auto b = VolumeBookmark::initWithBookmarkData(data);
    if (!b) return nullptr;
    auto stored = b->volumeUUIDString();
    if (!stored) return nullptr;
    auto uuid = UUID::fromString(*stored);
    if (!uuid) return nullptr;
    auto v = uniqueLocalDiskWithVolumeUUID(*uuid, "volumeForGUID " + guid.uuidString());
    if (!v) return nullptr;
    return presentationVolume(*v);
}

MLDiskVolume::Ptr MLDiskManager::volumeForGUIDString(const std::string& guid) {
    auto g = UUID::fromString(guid);
    if (!g) return nullptr;
    return volumeForGUID(*g);
}

std::optional<std::string> MLDiskManager::volumeName(const std::string& guid) {
    auto b = VolumeBookmark::initWithBookmarkData(entry(guid));
    return b ? b->volumeName() : std::nullopt;
}

std::optional<std::string> MLDiskManager::volumeLocalizedName(const std::string& guid) {
    auto b = VolumeBookmark::initWithBookmarkData(entry(guid));
    if (!b) return std::nullopt;
    auto localized = b->volumeLocalizedName();
    if (!localized || localized->empty()) return b->volumeName();
    return localized;
}

std::optional<std::string> MLDiskManager::volumeUUIDString(const std::string& guid) {
    auto b = VolumeBookmark::initWithBookmarkData(entry(guid));
    return b ? b->volumeUUIDString() : std::nullopt;
}
