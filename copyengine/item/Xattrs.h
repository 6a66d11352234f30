#pragma once
// Extended attributes of one item, reached through an open descriptor or, for
// items that cannot be opened (symbolic links, pipes, devices), through the
// parent folder's descriptor and the name, never following the item itself.
// Access-control lists travel through libacl, never as raw attributes, so the
// "system." names are left out of every list here.
#include <string>
#include <vector>

namespace mlcopy {

struct XRef {
    int fd = -1;                 // an open descriptor of the item, or -1
    int dirfd = -1;              // else the folder that holds it
    const char* name = nullptr;  // and its name there (must outlive the reference)
    static XRef ofFd(int fd) { return XRef{fd, -1, nullptr}; }
    static XRef ofEntry(int dirfd, const char* name) { return XRef{-1, dirfd, name}; }
};

// Names of the item's copyable attributes (user., trusted., security.), in
// the order the file system lists them. Answers false with errno set when the
// list cannot be read. `hasACL` tells whether a POSIX ACL attribute is there.
bool listXattrs(const XRef& r, std::vector<std::string>& names, bool* hasACL = nullptr);

// Raw name list as the file system gives it (for the cheap "both have none").
// Answers the byte size, or -1 with errno.
long rawXattrList(const XRef& r, std::string& buf);

// Reads one value into `value`. Answers false with errno on failure.
bool getXattr(const XRef& r, const std::string& name, std::string& value);

// True when both items hold the same copyable attributes with equal values.
bool xattrsMatch(const XRef& source, const XRef& target, const std::string& sourcePath, const std::string& targetPath);
// The same from the two items' name lists as listXattrs gives them, read before.
bool xattrsMatchListed(const XRef& source, const XRef& target, std::vector<std::string> sourceNames,
                       std::vector<std::string> targetNames, const std::string& sourcePath,
                       const std::string& targetPath);

// Gives the target exactly the source's copyable attributes. Answers 0 or -1
// (errno current, a message printed). When `onlyDifferent` is set, values
// already equal are not written again.
// `targetKnownEmpty` skips reading the target's list (a file just made);
// `sourceHasACL` / `targetHasACL` report whether a POSIX ACL is there.
int copyXattrs(const XRef& source, const XRef& target, const std::string& sourcePath, const std::string& targetPath,
               bool onlyDifferent, bool targetKnownEmpty = false, bool* sourceHasACL = nullptr,
               bool* targetHasACL = nullptr);

// Splits a raw name list into names, keeping only copyable ones.
void splitXattrNames(const std::string& raw, std::vector<std::string>& names, bool* hasACL);

}  // namespace mlcopy
