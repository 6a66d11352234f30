#pragma once
// The four-character codes of the Growl scripting interface, and the conversion
// of a short text into a four-character code (Apple-event class and id codes).
#include <cstdint>
#include <optional>
#include <string_view>

// Start with 0; for each UTF-16 unit, shift left by 8 (bits leaving the 32-bit
// range are dropped) and add the unit. "ascr" gives 0x61736372.
std::uint32_t fourCharCode(std::string_view text);

constexpr std::uint32_t MLFourCC(const char (&s)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

enum class GrowlGrowlPriority : std::uint32_t {
    veryLow = MLFourCC("PrVL"),
    moderate = MLFourCC("PrMo"),
    normal = MLFourCC("PrNo"),
    high = MLFourCC("PrHi"),
    emergency = MLFourCC("PrEm"),
};

enum class GrowlGrowlPositionOrigin : std::uint32_t {
    topLeft = MLFourCC("PoTL"),
    topRight = MLFourCC("PoTR"),
    bottomLeft = MLFourCC("PoBL"),
    bottomRight = MLFourCC("PoBR"),
    noOrigin = MLFourCC("PoNO"),
};

enum class GrowlGrowlDefaultLevel : std::uint32_t {
    defaultLevel = MLFourCC("DLDf"),
    growlDefault = MLFourCC("DLGD"),
    none = MLFourCC("DLNo"),
};

// A value from its raw code; none when the code is not one of the enumeration's.
template <class E>
std::optional<E> growlValue(std::uint32_t raw);
template <>
std::optional<GrowlGrowlPriority> growlValue<GrowlGrowlPriority>(std::uint32_t raw);
template <>
std::optional<GrowlGrowlPositionOrigin> growlValue<GrowlGrowlPositionOrigin>(std::uint32_t raw);
template <>
std::optional<GrowlGrowlDefaultLevel> growlValue<GrowlGrowlDefaultLevel>(std::uint32_t raw);

template <class E>
constexpr std::uint32_t growlRawValue(E value) {
    return static_cast<std::uint32_t>(value);
}
