/*
 * Deletes one target item or a whole subtree, addressing each entry by name relative to an open
 * folder descriptor. removeAt handles one entry and calls removeContents for a folder, which calls
 * removeAt for each name, so the recursion goes depth first and a folder is unlinked after its
 * contents. An item that is already gone counts as removed, and one outside the target volume is
 * left with a message. A removal error that ignored_ does not accept ends the program.
 */
#include "copyengine/prune/TargetRemover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "copyengine/item/FolderNames.h"
#include "copyengine/item/ItemFlags.h"
#include "copyengine/support/EngineIO.h"

namespace mlcopy {

void TargetRemover::removeContents(int dirfd, const std::string& path) {
    std::vector<std::string> names;
    // The names are collected before the first removal, so deleting does not disturb the reading.
    // If they cannot be read nothing goes here, and the caller's unlink of the non-empty folder
    // reports the failure.
    if (!readNames(dirfd, names)) return;
    for (auto& n : names) {
        std::string child = path + "/" + n;
        removeAt(dirfd, n.c_str(), child);
    }
}

void TargetRemover::removeAt(int dirfd, const char* name, const std::string& path) {
    ItemStat t;
    if (!statAt(dirfd, name, t)) {
        if (errno != ENOENT) out("Error reading stats for %s, %s", path.c_str(), strerror(errno));
        return;
    }
    if (!onTarget_(t)) {
        out("Did not delete item: %s because it is not on the target device", path.c_str());
        return;
    }
    const bool isDir = S_ISDIR(t.mode);
    // An immutable item refuses to be unlinked, and an immutable folder also refuses to lose its
    // entries, so the flag goes first. Failure is only a warning, as the unlink below decides.
    if ((t.attrs & kStatxLocked) && (isDir || S_ISREG(t.mode))) {
        int fd = openForFlags(dirfd, name);
        if (fd < 0 || !clearLocked(fd)) {
            if (errno != ENOENT)
                out("Warning: error clearing immutable flags: %o for: %s", flagsFromAttrs(t.attrs), path.c_str());
        }
        if (fd >= 0) close(fd);
    }
    if (isDir) {
        if (folderRemoved_) folderRemoved_();  // folders read ahead may lie below this one
        int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            ItemStat inner;
            // Checked again through the descriptor: the inode must be the one examined above, so a
            // folder exchanged or mounted over in between is not emptied.
            if (statAt(fd, "", inner) && onTarget_(inner) && inner.ino == t.ino) removeContents(fd, path);
            close(fd);
        }
        if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
            int err = errno;
            if (ignored_(err)) {
                out("Ignoring error %i (%s) encountered while trying to remove directory %s", err, strerror(err),
                    path.c_str());
                return;
            }
            out("Error removing directory: %s, %s", path.c_str(), strerror(err));
            // out() may have changed errno, and fatalErr takes its error text from it.
            errno = err;
            fatalErr(1, false, "Error removing directory %s", path.c_str());
        }
        return;
    }
    if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) {
        int err = errno;
        if (ignored_(err)) {
            out("Ignoring error %i (%s) encountered while trying to remove item %s or type: %o", err, strerror(err),
                path.c_str(), t.mode & S_IFMT);
            return;
        }
        out("Error removing item: %s of type: %o, %s", path.c_str(), t.mode & S_IFMT, strerror(err));
        errno = err;
        fatalErr(1, false, "Error deleting %s", path.c_str());
    }
}

}  // namespace mlcopy
