#pragma once
// Ejecting volumes for scripting clients: a volume that no open settings
// document uses is unmounted at once; one that is the source or target of an
// open document waits, by its registry GUID, until the application quits.
#include "foundation/MLDiskVolume.h"

#include <string>
#include <vector>

class MLDocumentController;

class MLDiskVolumeManager {
public:
    // The one instance, made on first use.
    static MLDiskVolumeManager& sharedDiskVolumeManager();
    // The documents it looks at (the application's document controller while
    // the main controller lives; none before and after).
    void setDocumentController(MLDocumentController* controller) { documentController_ = controller; }

    // Some open settings document has the volume as its source or target.
    bool diskVolumeIsReferencedByOpenSettings(const MLDiskVolume& volume) const;
    void safelyEjectDiskVolume(const MLDiskVolume& volume);
    // At quit: each waiting volume still known and present is unmounted, in order.
    void ejectVolumes();
    const std::vector<std::string>& volumesToEjectUponQuit() const { return _volumesToEjectUponQuit; }

private:
    MLDiskVolumeManager() = default;
    std::vector<std::string> _volumesToEjectUponQuit;
    MLDocumentController* documentController_ = nullptr;
};
