/*
 * Lets table rows be dragged and dropped while leaving the data alone: callbacks write the dragged
 * rows, judge a target and carry out the drop. While a drag hovers, the accepted target row is
 * held in one optional value, which the paint code turns into a line and the drop consumes.
 * Leaving the table or dropping clears it, so no stale line stays. Without the writing callback no
 * drag starts, and without the judging one no target is accepted.
 */
#include "app/ui/widgets/RowTable.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QMimeData>
#include <QPainter>

namespace {
class MimePasteboard : public RowPasteboard {
public:
    explicit MimePasteboard(QMimeData& data) : data_(data) {}
    bool declareType(const std::string& type, const std::string& bytes) override {
        data_.setData(QString::fromStdString(type), QByteArray::fromStdString(bytes));
        return data_.hasFormat(QString::fromStdString(type));
    }

private:
    QMimeData& data_;
};
}  // namespace

RowTable::RowTable(const void* identity, QWidget* parent) : QTableWidget(parent), identity_(identity) {
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDropIndicatorShown(false);  // drawn here: the drop goes above a row
    verticalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setHighlightSections(false);
    setShowGrid(false);
    setAlternatingRowColors(true);
}

void RowTable::commitOpenEditor() {
    if (state() != QAbstractItemView::EditingState) return;
    if (QWidget* editor = indexWidget(currentIndex())) {
        commitData(editor);
        closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
}

void RowTable::startDrag(Qt::DropActions) {
    std::vector<size_t> rows;
    for (const auto& index : selectionModel()->selectedRows()) rows.push_back(size_t(index.row()));
    if (rows.empty() || !writeRows) return;
    auto* data = new QMimeData;
    MimePasteboard pasteboard(*data);
    // The mime data is ours until setMimeData hands it to the drag, so a refusal has to free it
    // here.
    if (!writeRows(rows, pasteboard)) {
        delete data;
        return;
    }
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    // The result is not used: unlike the base class, this removes no rows after a move.
    drag->exec(Qt::MoveAction);
}

void RowTable::dragEnterEvent(QDragEnterEvent* event) { event->acceptProposedAction(); }

void RowTable::dragMoveEvent(QDragMoveEvent* event) {
    // rowAt gives -1 below the last row, and that value goes to validateDrop unchanged.
    long proposed = rowAt(event->position().toPoint().y());
    dropRow_ = validateDrop ? validateDrop(proposed) : std::nullopt;
    if (dropRow_) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
    viewport()->update();
}

void RowTable::dragLeaveEvent(QDragLeaveEvent* event) {
    dropRow_.reset();
    viewport()->update();
    QTableWidget::dragLeaveEvent(event);
}

void RowTable::dropEvent(QDropEvent* event) {
    RowDrop drop;
    if (auto* from = dynamic_cast<RowTable*>(event->source())) drop.sourceTable = from->identity();
    for (const auto& f : event->mimeData()->formats()) drop.types.push_back(f.toStdString());
    // Copied before the reset, because acceptDrop runs last and still needs the row.
    auto row = dropRow_;
    dropRow_.reset();
    viewport()->update();
    // The rows were moved in the document, not here: the table is reloaded from it.
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
    if (row && acceptDrop) acceptDrop(drop, *row);
}

void RowTable::mousePressEvent(QMouseEvent* event) {
    QTableWidget::mousePressEvent(event);
    int row = rowAt(event->position().toPoint().y());
    if (clicked) clicked(row < 0 ? std::nullopt : std::optional<size_t>(size_t(row)));
}

void RowTable::paintEvent(QPaintEvent* event) {
    QTableWidget::paintEvent(event);
    if (!dropRow_) return;
    // A target at or past the row count means after the last row: with 3 rows, target 3 draws at
    // the bottom edge of row 2, target 1 at the top of row 1.
    int y = *dropRow_ < size_t(rowCount()) ? rowViewportPosition(int(*dropRow_))
                                           : rowViewportPosition(rowCount() - 1) + rowHeight(rowCount() - 1);
    QPainter p(viewport());
    p.setPen(QPen(palette().highlight().color(), 2));
    p.drawLine(4, y, viewport()->width() - 4, y);
}
