#pragma once
// The settings documents' registry look-ups answered by the known-volume
// registry of this process (MLDiskManager). The application installs it at
// start-up; until then the session layer's registry knows no volume.
//
//   DiskManagerVolumeRegistry::install();
#include "app/session/ports/VolumeRegistry.h"

class DiskManagerVolumeRegistry final : public VolumeRegistry {
public:
    // Makes this the registry that VolumeRegistry::shared() answers with.
    static void install();

    std::optional<std::string> GUIDStringForVolume(const MLDiskVolume& volume) override;
    std::optional<UUID> GUIDForVolume(const MLDiskVolume& volume, bool registerVolume) override;
    MLDiskVolume::Ptr volumeForGUIDString(const std::string& guid) override;
    // Errors of the domain "Mirrorlark.volumeAccessError": code 0 can be mounted,
    // 1 attached but not mounted, 2 not available.
    std::expected<MLDiskVolume::Ptr, MLError> mountedVolumeForGUIDString(const std::string& guid) override;
    std::optional<std::string> volumeLocalizedName(const std::string& guid) override;
    void mountVolumeForGUIDString(const std::string& guid, std::function<void(MLDiskVolume::Ptr)> completion) override;
    std::string guidMapDump() override;
    std::string duplicatesDump() override;
};
