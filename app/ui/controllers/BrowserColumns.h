#pragma once
// The column browser of the file system, without a display: column 0 lists
// the root's entries, and each selected folder opens the next column with its
// own. The path is "/" and the selected names joined with "/"; setting a path
// selects its names as far as they exist. A window shows the last columns,
// at most kMaxVisibleColumns of them, each at least a quarter of its width.
#include "app/ui/controllers/FileSystemNode.h"

#include <optional>
#include <string>
#include <vector>

class BrowserColumns {
public:
    static constexpr int kMaxVisibleColumns = 4;

    explicit BrowserColumns(FileSystemNode::Ptr root) : root_(std::move(root)) {}

    // The browser's data: a node whose entries it does not open (no folder, or a package).
    static bool isLeafItem(const FileSystemNode& node) { return !node.isDirectory() || node.isPackage(); }

    // Reads column 0 again (the root's entries as they are cached) and clears the selection.
    void loadColumnZero();
    size_t columnCount() const { return columns_.size(); }
    const std::vector<FileSystemNode::Ptr>& column(size_t index) const { return columns_.at(index); }
    std::optional<size_t> selectedRowInColumn(size_t index) const;
    // The column the last selection is in; none without one.
    std::optional<size_t> selectedColumn() const;
    // A click on a row: the selection ends there, and a folder opens the next column.
    void selectRow(size_t column, size_t row);
    // No selection at all.
    void deselectAll();
    bool hasSelection() const { return !selected_.empty(); }
    std::string path() const;
    // Selects the path's names from the root as far as they exist; true when all did.
    bool setPath(const std::string& path);
    const FileSystemNode::Ptr& rootNode() const { return root_; }

private:
    void openColumnAfterSelection();

    FileSystemNode::Ptr root_;
    std::vector<std::vector<FileSystemNode::Ptr>> columns_;
    std::vector<size_t> selected_;  // one row per column, from column 0 on
};
