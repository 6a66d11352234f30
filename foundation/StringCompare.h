#pragma once
// Comparison of two UTF-8 texts the way the platform's string class compares:
// canonically equivalent texts (composed or decomposed) are equal unless the
// comparison is literal; case is folded when asked. No locale.
#include <string_view>

enum StringCompareOptions : unsigned {
    CompareDefault = 0,
    CaseInsensitiveSearch = 1,
    LiteralSearch = 2,
};

// -1, 0 or 1.
int compareStrings(std::string_view a, std::string_view b, unsigned options = CompareDefault);
inline bool stringsEqual(std::string_view a, std::string_view b, unsigned options = CompareDefault) {
    return compareStrings(a, b, options) == 0;
}
