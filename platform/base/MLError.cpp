/*
 * Formats an error for logs, omitting ": " when the description is empty.
 */
#include "platform/base/MLError.h"

std::string MLError::describe() const {
    std::string s = domain + " (" + std::to_string(code) + ")";
    if (!localizedDescription.empty()) s += ": " + localizedDescription;
    return s;
}
