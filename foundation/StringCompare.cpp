/*
 * Compares texts by bringing both into the same prepared Unicode form first. A literal comparison
 * that respects case needs no preparation and works directly on the bytes.
 */
#include "foundation/StringCompare.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace {

icu::UnicodeString prepared(std::string_view s, unsigned options) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // Decomposing makes both spellings of "é" equal: U+00E9 becomes "e" followed by U+0301. If the
    // normalizer fails, the text is compared as it stands.
    if (!(options & LiteralSearch)) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
        if (U_SUCCESS(status)) {
            icu::UnicodeString n = nfd->normalize(u, status);
            if (U_SUCCESS(status)) u = n;
        }
    }
    if (options & CaseInsensitiveSearch) u.foldCase(U_FOLD_CASE_DEFAULT);
    return u;
}

}  // namespace

int compareStrings(std::string_view a, std::string_view b, unsigned options) {
    if ((options & LiteralSearch) && !(options & CaseInsensitiveSearch)) {
        int c = a.compare(b);
        // Only the sign of compare() is defined, so it is reduced to -1, 0 or 1.
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    int8_t c = prepared(a, options).compare(prepared(b, options));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}
