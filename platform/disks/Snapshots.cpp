// Local snapshots of a btrfs volume: read-only snapshots of the volume's root
// subvolume, kept in its ".mlsnapshots" folder under the names local snapshots
// carry ("com.apple.TimeMachine.2023-05-14-093012.local", local time).
#include "platform/disks/Disks.h"
#include "platform/disks/Internal.h"

#include <btrfsutil.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <linux/magic.h>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

namespace platform::disks::detail {

namespace fs = std::filesystem;

namespace {

bool isBtrfs(const std::string& path) {
    struct statfs s {};
    return ::statfs(path.c_str(), &s) == 0 && s.f_type == BTRFS_SUPER_MAGIC;
}

// Passes the libbtrfsutil error number through as the error code and puts the library's own text
// after the failed action.
MLError btrfsError(const std::string& what, btrfs_util_error e) {
    return MLError("MLLocalSnapshotErrorDomain", static_cast<long>(e),
                   fmt::format("{}: {}", what, btrfs_util_strerror(e)));
}

// Accepts a single path component of at most 255 bytes, so that joining it to the snapshot folder
// names a direct child of that folder.
bool validName(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.size() <= 255;
}

}  // namespace

// Lists snapshot names oldest first. A path that is not on btrfs, or a volume that has no snapshot
// folder yet, gives an empty list, not an error.
std::vector<std::string> btrfsLocalSnapshots(const std::string& mountPath) {
    std::vector<std::string> out;
    if (!isBtrfs(mountPath)) return out;
    fs::path dir = fs::path(mountPath) / kSnapshotFolder;
    std::error_code ec;
    std::vector<std::pair<std::pair<int64_t, long>, std::string>> found;
    for (auto& e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind(kLocalSnapshotPrefix, 0) != 0) continue;
        std::string p = e.path().string();
        if (btrfs_util_is_subvolume(p.c_str()) != BTRFS_UTIL_OK) continue;
        bool ro = false;
        // A writable subvolume is passed over even if its name fits, because a local snapshot is
        // read-only by definition here.
        if (btrfs_util_get_subvolume_read_only(p.c_str(), &ro) != BTRFS_UTIL_OK || !ro) continue;
        struct btrfs_util_subvolume_info info {};
        // A snapshot whose creation time cannot be read keeps 0,0 and so sorts before the dated
        // ones. Pairs compare time first, then name, which settles equal times.
        std::pair<int64_t, long> when{0, 0};
        if (btrfs_util_subvolume_info(p.c_str(), 0, &info) == BTRFS_UTIL_OK)
            when = {info.otime.tv_sec, info.otime.tv_nsec};
        found.push_back({when, name});
    }
    std::sort(found.begin(), found.end());
    for (auto& f : found) out.push_back(f.second);
    return out;
}

std::expected<std::string, MLError> btrfsCreateLocalSnapshot(const std::string& mountPath) {
    if (!isBtrfs(mountPath))
        return std::unexpected(
            MLError("MLLocalSnapshotErrorDomain", 1, fmt::format("{} does not support local snapshots", mountPath)));
    fs::path dir = fs::path(mountPath) / kSnapshotFolder;
    std::error_code ec;
    // A folder that already exists is not an error for create_directory, so only a real failure
    // returns here.
    fs::create_directory(dir, ec);
    if (ec) return std::unexpected(posixError(ec.value(), "mkdir " + dir.string()));
    ::chmod(dir.c_str(), 0755);
    // Names carry the local time to the second; a second snapshot within the
    // same second waits for the next one rather than reuse a name.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string date = localSnapshotDateNow();
        fs::path target = dir / localSnapshotName(date);
        if (fs::exists(target, ec)) {
            ::sleep(1);
            continue;
        }
        // Btrfs snapshots do not descend into nested subvolumes, so earlier snapshots in the
        // folder are not copied into the new one.
        auto r = btrfs_util_create_snapshot(mountPath.c_str(), target.c_str(), BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY,
                                            nullptr, nullptr);
        if (r != BTRFS_UTIL_OK) return std::unexpected(btrfsError("snapshot " + mountPath, r));
        // The caller gets the bare date, not the full name; localSnapshotName builds the name from
        // it.
        return date;
    }
    return std::unexpected(MLError("MLLocalSnapshotErrorDomain", 2, "A local snapshot of this second exists"));
}

// Gives local time as, for example, "2023-05-14-093012": 17 characters, well within the buffer.
std::string localSnapshotDateNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char date[32];
    std::size_t n = std::strftime(date, sizeof date, "%Y-%m-%d-%H%M%S", &tm);
    return std::string(date, n);
}

std::expected<void, MLError> btrfsDeleteLocalSnapshot(const std::string& mountPath, const std::string& name) {
    // The name is checked before any path is built from it. The prefix alone would not do, as a
    // name with the prefix could still contain a slash and lead out of the folder.
    if (!validName(name) || name.rfind(kLocalSnapshotPrefix, 0) != 0)
        return std::unexpected(MLError("MLLocalSnapshotErrorDomain", 3, "Not a local snapshot name: " + name));
    if (!isBtrfs(mountPath))
        return std::unexpected(
            MLError("MLLocalSnapshotErrorDomain", 1, fmt::format("{} does not support local snapshots", mountPath)));
    fs::path p = fs::path(mountPath) / kSnapshotFolder / name;
    if (btrfs_util_is_subvolume(p.c_str()) != BTRFS_UTIL_OK)
        return std::unexpected(MLError("MLLocalSnapshotErrorDomain", 4, "No local snapshot " + name));
    // Flags of 0 leave out recursive deletion, so subvolumes nested in the snapshot are not
    // removed along with it.
    auto r = btrfs_util_delete_subvolume(p.c_str(), 0);
    if (r != BTRFS_UTIL_OK) return std::unexpected(btrfsError("delete " + p.string(), r));
    return {};
}

// Climbs from the item towards the root and stops at the first attribute found. Any failure to
// examine a path counts as not excluded.
bool xattrExcluded(const std::string& path) {
    // An item is left out when it, or a folder above it on the same volume,
    // carries the exclusion attribute.
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return false;
    struct stat first {};
    if (::lstat(p.c_str(), &first) != 0) return false;
    for (;;) {
        struct stat st {};
        // A change of device number means the climb has left the item's volume, so an attribute on
        // the folder that holds the mount point does not count.
        if (::lstat(p.c_str(), &st) != 0 || st.st_dev != first.st_dev) return false;
        // A size of 0 asks only for the value's length, so an attribute with an empty value counts
        // too. The l-variant looks at a symbolic link itself, not its target.
        if (::lgetxattr(p.c_str(), kExcludeXattr, nullptr, 0) >= 0) return true;
        // Tested after the attribute, so the root directory is itself examined before the loop
        // ends.
        if (p == p.root_path() || !p.has_parent_path() || p.parent_path() == p) return false;
        p = p.parent_path();
    }
}

}  // namespace platform::disks::detail
