/*
 * Lists, reads, compares and copies the extended attributes of a source item and its target copy.
 * Each access goes through xList, xGet, xSet or xRemove, which choose between an open descriptor,
 * the calls relative to a folder, and a /proc path. A raw name list is split into copyable names
 * plus a flag for ACLs; comparison and copy both start from those names and read the values one at
 * a time. Threads share only atCallsMissing, the other lasting buffers being per thread. Failures
 * travel in errno, so it is saved around messages.
 */
#include "copyengine/item/Xattrs.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "copyengine/support/EngineIO.h"

namespace mlcopy {

namespace {

// Attribute calls relative to a folder descriptor (kernels from 6.13 on) spare
// the lookup of a /proc path per item, which is most of what an unchanged
// item costs; older kernels get the /proc form.
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
#ifndef SYS_listxattrat
#define SYS_listxattrat 465
#endif
#ifndef SYS_setxattrat
#define SYS_setxattrat 463
#endif
#ifndef SYS_removexattrat
#define SYS_removexattrat 466
#endif

// The block the kernel reads for the get and set calls: the buffer's address as a 64-bit number,
// its length, then the flags. The layout, 16 bytes without padding, belongs to the kernel
// interface, so the fields must keep their order and widths.
struct XattrArgs {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

// Set once the kernel has answered ENOSYS and never cleared, so later calls go straight to the
// /proc form. Relaxed order is enough: the flag guards no other data, and a thread that sees it
// late only spends one more failing call.
std::atomic<bool> atCallsMissing{false};

// Must run right after the system call, while errno is still its own. Only ENOSYS leads to the
// /proc form; another error is the real answer for the item and goes back to the caller without a
// second try.
bool missing(long rc) {
    if (rc < 0 && errno == ENOSYS) {
        atCallsMissing.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}

// The string belongs to the thread, so the pointer holds only until this thread's next procPath
// call. With dirfd 7 and the name "link" it gives /proc/self/fd/7/link; callers pass it to the
// l-forms, which do not follow that last part.
const char* procPath(const XRef& r) {
    thread_local std::string p;
    p = "/proc/self/fd/" + std::to_string(r.dirfd) + "/" + r.name;
    return p.c_str();
}

// A size of 0 asks only for the length needed, and a buffer that is too small gives ERANGE.
// rawXattrList builds on both answers.
ssize_t xList(const XRef& r, char* buf, size_t size) {
    if (r.fd >= 0) return flistxattr(r.fd, buf, size);
    if (!atCallsMissing.load(std::memory_order_relaxed)) {
        long rc = syscall(SYS_listxattrat, r.dirfd, r.name, AT_SYMLINK_NOFOLLOW, buf, size);
        if (!missing(rc)) return rc;
    }
    return llistxattr(procPath(r), buf, size);
}

// Follows the same size rule as xList, which getXattr uses to learn the length of a long value.
ssize_t xGet(const XRef& r, const char* name, char* buf, size_t size) {
    if (r.fd >= 0) return fgetxattr(r.fd, name, buf, size);
    if (!atCallsMissing.load(std::memory_order_relaxed)) {
        XattrArgs a{reinterpret_cast<uintptr_t>(buf), static_cast<uint32_t>(size), 0};
        long rc = syscall(SYS_getxattrat, r.dirfd, r.name, AT_SYMLINK_NOFOLLOW, name, &a, sizeof a);
        if (!missing(rc)) return rc;
    }
    return lgetxattr(procPath(r), name, buf, size);
}

// Flags of 0 let one call either create the attribute or replace its value, so copyXattrs needs no
// separate case for names the target already has.
int xSet(const XRef& r, const char* name, const char* value, size_t size) {
    if (r.fd >= 0) return fsetxattr(r.fd, name, value, size, 0);
    if (!atCallsMissing.load(std::memory_order_relaxed)) {
        XattrArgs a{reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
        long rc = syscall(SYS_setxattrat, r.dirfd, r.name, AT_SYMLINK_NOFOLLOW, name, &a, sizeof a);
        if (!missing(rc)) return static_cast<int>(rc);
    }
    return lsetxattr(procPath(r), name, value, size, 0);
}

int xRemove(const XRef& r, const char* name) {
    if (r.fd >= 0) return fremovexattr(r.fd, name);
    if (!atCallsMissing.load(std::memory_order_relaxed)) {
        long rc = syscall(SYS_removexattrat, r.dirfd, r.name, AT_SYMLINK_NOFOLLOW, name);
        if (!missing(rc)) return static_cast<int>(rc);
    }
    return lremovexattr(procPath(r), name);
}

}  // namespace

long rawXattrList(const XRef& r, std::string& buf) {
    // Most items have no attributes: ask into a small stack buffer first.
    char small[256];
    ssize_t n = xList(r, small, sizeof small);
    if (n >= 0) {
        buf.assign(small, static_cast<size_t>(n));
        return n;
    }
    if (errno != ERANGE) return -1;
    // The list can grow between asking for its size and reading it. The extra 256 bytes absorb a
    // small growth; if that is not enough, ERANGE starts another round with a fresh size.
    for (;;) {
        ssize_t need = xList(r, nullptr, 0);
        if (need < 0) return -1;
        buf.resize(static_cast<size_t>(need) + 256);
        n = xList(r, buf.data(), buf.size());
        if (n >= 0) {
            buf.resize(static_cast<size_t>(n));
            return n;
        }
        if (errno != ERANGE) return -1;
    }
}

// XFS shows its stored form of the POSIX ACLs to root as these two names;
// they are ACLs, not attributes of their own.
static bool isStoredACL(const char* n) {
    return !strcmp(n, "trusted.SGI_ACL_FILE") || !strcmp(n, "trusted.SGI_ACL_DEFAULT");
}

// The stored ACL names begin with "trusted." and would pass the prefix test, so they must be
// turned away first.
static bool copyable(const char* n) {
    if (isStoredACL(n)) return false;
    return !strncmp(n, "user.", 5) || !strncmp(n, "trusted.", 8) || !strncmp(n, "security.", 9);
}

// Steps through names that each end in a NUL. For "user.a" followed by "system.posix_acl_access"
// it keeps the first (6 bytes), moves on to offset 7, and there only sets `hasACL`. Other names
// that are not copyable are dropped without a trace.
void splitXattrNames(const std::string& raw, std::vector<std::string>& names, bool* hasACL) {
    names.clear();
    if (hasACL) *hasACL = false;
    size_t i = 0;
    while (i < raw.size()) {
        const char* n = raw.data() + i;
        size_t len = strnlen(n, raw.size() - i);
        if (len == 0) {
            ++i;
            continue;
        }
        if (copyable(n))
            names.emplace_back(n, len);
        else if (hasACL &&
                 (!strcmp(n, "system.posix_acl_access") || !strcmp(n, "system.posix_acl_default") || isStoredACL(n)))
            *hasACL = true;
        i += len + 1;
    }
}

bool listXattrs(const XRef& r, std::vector<std::string>& names, bool* hasACL) {
    thread_local std::string buf;
    long n = rawXattrList(r, buf);
    if (n < 0) {
        // A file system without extended attributes counts as an item that has none, so listing
        // alone does not fail a copy from or to it.
        if (errno == ENOTSUP) {
            names.clear();
            if (hasACL) *hasACL = false;
            return true;
        }
        return false;
    }
    splitXattrNames(std::string(buf.data(), static_cast<size_t>(n)), names, hasACL);
    return true;
}

bool getXattr(const XRef& r, const std::string& name, std::string& value) {
    // Most values are short: one call into a stack buffer, the size asked
    // first only for longer ones.
    char small[1024];
    ssize_t got = xGet(r, name.c_str(), small, sizeof small);
    if (got >= 0) {
        value.assign(small, static_cast<size_t>(got));
        return true;
    }
    if (errno != ERANGE) return false;
    // The value can grow between the two calls, so ERANGE asks for the size again, at most four
    // times; after that the caller gets false with errno still ERANGE. A value that shrank is
    // trimmed to what was read.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = xGet(r, name.c_str(), nullptr, 0);
        if (size < 0) return false;
        value.resize(static_cast<size_t>(size));
        ssize_t n = xGet(r, name.c_str(), value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<size_t>(n));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    return false;
}

static int setXattr(const XRef& r, const std::string& name, const std::string& v) {
    return xSet(r, name.c_str(), v.data(), v.size());
}

static int removeXattr(const XRef& r, const std::string& name) { return xRemove(r, name.c_str()); }

// A list that cannot be read counts as no match. A message is printed only when it is the source's
// list.
bool xattrsMatch(const XRef& s, const XRef& t, const std::string& sp, const std::string& tp) {
    std::vector<std::string> sn, tn;
    if (!listXattrs(s, sn)) {
        int e = errno;
        out("Unable to catalog the extended attributes for source file %s due to error: %i, %s", sp.c_str(), e,
            strerror(e));
        return false;
    }
    if (!listXattrs(t, tn)) return false;
    return xattrsMatchListed(s, t, std::move(sn), std::move(tn), sp, tp);
}

bool xattrsMatchListed(const XRef& s, const XRef& t, std::vector<std::string> sn, std::vector<std::string> tn,
                       const std::string& sp, const std::string& tp) {
    if (sn.size() != tn.size()) return false;
    if (sn.empty()) return true;
    // File systems list names in an order of their own, so both lists are sorted before they are
    // compared. They came in by value, which leaves the caller's lists as they were.
    std::sort(sn.begin(), sn.end());
    std::sort(tn.begin(), tn.end());
    if (sn != tn) return false;
    std::string sv, tv;
    for (auto& n : sn) {
        if (!getXattr(s, n, sv)) {
            int e = errno;
            out("Unable to read extended attribute %s for source file %s due to error: %i, %s", n.c_str(), sp.c_str(),
                e, strerror(e));
            return false;
        }
        if (!getXattr(t, n, tv)) {
            int e = errno;
            out("Unable to read extended attribute %s for target file %s due to error: %i, %s", n.c_str(), tp.c_str(),
                e, strerror(e));
            return false;
        }
        if (sv != tv) return false;
    }
    return true;
}

// With source names a and b and target names b and c, a is written, b is written again unless
// `onlyDifferent` finds it equal, and c is removed. The first failed read or write ends the copy,
// and attributes written before it stay on the target.
int copyXattrs(const XRef& s, const XRef& t, const std::string& sp, const std::string& tp, bool onlyDifferent,
               bool targetKnownEmpty, bool* sourceHasACL, bool* targetHasACL) {
    std::vector<std::string> sn, tn;
    // Set here because the target's listing, which would otherwise set it, is skipped for a copy
    // known to be empty.
    if (targetHasACL) *targetHasACL = false;
    if (!listXattrs(s, sn, sourceHasACL)) {
        // Printing can change errno, so the value is kept for the message and put back for the
        // caller.
        int e = errno;
        out("Unable to catalog the extended attributes for source file %s due to error: %i, %s", sp.c_str(), e,
            strerror(e));
        errno = e;
        return -1;
    }
    if (!targetKnownEmpty && !listXattrs(t, tn, targetHasACL)) {
        int e = errno;
        out("Unable to catalog the extended attributes for target file %s due to error: %i, %s", tp.c_str(), e,
            strerror(e));
        errno = e;
        return -1;
    }
    if (sn.empty() && tn.empty()) return 0;
    std::string v, tv;
    for (auto& n : sn) {
        if (!getXattr(s, n, v)) {
            int e = errno;
            out("Unable to read extended attribute %s for source file %s due to error: %i, %s", n.c_str(), sp.c_str(),
                e, strerror(e));
            errno = e;
            return -1;
        }
        // A target value that cannot be read fails this test and is simply written again.
        if (onlyDifferent && std::find(tn.begin(), tn.end(), n) != tn.end() && getXattr(t, n, tv) && tv == v) continue;
        if (setXattr(t, n, v) != 0) {
            int e = errno;
            out("Unable to write extended attribute %s to target file %s due to error: %i, %s", n.c_str(), tp.c_str(),
                e, strerror(e));
            errno = e;
            return -1;
        }
    }
    // What the source lacks goes only after all its own attributes are in place. A failed removal
    // is reported but does not fail the copy.
    for (auto& n : tn) {
        if (std::find(sn.begin(), sn.end(), n) != sn.end()) continue;
        if (removeXattr(t, n) != 0) {
            int e = errno;
            out("Unable to remove extended attribute %s from target file %s due to error: %i, %s", n.c_str(),
                tp.c_str(), e, strerror(e));
        }
    }
    return 0;
}

}  // namespace mlcopy
