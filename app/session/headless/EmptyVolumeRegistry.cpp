/*
 * Refuses a mounted-volume look-up with code 2 and ends a mount request with a null volume.
 */
#include "app/session/headless/EmptyVolumeRegistry.h"

std::expected<MLDiskVolume::Ptr, MLError> EmptyVolumeRegistry::mountedVolumeForGUIDString(const std::string&) {
    return std::unexpected(MLError("MLDiskManager", 2, "The volume is not available."));
}

void EmptyVolumeRegistry::mountVolumeForGUIDString(const std::string&,
                                                   std::function<void(MLDiskVolume::Ptr)> completion) {
    // Runs before this call returns; an empty completion is skipped.
    if (completion) completion(nullptr);
}
