/*
 * Finds the btrfs volume behind a URL, reads its snapshots, and creates, deletes, renames or
 * mounts them through descriptors. Both the listing and the opening for a change first resolve the
 * URL to a mount point, then check the file system type. A change starts with openSnapshotVolume,
 * whose object holds the root descriptor; its methods open the snapshot folder on first use and
 * keep it. Except for create, they open the named entry and check that it is a subvolume before
 * acting on it. Listing opens its own descriptors and shares no state with these objects.
 */
#include "snapshots/SnapshotVolume.h"

#include <btrfsutil.h>
#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "platform/Config.h"
#include "platform/disks/MountTable.h"
#include "snapshots/SnapshotErrors.h"

namespace snapshots {

namespace {

// The referenced bytes of a subvolume's level-0 quota group, or 0 when quotas
// are off or the group is unknown.
int64_t quotaGroupSize(int fd, uint64_t subvolumeId) {
    // The braces zero the key, and each field then narrows the search to one item. A level-0 quota
    // group carries its level in the top 16 bits of the id, so for level 0 the id equals the
    // subvolume id, which serves as the offset.
    btrfs_ioctl_search_args args{};
    args.key.tree_id = BTRFS_QUOTA_TREE_OBJECTID;
    args.key.min_objectid = 0;
    args.key.max_objectid = 0;
    args.key.min_type = BTRFS_QGROUP_INFO_KEY;
    args.key.max_type = BTRFS_QGROUP_INFO_KEY;
    args.key.min_offset = subvolumeId;
    args.key.max_offset = subvolumeId;
    args.key.min_transid = 0;
    args.key.max_transid = UINT64_MAX;
    args.key.nr_items = 1;
    if (::ioctl(fd, BTRFS_IOC_TREE_SEARCH, &args) != 0 || args.key.nr_items < 1) return 0;
    // The result buffer is plain bytes with no promised alignment, so header and item are copied
    // out instead of being read through a cast pointer.
    btrfs_ioctl_search_header header;
    std::memcpy(&header, args.buf, sizeof header);
    if (header.type != BTRFS_QGROUP_INFO_KEY || header.offset != subvolumeId ||
        header.len < sizeof(btrfs_qgroup_info_item))
        return 0;
    btrfs_qgroup_info_item item;
    std::memcpy(&item, args.buf + sizeof header, sizeof item);
    // On-disk btrfs numbers are little-endian and need converting on a big-endian host.
    return static_cast<int64_t>(le64toh(item.rfer));
}

// Looks for the quota status item, whose object id and offset are both 0; the zeroed bounds match
// just that key. A failed search counts as quotas off, and sizes then stay 0.
bool quotasEnabled(int fd) {
    btrfs_ioctl_search_args args{};
    args.key.tree_id = BTRFS_QUOTA_TREE_OBJECTID;
    args.key.min_type = BTRFS_QGROUP_STATUS_KEY;
    args.key.max_type = BTRFS_QGROUP_STATUS_KEY;
    args.key.max_transid = UINT64_MAX;
    args.key.nr_items = 1;
    return ::ioctl(fd, BTRFS_IOC_TREE_SEARCH, &args) == 0 && args.key.nr_items >= 1;
}

// Seconds and nanoseconds are added before the cast, so rounding to the clock's own tick happens
// once.
Snapshot::Date dateOf(const timespec& t) {
    return Snapshot::Date(std::chrono::duration_cast<Snapshot::Date::duration>(std::chrono::seconds(t.tv_sec) +
                                                                               std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

// Links are resolved first, because the mount table must be searched with the real location and
// not with the path a link lies on. A path that does not exist therefore gives none.
std::optional<ServiceURL> volumeURL(const ServiceURL& url) {
    char* real = ::realpath(url.path().c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string path(real);
    ::free(real);

    auto mount = platform::disks::mountHolding(path, platform::disks::readMountInfo());
    if (!mount) return std::nullopt;
    return ServiceURL::fromPath(mount->mountPoint, true);
}

bool supportsSnapshots(const ServiceURL& volume) {
    struct statfs st {};
    if (::statfs(volume.path().c_str(), &st) != 0) {
        // errno is saved before the message is built, since the calls that build it may overwrite
        // it.
        int err = errno;
        std::cout << errorDescription(posixError(err, {{kURLErrorKey, volume.absoluteString()}})) << std::endl;
        return false;
    }
    return st.f_type == BTRFS_SUPER_MAGIC;
}

// Has three outcomes: an empty optional for no support, an error, or a filled list. Support is
// checked before any descriptor is opened.
std::expected<std::optional<std::vector<Snapshot>>, MLError> listSnapshots(const ServiceURL& url, bool detailed) {
    if (!systemSupportsSnapshots()) return std::optional<std::vector<Snapshot>>();
    auto volume = volumeURL(url);
    if (!volume) return std::unexpected(volumeURLError());
    if (!supportsSnapshots(*volume)) return std::optional<std::vector<Snapshot>>();

    std::map<std::string, std::string> info{{kURLErrorKey, volume->absoluteString()}};
    platform::UniqueFd root(::open(volume->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Descriptor 0 is no volume either: standard input was closed, not the volume opened.
    if (root.get() < 1) return std::unexpected(posixError(root.get() == 0 ? EBADF : errno, info));
    // Opened relative to the root and without following a link, so a link in the folder's place is
    // an error.
    platform::UniqueFd folder(::openat(root.get(), kSnapshotFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        // A volume that never had a snapshot has no folder yet: no entries.
        return std::unexpected(posixError(errno, info));
    }

    // Two conditions must hold before sizes are read; otherwise the sync and the search for each
    // entry are skipped.
    bool sizes = detailed && quotasEnabled(root.get());
    // Quota numbers are brought up to date when a transaction commits.
    if (sizes) btrfs_util_sync_fd(root.get());

    // The stream takes over the descriptor it is given, while the loop still needs `folder` for
    // openat, hence the duplicate. Both share one read position, which is still at the start here.
    platform::UniqueFd scan(::dup(folder.get()));
    DIR* dir = scan ? ::fdopendir(scan.get()) : nullptr;
    if (!dir) return std::unexpected(posixError(errno, info));
    scan.release();  // the directory stream closes it
    struct Entry {
        Snapshot snapshot;
        uint64_t id;
    };
    std::vector<Entry> entries;
    while (dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        // Entries that cannot be opened as real directories, such as files and links, are passed
        // over without an error.
        platform::UniqueFd entry(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!entry) continue;
        // Plain directories in the folder are not snapshots and are left out.
        if (btrfs_util_is_subvolume_fd(entry.get()) != BTRFS_UTIL_OK) continue;
        // Values for an entry whose details cannot be read: the current time and id 0, which sort
        // it behind snapshots dated in the past.
        Snapshot::Date created = std::chrono::system_clock::now();
        int64_t size = 0;
        uint64_t id = 0;
        struct btrfs_util_subvolume_info sub {};
        if (btrfs_util_subvolume_info_fd(entry.get(), 0, &sub) == BTRFS_UTIL_OK) {
            created = dateOf(sub.otime);
            id = sub.id;
            if (sizes) size = quotaGroupSize(root.get(), sub.id);
        } else {
            // The entry's own error is reported and the entry is still taken.
            std::cout << errno << std::endl;
        }
        ServiceURL path = ServiceURL::fromPath(volume->path() + "/" + kSnapshotFolder + "/" + name, true);
        entries.push_back({Snapshot(name, created, path, size), id});
    }
    ::closedir(dir);
    // A folder holding no snapshots answers ENOENT, so a list returned as a success has at least
    // one element.
    if (entries.empty()) return std::unexpected(posixError(ENOENT, info));

    // Creation times can be equal, and the subvolume id then decides: of two snapshots with the
    // same time, id 260 comes before id 261.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.snapshot.created() != b.snapshot.created()) return a.snapshot.created() < b.snapshot.created();
        return a.id < b.id;
    });
    std::vector<Snapshot> list;
    list.reserve(entries.size());
    for (auto& e : entries) list.push_back(std::move(e.snapshot));
    return std::optional<std::vector<Snapshot>>(std::move(list));
}

// Opens the snapshot folder once and keeps the descriptor for later calls. With `create` false a
// missing folder is returned as ENOENT, so a delete, rename or mount never makes one.
int SnapshotVolume::folder(bool create) {
    if (folderFd_) return 0;
    folderFd_.reset(::openat(rootFd_.get(), kSnapshotFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folderFd_) return 0;
    if (errno != ENOENT || !create) return errno;
    // EEXIST is accepted because another process may have made the folder since the first open.
    // The second open still refuses a link or a plain file in its place.
    if (::mkdirat(rootFd_.get(), kSnapshotFolder, 0700) != 0 && errno != EEXIST) return errno;
    folderFd_.reset(::openat(rootFd_.get(), kSnapshotFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return folderFd_ ? 0 : errno;
}

int SnapshotVolume::create(const std::string& name) {
    if (int err = folder(true)) return err;
    // The library reports failure through its own result code. EIO stands in when errno is 0,
    // because returning 0 would tell the caller that the snapshot was made.
    if (btrfs_util_create_snapshot_fd2(rootFd_.get(), folderFd_.get(), name.c_str(),
                                       BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY, nullptr, nullptr) != BTRFS_UTIL_OK)
        return errno ? errno : EIO;
    return 0;
}

int SnapshotVolume::remove(const std::string& name) {
    if (int err = folder(false)) return err;
    platform::UniqueFd entry(::openat(folderFd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) return errno;
    // Only a snapshot goes, never a plain folder that happens to lie there.
    if (btrfs_util_is_subvolume_fd(entry.get()) != BTRFS_UTIL_OK) return EINVAL;
    // Flags of 0 mean no recursion into subvolumes nested below this one.
    if (btrfs_util_delete_subvolume_fd(folderFd_.get(), name.c_str(), 0) != BTRFS_UTIL_OK) return errno ? errno : EIO;
    return 0;
}

int SnapshotVolume::rename(const std::string& from, const std::string& to) {
    if (int err = folder(false)) return err;
    platform::UniqueFd entry(::openat(folderFd_.get(), from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) return errno;
    if (btrfs_util_is_subvolume_fd(entry.get()) != BTRFS_UTIL_OK) return EINVAL;
    // RENAME_NOREPLACE makes the kernel fail with EEXIST when `to` is already there, so no
    // separate check with a gap before the rename is needed.
    if (::renameat2(folderFd_.get(), from.c_str(), folderFd_.get(), to.c_str(), RENAME_NOREPLACE) != 0) return errno;
    return 0;
}

// Builds the mount detached, restricts it, and attaches it last, so it is never visible at the
// target without its restrictions. On an early return, closing `tree` drops the unattached mount.
int SnapshotVolume::mount(const std::string& name, int directoryFd) {
    if (int err = folder(false)) return err;
    platform::UniqueFd entry(::openat(folderFd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) return errno;
    if (btrfs_util_is_subvolume_fd(entry.get()) != BTRFS_UTIL_OK) return EINVAL;
    platform::UniqueFd tree(::open_tree(entry.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
    if (!tree) return errno;
    mount_attr attr{};
    // Like every mount the system makes: what the snapshot holds never runs
    // set-user-id or opens as a device.
    attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) != 0) return errno;
    // Both paths are empty, so source and target are the open descriptors themselves and no path
    // is looked up again.
    if (::move_mount(tree.get(), "", directoryFd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
        return errno;
    return 0;
}

// Opens only the volume's root. The snapshot folder may not exist yet, and is left to the first
// method that needs it.
std::expected<SnapshotVolume, MLError> openSnapshotVolume(const ServiceURL& url) {
    auto volume = volumeURL(url);
    if (!volume) return std::unexpected(volumeError("Unable to determine volume for " + url.absoluteString()));
    if (!supportsSnapshots(*volume))
        return std::unexpected(volumeError("Volume " + volume->absoluteString() + " does not support snapshots"));
    platform::UniqueFd fd(::open(volume->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 1) {
        int err = errno;
        return std::unexpected(posixError(err ? err : EBADF));
    }
    return SnapshotVolume(*volume, std::move(fd));
}

bool systemSupportsSnapshots() {
    // The configured system version stands for the running system's.
    std::string text = platform::Config::shared().systemVersion();
    // Missing or unreadable parts count as 0. "10.12.6" gives 10 and 12, which passes, and the
    // third part is not read; "10.9" gives 10 and 9 and fails; "11" gives 11 and 0 and passes on
    // the first part alone.
    int part[2] = {0, 0};
    size_t at = 0;
    // A text ending in a dot leaves `at` equal to the size, where substr still yields an empty
    // piece; beyond the size it would throw.
    for (int i = 0; i < 2 && at <= text.size(); ++i) {
        size_t dot = text.find('.', at);
        std::string piece = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        try {
            part[i] = piece.empty() ? 0 : std::stoi(piece);
        } catch (...) {
            part[i] = 0;
        }
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    return part[0] > 10 || (part[0] == 10 && part[1] >= 12);
}

}  // namespace snapshots
