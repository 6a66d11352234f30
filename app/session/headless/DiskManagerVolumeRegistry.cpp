/*
 * Connects the VolumeRegistry interface to the process-wide MLDiskManager. The object has no state
 * of its own: each call goes straight to the shared manager, and results and errors come back
 * unchanged. Code that reaches volumes through the shared VolumeRegistry gets this implementation
 * only after install() has run.
 */
#include "app/session/headless/DiskManagerVolumeRegistry.h"

#include "foundation/MLDiskManager.h"

// The interface repeats this error code as a plain number; the build stops if the two values drift
// apart.
static_assert(VolumeRegistry::kAutomountableVolumeNotMounted ==
              static_cast<long>(VolumeAccessError::automountableVolumeNotMounted));

void DiskManagerVolumeRegistry::install() {
    // The registry is handed over as a plain pointer, so it has to be static; calling install()
    // again sets the same object.
    static DiskManagerVolumeRegistry registry;
    VolumeRegistry::setShared(&registry);
}

std::optional<std::string> DiskManagerVolumeRegistry::GUIDStringForVolume(const MLDiskVolume& volume) {
    return MLDiskManager::sharedInstance().GUIDStringForVolume(volume);
}

std::optional<UUID> DiskManagerVolumeRegistry::GUIDForVolume(const MLDiskVolume& volume, bool registerVolume) {
    return MLDiskManager::sharedInstance().GUIDForVolume(volume, registerVolume);
}

MLDiskVolume::Ptr DiskManagerVolumeRegistry::volumeForGUIDString(const std::string& guid) {
    return MLDiskManager::sharedInstance().volumeForGUIDString(guid);
}

std::expected<MLDiskVolume::Ptr, MLError> DiskManagerVolumeRegistry::mountedVolumeForGUIDString(
    const std::string& guid) {
    return MLDiskManager::sharedInstance().mountedVolumeForGUIDString(guid);
}

std::optional<std::string> DiskManagerVolumeRegistry::volumeLocalizedName(const std::string& guid) {
    return MLDiskManager::sharedInstance().volumeLocalizedName(guid);
}

void DiskManagerVolumeRegistry::mountVolumeForGUIDString(const std::string& guid,
                                                         std::function<void(MLDiskVolume::Ptr)> completion) {
    // The completion is moved on to the manager, which alone decides when it runs; nothing here
    // calls it.
    MLDiskManager::sharedInstance().mountVolumeForGUIDString(guid, std::move(completion));
}

std::string DiskManagerVolumeRegistry::guidMapDump() { return MLDiskManager::sharedInstance().guidMapDump(); }

std::string DiskManagerVolumeRegistry::duplicatesDump() { return MLDiskManager::sharedInstance().duplicatesDump(); }
