#pragma once
// The look-ups the settings document makes in the known-volume registry: a
// volume's GUID (registering it when asked), the volume of a GUID, the mounted
// volume of a GUID with the reason when there is none, the name to show, and
// mounting by GUID, and the registry's dumps. The application's registry answers; tests install a
// scripted one.
#include "foundation/MLDiskVolume.h"
#include "foundation/UUID.h"
#include "platform/base/MLError.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>

class VolumeRegistry {
public:
    // The registry's error code for a volume it can mount but that is not mounted.
    static constexpr long kAutomountableVolumeNotMounted = 0;

    virtual ~VolumeRegistry() = default;
    // The GUID string of a volume, registering it when the registry does not know it yet.
    virtual std::optional<std::string> GUIDStringForVolume(const MLDiskVolume& volume) = 0;
    virtual std::optional<UUID> GUIDForVolume(const MLDiskVolume& volume, bool registerVolume) = 0;
    virtual MLDiskVolume::Ptr volumeForGUIDString(const std::string& guid) = 0;
    // The volume of the GUID when it is mounted, else why not (code 0: it can be mounted).
    virtual std::expected<MLDiskVolume::Ptr, MLError> mountedVolumeForGUIDString(const std::string& guid) = 0;
    virtual std::optional<std::string> volumeLocalizedName(const std::string& guid) = 0;
    // Mounts the GUID's volume; the completion gets it (or none), on any queue.
    virtual void mountVolumeForGUIDString(const std::string& guid,
                                          std::function<void(MLDiskVolume::Ptr)> completion) = 0;
    // The text dumps of the map and of the volume UUIDs that several GUIDs
    // hold, for a run's diagnostics; a registry without a map has none.
    virtual std::string guidMapDump() { return std::string(); }
    virtual std::string duplicatesDump() { return std::string(); }

    // The registry of this process: the installed one (the application installs
    // DiskManagerVolumeRegistry), else the default that the program's start
    // set (the headless one knows no volume); see SharedPort.
    static VolumeRegistry& shared();
    static void setShared(VolumeRegistry* registry);  // nullptr: the default again
    static void setDefault(VolumeRegistry* registry);
};
