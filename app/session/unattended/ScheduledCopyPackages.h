#pragma once
// Deleting a scheduled copy's package: the path comes from a crontab line or
// the scheduled-copies list, so it is removed only when it names a settings
// package (a real folder with the package extension, no symbolic link) directly
// inside the "Scheduled Copies" folder.
#include "platform/base/MLError.h"

#include <expected>
#include <string>

class ScheduledCopyPackages {
public:
    ScheduledCopyPackages() = delete;

    // True when `path` is such a package of `scheduledCopies`.
    static bool isScheduledCopyPackage(const std::string& path, const std::string& scheduledCopies);
    // Removes the package with everything in it; refuses any other path.
    static std::expected<void, MLError> removeScheduledCopyPackage(const std::string& path,
                                                                   const std::string& scheduledCopies);
    // The same against the application's Scheduled Copies folder.
    static std::expected<void, MLError> removeScheduledCopyPackage(const std::string& path);
};
