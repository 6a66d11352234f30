#pragma once
// One entry of the file system as the copy-script editor's browser shows it:
// its name, whether it is a folder (and a package, which the browser shows as
// a leaf) and its entries, read when first asked for and kept until they are
// invalidated. Nodes of entries still present survive a reread, so a browser
// that holds them keeps its place.
#include <map>
#include <memory>
#include <string>
#include <vector>

class FileSystemNode : public std::enable_shared_from_this<FileSystemNode> {
public:
    using Ptr = std::shared_ptr<FileSystemNode>;

    // A node is always made for a path; there is no node of nothing.
    static Ptr initWithPath(const std::string& path);
    FileSystemNode() = delete;

    const std::string& path() const { return path_; }
    // The node's file URL.
    std::string URL() const;
    // "%@ - %@": the object and its URL.
    std::string description() const;
    // The entry's file-system name ("/" for the root); when the entry cannot
    // be looked up, the system's text of the error instead.
    std::string displayName() const;
    // Not following a final link: a link to a folder is a leaf.
    bool isDirectory() const;
    // A folder that stands for one document or program (a bundle, a settings
    // package, a sparse bundle), shown as a leaf.
    bool isPackage() const;

    // The entries, hidden ones included, sorted by display name as people
    // read them: case and character width ignored, numbers by value, ties
    // broken so that the order is always the same.
    std::vector<Ptr> children();
    // The next children() reads the folders again, here and below.
    void invalidateChildren();

    // Display names in the browser's order: true when `a` comes before `b`.
    static bool precedes(const std::string& a, const std::string& b);

private:
    explicit FileSystemNode(std::string path) : path_(std::move(path)) {}

    std::string path_;
    bool childrenDirty_ = false;
    bool haveChildren_ = false;
    std::map<std::string, Ptr> internalChildren_;
};
