#pragma once
// Whether a volume is a member of a software RAID set.
class RAIDVolume {
public:
    virtual ~RAIDVolume() = default;
    virtual bool isRAIDVolume() const = 0;
    virtual bool isSoftRAIDVolume() const = 0;
};
