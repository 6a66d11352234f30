/*
 * Reads and writes UTF-8 one code point at a time. A single strict decoder, next, serves both
 * validation, which stops at the first bad sequence, and decoding, which replaces bad bytes and
 * goes on. The UTF-16 length is counted over the decoded result, so it accepts malformed input
 * too.
 */
#include "foundation/MLUTF8.h"

namespace MLUTF8 {

namespace {

// Length of the sequence at `i` and its code point, or 0 when invalid.
std::size_t next(std::string_view s, std::size_t i, char32_t& cp)
{
    // The caller must pass an index inside the text, as the lead byte is read without a bounds
    // check.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t len;
    char32_t min;
    // Lead bytes C0 and C1 could only start overlong forms, and those above F4 only values past
    // U+10FFFF, so they are refused here.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07, min = 0x10000;
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b(i + k) & 0x3F);
    }
    // The minimum catches overlong forms the lead byte lets through, such as E0 80 80; surrogates
    // are not valid in UTF-8 either.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

bool isValid(std::string_view bytes)
{
    char32_t cp;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = next(bytes, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::vector<char32_t> decode(std::string_view bytes)
{
    std::vector<char32_t> out;
    char32_t cp;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = next(bytes, i, cp);
        if (n == 0) {
            out.push_back(0xFFFD);
            // Moving on by a single byte lets decoding pick up at the next valid lead: E2 82 41
            // gives two U+FFFD and then "A".
            ++i;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

// The lead byte carries the length and the top bits, each later byte six more: U+20AC becomes E2
// 82 AC.
std::string encode(char32_t cp)
{
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

std::size_t utf16Length(std::string_view bytes)
{
    std::size_t n = 0;
    // Code points from U+10000 up take a surrogate pair in UTF-16, hence two units.
    for (char32_t cp : decode(bytes)) n += cp >= 0x10000 ? 2 : 1;
    return n;
}

}  // namespace MLUTF8
