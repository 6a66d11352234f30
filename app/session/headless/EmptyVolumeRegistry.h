#pragma once
// The volume registry of a program that keeps none: it knows no volume, and a
// mount it is asked for finds none.
#include "app/session/ports/VolumeRegistry.h"

class EmptyVolumeRegistry : public VolumeRegistry {
public:
    std::optional<std::string> GUIDStringForVolume(const MLDiskVolume&) override { return std::nullopt; }
    std::optional<UUID> GUIDForVolume(const MLDiskVolume&, bool) override { return std::nullopt; }
    MLDiskVolume::Ptr volumeForGUIDString(const std::string&) override { return nullptr; }
    std::expected<MLDiskVolume::Ptr, MLError> mountedVolumeForGUIDString(const std::string&) override;
    std::optional<std::string> volumeLocalizedName(const std::string&) override { return std::nullopt; }
    void mountVolumeForGUIDString(const std::string&, std::function<void(MLDiskVolume::Ptr)> completion) override;
};
