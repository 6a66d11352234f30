/*
 * Formats the error text once, in the constructor, so that what() can return a pointer into the
 * stored string without doing work that might throw.
 */
#include "foundation/KernelProcArgsError.h"

#include <fmt/format.h>

namespace {
const char* kindName(KernelProcArgsError::Kind k) {
    using K = KernelProcArgsError::Kind;
    switch (k) {
        case K::procInfoError:
            return "procInfoError";
        case K::procGroupBuffError:
            return "procGroupBuffError";
        case K::procGroupListError:
            return "procGroupListError";
        case K::argMaxError:
            return "argMaxError";
        case K::procArgsError:
            return "procArgsError";
        case K::decodeError:
            return "decodeError";
        case K::invalidCountError:
            return "invalidCountError";
    }
    // Reached only by a value outside the enumerators, since the switch handles each of them.
    return "unknown";
}
}  // namespace

KernelProcArgsError::KernelProcArgsError(Kind kind, std::int32_t errnoValue) : kind_(kind), errno_(errnoValue) {
    bool hasPayload = kind != Kind::decodeError && kind != Kind::invalidCountError;
    // Dropping the errno here keeps two decodeError objects equal under operator== whatever number
    // was passed in.
    if (!hasPayload) errno_ = 0;
    description_ = hasPayload ? fmt::format("{}({})", kindName(kind), errno_) : kindName(kind);
}
