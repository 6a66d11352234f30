#pragma once
// Whether a running process is the legitimate application: its executable
// (/proc/PID/exe) must be Contents/MacOS/Mirrorlark of the bundle that holds the
// checking program itself, or one of the platform configuration's TrustedParents
// (a test seam that setuid programs ignore). In an installed bundle (its folder
// owned by root) that executable must also be owned by root and writable by
// nobody else, so that no user can put another program in its place.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>

#include "platform/base/MLError.h"

namespace platform {

class CodeCheck {
public:
    // The code-signing status a refused process gives (errSecCSReqFailed).
    static constexpr long kRequirementFailed = -67050;

    // Contents/MacOS/Mirrorlark of the bundle holding this program; none when it
    // runs outside a bundle.
    static std::optional<std::filesystem::path> applicationExecutable();
    // Nothing when `pid` is legitimate. Refusals: NSOSStatusErrorDomain
    // kRequirementFailed with the reason; a process that cannot be read:
    // NSPOSIXErrorDomain with the errno.
    static std::expected<void, MLError> check(pid_t pid);
    static bool isLegitimate(pid_t pid) { return check(pid).has_value(); }
};

}  // namespace platform
