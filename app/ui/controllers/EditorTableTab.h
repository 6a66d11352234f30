#pragma once
// What the copy-script editor's two table tabs share: the document, the
// table's selected row, and moving a row by drag and drop within the table
// (the move edits the document's own array and selects the moved row).
#include "app/session/settings/PLXeditorDocument.h"
#include "app/ui/controllers/TableRowDrag.h"

#include <functional>
#include <optional>
#include <vector>

class EditorTableTab {
public:
    virtual ~EditorTableTab() = default;

    size_t numberOfRows() const { return rows().size(); }
    std::optional<size_t> selectedRow() const { return selectedRow_; }

    bool tableWriteRows(const std::vector<size_t>& rows, RowPasteboard& pasteboard);
    std::optional<size_t> validateDrop(long proposedRow) const;
    void acceptDrop(const RowDrop& drop, size_t dropRow);
    const void* tableIdentity() const { return this; }

    // The table, the browser or the buttons have something new to show.
    std::function<void()> changed;

protected:
    explicit EditorTableTab(PLXeditorDocument::Ptr document) : _directiveSetDocument(std::move(document)) {}
    // The document's array the table shows.
    virtual platform::plist::Array& rows() const = 0;
    virtual void setUIstate() = 0;
    void noteChange() {
        if (changed) changed();
    }

    PLXeditorDocument::Ptr _directiveSetDocument;
    std::optional<size_t> selectedRow_;

private:
    TableRowDrag drag_{this};
};
