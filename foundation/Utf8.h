#pragma once
// Strict UTF-8 helpers (no overlong forms, no surrogates, nothing above U+10FFFF).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class Utf8 {
public:
    Utf8() = delete;

    static bool isValid(std::string_view bytes);
    // Code points of valid UTF-8 (invalid bytes decode as U+FFFD).
    static std::vector<char32_t> decode(std::string_view bytes);
    static std::string encode(char32_t codePoint);
    // Length in UTF-16 units, the length the platform's string class reports.
    static std::size_t utf16Length(std::string_view bytes);
};
