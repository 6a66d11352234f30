#pragma once
// The errors that the snapshot service sends back and the tool shows: the
// service's own `SnapshotError` cases, the volume-lookup error and the POSIX,
// Cocoa-file and mount errors with their user info.
#include <string>

#include "platform/base/MLError.h"
#include "platform/base/Posix.h"
#include "snapshots/ServiceURL.h"

namespace snapshots {

// User-info keys as they travel with an error.
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kURLErrorKey = "NSURL";
inline constexpr const char* kFilePathErrorKey = "NSFilePath";
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";

using platform::kPOSIXErrorDomain;
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kSnapshotErrorDomain = "SnapshotWarden.SnapshotError";
inline constexpr const char* kURLSnapshotErrorDomain = "SnapshotWarden.URLSnapshotError";
inline constexpr const char* kWardenErrorDomain = "MLSnapshotWarden";

enum class SnapshotError {
    snapshotListError = 0,
    snapshotCreateError,
    snapshotDeleteError,
    snapshotRenameError,
    snapshotMountError,
    snapshotNotSupportedError,
};

MLError snapshotListError(const ServiceURL& volume, int err);
MLError snapshotCreateError(const ServiceURL& volume, const std::string& name, int err);
MLError snapshotDeleteError(const ServiceURL& volume, const std::string& name, int err);
MLError snapshotRenameError(const ServiceURL& volume, const std::string& from, const std::string& to, int err);
MLError snapshotMountError(const ServiceURL& volume, const std::string& name, const std::string& directory, int err);
MLError snapshotNotSupportedError();

// URLSnapshotError.volumeURLError: the volume that holds a URL is unknown.
MLError volumeURLError();

// A POSIX error for an error number as the service words it (the sentence
// before the system's text), with optional user info.
MLError posixError(int err, std::map<std::string, std::string> userInfo = {});
// NSCocoaErrorDomain code 3328 with the given description.
MLError volumeError(const std::string& description);
// "MLSnapshotWarden" 256: the mount failed; the POSIX error lies underneath.
MLError mountFailedError(const std::string& name, const std::string& mountPointPath, int err);

// The printed form of an error: Error Domain=… Code=… "description".
std::string errorDescription(const MLError& e);

}  // namespace snapshots
