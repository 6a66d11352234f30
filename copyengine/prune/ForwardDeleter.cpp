/*
 * Frees space on the target volume by deleting what the source does not have at the same relative
 * path. forwardDelete starts at the folder being copied and climbs to the root; at each step
 * Deleter compares the folder pair, removes candidates and then descends. A second round repeats
 * the climb and also takes larger or differing items, and snapshot thinning, if asked for, comes
 * last. Free space read from the target's root, not a sum of file sizes, decides when enough is
 * reclaimed.
 */
#include "copyengine/prune/ForwardDeleter.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "copyengine/support/EngineIO.h"
#include "copyengine/support/Tools.h"

namespace mlcopy {

std::string byteCountString(int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    int64_t a = bytes < 0 ? -bytes : bytes;
    if (a < 1000) return std::to_string(bytes) + (a == 1 ? " byte" : " bytes");
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double v = static_cast<double>(bytes) / 1000.0;
    int u = 0;
    while ((v >= 999.5 || v <= -999.5) && u < 5) {
        v /= 1000.0;
        ++u;
    }
    int decimals = u == 0 ? 0 : (u == 1 ? 1 : 2);
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s + " " + units[u];
}

namespace {

// Selects the test for candidates in Deleter::forward: names missing from the source are taken in
// each pass, while `size` adds the comparison of items present on both sides.
struct Pass {
    enum Kind { simple = 0, size = 1, thinSnapshots = 2 } kind;
};

// Counts the blocks open to unprivileged users, in bytes: 1000 blocks of 4096 give 4096000.
// Answers -1 when the volume cannot be asked.
int64_t available(int fd) {
    struct statvfs s {};
    if (fstatvfs(fd, &s) != 0) return -1;
    return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize ? s.f_frsize : s.f_bsize);
}

// Opens a folder below `root` and refuses any path that leaves it, passes through a symbolic link
// or crosses a mount. openat2 does not take an empty path, so the root itself is duplicated;
// either way the caller owns the descriptor and closes it.
int openBeneath(int root, const std::string& rel) {
    if (rel.empty()) return dup(root);
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
}

// On false, `names` may hold part of the list and must not be used: a source list cut short would
// make target items look surplus.
bool listNames(int dirfd, std::vector<std::string>& names) {
    names.clear();
    // A fresh open of the same folder has its own read position and is closed by closedir, so the
    // caller's `dirfd` stays open and unmoved.
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    // readdir answers null both at the end and on an error; only errno tells them apart, so it
    // must be zero before the loop.
    errno = 0;
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        names.emplace_back(e->d_name);
    }
    bool ok = errno == 0;
    closedir(d);
    return ok;
}

class Deleter {
public:
    Deleter(const ForwardDeleter::Context& c, int64_t amount) : c_(c), amount_(amount) {}

    // Looks up the exact target path. In forward a match on a folder keeps the walk out of
    // everything below it, and a match on a candidate keeps that item.
    bool preserved(const std::string& targetRel) const {
        std::string p = joinMount(c_.targetMount, targetRel);
        auto it = c_.directives->find(p);
        return it != c_.directives->end() && it->second == IMMUTABLE;
    }

    // Removes one item and everything in it; every item must lie on the
    // target volume, or Smart Delete stops the program.
    void removeTree(int dirfd, const std::string& name, const std::string& path) {
        struct stat st {};
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        // Tested again at each level of the recursion, so a volume mounted somewhere inside a
        // folder ends the program before anything on it is removed. Deletions made before that
        // point stay done.
        if (st.st_dev != c_.targetDev) {
            fprintf(stderr, "Fatal error in Smart Delete: %s is on the wrong volume.\n", path.c_str());
            fflush(stderr);
            exit(1);
        }
        if (S_ISDIR(st.st_mode)) {
            // The type came from a stat that does not follow links, and O_NOFOLLOW keeps the open
            // to the same rule. A symbolic link takes the other branch, where only the link goes.
            int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                std::vector<std::string> names;
                if (listNames(fd, names))
                    for (auto& n : names) removeTree(fd, n, path + "/" + n);
                close(fd);
            }
            // Only an empty folder can be removed, so the contents go first, and a folder in which
            // something could not be deleted stays.
            if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) ++successfulDeletions_;
        } else if (unlinkat(dirfd, name.c_str(), 0) == 0) {
            ++successfulDeletions_;
        }
    }

    // Deletes candidates in the folder pair and below; true once enough is free.
    bool forward(Pass pass, const std::string& rel, const std::set<std::string>& visited, int64_t initialFree) {
        // The climb has already dealt with this subtree in the present pass.
        if (visited.count(rel)) return false;
        if (preserved(rel)) return false;
        int sfd = openBeneath(c_.sourceRootFd, rel);
        if (sfd < 0) return false;
        int tfd = openBeneath(c_.targetRootFd, rel);
        if (tfd < 0) {
            close(sfd);
            return false;
        }
        bool done = false;
        std::vector<std::string> sn, tn;
        // Both lists must be complete before anything is deleted; if either fails, this folder
        // pair and all below it are skipped.
        if (listNames(sfd, sn) && listNames(tfd, tn)) {
            std::vector<std::string> sorted = sn;
            std::sort(sorted.begin(), sorted.end());
            std::vector<std::string> candidates;
            for (auto& n : tn)
                if (!std::binary_search(sorted.begin(), sorted.end(), n)) candidates.push_back(n);
            // Takes an item when exactly one side is a regular file, or when the target's file is
            // larger: 12 MB against 10 MB in the source is a candidate, 8 MB is not. Names found
            // here exist in the source, so they cannot repeat those collected above.
            if (pass.kind == Pass::size) {
                for (auto& n : sn) {
                    struct stat a {
                    }, b{};
                    if (fstatat(sfd, n.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    if (fstatat(tfd, n.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    if (S_ISREG(a.st_mode) != S_ISREG(b.st_mode) || (S_ISREG(b.st_mode) && b.st_size > a.st_size))
                        candidates.push_back(n);
                }
            }
            for (auto& n : candidates) {
                std::string childRel = rel.empty() ? n : rel + "/" + n;
                if (preserved(childRel)) continue;
                removeTree(tfd, n, joinMount(c_.targetMount, childRel));
                // Space is read again after each removal, so no more is deleted than needed. With
                // an amount of 500 and 2000 free at the start, the first reading of 2500 or more
                // stops it. An amount below 1 sets no goal, and the pass runs to its end.
                if (amount_ >= 1 && available(c_.targetRootFd) - initialFree >= amount_) {
                    done = true;
                    break;
                }
            }
            if (!done) {
                // Descends only after this level's own candidates are gone, and only into real
                // folders on the source volume. If the target has no such folder, the call returns
                // false at once and the loop goes on.
                for (auto& n : sn) {
                    struct stat a {};
                    if (fstatat(sfd, n.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(a.st_mode)) continue;
                    if (a.st_dev != c_.sourceDev) continue;
                    std::string childRel = rel.empty() ? n : rel + "/" + n;
                    if (forward(pass, childRel, visited, initialFree)) {
                        done = true;
                        break;
                    }
                }
            }
        }
        close(sfd);
        close(tfd);
        return done;
    }

    long successfulDeletions_ = 0;

private:
    // Held by reference, so the context must outlive the Deleter; forwardDelete keeps its Deleter
    // as a local and meets this.
    const ForwardDeleter::Context& c_;
    int64_t amount_;
};

}  // namespace

// True means the goal was reached, by deleting or by thinning; false can still follow deletions
// that freed less than asked.
bool ForwardDeleter::forwardDelete(const Context& c, const std::string& sourceFolder,
                                   const std::string& destinationFolder, int64_t amount) {
    if (c.sourceDev == c.targetDev) return false;  // never on the source's volume
    // Without a first reading no progress could be measured, so nothing is deleted.
    int64_t initial = available(c.targetRootFd);
    if (initial < 0) return false;
    if (amount >= 1)
        out("Attempting to reclaim at least %s from %s with Smart Delete.", byteCountString(amount).c_str(),
            c.targetMount.c_str());
    else
        out("Attempting to reclaim space from %s with Smart Delete.", c.targetMount.c_str());
    // Counts path parts: an empty path is 0, "a" is 1 and "a/b" is 2. A destination "a" for the
    // source "a/b" is therefore refused before anything is deleted.
    auto depth = [](const std::string& r) { return r.empty() ? 0 : 1 + std::count(r.begin(), r.end(), '/'); };
    if (depth(destinationFolder) < depth(sourceFolder)) {
        out("SmartDelete: %s too high for %s.", c.sourceMount.c_str(),
            joinMount(c.targetMount, destinationFolder).c_str());
        return false;
    }
    Deleter d(c, amount);
    // The milder test runs over the whole climb before the size test is tried anywhere. From
    // "a/b/c" the climb goes to "a/b", "a" and the root, and `visited` keeps each step from
    // entering the part just done. The set starts empty in each pass, since the second must look
    // at the same folders again.
    for (Pass pass : {Pass{Pass::simple}, Pass{Pass::size}}) {
        std::set<std::string> visited;
        std::string rel = sourceFolder;
        for (;;) {
            int64_t pairFree = available(c.targetRootFd);
            if (d.forward(pass, rel, visited, pairFree)) {
                int64_t now = available(c.targetRootFd);
                if (now > initial)
                    out("Reclaimed %s with Smart Delete. Total available is now %s.",
                        byteCountString(now - initial).c_str(), byteCountString(now).c_str());
                else
                    out("Smart Delete could not reclaim any space.");
                return true;
            }
            // The empty path is the root, which has been handled by now, so the climb ends here.
            if (rel.empty()) break;
            visited.insert(rel);
            size_t slash = rel.find_last_of('/');
            rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
        }
    }
    // Reached only when both passes fell short. The tool's own result is not looked at: free space
    // is measured against `initial`, so what the deletions freed counts toward the amount as well.
    if (c.thinSnapshots) {
        out("Thinning snapshots, which could take a while...");
        runTool(c.tmutilPath, {"thinlocalsnapshots", c.targetMount, std::to_string(amount), "1"},
                ToolOutput::discarded);
        int64_t now = available(c.targetRootFd);
        // Space that the thinning freed lets the failed step be tried again.
        if (now - initial >= amount && amount > 0) return true;
    }
    int64_t now = available(c.targetRootFd);
    if (amount != 0 && now > initial)
        out("Could only reclaim %s with Smart Delete. Total available is now %s.",
            byteCountString(now - initial).c_str(), byteCountString(now).c_str());
    else
        out("Smart Delete was unable to reclaim any space. Total available is %s.", byteCountString(now).c_str());
    return false;
}

}  // namespace mlcopy
