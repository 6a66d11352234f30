/*
 * Carries out row drags for the table tabs by passing them to the drag helper along with the
 * current rows.
 */
#include "app/ui/controllers/EditorTableTab.h"

bool EditorTableTab::tableWriteRows(const std::vector<size_t>& dragged, RowPasteboard& pasteboard) {
    return drag_.writeRows(dragged, pasteboard);
}

std::optional<size_t> EditorTableTab::validateDrop(long proposedRow) const {
    return drag_.validateDrop(proposedRow, numberOfRows());
}

void EditorTableTab::acceptDrop(const RowDrop& drop, size_t dropRow) {
    // Only a completed move changes the selection and marks the document edited; listeners are
    // notified either way.
    if (auto moved = drag_.acceptDrop(drop, dropRow, rows())) {
        selectedRow_ = *moved;
        _directiveSetDocument->updateChangeCount(Document::ChangeType::Done);
        setUIstate();
    }
    noteChange();
}
