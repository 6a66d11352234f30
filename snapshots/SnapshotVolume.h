#pragma once
// The volume operations of the snapshot service on Linux: a volume's snapshots
// are btrfs read-only snapshots of the mounted subvolume, kept in the folder
// ".mlsnapshots" at the volume's root. Every change works relative to open
// descriptors of that folder, so a name never walks out of it.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/MLError.h"
#include "platform/base/UniqueFd.h"
#include "snapshots/ServiceURL.h"
#include "snapshots/Snapshot.h"

namespace snapshots {

inline constexpr const char* kSnapshotFolder = ".mlsnapshots";

// The URL of the mounted volume that holds `url` (its mount point), or none.
std::optional<ServiceURL> volumeURL(const ServiceURL& url);

// Whether the volume supports snapshots: it is btrfs. A failed query is
// written to standard output and counts as no support.
bool supportsSnapshots(const ServiceURL& volume);

// The snapshots of the volume that holds `url`, oldest first; none (no array,
// no error) when the system or the volume has no snapshot support. Sizes only
// when `detailed` (from the quota groups when quotas are on, else 0).
std::expected<std::optional<std::vector<Snapshot>>, MLError> listSnapshots(const ServiceURL& url, bool detailed);

// The running system offers snapshots (its version is 10.12 or later).
bool systemSupportsSnapshots();

// An open volume for a change: the root of its mounted subvolume and, on
// demand, its snapshot folder. The descriptors close with the object.
class SnapshotVolume {
public:
    SnapshotVolume(SnapshotVolume&& other) noexcept = default;
    SnapshotVolume& operator=(SnapshotVolume&&) = delete;

    const ServiceURL& url() const { return url_; }

    // Each answers 0 or the error number of the failed call.
    int create(const std::string& name);
    int remove(const std::string& name);
    int rename(const std::string& from, const std::string& to);
    // Mounts the snapshot read-only onto the directory open as `directoryFd`.
    int mount(const std::string& name, int directoryFd);

private:
    friend std::expected<SnapshotVolume, MLError> openSnapshotVolume(const ServiceURL& url);
    SnapshotVolume(ServiceURL url, platform::UniqueFd rootFd) : url_(std::move(url)), rootFd_(std::move(rootFd)) {}
    int folder(bool create);

    ServiceURL url_;
    platform::UniqueFd rootFd_;
    platform::UniqueFd folderFd_;
};

// Opens the volume that holds `url` for a change; Cocoa 3328 errors when the
// volume is unknown or has no snapshot support, a POSIX error when it cannot
// be opened.
std::expected<SnapshotVolume, MLError> openSnapshotVolume(const ServiceURL& url);

}  // namespace snapshots
