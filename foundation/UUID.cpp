/*
 * Converts a UUID between its 16 bytes and its 36-character text, and makes random ones. Reading
 * and printing put the dashes at the same places, so the text of any value reads back as the same
 * bytes.
 */
#include "foundation/UUID.h"

#include <random>

#include <fmt/format.h>

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<UUID> UUID::fromString(const std::string& text) {
    if (text.size() != 36) return std::nullopt;
    UUID u;
    size_t b = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Every group has an even number of digits, so a pair never straddles a dash and i + 1 is
        // at most 35.
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[b++] = static_cast<uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return u;
}

UUID UUID::random() {
    static thread_local std::random_device rd;
    UUID u;
    for (auto& x : u.bytes) x = static_cast<uint8_t>(rd());
    // Byte 6 takes the version digit 4 and byte 8 the variant bits 10: a drawn 0xFF becomes 0x4F
    // in byte 6 and 0xBF in byte 8.
    u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
    u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
    return u;
}

std::string UUID::uuidString() const {
    std::string s;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += fmt::format("{:02X}", bytes[i]);
    }
    return s;
}

bool UUID::isNull() const {
    for (auto x : bytes)
        if (x) return false;
    return true;
}
