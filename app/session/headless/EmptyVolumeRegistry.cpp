#include "app/session/ports/MLVolumeRegistry.h"

#include <atomic>

namespace {
class EmptyRegistry : public MLVolumeRegistry {
public:
    std::optional<std::string> GUIDStringForVolume(const MLDiskVolume&) override { return std::nullopt; }
    std::optional<UUID> GUIDForVolume(const MLDiskVolume&, bool) override { return std::nullopt; }
    MLDiskVolume::Ptr volumeForGUIDString(const std::string&) override { return nullptr; }
    std::expected<MLDiskVolume::Ptr, MLError> mountedVolumeForGUIDString(const std::string&) override
    {
        return std::unexpected(MLError("MLDiskManager", 2, "The volume is not available."));
    }
    std::optional<std::string> volumeLocalizedName(const std::string&) override { return std::nullopt; }
    void mountVolumeForGUIDString(const std::string&, std::function<void(MLDiskVolume::Ptr)> completion) override
    {
        if (completion) completion(nullptr);
    }
};
std::atomic<MLVolumeRegistry*> gRegistry{nullptr};
}  // namespace

MLVolumeRegistry& MLVolumeRegistry::shared()
{
    static EmptyRegistry empty;
    auto* r = gRegistry.load();
    return r ? *r : empty;
}

void MLVolumeRegistry::setShared(MLVolumeRegistry* registry) { gRegistry.store(registry); }
