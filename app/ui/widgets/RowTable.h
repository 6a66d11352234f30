#pragma once
// A table of the copy-script editor whose rows move by drag and drop: the
// drag carries the rows' pasteboard type, the drop indicator shows the row
// the drop goes above, and what a drag and a drop do is its controller's.
#include "app/ui/controllers/TableRowDrag.h"

#include <QTableWidget>

#include <functional>
#include <optional>

class RowTable : public QTableWidget {
public:
    RowTable(const void* identity, QWidget* parent);

    // The controller's side of a drag.
    std::function<bool(const std::vector<size_t>& rows, RowPasteboard& pasteboard)> writeRows;
    std::function<std::optional<size_t>(long proposedRow)> validateDrop;
    std::function<void(const RowDrop& drop, size_t dropRow)> acceptDrop;
    // A click in the table: the row, none below the rows.
    std::function<void(std::optional<size_t> row)> clicked;

    const void* identity() const { return identity_; }
    // A cell being edited keeps what was typed so far.
    void commitOpenEditor();

protected:
    void startDrag(Qt::DropActions supported) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    const void* identity_;
    std::optional<size_t> dropRow_;
};
