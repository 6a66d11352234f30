#pragma once
// One applier of an item's metadata to its target copy, for folders (at their
// post-order) and every other item alike, in one order: owner, then
// permissions (a change of owner clears set-id bits and file capabilities,
// which the steps after it put back), extended attributes, ACLs, times, and
// the flags last (an immutable item takes no other change).
#include <functional>
#include <string>

#include "copyengine/item/CopyChoices.h"
#include "copyengine/item/ItemStat.h"
#include "copyengine/item/MLFSItemInfoACL.h"
#include "copyengine/item/Xattrs.h"

namespace mlcopy {

class Metadata {
public:
    // The choices are read at each use: whether ACLs are copied is settled
    // once both volumes are known.
    explicit Metadata(const CopyChoices& choices) : choices_(choices) {}

    // An item other than a folder: `fd` is its target copy open (a regular
    // file), or -1 to reach it as `name` in `tdir`; `fresh` for a new copy,
    // which gets everything. False when the item is to be passed over (an
    // error the run ignores); a fatal error ends the program.
    bool applyToItem(int sdir, int tdir, const char* name, const ItemStat& source, int fd, bool fresh,
                     const std::string& sourcePath, const std::string& targetPath, bool deferFlags = false) const;

    // A folder at its post-order, open as `tfd`; `attributes` is where the
    // source folder's extended attributes are read, `sourceACL` reads its ACLs.
    void applyToFolder(const ItemStat& source, int tfd, const XRef& attributes,
                       const std::function<MLFSItemInfoACL()>& sourceACL, const std::string& sourcePath,
                       const std::string& targetPath) const;

    // The flags of a regular file's copy (`targetAttrs`: what it has now).
    void setFileFlags(int fd, uint64_t targetAttrs, const ItemStat& source, const std::string& sourcePath,
                      const std::string& targetPath) const;

    bool ignored(int err) const;

private:
    struct Job;
    bool apply(Job& job) const;
    bool owner(Job& job) const;
    bool permissions(Job& job) const;
    bool attributes(Job& job) const;
    void acls(Job& job) const;
    bool times(Job& job) const;
    void flags(Job& job) const;
    bool itemFailure(const Job& job, int err) const;

    const CopyChoices& choices_;
};

}  // namespace mlcopy
