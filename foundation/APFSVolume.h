/*
 * An abstract interface through which a volume hands out its sibling volumes as shared pointers,
 * along with its own role and group.
 */
#pragma once
// The members of an APFS container and volume group beside a volume.
#include <memory>
#include <optional>

#include "foundation/UUID.h"
#include "foundation/VolumeRole.h"

// A forward declaration is enough to return shared pointers; code that uses the volumes needs the
// full definition.
class MLDiskVolume;

class APFSVolume {
public:
    virtual ~APFSVolume() = default;
    virtual bool isBootableAPFSContainer() const = 0;
    virtual std::shared_ptr<MLDiskVolume> prebootVolume() const = 0;
    virtual std::shared_ptr<MLDiskVolume> recoveryVolume() const = 0;
    virtual std::shared_ptr<MLDiskVolume> virtualMemoryVolume() const = 0;
    virtual std::shared_ptr<MLDiskVolume> systemVolume() const = 0;
    virtual std::shared_ptr<MLDiskVolume> dataVolume() const = 0;
    virtual std::optional<UUID> volumeGroupUUID() const = 0;
    virtual VolumeRole volumeRole() const = 0;
};
