#pragma once
// The check that every property list passes before it is decoded. A binary
// property list may refer to one object from many containers, and decoding
// copies the object out at every reference: a kilobyte of shared arrays
// becomes gigabytes; and the decoder follows containers recursively, so deep
// nesting exhausts its stack. So the bytes are checked first, without decoding
// them: a binary list through its trailer, offset table and object references,
// an XML list through its elements; only what stays within the budget is
// handed to the decoder.
//
// Every read uses the default budget (plist::parse). A reader of bytes that
// someone else wrote asks for a tighter one (plist::parseWithin), usually a
// strict one: then every object of a binary list must read as its type, and
// XML markup the check does not follow (CDATA sections, document types with
// declarations) is refused rather than skipped.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::plist {

struct Budget {
    size_t objects = size_t(1) << 20;  // distinct objects of a binary list, elements of an XML one
    // Nesting of values: a lone string is 1, an array holding it 2. The
    // default lets the decoder's 512 levels of containers hold a leaf.
    size_t depth = 513;
    size_t expandedObjects = size_t(1) << 20;  // the decoded value's objects, a shared one counted at every reference
    size_t expandedBytes = SIZE_MAX;           // the decoded value with every shared object copied out
    bool strict = false;                       // refuse objects that do not read as their type and markup not followed
};

// What a read accepts when it asks for nothing tighter.
inline constexpr Budget kDefaultBudget{};

// What a decoded value costs per object, besides the bytes of its text or data.
inline constexpr size_t kBudgetBytesPerObject = 64;

// Why bytes may not be decoded: what kind of excess, and the words for it.
struct BudgetProblem {
    enum class Kind { malformed, tooDeep, tooMany, tooLarge, notFollowed };
    Kind kind;
    std::string why;
};

// The problem of the bytes under the budget; none when they may be decoded.
// The walk's own recursion is bounded by the budget's depth.
std::optional<BudgetProblem> checkBudget(std::string_view bytes, const Budget& budget);

// checkBudget's words alone.
std::optional<std::string> budgetExceeded(std::string_view bytes, const Budget& budget);

}  // namespace platform::plist
