/*
 * Holds up to two libacl lists per object and frees them through setACL, the one place where the
 * pair changes hands. Reading boils lists that say nothing down to null, so that null stands for
 * "no list" in comparing, printing and writing. Writing sets just the lists that are there;
 * clearing what the target had before is a separate call to removeACLsFromFd.
 */
#include "copyengine/item/MLFSItemInfoACL.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/base/Posix.h"

namespace mlcopy {

// libacl handles the default list by path only, so an open folder is named through its /proc link.
static std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

MLFSItemInfoACL::~MLFSItemInfoACL() { setACL(nullptr, nullptr); }

MLFSItemInfoACL::MLFSItemInfoACL(MLFSItemInfoACL&& o) noexcept : access_(o.access_), default_(o.default_) {
    o.access_ = o.default_ = nullptr;
}

MLFSItemInfoACL& MLFSItemInfoACL::operator=(MLFSItemInfoACL&& o) noexcept {
    // A self-move would otherwise set its own pointers to null and leak both lists.
    if (this != &o) {
        setACL(o.access_, o.default_);
        o.access_ = o.default_ = nullptr;
    }
    return *this;
}

// Takes ownership of both lists and frees the old ones, unless the same pointer is handed in
// again.
void MLFSItemInfoACL::setACL(acl_t a, acl_t d) {
    if (access_ && access_ != a) acl_free(access_);
    if (default_ && default_ != d) acl_free(default_);
    access_ = a;
    default_ = d;
}

// Owns `a` from here: it is either returned or freed. An error from acl_equiv_mode is not 0, so
// the list is then kept.
static acl_t extendedOnly(acl_t a) {
    if (!a) return nullptr;
    if (acl_equiv_mode(a, nullptr) == 0) {  // says no more than the mode bits
        acl_free(a);
        return nullptr;
    }
    return a;
}

// For a folder without a default list libacl hands back a list of zero entries, not null; that
// becomes null here.
static acl_t nonEmpty(acl_t a) {
    if (!a) return nullptr;
    if (acl_entries(a) <= 0) {
        acl_free(a);
        return nullptr;
    }
    return a;
}

MLFSItemInfoACL MLFSItemInfoACL::forFd(int fd, bool isDirectory) {
    MLFSItemInfoACL r;
    acl_t a = extendedOnly(acl_get_fd(fd));
    acl_t d = nullptr;
    if (isDirectory) d = nonEmpty(acl_get_file(procPath(fd).c_str(), ACL_TYPE_DEFAULT));
    r.setACL(a, d);
    return r;
}

MLFSItemInfoACL MLFSItemInfoACL::forPath(const std::string& path) {
    // O_NOFOLLOW bars a link in the last component only, so a path such as /proc/self/fd/5/name
    // still passes through the descriptor's link.
    platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return {};
    struct stat st {};
    MLFSItemInfoACL r;
    if (fstat(fd.get(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        r = forFd(fd.get(), S_ISDIR(st.st_mode));
    return r;
}

std::string MLFSItemInfoACL::stringRepresentation() const {
    std::string s;
    auto add = [&](acl_t a, const char* prefix) {
        if (!a) return;
        // Access entries come first without a prefix, each default entry carries its own, as in
        // "u::rwx,default:u::rwx". The text is libacl's memory and goes back through acl_free.
        char* t = acl_to_any_text(a, prefix, ',', TEXT_ABBREVIATE);
        if (t) {
            if (!s.empty()) s += ',';
            s += t;
            acl_free(t);
        }
    };
    add(access_, nullptr);
    add(default_, "default:");
    return s;
}

static bool sameACL(acl_t a, acl_t b) {
    if (a == b) return true;
    if (!a || !b) return false;
    // acl_cmp gives 1 for different lists and -1 for an error; both count as unequal.
    return acl_cmp(a, b) == 0;
}

bool MLFSItemInfoACL::isEqualToACL(const MLFSItemInfoACL& o) const {
    if (this == &o) return true;
    return sameACL(access_, o.access_) && sameACL(default_, o.default_);
}

MLError MLFSItemInfoACL::aclError(int number, const std::string& description) {
    errno = number;
    // The step that failed is the description; the system's own text is the reason.
    MLError error = platform::posixError(number);
    error.userInfo["NSLocalizedFailureReason"] = error.localizedDescription;
    error.localizedDescription = description;
    return error;
}

bool MLFSItemInfoACL::writeToFd(int fd, bool isDirectory, const std::string& path, MLError* error) const {
    if (!hasList()) return true;
    if (access_ && acl_set_fd(fd, access_) != 0) {
        if (error) *error = aclError(errno, "Failed to write ACLs to " + path);
        return false;
    }
    // The access list is already in place here, so a failure at this point leaves the item with
    // just that one written.
    if (isDirectory && default_ && acl_set_file(procPath(fd).c_str(), ACL_TYPE_DEFAULT, default_) != 0) {
        if (error) *error = aclError(errno, "Failed to write ACLs to " + path);
        return false;
    }
    return true;
}

bool MLFSItemInfoACL::removeACLsFromFd(int fd, bool isDirectory, const std::string& path, MLError* error) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        if (error) *error = aclError(errno, "Failed to allocate file security object for " + path);
        return false;
    }
    // Mode 0750 becomes user::rwx, group::r-x, other::---; setting this three-entry list drops the
    // named entries and the mask.
    acl_t minimal = acl_from_mode(st.st_mode & 07777);
    if (!minimal) {
        if (error) *error = aclError(errno, "Failed to allocate file security object for " + path);
        return false;
    }
    int rc = acl_set_fd(fd, minimal);
    // acl_free may change errno, so the result of the set is kept first.
    int saved = errno;
    acl_free(minimal);
    if (rc != 0 && saved != ENOTSUP) {
        if (error) *error = aclError(saved, "Failed to clear ACLs on " + path);
        return false;
    }
    // ENODATA means there was no default list to delete, which is as good as deleted.
    if (isDirectory && acl_delete_def_file(procPath(fd).c_str()) != 0 && errno != ENOTSUP && errno != ENODATA) {
        if (error) *error = aclError(errno, "Failed to clear permissions from file security object " + path);
        return false;
    }
    return true;
}

}  // namespace mlcopy
