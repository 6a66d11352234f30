/*
 * Keeps a table of directives and a file system browser in step, so that a choice in one is looked
 * up in the other. The rows live in the document's array and edits go through the document; the
 * selection is only an index into it. Handlers that move the selection call setUIstate, which
 * recomputes the buttons, and then noteChange.
 */
#include "app/ui/controllers/PLXeditorDirectivesTabController.h"

using platform::plist::Array;

// browser_ is built from rootNode(), which fills _rootNode. This relies on _rootNode being
// declared before browser_; the other way round, rootNode() would use a pointer that is not
// constructed yet.
PLXeditorDirectivesTabController::PLXeditorDirectivesTabController(PLXeditorDocument::Ptr document)
    : EditorTableTab(std::move(document)), browser_(rootNode()) {}

const std::vector<std::pair<std::string, std::string>>& PLXeditorDirectivesTabController::directiveMenuItems() {
    static const auto items = [] {
        std::vector<std::pair<std::string, std::string>> out;
        // The stored word is dereferenced unchecked, so a word in shownDirectives() must have a
        // stored counterpart.
        for (const auto& shown : PLXeditorDocument::shownDirectives())
            out.emplace_back(shown, *PLXeditorDocument::storedDirectiveForShown(shown));
        return out;
    }();
    return items;
}

FileSystemNode::Ptr PLXeditorDirectivesTabController::rootNode() {
    if (!_rootNode) _rootNode = FileSystemNode::initWithPath("/");
    return _rootNode;
}

void PLXeditorDirectivesTabController::awakeFromNib() {
    browser_.loadColumnZero();
    selectedRow_.reset();
    setUIstate();
    noteChange();
}

int PLXeditorDirectivesTabController::directiveMenuIndex(size_t row) const {
    if (row >= numberOfRows()) return -1;
    std::string stored = directives()[row].getString(kDirectiveColumn);
    const auto& items = directiveMenuItems();
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].second == stored) return int(i);
    return -1;
}

std::string PLXeditorDirectivesTabController::valueForColumn(size_t row, const std::string& identifier) const {
    if (row >= numberOfRows()) return {};
    return directives()[row].getString(identifier);
}

void PLXeditorDirectivesTabController::setDirectiveMenuIndex(size_t row, int index) {
    const auto& items = directiveMenuItems();
    // A negative index is refused before the cast to size_t, where -1 would become a huge number.
    if (row >= numberOfRows() || index < 0 || size_t(index) >= items.size()) return;
    _directiveSetDocument->setDirectiveValueAtIndex(row, kDirectiveColumn, items[size_t(index)].second);
    noteChange();
}

void PLXeditorDirectivesTabController::setValueForColumn(size_t row, const std::string& identifier,
                                                         const std::string& value) {
    if (identifier == kDirectiveColumn) return;  // the pop-up's column stores words only through its items
    if (row >= numberOfRows()) return;
    _directiveSetDocument->setDirectiveValueAtIndex(row, identifier, value);
    noteChange();
}

void PLXeditorDirectivesTabController::tableSingleClick(std::optional<size_t> row) {
    selectedRow_ = row && *row < numberOfRows() ? row : std::nullopt;
    // Items are looked up from the root: "usr/local" becomes "/usr/local".
    if (selectedRow_) browser_.setPath("/" + directives()[*selectedRow_].getString(kItemColumn));
    setUIstate();
    noteChange();
}

Array PLXeditorDirectivesTabController::directivesList() const { return directives(); }

void PLXeditorDirectivesTabController::browserSingleClick(size_t column, size_t row) {
    browser_.selectRow(column, row);
    // Cleared first because indexOfItem sets the selection only on a match; otherwise the old row
    // would stay selected.
    selectedRow_.reset();
    if (long i = indexOfItem(browser_.path()); i >= 0) selectedRow_ = size_t(i);
    setUIstate();
    noteChange();
}

void PLXeditorDirectivesTabController::browserDoubleClick(size_t column, size_t row) {
    browser_.selectRow(column, row);
    addItem();
}

void PLXeditorDirectivesTabController::addItem() {
    if (!browser_.hasSelection()) return;
    long index = _directiveSetDocument->addItem(browser_.path());
    if (index >= 0) selectedRow_ = size_t(index);
    setUIstate();
    noteChange();
}

void PLXeditorDirectivesTabController::removeItem() {
    if (!selectedRow_ || *selectedRow_ >= numberOfRows()) return;
    _directiveSetDocument->removeItemAtIndex(*selectedRow_);
    // The index now names the following row, if there is one: after row 1 of 3 goes, the old row 2
    // is row 1.
    selectedRow_.reset();
    setUIstate();
    noteChange();
}

long PLXeditorDirectivesTabController::indexOfItem(const std::string& path) {
    long i = _directiveSetDocument->indexOfItem(path);
    if (i >= 0) selectedRow_ = size_t(i);
    return i;
}

void PLXeditorDirectivesTabController::setUIstate() {
    // The check selects the directive's row when the browser's path is one.
    addEnabled_ = browser_.hasSelection() && indexOfItem(browser_.path()) < 0;
    // Comes after the lookup above, which may itself select a row.
    removeEnabled_ = selectedRow_.has_value();
}
