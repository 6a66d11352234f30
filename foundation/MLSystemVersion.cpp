/*
 * Turns a release number, given as text, as three integers or already packed, into one integer
 * with two decimal digits per component, and answers every version question from that integer.
 * Text goes through packText, which reads up to three components with intValue and hands them to
 * pack. The accessors undo the packing digit by digit, while the ordering tests can compare packed
 * values directly. The named release tests at the end are generated by two macros, one for the
 * 10.x releases and one for those with their own major number.
 */
#include "foundation/MLSystemVersion.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "platform/Config.h"

namespace {

// Each decimal digit gets four bits, so 10.15.7 becomes 0x101507. Because a component never
// exceeds 99, a larger major always outweighs any minor, and a larger minor any point.
std::uint64_t pack(std::int32_t major, std::int32_t minor, std::int32_t point) {
    auto digits = [](std::int32_t n) -> std::uint64_t {
        // Two decimal digits per component; anything wider would spill into the
        // neighbouring component and break the ordering.
        n = std::clamp(n, 0, 99);
        std::uint64_t tens = static_cast<std::uint64_t>(n / 10);
        std::uint64_t ones = static_cast<std::uint64_t>(n - 10 * (n / 10));
        return tens << 4 | ones;
    };
    return digits(major) << 16 | digits(minor) << 8 | digits(point);
}

// The platform's integer reading of a string: leading blanks skipped, an
// optional sign, the digits up to the first other character; 0 without digits.
std::int32_t intValue(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    // The sign is consumed in the same step that records it, so the digit loop starts right after
    // it.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long long value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        value = value * 10 + (s[i] - '0');
        // Holding the value one above INT_MAX keeps a long run of digits from overflowing, yet
        // still lets a negative number reach INT_MIN. The final clamp brings a positive one back
        // to INT_MAX.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    return static_cast<std::int32_t>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

std::uint64_t packText(std::string_view text) {
    std::int32_t parts[3] = {0, 0, 0};
    std::size_t start = 0;
    // A start equal to the text's size is allowed, because substr then yields an empty piece that
    // reads as 0: "11." gives 11.0.0. An empty piece in the middle also counts as 0, so "10..7" is
    // 10.0.7.
    for (int n = 0; n < 3 && start <= text.size(); ++n) {
        std::size_t dot = text.find('.', start);
        std::string_view piece =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        parts[n] = intValue(piece);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pack(parts[0], parts[1], parts[2]);
}

}  // namespace

MLSystemVersion::MLSystemVersion() : systemVersion_(packText(platform::Config::shared().systemVersion())) {}

MLSystemVersion::MLSystemVersion(std::string_view stringRepresentation)
    : systemVersion_(packText(stringRepresentation)) {}

MLSystemVersion::MLSystemVersion(std::int32_t major, std::int32_t minor, std::int32_t point)
    : systemVersion_(pack(major, minor, point)) {}

// The Packed tag selects the private constructor that stores the number as it is, without the
// clamping that pack applies.
MLSystemVersion MLSystemVersion::initWithLong(std::uint64_t packed) { return MLSystemVersion(Packed{}, packed); }
MLSystemVersion MLSystemVersion::currentSystemVersion() { return MLSystemVersion(); }
MLSystemVersion MLSystemVersion::systemVersionFromStringRepresentation(std::string_view text) {
    return MLSystemVersion(text);
}
MLSystemVersion MLSystemVersion::systemVersionFromMajor(std::int32_t major, std::int32_t minor, std::int32_t point) {
    return MLSystemVersion(major, minor, point);
}

// The tens digit sits in bits 20 to 23 and the ones digit in bits 16 to 19: 0x101507 gives 1 * 10
// + 0 = 10. The minor and point numbers are read the same way, 8 and 16 bits lower.
int MLSystemVersion::major() const {
    return static_cast<int>((systemVersion_ >> 20 & 0xF) * 10 + (systemVersion_ >> 16 & 0xF));
}
int MLSystemVersion::minor() const {
    return static_cast<int>((systemVersion_ >> 12 & 0xF) * 10 + (systemVersion_ >> 8 & 0xF));
}
int MLSystemVersion::point() const {
    return static_cast<int>((systemVersion_ >> 4 & 0xF) * 10 + (systemVersion_ & 0xF));
}

// Sorting by this result puts the newest release first; 10.15 compared with 10.14 gives -1.
int MLSystemVersion::compare(const MLSystemVersion& other) const {
    if (systemVersion_ > other.systemVersion_) return -1;
    if (systemVersion_ < other.systemVersion_) return 1;
    return 0;
}

std::string MLSystemVersion::stringRepresentation() const {
    if (point() == 0) return fmt::format("{}.{}", major(), minor());
    return fmt::format("{}.{}.{}", major(), minor(), point());
}

// The exact test ignores the point number, so 10.15.7 is still Catalina. The other two compare
// with the packed x.y.0 value, which makes them exact opposites and places every 11.x release
// after all the 10.x ones.
#define ML_RELEASE_10(Name, Minor)                                                                   \
    bool MLSystemVersion::is##Name() const { return major() == 10 && minor() == (Minor); }           \
    bool MLSystemVersion::is##Name##OrLater() const { return systemVersion_ >= pack(10, Minor, 0); } \
    bool MLSystemVersion::isEarlierThan##Name() const { return systemVersion_ < pack(10, Minor, 0); }
// The two ordering tests need only the major number here, since each of these releases begins a
// new one.
#define ML_RELEASE_MAJOR(Name, Major)                                                     \
    bool MLSystemVersion::is##Name() const { return major() == (Major) && minor() == 0; } \
    bool MLSystemVersion::is##Name##OrLater() const { return major() >= (Major); }        \
    bool MLSystemVersion::isEarlierThan##Name() const { return major() < (Major); }

ML_RELEASE_10(Panther, 3)
ML_RELEASE_10(Tiger, 4)
ML_RELEASE_10(Leopard, 5)
ML_RELEASE_10(SnowLeopard, 6)
ML_RELEASE_10(Lion, 7)
ML_RELEASE_10(MountainLion, 8)
ML_RELEASE_10(Mavericks, 9)
ML_RELEASE_10(Yosemite, 10)
ML_RELEASE_10(ElCapitan, 11)
ML_RELEASE_10(Sierra, 12)
ML_RELEASE_10(HighSierra, 13)
ML_RELEASE_10(Mojave, 14)
ML_RELEASE_10(Catalina, 15)
ML_RELEASE_MAJOR(BigSur, 11)
ML_RELEASE_MAJOR(Monterey, 12)
