#pragma once
// A 128-bit UUID value with the canonical text form: 8-4-4-4-12 upper-case
// hexadecimal digits.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct UUID {
    std::array<uint8_t, 16> bytes{};

    // Canonical text in either case; none for anything else.
    static std::optional<UUID> fromString(const std::string& text);
    // A random (version 4) UUID.
    static UUID random();

    std::string uuidString() const;  // upper case
    bool isNull() const;             // all zeros

    auto operator<=>(const UUID&) const = default;
};

template <>
struct std::hash<UUID> {
    size_t operator()(const UUID& u) const noexcept {
        return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(u.bytes.data()), 16));
    }
};
