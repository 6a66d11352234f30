#pragma once
// The copy-script editor's directives tab: the table of directives (a pop-up
// of the shown words and the item), the column browser of the file system the
// items are picked from, and the add and remove buttons. Rows move by drag
// and drop. The table edits the document's own "Directives" array.
#include "app/session/settings/PLXeditorDocument.h"
#include "app/ui/controllers/BrowserColumns.h"
#include "app/ui/controllers/EditorTableTab.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class PLXeditorDirectivesTabController : public EditorTableTab {
public:
    static constexpr const char* kDirectiveColumn = "Directive";
    static constexpr const char* kItemColumn = "Item";

    explicit PLXeditorDirectivesTabController(PLXeditorDocument::Ptr document);

    // The pop-up's items in menu order: the shown word and the stored one.
    static const std::vector<std::pair<std::string, std::string>>& directiveMenuItems();

    // Loads the table and the browser's first column; updates the buttons.
    void awakeFromNib();

    // --- The table ---
    // The "Directive" column: the index of the pop-up item of the row's
    // stored word; -1 for a word the menu does not have.
    int directiveMenuIndex(size_t row) const;
    // Another column: the directive's value under the column's identifier.
    std::string valueForColumn(size_t row, const std::string& identifier) const;
    void setDirectiveMenuIndex(size_t row, int index);
    void setValueForColumn(size_t row, const std::string& identifier, const std::string& value);
    // A click in the table (none: below the rows): the browser goes to the item.
    void tableSingleClick(std::optional<size_t> row);
    platform::plist::Array directivesList() const;

    // --- The browser ---
    FileSystemNode::Ptr rootNode();
    BrowserColumns& browser() { return browser_; }
    void browserSingleClick(size_t column, size_t row);
    // A double click adds the item.
    void browserDoubleClick(size_t column, size_t row);

    // --- The buttons ---
    void addItem();
    void removeItem();
    // The index of the directive whose item is `path` (selected in the table); -1 when none.
    long indexOfItem(const std::string& path);
    void setUIstate() override;
    bool addItemEnabled() const { return addEnabled_; }
    bool removeItemEnabled() const { return removeEnabled_; }

private:
    platform::plist::Array& rows() const override { return directives(); }
    platform::plist::Array& directives() const { return _directiveSetDocument->getDirectives(); }

    FileSystemNode::Ptr _rootNode;
    BrowserColumns browser_;
    bool addEnabled_ = false, removeEnabled_ = false;
};
