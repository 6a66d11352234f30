/*
 * Keeps a column browser's state in two parallel vectors: selected_[c] is the chosen row of
 * columns_[c], so there is at most one column more than there are selections. A click or a path
 * both end in selectRow, which cuts the selection and lets openColumnAfterSelection bring the
 * columns into line with it.
 */
#include "app/ui/controllers/BrowserColumns.h"

#include <filesystem>

void BrowserColumns::loadColumnZero() {
    columns_.clear();
    selected_.clear();
    columns_.push_back(root_->children());
}

std::optional<size_t> BrowserColumns::selectedRowInColumn(size_t index) const {
    if (index < selected_.size()) return selected_[index];
    return std::nullopt;
}

std::optional<size_t> BrowserColumns::selectedColumn() const {
    if (selected_.empty()) return std::nullopt;
    return selected_.size() - 1;
}

void BrowserColumns::openColumnAfterSelection() {
    // Columns right of the selection go first: with four open, a click in column 1 leaves two, and
    // a folder then adds its own as the third.
    columns_.resize(selected_.size());
    if (selected_.empty()) {
        if (columns_.empty()) columns_.push_back(root_->children());
        return;
    }
    const auto& node = columns_.back().at(selected_.back());
    if (!isLeafItem(*node)) columns_.push_back(node->children());
}

void BrowserColumns::selectRow(size_t column, size_t row) {
    if (columns_.empty()) loadColumnZero();
    // A row or column out of range leaves the selection as it was.
    if (column >= columns_.size() || row >= columns_[column].size()) return;
    selected_.resize(column);
    selected_.push_back(row);
    openColumnAfterSelection();
}

void BrowserColumns::deselectAll() {
    selected_.clear();
    columns_.resize(columns_.empty() ? 0 : 1);
    if (columns_.empty()) loadColumnZero();
}

std::string BrowserColumns::path() const {
    std::string p;
    for (size_t c = 0; c < selected_.size(); ++c) p += "/" + columns_[c][selected_[c]]->displayName();
    return p.empty() ? std::string("/") : p;
}

bool BrowserColumns::setPath(const std::string& path) {
    loadColumnZero();
    for (const auto& part : std::filesystem::path(path)) {
        std::string name = part.string();
        if (name.empty() || name == "/") continue;
        // The last name matched was a leaf and opened no column; what matched so far stays
        // selected.
        if (selected_.size() >= columns_.size()) return false;
        const auto& entries = columns_[selected_.size()];
        size_t row = 0;
        while (row < entries.size() && entries[row]->displayName() != name) ++row;
        if (row == entries.size()) return false;
        selectRow(selected_.size(), row);
    }
    return true;
}
