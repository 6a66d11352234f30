#pragma once
// A file-system item held in memory: a regular file with its bytes, a folder
// with named children, or a symbolic link. Documents that are folders (the
// settings package) read and write themselves through it. Each item keeps its
// permission bits and modification time, so a folder written back keeps the
// dates of its files (log pruning orders by them).
#include "platform/base/MLError.h"

#include <sys/types.h>
#include <ctime>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

class FileWrapper {
public:
    enum class Kind { Regular, Directory, SymbolicLink };
    using Ptr = std::shared_ptr<FileWrapper>;

    static Ptr regularFile(std::string contents);
    static Ptr directory();
    static Ptr symbolicLink(std::filesystem::path destination);
    // The item at `path` with everything below it (links are not followed).
    static std::expected<Ptr, MLError> readFromPath(const std::filesystem::path& path);

    Kind kind() const { return kind_; }
    bool isRegularFile() const { return kind_ == Kind::Regular; }
    bool isDirectory() const { return kind_ == Kind::Directory; }
    bool isSymbolicLink() const { return kind_ == Kind::SymbolicLink; }

    const std::string& regularFileContents() const { return contents_; }
    void setRegularFileContents(std::string c) { contents_ = std::move(c); }
    const std::filesystem::path& symbolicLinkDestination() const { return link_; }

    const std::string& preferredFileName() const { return preferredFileName_; }
    void setPreferredFileName(std::string n) { preferredFileName_ = std::move(n); }

    // Children of a folder, by file name (empty for other kinds).
    const std::map<std::string, Ptr>& fileWrappers() const { return children_; }
    // The child of that name; none when this is no folder or has no such child.
    Ptr wrapperForKey(const std::string& name) const;
    // Removes that child when this is a folder and has it.
    void removeWrapperForKey(const std::string& name);
    // On a folder: replaces any child of that name by `wrapper`, whose preferred
    // file name becomes the name. On other kinds nothing happens.
    void setWrapperForKey(Ptr wrapper, const std::string& name);

    // Writes the item as `path` (which must not exist yet).
    std::expected<void, MLError> writeToPath(const std::filesystem::path& path) const;
    // Writes the item in place of `path`: into a new sibling first, which then
    // takes the place of the old item in one step; the old item is removed.
    std::expected<void, MLError> writeReplacingPath(const std::filesystem::path& path) const;

    std::optional<mode_t> mode;  // permission bits to give the item
    std::optional<struct timespec> modificationTime;

private:
    Kind kind_ = Kind::Regular;
    std::string contents_;
    std::filesystem::path link_;
    std::string preferredFileName_;
    std::map<std::string, Ptr> children_;
};
