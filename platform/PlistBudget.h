#pragma once
// Decoding a property list that someone else wrote, within a budget. A binary
// property list may refer to one object from many containers, and decoding
// copies the object out at every reference: a kilobyte of shared arrays
// becomes gigabytes. So the bytes are checked first, without decoding them:
// a binary list through its trailer, offset table and object references, an
// XML list through its elements; only what stays within the budget is handed
// to the decoder.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/MLError.h"
#include "platform/Plist.h"

namespace platform::plist {

struct Budget {
    size_t objects = 0;         // distinct objects of a binary list, elements of an XML one
    size_t depth = 0;           // nesting of values: a lone string is 1, an array holding it 2
    size_t expandedBytes = 0;   // the decoded value with every shared object copied out
};

// What a decoded value costs per object, besides the bytes of its text or data.
inline constexpr size_t kBudgetBytesPerObject = 64;

// Why the bytes would exceed the budget or are not a property list the check
// can follow; none when they may be decoded.
std::optional<std::string> budgetExceeded(std::string_view bytes, const Budget& budget);

// parse(), after the check has passed.
std::expected<Value, MLError> parseWithin(std::string_view bytes, const Budget& budget);

}  // namespace platform::plist
