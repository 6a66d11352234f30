/*
 * Remembers which rows a drag started with, proposes where they may land and, on a drop in the
 * same table, moves the first of them within the property list array.
 */
#include "app/ui/controllers/TableRowDrag.h"

#include "app/session/settings/PLXeditorDocument.h"
#include "platform/LogChannel.h"

#include <algorithm>
#include <limits>

bool TableRowDrag::writeRows(std::vector<size_t> rows, RowPasteboard& pasteboard) {
    // Sorted so that front() is the topmost row: dragging {5, 2, 3} keeps {2, 3, 5}, and row 2 is
    // the one validateDrop measures from and acceptDrop moves.
    std::sort(rows.begin(), rows.end());
    rowsDragged_ = std::move(rows);
    if (!pasteboard.declareType(kTableRowPasteboardType, ""))
        platform::LogChannel::writeSystemLog(platform::LogLevel::Error, "Unable to set paste board data");
    return true;
}

std::optional<size_t> TableRowDrag::validateDrop(long proposedRow, size_t rowCount) const {
    // A drag from elsewhere has no first row here: it counts as coming from below.
    size_t first = rowsDragged_.empty() ? std::numeric_limits<size_t>::max() : rowsDragged_.front();
    return PLXeditorDocument::dropRowForDrag(first, proposedRow, rowCount);
}

std::optional<size_t> TableRowDrag::acceptDrop(const RowDrop& drop, size_t dropRow, platform::plist::Array& rows) {
    // Taken out before the checks, so a refused drop also leaves no rows behind for the next drag.
    std::vector<size_t> dragged = std::move(rowsDragged_);
    rowsDragged_.clear();
    bool ours = drop.sourceTable == table_ && !dragged.empty() &&
                std::find(drop.types.begin(), drop.types.end(), kTableRowPasteboardType) != drop.types.end();
    if (!ours) return std::nullopt;
    return PLXeditorDocument::moveRow(rows, dragged.front(), dropRow);
}
