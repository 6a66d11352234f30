#pragma once
// One item's POSIX access-control lists (the access list and, for folders,
// the default list), read, compared, written and removed through libacl.
#include <sys/acl.h>
#include <sys/types.h>

#include <string>

#include "platform/base/MLError.h"

namespace mlcopy {

class MLFSItemInfoACL {
public:
    MLFSItemInfoACL() = default;
    ~MLFSItemInfoACL();
    MLFSItemInfoACL(const MLFSItemInfoACL&) = delete;
    MLFSItemInfoACL& operator=(const MLFSItemInfoACL&) = delete;
    MLFSItemInfoACL(MLFSItemInfoACL&& o) noexcept;
    MLFSItemInfoACL& operator=(MLFSItemInfoACL&& o) noexcept;

    // The lists of an open file or folder. A minimal access list (one that the
    // mode bits say in full) counts as no list. Reading never fails: what
    // cannot be read is no list.
    static MLFSItemInfoACL forFd(int fd, bool isDirectory);
    // The lists of a path (never follows a final symbolic link: links have none).
    static MLFSItemInfoACL forPath(const std::string& path);

    bool hasList() const { return access_ || default_; }
    acl_t accessACL() const { return access_; }
    acl_t defaultACL() const { return default_; }
    std::string stringRepresentation() const;  // empty without a list
    bool isEqualToACL(const MLFSItemInfoACL& other) const;

    // Writes these lists to the open item; without a list nothing is written.
    bool writeToFd(int fd, bool isDirectory, const std::string& pathForErrors, MLError* error) const;
    // Removes the item's lists: the access list is reduced to the mode bits,
    // the default list deleted. Success also when lists are not supported.
    static bool removeACLsFromFd(int fd, bool isDirectory, const std::string& pathForErrors, MLError* error);

    static MLError aclError(int number, const std::string& description);

private:
    void setACL(acl_t a, acl_t d);
    acl_t access_ = nullptr;
    acl_t default_ = nullptr;
};

}  // namespace mlcopy
