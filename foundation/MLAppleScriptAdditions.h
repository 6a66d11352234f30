#pragma once
// Look-ups in lists of texts that scripting clients hand over.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

// The index that a failed look-up gives (the largest signed 64-bit value).
inline constexpr std::int64_t MLNotFound = std::numeric_limits<std::int64_t>::max();

// The index of the first element equal to `text` when case is ignored, or
// MLNotFound.
std::int64_t indexOfCaseInsensitiveString(const std::vector<std::string>& array, std::string_view text);
