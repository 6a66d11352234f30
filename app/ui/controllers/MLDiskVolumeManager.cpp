/*
 * Decides between unmounting now and waiting by comparing the volume with those of the open
 * documents, and leaves the unmounting itself to the shared MLDiskManager. A volume in use is
 * remembered as a GUID string, which ejectVolumes() turns back into a volume at quit. That last
 * pass does not ask again whether a document uses it.
 */
#include "app/ui/controllers/MLDiskVolumeManager.h"

#include "app/session/settings/MLDocumentController.h"
#include "app/session/settings/MLSessionSettings.h"
#include "foundation/MLDiskManager.h"

#include <algorithm>

MLDiskVolumeManager& MLDiskVolumeManager::sharedDiskVolumeManager() {
    static MLDiskVolumeManager manager;
    return manager;
}

bool MLDiskVolumeManager::diskVolumeIsReferencedByOpenSettings(const MLDiskVolume& volume) const {
    // With no controller set nothing counts as referenced, so safelyEjectDiskVolume() unmounts at
    // once.
    if (!documentController_) return false;
    auto same = [&](const std::shared_ptr<MLDisk>& d) {
        // A null disk, or one that is not a volume, gives a null cast and so no match.
        auto* v = dynamic_cast<const MLDiskVolume*>(d.get());
        return v && *v == volume;
    };
    for (const auto& document : documentController_->documents()) {
        auto settings = std::dynamic_pointer_cast<MLSessionSettings>(document);
        if (settings && (same(settings->sourceVolume()) || same(settings->targetVolume()))) return true;
    }
    return false;
}

void MLDiskVolumeManager::safelyEjectDiskVolume(const MLDiskVolume& volume) {
    auto& registry = MLDiskManager::sharedInstance();
    if (!diskVolumeIsReferencedByOpenSettings(volume)) {
        registry.unmountWithVolume(volume);
        return;
    }
    auto guid = registry.GUIDStringForVolume(volume);
    // Without a GUID the volume could not be looked up again at quit, so nothing is queued.
    if (!guid) return;
    if (std::find(_volumesToEjectUponQuit.begin(), _volumesToEjectUponQuit.end(), *guid) ==
        _volumesToEjectUponQuit.end())
        _volumesToEjectUponQuit.push_back(*guid);
}

void MLDiskVolumeManager::ejectVolumes() {
    auto& registry = MLDiskManager::sharedInstance();
    for (const auto& guid : _volumesToEjectUponQuit)
        if (auto volume = registry.volumeForGUIDString(guid)) registry.unmountWithVolume(*volume);
}
