#pragma once
// The operating-system version found on a volume, as text and as a triple.
#include <cstdint>
#include <expected>
#include <string>

#include "platform/base/MLError.h"

struct OperatingSystemVersion {
    int64_t majorVersion = 0;
    int64_t minorVersion = 0;
    int64_t patchVersion = 0;
    bool operator==(const OperatingSystemVersion&) const = default;
};

// "10.15.7" -> (10, 15, 7); "11.0" -> (11, 0, 0). Fails with NSCocoaErrorDomain 10
// and the user info "localizedError" when the text is not a version.
std::expected<OperatingSystemVersion, MLError> operatingSystemVersionFromString(const std::string& text);
// major.minor, then .patch when the patch number is 1 or more.
std::string operatingSystemVersionString(const OperatingSystemVersion& v);
