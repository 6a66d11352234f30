#pragma once
// Comparison of two UTF-8 texts the way the platform's string class compares:
// canonically equivalent texts (composed or decomposed) are equal unless the
// comparison is literal; case is folded when asked. No locale.
#include <string_view>

enum StringCompareOptions : unsigned {
    MLCompareDefault = 0,
    MLCaseInsensitiveSearch = 1,
    MLLiteralSearch = 2,
};

// -1, 0 or 1.
int MLStringCompare(std::string_view a, std::string_view b, unsigned options = MLCompareDefault);
inline bool MLStringEqual(std::string_view a, std::string_view b, unsigned options = MLCompareDefault) {
    return MLStringCompare(a, b, options) == 0;
}
