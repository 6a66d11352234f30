/*
 * Answers the snapshot requests of one peer by checking them and passing them to the volume
 * functions. handle picks the method by selector. The methods that change or mount something share
 * one order: system support, then the names, then opening the volume, then the operation, so a
 * refused name never reaches the disk. Error numbers from the volume object become errors in the
 * reply, and create and rename read the listing again to return the resulting snapshot.
 */
#include "snapshots/SnapshotWarden.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "snapshots/SnapshotErrors.h"
#include "snapshots/SnapshotVolume.h"

namespace snapshots {

namespace {

// Finds one snapshot by exact name in a fresh listing, without sizes. A failed listing and an
// absent name both give none, so the caller cannot tell them apart.
std::optional<Snapshot> listedSnapshot(const ServiceURL& volume, const std::string& name) {
    auto listed = listSnapshots(volume, false);
    if (!listed || !*listed) return std::nullopt;
    for (const auto& s : **listed)
        if (s.name() == name) return s;
    return std::nullopt;
}

// Opens the mount point for the peer: an existing directory, reached without
// following a link at its last step, owned by the peer and empty. Answers the
// descriptor or minus the error number.
int openMountPoint(const ServiceURL& mountPoint, uid_t peer) {
    // The checks below and the later mount use this descriptor, so they concern the same directory
    // even if the path is renamed meanwhile.
    platform::UniqueFd fd(::open(mountPoint.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return -errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return -errno;
    // Root gets no exception here: a peer with user id 0 may mount only onto a directory owned by
    // 0.
    if (st.st_uid != peer) return -EPERM;
    // Reading needs a descriptor the stream can close, while `fd` has to survive as the result.
    platform::UniqueFd scan(::dup(fd.get()));
    DIR* dir = scan ? ::fdopendir(scan.get()) : nullptr;
    if (!dir) return -errno;
    scan.release();  // the directory stream closes it
    bool empty = true;
    while (dirent* d = ::readdir(dir)) {
        std::string n = d->d_name;
        if (n != "." && n != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    if (!empty) return -ENOTEMPTY;
    // Ownership passes to the caller, who must close it.
    return fd.release();
}

}  // namespace

// Checks the prefix first and the form second, so a name wrong in both ways gets EPERM and not
// EINVAL.
std::optional<MLError> refusedSnapshotName(const std::string& name) {
    if (name.compare(0, std::string(kNamePrefix).size(), kNamePrefix) != 0) {
        return MLError(kPOSIXErrorDomain, EPERM,
                       std::string("Snapshot name must start with “") + kNamePrefix + "” prefix",
                       {{kFilePathErrorKey, name}});
    }
    // 255 bytes is the longest file name Linux takes. Two dots in a row are refused anywhere, even
    // inside a longer name. A NUL would end the name early once it is passed on as a C string, so
    // a different entry than the checked one would be used.
    if (name.size() > 255 || name == "." || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos || name.find('\0') != std::string::npos) {
        return MLError(kPOSIXErrorDomain, EINVAL, "Invalid snapshot name " + name, {{kFilePathErrorKey, name}});
    }
    return std::nullopt;
}

// Flattens the nested result: an error goes into the reply, missing support becomes an empty
// reply, and a list is moved out. The qualified call is needed because this method hides the
// function of the same name.
Reply SnapshotWarden::listSnapshots(const ServiceURL& volume, bool detailed) {
    auto listed = snapshots::listSnapshots(volume, detailed);
    if (!listed) return Reply{{}, listed.error()};
    if (!*listed) return Reply{};
    return Reply{std::move(**listed), std::nullopt};
}

Reply SnapshotWarden::createSnapshot(const ServiceURL& volume, const std::string& name) {
    if (!systemSupportsSnapshots()) return Reply{{}, snapshotNotSupportedError()};
    if (auto refused = refusedSnapshotName(name)) return Reply{{}, refused};
    auto open = openSnapshotVolume(volume);
    if (!open) return Reply{{}, open.error()};
    if (int err = open->create(name)) return Reply{{}, snapshotCreateError(volume, name, err)};
    // Read back from disk because the creation time comes from the file system. If the lookup
    // finds nothing, the snapshot exists all the same and the reply is merely empty.
    auto made = listedSnapshot(volume, name);
    if (!made) return Reply{};
    return Reply{*made, std::nullopt};
}

Reply SnapshotWarden::deleteSnapshot(const ServiceURL& volume, const std::string& name) {
    if (!systemSupportsSnapshots()) return Reply{{}, snapshotNotSupportedError()};
    if (auto refused = refusedSnapshotName(name)) return Reply{{}, refused};
    auto open = openSnapshotVolume(volume);
    if (!open) return Reply{{}, open.error()};
    // Unlike the other changes, a failed delete returns the name together with the error.
    if (int err = open->remove(name)) return Reply{name, posixError(err, {{kFilePathErrorKey, name}})};
    return Reply{name, std::nullopt};
}

Reply SnapshotWarden::renameSnapshot(const ServiceURL& volume, const std::string& from, const std::string& to) {
    if (!systemSupportsSnapshots()) return Reply{{}, snapshotNotSupportedError()};
    // Both names are checked, so a rename can neither touch an entry without the prefix nor take
    // the prefix off one.
    if (auto refused = refusedSnapshotName(from)) return Reply{{}, refused};
    if (auto refused = refusedSnapshotName(to)) return Reply{{}, refused};
    auto open = openSnapshotVolume(volume);
    if (!open) return Reply{{}, open.error()};
    if (int err = open->rename(from, to)) return Reply{{}, posixError(err, {{kFilePathErrorKey, from}})};
    auto renamed = listedSnapshot(volume, to);
    if (!renamed) return Reply{};
    return Reply{*renamed, std::nullopt};
}

Reply SnapshotWarden::mountSnapshot(const ServiceURL& volume, const std::string& name, const ServiceURL& mountPoint) {
    if (!systemSupportsSnapshots()) return Reply{{}, snapshotNotSupportedError()};
    if (auto refused = refusedSnapshotName(name)) return Reply{{}, refused};
    auto open = openSnapshotVolume(volume);
    if (!open) return Reply{{}, open.error()};
    int opened = openMountPoint(mountPoint, peerUid_);
    // A negative result is an error number with its sign turned: -1 from openMountPoint is
    // reported as error 1, EPERM.
    if (opened < 0) return Reply{{}, mountFailedError(name, mountPoint.path(), -opened)};
    // Owns the descriptor from here on, so it is closed on every path out.
    platform::UniqueFd dir(opened);
    int err = open->mount(name, dir.get());
    dir.reset();
    if (err) return Reply{{}, mountFailedError(name, mountPoint.path(), err)};
    return Reply{mountPoint, std::nullopt};
}

// These are the ids of the service process, not those of the peer.
Reply SnapshotWarden::report_id() { return Reply{fmt::format("id: {}:{}", ::getuid(), ::getgid()), std::nullopt}; }

Reply SnapshotWarden::handle(const Request& r) {
    switch (r.selector) {
        case Selector::reportId:
            return report_id();
        case Selector::listSnapshots:
            return listSnapshots(r.volume, r.detailed);
        case Selector::createSnapshot:
            return createSnapshot(r.volume, r.name);
        case Selector::deleteSnapshot:
            return deleteSnapshot(r.volume, r.name);
        case Selector::renameSnapshot:
            return renameSnapshot(r.volume, r.name, r.newName);
        case Selector::mountSnapshot:
            return mountSnapshot(r.volume, r.name, r.mountPoint);
    }
    // Reached when the selector matches no case; the answer is then an empty reply.
    return Reply{};
}

}  // namespace snapshots
