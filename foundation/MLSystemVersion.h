#pragma once
// A macOS release number packed as six binary-coded decimal digits, 0xMMmmpp,
// so that comparing two packed values as integers orders the releases.
// Immutable; safe to share between threads.
#include <cstdint>
#include <string>
#include <string_view>

class MLSystemVersion {
public:
    // The running system's version (the ProductVersion of the system's own
    // SystemVersion.plist).
    MLSystemVersion();
    // Major, minor and point read from a dotted text; missing components are 0,
    // components after the third are ignored.
    explicit MLSystemVersion(std::string_view stringRepresentation);
    // Packs the three numbers (each 0 to 99; values outside are clamped).
    MLSystemVersion(std::int32_t major, std::int32_t minor, std::int32_t point);
    // Stores the packed value unchanged.
    static MLSystemVersion initWithLong(std::uint64_t packed);

    static MLSystemVersion currentSystemVersion();  // asks afresh at every call
    static MLSystemVersion systemVersionFromStringRepresentation(std::string_view text);
    static MLSystemVersion systemVersionFromMajor(std::int32_t major, std::int32_t minor, std::int32_t point);

    int major() const;
    int minor() const;
    int point() const;
    std::uint64_t systemVersion() const { return systemVersion_; }
    std::uint64_t hash() const { return systemVersion_; }

    // The ordering is reversed on purpose: -1 when this version is the newer
    // one, 0 when equal, 1 when this version is the older one.
    int compare(const MLSystemVersion& other) const;
    bool isEqual(const MLSystemVersion& other) const { return compare(other) == 0; }
    bool operator==(const MLSystemVersion& other) const { return isEqual(other); }

    // "%i.%i.%i", or "%i.%i" when the point number is 0.
    std::string stringRepresentation() const;
    std::string description() const { return stringRepresentation(); }

#define ML_RELEASE(Name)            \
    bool is##Name() const;          \
    bool is##Name##OrLater() const; \
    bool isEarlierThan##Name() const;
    ML_RELEASE(Panther)
    ML_RELEASE(Tiger)
    ML_RELEASE(Leopard)
    ML_RELEASE(SnowLeopard)
    ML_RELEASE(Lion)
    ML_RELEASE(MountainLion)
    ML_RELEASE(Mavericks)
    ML_RELEASE(Yosemite)
    ML_RELEASE(ElCapitan)
    ML_RELEASE(Sierra)
    ML_RELEASE(HighSierra)
    ML_RELEASE(Mojave)
    ML_RELEASE(Catalina)
    ML_RELEASE(BigSur)
    ML_RELEASE(Monterey)
#undef ML_RELEASE

private:
    struct Packed {};
    MLSystemVersion(Packed, std::uint64_t value) : systemVersion_(value) {}
    std::uint64_t systemVersion_ = 0;
};
