#pragma once
// Moving a row of one of the copy-script editor's tables by drag and drop.
// The drag carries only its pasteboard type; the rows it moves stay with the
// table that started it, so a drop counts only in that same table.
#include "platform/Plist.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kTableRowPasteboardType = "PLXtableViewPboardType";

// The pasteboard of a drag as the table writes it.
class RowPasteboard {
public:
    virtual ~RowPasteboard() = default;
    // Declares the type with its data; false when the pasteboard refused.
    virtual bool declareType(const std::string& type, const std::string& data) = 0;
};

// What a drop brings: the table the drag started in (none: another place)
// and the types on its pasteboard.
struct RowDrop {
    const void* sourceTable = nullptr;
    std::vector<std::string> types;
};

class TableRowDrag {
public:
    explicit TableRowDrag(const void* table) : table_(table) {}

    // Starting a drag of `rows` from this table; always allowed.
    bool writeRows(std::vector<size_t> rows, RowPasteboard& pasteboard);
    // The row a drag over the table would drop above; none for no drop.
    std::optional<size_t> validateDrop(long proposedRow, size_t rowCount) const;
    // The drop above `dropRow`: moves the first dragged row of this table's
    // own drag in `rows` and answers the row to select; none when the drop
    // moved nothing. The dragged rows are forgotten either way.
    std::optional<size_t> acceptDrop(const RowDrop& drop, size_t dropRow, platform::plist::Array& rows);
    const std::vector<size_t>& rowsDragged() const { return rowsDragged_; }

private:
    const void* table_;
    std::vector<size_t> rowsDragged_;
};
