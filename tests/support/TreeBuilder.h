#pragma once
// Builds source trees with every kind of item a volume copy must keep, and
// compares two trees item by item. Used by the copy engine's tests, the
// end-to-end tests and the benchmarks.
//
//   mltest::TreeBuilder b(sourceMount);
//   b.buildFullTree();                       // every kind of item
//   auto diffs = mltest::compareTrees(src, dst);  // empty when equal
//
// Paths given to the builder are relative to its root and are byte strings:
// names that are not UTF-8 are fine.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mltest {

namespace fs = std::filesystem;

class TreeBuilder {
public:
    explicit TreeBuilder(fs::path root) : root_(std::move(root)) {}
    const fs::path& root() const { return root_; }
    fs::path at(const std::string& rel) const { return rel.empty() ? root_ : root_ / rel; }

    // Each call throws std::runtime_error when the item cannot be made.
    void dir(const std::string& rel, mode_t mode = 0755);
    void file(const std::string& rel, const std::string& data, mode_t mode = 0644);
    // A file of `size` bytes of a repeatable pattern (seeded by `seed`).
    void patternFile(const std::string& rel, uint64_t size, unsigned seed = 1, mode_t mode = 0644);
    // A sparse file: its length, and the data extents (offset, length).
    void sparseFile(const std::string& rel, uint64_t length, const std::vector<std::pair<uint64_t, uint64_t>>& data);
    void hardLink(const std::string& existing, const std::string& rel);
    void symlink(const std::string& rel, const std::string& text);
    void fifo(const std::string& rel, mode_t mode = 0640);
    void device(const std::string& rel, bool block, unsigned major, unsigned minor, mode_t mode = 0660);
    void xattr(const std::string& rel, const std::string& name, const std::string& value);
    // A POSIX ACL in the text form of setfacl ("u:1234:r,g:50:rw"); the mask
    // is computed. `isDefault` sets a folder's default list.
    void acl(const std::string& rel, const std::string& entries, bool isDefault = false);
    // A file capability in the text form of setcap ("cap_net_raw+ep").
    void capability(const std::string& rel, const std::string& caps);
    // Flags by letter as chattr takes them: "i", "a", "d".
    void flags(const std::string& rel, const std::string& letters);
    void owner(const std::string& rel, uid_t uid, gid_t gid);
    void mode(const std::string& rel, mode_t mode);
    void times(const std::string& rel, int64_t sec, long nsec);

    // Every kind of item: nested folders, small and large files, sparse
    // files, hard-link groups, relative/absolute/dangling symbolic links,
    // pipes, device nodes, user/trusted/security attributes, access and
    // default ACLs, set-id files with capabilities, flags, odd names and a
    // very long path. `largeSize` is the size of the large file.
    void buildFullTree(uint64_t largeSize = 3 * 1024 * 1024);

    // `count` files spread over folders of `perFolder` items (for benchmarks
    // and the longer-running tests); sizes cycle through small values.
    void buildBulkTree(const std::string& rel, uint64_t count, unsigned perFolder = 100, unsigned seed = 1);

    // Removes the flags that keep items from being changed or deleted.
    static void clearFlags(const fs::path& root);

private:
    std::string path(const std::string& rel) const { return at(rel).string(); }
    fs::path root_;
};

struct CompareOptions {
    bool targetMayHaveExtra = false;  // items only the target has are allowed
    bool compareFlags = true;
    bool compareACLs = true;
    bool compareXattrs = true;
    bool compareHoles = true;
    bool compareHardLinks = true;
    bool compareRootMetadata = true;
    // Names at the two roots that belong to each volume itself.
    std::set<std::string> rootNamesIgnored = {"lost+found", ".mlsnapshots", ".snapshots"};
    std::set<std::string> ignored;  // relative paths left out on both sides
};

// Differences between two trees ("path: what"), empty when the target is a
// faithful copy: type, mode, owner, size, mtime in nanoseconds, data, link
// text, device numbers, extended attributes, ACLs, flags, hard-link groups
// and holes.
std::vector<std::string> compareTrees(const fs::path& source, const fs::path& target, const CompareOptions& o = {});

// "a; b; c" of the first few differences, for assertion messages.
std::string describeDifferences(const std::vector<std::string>& d, size_t max = 20);

}  // namespace mltest
