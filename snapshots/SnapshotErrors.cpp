/*
 * Builds the errors of the snapshot service, each with a domain, a code and a finished sentence.
 * The snapshot failures share one helper and end with the system's text for the error number they
 * are given; the others set their own domain and may carry user info. The last function prints any
 * of them on one line.
 */
#include "snapshots/SnapshotErrors.h"

#include <cstring>

#include <fmt/format.h>

namespace snapshots {

namespace {

// The text is copied into a string at once, as a later strerror call may overwrite the C library's
// buffer.
std::string errorText(int err) { return std::strerror(err); }

// The enum's value is the code, counted from 0 for listing up to 5 for not supported, so
// reordering the cases would change the codes sent.
MLError snapshotError(SnapshotError c, std::string text) {
    return MLError(kSnapshotErrorDomain, static_cast<long>(c), std::move(text));
}

}  // namespace

MLError snapshotListError(const ServiceURL& volume, int err) {
    return snapshotError(SnapshotError::snapshotListError,
                         "Failed to list snapshots on " + volume.absoluteString() + ": " + errorText(err));
}

MLError snapshotCreateError(const ServiceURL& volume, const std::string& name, int err) {
    return snapshotError(SnapshotError::snapshotCreateError, "Failed to create snapshot " + name + " on volume " +
                                                                 volume.absoluteString() + ": " + errorText(err));
}

MLError snapshotDeleteError(const ServiceURL& volume, const std::string& name, int err) {
    return snapshotError(SnapshotError::snapshotDeleteError, "Failed to delete snapshot " + name + " on volume " +
                                                                 volume.absoluteString() + ": " + errorText(err));
}

MLError snapshotRenameError(const ServiceURL& volume, const std::string& from, const std::string& to, int err) {
    return snapshotError(SnapshotError::snapshotRenameError, "Failed to rename snapshot " + from + " to " + to +
                                                                 " on volume " + volume.absoluteString() + ": " +
                                                                 errorText(err));
}

MLError snapshotMountError(const ServiceURL& volume, const std::string& name, const std::string& directory, int err) {
    return snapshotError(SnapshotError::snapshotMountError, "Failed to mount " + name + " on directory " + directory +
                                                                " on volume " + volume.absoluteString() + ": " +
                                                                errorText(err));
}

MLError snapshotNotSupportedError() {
    return snapshotError(SnapshotError::snapshotNotSupportedError,
                         "Snapshot support is only available on macOS 10.12 and later");
}

// The sentence names the domain itself and reads "The operation couldn’t be completed.
// (SnapshotWarden.URLSnapshotError error 0.)".
MLError volumeURLError() {
    return MLError(kURLSnapshotErrorDomain, 0,
                   fmt::format("The operation couldn’t be completed. ({} error 0.)", kURLSnapshotErrorDomain));
}

MLError posixError(int err, std::map<std::string, std::string> userInfo) {
    // The qualifier is needed: without it this function would call itself, as its second parameter
    // has a default. Domain and code are kept from the platform's error; the text gets a sentence
    // in front, and the user info is replaced.
    MLError e = platform::posixError(err);
    e.localizedDescription = "The operation couldn’t be completed. " + e.localizedDescription;
    e.userInfo = std::move(userInfo);
    return e;
}

MLError volumeError(const std::string& description) {
    // The description is stored twice, as the error's own text and in the user info, so both
    // readers see the same words.
    return MLError(kCocoaErrorDomain, 3328, description, {{kLocalizedDescriptionKey, description}});
}

MLError mountFailedError(const std::string& name, const std::string& mountPointPath, int err) {
    std::string text = "Unable to mount snapshot " + name + " on directory " + mountPointPath;
    // User info holds strings only, so the underlying POSIX error is stored in its printed form
    // and not as an error object.
    return MLError(kWardenErrorDomain, 256, text,
                   {{kLocalizedDescriptionKey, text}, {kUnderlyingErrorKey, errorDescription(posixError(err))}});
}

// User info is left out, so the cause beneath a mount failure doesn't show here; such an error
// begins "Error Domain=MLSnapshotWarden Code=256".
std::string errorDescription(const MLError& e) {
    return fmt::format("Error Domain={} Code={} \"{}\"", e.domain, e.code, e.localizedDescription);
}

}  // namespace snapshots
