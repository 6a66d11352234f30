/*
 * Carries owner, mode, extended attributes, ACLs, times and flags from a source item to its copy.
 * Two entry points, one for folders and one for other items, fill a Job with the source's record,
 * the target's status and a descriptor where there is one, lift locks that would refuse changes,
 * and hand it to apply. The steps pass findings on through the Job: a change of owner forces the
 * mode to be set again, and the attribute step learns whether ACLs need reading. An error ends the
 * run unless it is on the ignore list or the step tolerates it.
 */
#include "copyengine/item/Metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "copyengine/item/ItemFlags.h"
#include "copyengine/support/EngineIO.h"
#include "copyengine/support/Tools.h"
#include "platform/base/UniqueFd.h"

namespace mlcopy {

// One item's run through the steps. Folders and other items differ in what
// they compare and in the words of their failures, not in the order.
struct Metadata::Job {
    bool folder = false;
    // Held by reference, as are the two paths, so a Job must not outlive the call that builds it.
    const ItemStat& source;
    ItemStat target;  // the copy's status before the steps
    int fd = -1;      // the copy open, or -1: `name` in `tdir`
    int tdir = -1;
    const char* name = "";
    XRef sourceAttributes;
    // Called by acls() only once an ACL is known to be on one side, so that most of the cost of
    // reading lists is put off until then.
    std::function<MLFSItemInfoACL()> sourceACL;
    const std::string& sourcePath;
    const std::string& targetPath;
    // Makes the owner and time steps of an item run without comparing; folders leave it false.
    bool fresh = false;
    bool deferFlags = false;
    int kind = K_DEFAULT;
    // Set before the owner change is tried, so it holds even when that change fails with an
    // ignored error.
    bool chowned = false;
    // Filled by attributes() and read by acls(), which therefore has to come later.
    bool sourceHasACL = false, targetHasACL = false;
};

bool Metadata::ignored(int err) const {
    return std::find(choices_.errorsToIgnore.begin(), choices_.errorsToIgnore.end(), err) !=
           choices_.errorsToIgnore.end();
}

// True when the steps are done or the item has vanished (ENOENT); false when it was passed over
// for an ignored error. A regular file is always worked on through a descriptor, the caller's or
// one opened here; other items may go by name in `tdir`.
bool Metadata::applyToItem(int sdir, int tdir, const char* name, const ItemStat& source, int fd, bool fresh,
                           const std::string& sourcePath, const std::string& targetPath, bool deferFlags) const {
    const uint32_t type = source.mode & S_IFMT;
    platform::UniqueFd ownFd;
    if (type == S_IFREG && fd < 0) {
        // Reading is enough: changing owner, mode, times or flags through a descriptor does not
        // need it open for writing.
        ownFd.reset(openat(tdir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        fd = ownFd.get();
        if (fd < 0) return errno == ENOENT;
    }
    Job job{.source = source, .sourcePath = sourcePath, .targetPath = targetPath};
    // Taken after the open, so for a regular file the status belongs to the very file the steps
    // will change.
    if (!(fd >= 0 ? statAt(fd, "", job.target) : statAt(tdir, name, job.target))) return errno == ENOENT;
    job.fd = fd;
    job.tdir = tdir;
    job.name = name;
    job.sourceAttributes = XRef::ofEntry(sdir, name);
    job.sourceACL = [sdir, name] { return MLFSItemInfoACL::forPath(procEntry(sdir, name)); };
    job.fresh = fresh;
    job.deferFlags = deferFlags;
    job.kind = kindOf(source.mode);
    // An immutable or append-only file refuses a change of owner or mode, so the lock goes first.
    if (type == S_IFREG && (job.target.attrs & kStatxLocked)) {
        if (!clearLocked(fd) && errno != ENOENT)
            fatalErrx(1, false, "Failed to clear file locked state for %s", targetPath.c_str());
        // The record has to follow the unlocking. With source and target both immutable, flags()
        // would otherwise find them equal and leave the copy unlocked.
        job.target.attrs &= ~kStatxLocked;
    }
    return apply(job);
}

void Metadata::applyToFolder(const ItemStat& source, int tfd, const XRef& attributes,
                             const std::function<MLFSItemInfoACL()>& sourceACL, const std::string& sourcePath,
                             const std::string& targetPath) const {
    Job job{.folder = true, .source = source, .sourcePath = sourcePath, .targetPath = targetPath};
    if (!statAt(tfd, "", job.target)) return;
    job.fd = tfd;
    job.sourceAttributes = attributes;
    job.sourceACL = sourceACL;
    job.kind = K_D;
    // As for files, the locks are also taken out of the record, so that flags() compares with the
    // unlocked state.
    if (job.target.attrs & kStatxLocked) {
        clearLocked(tfd);
        job.target.attrs &= ~kStatxLocked;
    }
    apply(job);
}

// The order matters. A change of owner can make the kernel drop set-id bits and file capabilities,
// so mode and attributes follow it. chmod rewrites the mask of an extended ACL, so ACLs follow the
// mode. Flags come last, because an immutable item would refuse the steps before.
bool Metadata::apply(Job& job) const {
    if (!owner(job) || !permissions(job) || !attributes(job)) return false;
    acls(job);
    if (!times(job)) return false;
    flags(job);
    return true;
}

// A failed step of an item other than a folder: the item is passed over
// (false) for an error the run ignores, the step skipped (true) for one the
// file system answers when it has no such thing, else the run ends.
bool Metadata::itemFailure(const Job& job, int err) const {
    if (err == ENOENT || err == ENOTSUP) return true;
    if (ignored(err)) {
        out("Ignoring error %i (%s) encountered while setting metadata for %s of type: %i", err, strerror(err),
            job.targetPath.c_str(), job.kind);
        return false;
    }
    listForLog(job.targetPath);
    fatalErrx(1, false, "Error \u201c%s\u201d encountered while setting metadata for %s of type: %i", strerror(err),
              job.targetPath.c_str(), job.kind);
}

bool Metadata::owner(Job& job) const {
    const ItemStat &s = job.source, &t = job.target;
    // A fresh item is chowned even when the ids already match, which in turn makes permissions()
    // set its mode.
    if (!(job.fresh || t.uid != s.uid || t.gid != s.gid)) return true;
    job.chowned = true;
    if (job.folder) {
        if (fchown(job.fd, s.uid, s.gid) == 0) return true;
        int err = errno;
        const char* tp = job.targetPath.c_str();
        // For a folder an ignored error skips just this step and the rest still run; itemFailure()
        // gives up the whole item instead.
        if (ignored(err)) {
            out("Ignoring error %i (%s) encountered while trying to change ownership on folder %s", err, strerror(err),
                tp);
            return true;
        }
        out("chown %s: errno=%i, %s", tp, err, strerror(err));
        // Set again, since the logging call before may have changed it.
        errno = err;
        fatalErrx(1, false, "chown %s: %s", tp, strerror(err));
    }
    int rc =
        job.fd >= 0 ? fchown(job.fd, s.uid, s.gid) : fchownat(job.tdir, job.name, s.uid, s.gid, AT_SYMLINK_NOFOLLOW);
    return rc == 0 || itemFailure(job, errno);
}

bool Metadata::permissions(Job& job) const {
    const ItemStat &s = job.source, &t = job.target;
    // The target's mode was recorded before the owner step. With 04755 on both sides, a chown can
    // leave 0755 while the record still says 04755, so `chowned` forces the chmod. Links have no
    // mode of their own to set.
    if (S_ISLNK(s.mode) || !(job.chowned || (t.mode & 07777) != (s.mode & 07777))) return true;
    if (job.folder) {
        if (fchmod(job.fd, s.mode & 07777) == 0) return true;
        int err = errno;
        const char* tp = job.targetPath.c_str();
        if (!ignored(err)) fatalErrx(1, false, "chmod %s: %s", tp, strerror(err));
        out("Ignoring error %i (%s) encountered while trying to change permissions on folder %s", err, strerror(err),
            tp);
        return true;
    }
    int rc;
    if (job.fd >= 0) {
        rc = fchmod(job.fd, s.mode & 07777);
    } else {
        // No chmod of an item without following a final link but through its own descriptor.
        platform::UniqueFd pfd(openat(job.tdir, job.name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        // fchmod refuses an O_PATH descriptor, while chmod through its /proc link reaches exactly
        // the item that was opened, even if the name has been given to another since.
        rc = pfd ? chmod(("/proc/self/fd/" + std::to_string(pfd.get())).c_str(), s.mode & 07777) : -1;
    }
    return rc == 0 || itemFailure(job, errno);
}

bool Metadata::attributes(Job& job) const {
    const XRef target = job.fd >= 0 ? XRef::ofFd(job.fd) : XRef::ofEntry(job.tdir, job.name);
    const std::string &sp = job.sourcePath, &tp = job.targetPath;
    // Also reports which side has an ACL. An item gone by now (ENOENT) counts as done, and the two
    // ACL marks then keep whatever they held.
    if (copyXattrs(job.sourceAttributes, target, sp, tp, !job.chowned && !job.fresh, job.fresh, &job.sourceHasACL,
                   &job.targetHasACL) == 0 ||
        errno == ENOENT)
        return true;
    int err = errno;
    if (job.folder) {
        if (ignored(err)) {
            out("Ignoring error %i (%s) encountered while trying to copy extended attributres from directory %s to "
                "directory %s",
                err, strerror(err), sp.c_str(), tp.c_str());
            return true;
        }
        out("Unable to copy extended attributes from directory %s to directory %s. %s", sp.c_str(), tp.c_str(),
            strerror(err));
        errno = err;
        fatalErr(err, false, "Failed to copy extended attributes to directory %s", tp.c_str());
    }
    // Unlike the folder case above, an ignored error here makes apply() stop, so ACLs, times and
    // flags of this item are not touched.
    if (ignored(err)) {
        out("Ignoring error %i (%s) encountered while trying to copy %s", err, strerror(err), sp.c_str());
        return false;
    }
    out("Unable to copy extended attributes from %s to %s", sp.c_str(), tp.c_str());
    fatalErrx(1, false, "Error copying %s to %s of type %i due to error %i", sp.c_str(), tp.c_str(), job.kind, err);
}

// Only folders and regular files hold ACLs a copy carries over; a failure is
// reported and the copy goes on.
void Metadata::acls(Job& job) const {
    // With no ACL on either side there is nothing to copy or remove, and neither item is read for
    // lists.
    if (!choices_.shouldCopyACLs || !(job.sourceHasACL || job.targetHasACL)) return;
    if (!job.folder && !S_ISREG(job.source.mode)) return;
    const std::string &sp = job.sourcePath, &tp = job.targetPath;
    // For a file, a side not marked as having an ACL is taken as empty without reading it; for a
    // folder both sides are read, since there are two kinds of list to compare.
    MLFSItemInfoACL source = job.folder || job.sourceHasACL ? job.sourceACL() : MLFSItemInfoACL();
    MLFSItemInfoACL target =
        job.folder || job.targetHasACL ? MLFSItemInfoACL::forFd(job.fd, job.folder) : MLFSItemInfoACL();
    if (source.isEqualToACL(target)) return;
    MLError err;
    if (job.folder) {
        bool ok = true;
        // writeToFd sets only the lists the source has. If the source has an access list alone, an
        // old default list on the target would survive without this removal.
        if (target.hasList()) ok = MLFSItemInfoACL::removeACLsFromFd(job.fd, true, tp, &err);
        if (ok) ok = source.writeToFd(job.fd, true, tp, &err);
        if (!ok && err.code != ENOENT) {
            both("Unable to clone ACLs from directory %s to directory %s", sp.c_str(), tp.c_str());
            both("Error: %s", err.localizedDescription.c_str());
        }
        return;
    }
    // A file's failed removal does not stop the write that follows, whereas a folder's does.
    if (target.hasList() && !MLFSItemInfoACL::removeACLsFromFd(job.fd, false, tp, &err) && err.code != ENOENT)
        both("Unable to remove ACLs for %s due to underlying error %s", tp.c_str(), err.localizedDescription.c_str());
    if (!source.writeToFd(job.fd, false, tp, &err) && err.code != ENOENT)
        both("Unable to clone ACLs from %s due to underlying error %s", sp.c_str(), err.localizedDescription.c_str());
}

bool Metadata::times(Job& job) const {
    const ItemStat &s = job.source, &t = job.target;
    // Nanoseconds always count here, unlike in itemCompare, where the caller chooses.
    const bool sameModification = t.mtimeSec == s.mtimeSec && t.mtimeNsec == s.mtimeNsec;
    // A folder's access time is its readers' business; another item's is copied.
    const bool differ = job.folder
                            ? !sameModification || job.chowned
                            : job.fresh || !sameModification || t.atimeSec != s.atimeSec || t.atimeNsec != s.atimeNsec;
    if (!differ) return true;
    // The system call takes access time first, then modification time. Both are written even when
    // just one differs, for folders too.
    struct timespec ts[2] = {{s.atimeSec, static_cast<long>(s.atimeNsec)},
                             {s.mtimeSec, static_cast<long>(s.mtimeNsec)}};
    // Without a descriptor the times go to the link itself, not to what it points at.
    int rc = job.fd >= 0 ? futimens(job.fd, ts) : utimensat(job.tdir, job.name, ts, AT_SYMLINK_NOFOLLOW);
    if (rc == 0) return true;
    int err = errno;
    if (!job.folder) return itemFailure(job, err);
    const char* tp = job.targetPath.c_str();
    if (!ignored(err)) {
        errno = err;
        fatalErr(err, false, "utimes %s: %s", tp, strerror(err));
    }
    out("Ignoring error %i (%s) encountered while trying to set times on folder %s", err, strerror(err), tp);
    return true;
}

void Metadata::flags(Job& job) const {
    const ItemStat &s = job.source, &t = job.target;
    if (!job.folder) {
        // applyToItem has opened every regular file by now, so the descriptor is valid; with
        // deferFlags the file stays without its source's flags when the steps end.
        if (S_ISREG(s.mode) && !job.deferFlags) setFileFlags(job.fd, t.attrs, s, job.sourcePath, job.targetPath);
        return;
    }
    // A locked source folder is looked at always: the copy may have been
    // locked and unlocked above.
    const int want = flagsFromAttrs(s.attrs & kStatxCopied);
    int current = 0;
    // When the source is not locked, equal records settle it without an ioctl. When it is, the
    // live flags are read below.
    if (flagsFromAttrs(t.attrs & kStatxCopied) == want && !(s.attrs & kStatxLocked)) return;
    // Flags that cannot be read end the step without a report, and flags that already match are
    // not written again.
    if (getFlags(job.fd, current) != 0 || (current & kFlagsCopied) == want ||
        setFlags(job.fd, (current & ~kFlagsCopied) | want) == 0)
        return;
    int err = errno;
    const char* tp = job.targetPath.c_str();
    if (!ignored(err)) {
        errno = err;
        fatalErr(err, false, "chflags (%o) %s: %s", want, tp, strerror(err));
    }
    out("Ignoring error %i (%s) encountered while trying to change flags (%o) on folder %s", err, strerror(err), want,
        tp);
}

// Compares with the attributes handed in, not with the file's present ones, so a caller that
// lifted a lock must pass them with the lock bits cleared. Once the immutable flag is set, later
// changes of owner, mode or times are refused, so this belongs after them.
void Metadata::setFileFlags(int fd, uint64_t targetAttrs, const ItemStat& source, const std::string& sourcePath,
                            const std::string& targetPath) const {
    if ((targetAttrs & kStatxCopied) == (source.attrs & kStatxCopied)) return;
    int current = 0;
    int want = flagsFromAttrs(source.attrs & kStatxCopied);
    int rc = getFlags(fd, current);
    // Only the three copied flags are replaced. A target with FS_NOATIME_FL and FS_NODUMP_FL and a
    // source that is just immutable end as FS_NOATIME_FL and FS_IMMUTABLE_FL.
    if (rc == 0) rc = setFlags(fd, (current & ~kFlagsCopied) | want);
    if (rc == 0 || errno == ENOENT) return;
    int err = errno;
    if (ignored(err)) {
        out("Ignoring error %i (%s) encountered while trying to copy file flags (%o) to %s", err, strerror(err), want,
            sourcePath.c_str());
        return;
    }
    out("Unable to copy file flags (%o) to %s due to error %i (%s)", want, targetPath.c_str(), err, strerror(err));
    fatalErrx(1, false, "Failed to copy file flags (%o) to %s due to error %i (%s)", want, targetPath.c_str(), err,
              strerror(err));
}

}  // namespace mlcopy
