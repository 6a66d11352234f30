#pragma once
// What a copy asks of its source or target, whether a volume or a disk-image file.
// The three members with a default answer are optional: a type that does not
// provide them answers none.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/FileURL.h"

class DiskVolumeCompatible {
public:
    virtual ~DiskVolumeCompatible() = default;
    virtual bool isDiskImage() const = 0;
    virtual std::optional<FileURL> imagePath() const = 0;
    virtual std::optional<std::string> mountPath() const = 0;
    virtual bool isWritable() const = 0;
    virtual bool isTimeMachineVolume() const = 0;
    virtual bool isForeignFileSystem() const = 0;
    virtual std::optional<std::vector<uint8_t>> volumeIdentifier() const = 0;
    virtual bool isUnMountable() const = 0;

    virtual std::optional<std::string> volumeOperatingSystemString() const { return std::nullopt; }
    virtual std::optional<int64_t> volumeTotalCapacity() const { return std::nullopt; }
    virtual bool isBootVolume() const { return false; }
    virtual std::optional<int32_t> volumeFileCount() const { return std::nullopt; }
};
