/*
 * Packs short texts into 32-bit codes and maps raw codes back to the three Growl enumerations.
 * Each growlValue specialization passes its own list of cases to pick(), so a case added to an
 * enumeration must be added to that list too, or its code gives no value.
 */
#include "foundation/MLGrowl.h"

#include <initializer_list>

#include "foundation/Utf8.h"

std::uint32_t fourCharCode(std::string_view text) {
    std::uint32_t code = 0;
    auto add = [&code](std::uint32_t unit) { code = (code << 8) + unit; };
    for (char32_t cp : Utf8::decode(text)) {
        // Code points above U+FFFF are added as a surrogate pair: U+1F600 adds 0xD83D, then
        // 0xDE00.
        if (cp >= 0x10000) {
            add(0xD800 + ((cp - 0x10000) >> 10));
            add(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            add(cp);
        }
    }
    return code;
}

namespace {
template <class E>
std::optional<E> pick(std::uint32_t raw, std::initializer_list<E> cases) {
    for (E e : cases)
        if (static_cast<std::uint32_t>(e) == raw) return e;
    return std::nullopt;
}
}  // namespace

template <>
std::optional<GrowlGrowlPriority> growlValue<GrowlGrowlPriority>(std::uint32_t raw) {
    using P = GrowlGrowlPriority;
    return pick(raw, {P::veryLow, P::moderate, P::normal, P::high, P::emergency});
}

template <>
std::optional<GrowlGrowlPositionOrigin> growlValue<GrowlGrowlPositionOrigin>(std::uint32_t raw) {
    using P = GrowlGrowlPositionOrigin;
    return pick(raw, {P::topLeft, P::topRight, P::bottomLeft, P::bottomRight, P::noOrigin});
}

template <>
std::optional<GrowlGrowlDefaultLevel> growlValue<GrowlGrowlDefaultLevel>(std::uint32_t raw) {
    using L = GrowlGrowlDefaultLevel;
    return pick(raw, {L::defaultLevel, L::growlDefault, L::none});
}
