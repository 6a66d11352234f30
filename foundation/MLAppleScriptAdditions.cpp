/*
 * Scans linearly from the front, so duplicates give the lowest index and an empty list gives
 * MLNotFound.
 */
#include "foundation/MLAppleScriptAdditions.h"

#include "foundation/StringCompare.h"

std::int64_t indexOfCaseInsensitiveString(const std::vector<std::string>& array, std::string_view text) {
    for (std::size_t i = 0; i < array.size(); ++i)
        if (stringsEqual(array[i], text, CaseInsensitiveSearch)) return static_cast<std::int64_t>(i);
    return MLNotFound;
}
