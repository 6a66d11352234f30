#include "foundation/MLAppleScriptAdditions.h"

#include "foundation/MLStringCompare.h"

std::int64_t indexOfCaseInsensitiveString(const std::vector<std::string>& array, std::string_view text) {
    for (std::size_t i = 0; i < array.size(); ++i)
        if (MLStringEqual(array[i], text, MLCaseInsensitiveSearch)) return static_cast<std::int64_t>(i);
    return MLNotFound;
}
