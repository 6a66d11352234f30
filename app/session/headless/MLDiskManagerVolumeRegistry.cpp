/*
 * Passes each volume look-up and mount request to the process-wide disk manager and returns its
 * answer unchanged. install() has to run before code that expects these answers from the shared
 * registry. The object holds no state, so one instance serves the whole process.
 */
#include "app/session/headless/MLDiskManagerVolumeRegistry.h"

#include "foundation/MLDiskManager.h"

// Errors cross this class untranslated, so the registry's constant and the enum value have to be
// the same number; the build stops if they drift apart.
static_assert(MLVolumeRegistry::kAutomountableVolumeNotMounted ==
              static_cast<long>(VolumeAccessError::automountableVolumeNotMounted));

void MLDiskManagerVolumeRegistry::install() {
    // Static because only its address is handed over; a repeated install() sets the same object
    // again.
    static MLDiskManagerVolumeRegistry registry;
    MLVolumeRegistry::setShared(&registry);
}

std::optional<std::string> MLDiskManagerVolumeRegistry::GUIDStringForVolume(const MLDiskVolume& volume) {
    return MLDiskManager::sharedInstance().GUIDStringForVolume(volume);
}

std::optional<UUID> MLDiskManagerVolumeRegistry::GUIDForVolume(const MLDiskVolume& volume, bool registerVolume) {
    return MLDiskManager::sharedInstance().GUIDForVolume(volume, registerVolume);
}

MLDiskVolume::Ptr MLDiskManagerVolumeRegistry::volumeForGUIDString(const std::string& guid) {
    return MLDiskManager::sharedInstance().volumeForGUIDString(guid);
}

std::expected<MLDiskVolume::Ptr, MLError> MLDiskManagerVolumeRegistry::mountedVolumeForGUIDString(const std::string& guid) {
    return MLDiskManager::sharedInstance().mountedVolumeForGUIDString(guid);
}

std::optional<std::string> MLDiskManagerVolumeRegistry::volumeLocalizedName(const std::string& guid) {
    return MLDiskManager::sharedInstance().volumeLocalizedName(guid);
}

void MLDiskManagerVolumeRegistry::mountVolumeForGUIDString(const std::string& guid,
                                                           std::function<void(MLDiskVolume::Ptr)> completion) {
    MLDiskManager::sharedInstance().mountVolumeForGUIDString(guid, std::move(completion));
}

std::string MLDiskManagerVolumeRegistry::guidMapDump() { return MLDiskManager::sharedInstance().guidMapDump(); }

std::string MLDiskManagerVolumeRegistry::duplicatesDump() { return MLDiskManager::sharedInstance().duplicatesDump(); }
