/*
 * Lists, compares and copies extended attributes between two items, each reached by descriptor or
 * by path through an XRef. The listing calls fetch the kernel's raw name list and filter it, so
 * ACL names are reported through a flag and kept out of the name vectors. xattrsMatch and
 * copyXattrs both build on that filtered list and on getXattr, and therefore neither compares nor
 * copies ACLs. Failures travel through errno, which is saved before a message is printed.
 */
#include "copyengine/Xattrs.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "copyengine/EngineIO.h"

namespace mlcopy {

// Reaches an entry relative to an open folder through the process's descriptor links, because the
// path-based calls take no folder descriptor. The result is usable only while dirfd stays open in
// this process. fd keeps its default, and the calls below use the path whenever fd is negative.
XRef XRef::ofEntry(int dirfd, const char* name) {
    XRef r;
    r.path = "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
    return r;
}

// Returns the number of bytes filled, or -1 with errno set. The buffer grows but is not cut to the
// result, so only that many leading bytes are valid.
long rawXattrList(const XRef& r, std::string& buf) {
    if (buf.size() < 1024) buf.resize(1024);
    for (;;) {
        ssize_t n = r.fd >= 0 ? flistxattr(r.fd, buf.data(), buf.size())
                              : llistxattr(r.path.c_str(), buf.data(), buf.size());
        if (n >= 0) return n;
        if (errno != ERANGE) return -1;
        ssize_t need = r.fd >= 0 ? flistxattr(r.fd, nullptr, 0) : llistxattr(r.path.c_str(), nullptr, 0);
        if (need < 0) return -1;
        // The list can grow between the size query and the next read; the extra 256 bytes make
        // another round less likely, and the loop handles it if it still happens.
        buf.resize(static_cast<size_t>(need) + 256);
    }
}

// XFS shows its stored form of the POSIX ACLs to root as these two names;
// they are ACLs, not attributes of their own.
static bool isStoredACL(const char* n) {
    return !strcmp(n, "trusted.SGI_ACL_FILE") || !strcmp(n, "trusted.SGI_ACL_DEFAULT");
}

// Names outside these three prefixes are left out, among them the "system." names under which
// Linux presents POSIX ACLs.
static bool copyable(const char* n) {
    if (isStoredACL(n)) return false;
    return !strncmp(n, "user.", 5) || !strncmp(n, "trusted.", 8) || !strncmp(n, "security.", 9);
}

// The raw list is names ended by NUL bytes. For "user.a" and "user.b" it is 14 bytes: the first
// name has length 6, so the next starts at 7, and the step after that reaches 14 and ends the
// loop.
void splitXattrNames(const std::string& raw, std::vector<std::string>& names, bool* hasACL) {
    names.clear();
    if (hasACL) *hasACL = false;
    size_t i = 0;
    while (i < raw.size()) {
        const char* n = raw.data() + i;
        size_t len = strnlen(n, raw.size() - i);
        if (len == 0) { ++i; continue; }
        if (copyable(n)) names.emplace_back(n, len);
        else if (hasACL && (!strcmp(n, "system.posix_acl_access") || !strcmp(n, "system.posix_acl_default") || isStoredACL(n)))
            *hasACL = true;
        i += len + 1;
    }
}

bool listXattrs(const XRef& r, std::vector<std::string>& names, bool* hasACL) {
    thread_local std::string buf;
    long n = rawXattrList(r, buf);
    if (n < 0) {
        // A file system without extended attributes counts as an empty list, not as a failure.
        if (errno == ENOTSUP) { names.clear(); if (hasACL) *hasACL = false; return true; }
        return false;
    }
    splitXattrNames(std::string(buf.data(), static_cast<size_t>(n)), names, hasACL);
    return true;
}

// Asks for the size, then reads. If the value grew in between, the read fails with ERANGE and both
// steps are repeated, four times at most; if it shrank, the string is cut to what was read.
bool getXattr(const XRef& r, const std::string& name, std::string& value) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = r.fd >= 0 ? fgetxattr(r.fd, name.c_str(), nullptr, 0)
                                 : lgetxattr(r.path.c_str(), name.c_str(), nullptr, 0);
        if (size < 0) return false;
        value.resize(static_cast<size_t>(size));
        ssize_t n = r.fd >= 0 ? fgetxattr(r.fd, name.c_str(), value.data(), value.size())
                              : lgetxattr(r.path.c_str(), name.c_str(), value.data(), value.size());
        if (n >= 0) { value.resize(static_cast<size_t>(n)); return true; }
        if (errno != ERANGE) return false;
    }
    return false;
}

// Flags of 0 create the attribute or replace an existing one.
static int setXattr(const XRef& r, const std::string& name, const std::string& v) {
    return r.fd >= 0 ? fsetxattr(r.fd, name.c_str(), v.data(), v.size(), 0)
                     : lsetxattr(r.path.c_str(), name.c_str(), v.data(), v.size(), 0);
}

static int removeXattr(const XRef& r, const std::string& name) {
    return r.fd >= 0 ? fremovexattr(r.fd, name.c_str()) : lremovexattr(r.path.c_str(), name.c_str());
}

// A false result means either a difference or a failed read. Names are compared before values, so
// most mismatches cost no value reads.
bool xattrsMatch(const XRef& s, const XRef& t, const std::string& sp, const std::string& tp) {
    std::vector<std::string> sn, tn;
    if (!listXattrs(s, sn)) {
        int e = errno;
        out("Unable to catalog the extended attributes for source file %s due to error: %i, %s", sp.c_str(), e, strerror(e));
        return false;
    }
    if (!listXattrs(t, tn)) return false;
    if (sn.size() != tn.size()) return false;
    if (sn.empty()) return true;
    // The kernel promises no order for the names, so both lists are sorted before they are
    // compared.
    std::sort(sn.begin(), sn.end());
    std::sort(tn.begin(), tn.end());
    if (sn != tn) return false;
    std::string sv, tv;
    for (auto& n : sn) {
        if (!getXattr(s, n, sv)) {
            int e = errno;
            out("Unable to read extended attribute %s for source file %s due to error: %i, %s", n.c_str(), sp.c_str(), e, strerror(e));
            return false;
        }
        if (!getXattr(t, n, tv)) {
            int e = errno;
            out("Unable to read extended attribute %s for target file %s due to error: %i, %s", n.c_str(), tp.c_str(), e, strerror(e));
            return false;
        }
        if (sv != tv) return false;
    }
    return true;
}

int copyXattrs(const XRef& s, const XRef& t, const std::string& sp, const std::string& tp, bool onlyDifferent,
               bool targetKnownEmpty, bool* sourceHasACL, bool* targetHasACL) {
    std::vector<std::string> sn, tn;
    // With targetKnownEmpty the target is not listed, so the flag needs its value here.
    if (targetHasACL) *targetHasACL = false;
    if (!listXattrs(s, sn, sourceHasACL)) {
        int e = errno;
        out("Unable to catalog the extended attributes for source file %s due to error: %i, %s", sp.c_str(), e, strerror(e));
        errno = e;
        return -1;
    }
    if (!targetKnownEmpty && !listXattrs(t, tn, targetHasACL)) {
        int e = errno;
        out("Unable to catalog the extended attributes for target file %s due to error: %i, %s", tp.c_str(), e, strerror(e));
        errno = e;
        return -1;
    }
    if (sn.empty() && tn.empty()) return 0;
    std::string v, tv;
    for (auto& n : sn) {
        if (!getXattr(s, n, v)) {
            int e = errno;
            out("Unable to read extended attribute %s for source file %s due to error: %i, %s", n.c_str(), sp.c_str(), e, strerror(e));
            errno = e;
            return -1;
        }
        // Skips a write only if the target value was read and is equal; a target value that can't
        // be read is simply written again.
        if (onlyDifferent && std::find(tn.begin(), tn.end(), n) != tn.end() && getXattr(t, n, tv) && tv == v) continue;
        if (setXattr(t, n, v) != 0) {
            int e = errno;
            out("Unable to write extended attribute %s to target file %s due to error: %i, %s", n.c_str(), tp.c_str(), e, strerror(e));
            errno = e;
            return -1;
        }
    }
    // Removes what only the target has. With a and b on the source and b and c on the target, c
    // goes. A failed removal is reported but the result stays 0, unlike a failed write.
    for (auto& n : tn) {
        if (std::find(sn.begin(), sn.end(), n) != sn.end()) continue;
        if (removeXattr(t, n) != 0) {
            int e = errno;
            out("Unable to remove extended attribute %s from target file %s due to error: %i, %s", n.c_str(), tp.c_str(), e, strerror(e));
        }
    }
    return 0;
}

}  // namespace mlcopy
