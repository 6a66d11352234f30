/*
 * Gives callers one volume registry: the installed one, or by default an adapter that forwards
 * each call to the shared disk manager. The override is a bare atomic pointer that is never
 * deleted here, so the installer must keep the object alive while it is in use. Storing null
 * brings the default back.
 */
#include "app/session/MLVolumeRegistry.h"

#include "foundation/MLDiskManager.h"

#include <atomic>

namespace {
// The known-volume registry of the application.
class DiskManagerRegistry : public MLVolumeRegistry {
public:
    // Asked for on each call rather than kept, so creating the adapter does not touch the disk
    // manager.
    static MLDiskManager& r() { return MLDiskManager::sharedInstance(); }
    std::optional<std::string> GUIDStringForVolume(const MLDiskVolume& v) override { return r().GUIDStringForVolume(v); }
    std::optional<UUID> GUIDForVolume(const MLDiskVolume& v, bool reg) override { return r().GUIDForVolume(v, reg); }
    MLDiskVolume::Ptr volumeForGUIDString(const std::string& g) override { return r().volumeForGUIDString(g); }
    std::expected<MLDiskVolume::Ptr, MLError> mountedVolumeForGUIDString(const std::string& g) override
    {
        return r().mountedVolumeForGUIDString(g);
    }
    std::optional<std::string> volumeLocalizedName(const std::string& g) override { return r().volumeLocalizedName(g); }
    void mountVolumeForGUIDString(const std::string& g, std::function<void(MLDiskVolume::Ptr)> completion) override
    {
        r().mountVolumeForGUIDString(g, std::move(completion));
    }
};
std::atomic<MLVolumeRegistry*> gRegistry{nullptr};
}  // namespace

MLVolumeRegistry& MLVolumeRegistry::shared()
{
    static DiskManagerRegistry registry;
    auto* r = gRegistry.load();
    return r ? *r : registry;
}

void MLVolumeRegistry::setShared(MLVolumeRegistry* registry) { gRegistry.store(registry); }
