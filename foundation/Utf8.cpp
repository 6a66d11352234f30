#include "foundation/Utf8.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace {

// The code point at `i` and the index after it; a negative code point where
// the bytes at `i` are not well-formed UTF-8 (ICU's strict reading: no overlong
// forms, no surrogates, nothing above U+10FFFF).
UChar32 next(std::string_view s, int32_t& i) {
    UChar32 cp;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), cp);
    return cp;
}

}  // namespace

bool Utf8::isValid(std::string_view bytes) {
    for (int32_t i = 0; i < static_cast<int32_t>(bytes.size());)
        if (next(bytes, i) < 0) return false;
    return true;
}

std::vector<char32_t> Utf8::decode(std::string_view bytes) {
    std::vector<char32_t> out;
    for (int32_t i = 0; i < static_cast<int32_t>(bytes.size());) {
        const int32_t start = i;
        UChar32 cp = next(bytes, i);
        if (cp < 0) {
            // One replacement character for each byte that begins no character.
            out.push_back(0xFFFD);
            i = start + 1;
        } else {
            out.push_back(static_cast<char32_t>(cp));
        }
    }
    return out;
}

std::string Utf8::encode(char32_t cp) {
    uint8_t bytes[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(bytes, n, cp);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

std::size_t Utf8::utf16Length(std::string_view bytes) {
    std::size_t n = 0;
    for (char32_t cp : decode(bytes)) n += U16_LENGTH(cp);
    return n;
}
