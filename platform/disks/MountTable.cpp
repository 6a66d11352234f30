/*
 * Turns the kernel's mount list for this process into plain records, then answers from such a list
 * which mount holds a path and whether a snapshot folder is mounted. Both lookups work on the list
 * they are given, so a mount made after it was read goes unseen.
 */
#include "platform/disks/MountTable.h"

#include "platform/disks/Internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <libmount/libmount.h>

#include <filesystem>
#include <memory>

namespace platform::disks {

namespace {

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

std::vector<MountEntry> readMountInfo() {
    std::vector<MountEntry> out;
    std::unique_ptr<libmnt_table, decltype(&mnt_unref_table)> table(mnt_new_table(), mnt_unref_table);
    if (!table || mnt_table_parse_file(table.get(), "/proc/self/mountinfo") != 0) return out;
    std::unique_ptr<libmnt_iter, decltype(&mnt_free_iter)> it(mnt_new_iter(MNT_ITER_FORWARD), mnt_free_iter);
    if (!it) return out;
    libmnt_fs* fs = nullptr;
    while (mnt_table_next_fs(table.get(), it.get(), &fs) == 0) {
        MountEntry m;
        m.id = mnt_fs_get_id(fs);
        m.device = mnt_fs_get_devno(fs);
        // The entry belongs to the table, which is freed on return, so the strings are copied out;
        // text() turns a null field into an empty string.
        m.root = text(mnt_fs_get_root(fs));
        m.mountPoint = text(mnt_fs_get_target(fs));
        m.mountOptions = text(mnt_fs_get_vfs_options(fs));
        m.fsType = text(mnt_fs_get_fstype(fs));
        m.source = text(mnt_fs_get_source(fs));
        m.superOptions = text(mnt_fs_get_fs_options(fs));
        // Sources such as "tmpfs" are not paths and would be looked up in the working directory.
        if (m.source.rfind("/", 0) == 0) {
            struct stat st {};
            if (::stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) m.sourceDevice = st.st_rdev;
        }
        out.push_back(std::move(m));
    }
    return out;
}

std::optional<MountEntry> mountHolding(const std::string& realPath, const std::vector<MountEntry>& mounts) {
#ifdef STATX_MNT_ID
    struct statx sx {};
    // A kernel can accept the call without filling in the mount id, hence the mask test. An id
    // absent from the list falls through to the prefix search.
    if (::statx(AT_FDCWD, realPath.c_str(), 0, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) {
        for (auto& m : mounts)
            if (static_cast<uint64_t>(m.id) == sx.stx_mnt_id) return m;
    }
#endif
    struct stat st {};
    bool haveDev = ::stat(realPath.c_str(), &st) == 0;
    const MountEntry* best = nullptr;
    for (auto& m : mounts) {
        const std::string& mp = m.mountPoint;
        // The slash test keeps "/data" from claiming "/database", whose character at index 5 is
        // "b".
        bool prefix = mp == "/" || realPath == mp ||
                      (realPath.rfind(mp, 0) == 0 && realPath.size() > mp.size() && realPath[mp.size()] == '/');
        if (!prefix) continue;
        if (haveDev && m.device != st.st_dev) continue;
        // On equal length the later mount wins, since it covers the earlier one at that place.
        if (!best || mp.size() >= best->mountPoint.size()) best = &m;
    }
    if (best) return *best;
    return std::nullopt;
}

}  // namespace platform::disks

namespace platform::disks {

bool localSnapshotIsMounted(const std::string& volumeMountPath, const std::string& name,
                            const std::vector<MountEntry>& mounts) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    std::error_code ec;
    const auto real = std::filesystem::canonical(volumeMountPath, ec);
    if (ec) return false;
    auto volume = mountHolding(real.string(), mounts);
    // A folder inside a volume is refused; the path must be the mount point itself.
    if (!volume || volume->mountPoint != real.string()) return false;
    // The snapshot's place within the file system, as a mount of it names its root.
    std::string root = volume->root == "/" ? std::string() : volume->root;
    // A volume root of "/@" gives "/@/.mlsnapshots/NAME"; a root of "/" was emptied above to avoid
    // a double slash.
    root += std::string("/") + detail::kSnapshotFolder + "/" + name;
    for (const auto& m : mounts)
        if (m.device == volume->device && m.fsType == volume->fsType && m.root == root) return true;
    return false;
}

}  // namespace platform::disks
