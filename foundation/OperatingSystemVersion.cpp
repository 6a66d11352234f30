/*
 * Parses a dotted version strictly, returning an error instead of guessing, and prints one back.
 * The text is split at the dots first, then the first two pieces, and a third if there is one,
 * must each be a complete integer.
 */
#include "foundation/OperatingSystemVersion.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace {
MLError versionError() {
    return MLError("NSCocoaErrorDomain", 10, "String is not transformable into OperatingSystemVersion",
                   {{"localizedError", "String is not transformable into OperatingSystemVersion"}});
}

bool readInteger(const std::string& piece, int64_t& out) {
    const char* b = piece.data();
    const char* e = b + piece.size();
    if (b != e && *b == '+') ++b;  // from_chars takes "-" but not "+"
    if (b == e || (*b == '-' && b + 1 == e)) return false;
    auto [p, ec] = std::from_chars(b, e, out);
    // from_chars stops at the first character it can't use, so the end check rejects "15b"; a
    // number too large for 64 bits fails through ec.
    return ec == std::errc() && p == e;
}
}  // namespace

std::expected<OperatingSystemVersion, MLError> operatingSystemVersionFromString(const std::string& text) {
    std::vector<std::string> pieces;
    std::string cur;
    for (char c : text) {
        if (c == '.') {
            // Empty pieces are dropped, so "10..15" reads as 10.15 and "10." has too few pieces.
            if (!cur.empty()) pieces.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) pieces.push_back(cur);
    if (pieces.size() < 2) return std::unexpected(versionError());
    OperatingSystemVersion v;
    if (!readInteger(pieces[0], v.majorVersion) || !readInteger(pieces[1], v.minorVersion))
        return std::unexpected(versionError());
    // Pieces after the third are never read, so they can't cause a failure.
    if (pieces.size() >= 3 && !readInteger(pieces[2], v.patchVersion)) return std::unexpected(versionError());
    return v;
}

std::string operatingSystemVersionString(const OperatingSystemVersion& v) {
    std::string s = fmt::format("{}.{}", v.majorVersion, v.minorVersion);
    // A patch of 0 is left out: 10.15.0 prints as "10.15".
    if (v.patchVersion >= 1) s += fmt::format(".{}", v.patchVersion);
    return s;
}
