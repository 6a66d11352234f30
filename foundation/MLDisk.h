#pragma once
// What every disk-like thing the user can pick shows: a volume or a disk-image file.
#include <optional>
#include <string>

#include "foundation/FileURL.h"

class MLDisk {
public:
    virtual ~MLDisk() = default;
    virtual std::string name() const = 0;
    virtual std::optional<FileURL> path() const = 0;
    // A freedesktop icon name.
    virtual std::optional<std::string> icon() const = 0;
    // The information text of the diagnostics.
    virtual std::string info() const = 0;
    virtual bool isReady() const = 0;
};
