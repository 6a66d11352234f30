/*
 * Places a hosted widget in the middle of a table cell whenever the cell is painted, moving the
 * real widget instead of drawing one.
 */
#include "app/ui/widgets/MLProgressIndicatorCell.h"

#include <QAbstractItemView>

void MLProgressIndicatorCell::setObjectValue(QWidget* view) {
    if (view) view_ = view;
}

// A 16 by 16 view in a 100 by 20 cell at (10, 40) gives dx 42 and dy 2, so the result is (52, 42,
// 16, 16).
QRectF MLProgressIndicatorCell::centeredFrame(const QRectF& cell, const QSizeF& viewSize) {
    const float dx = (float(cell.width()) - float(viewSize.width())) / 2.0f;
    const float dy = (float(cell.height()) - float(viewSize.height())) / 2.0f;
    return QRectF(float(cell.x()) + dx, float(cell.y()) + dy, float(cell.width()) - 2 * dx,
                  float(cell.height()) - 2 * dy);
}

void MLProgressIndicatorCell::drawInteriorWithFrame(const QRect& cellFrame, QWidget* controlView) {
    if (!view_ || !controlView) return;
    if (view_->parentWidget() != controlView) {
        view_->setParent(controlView);
        // Changing a widget's parent hides it, so it has to be shown again.
        view_->show();
    }
    view_->setGeometry(centeredFrame(cellFrame, view_->size()).toRect());
}

void MLProgressIndicatorCell::paint(QPainter*, const QStyleOptionViewItem& option, const QModelIndex&) const {
    // Painting places the view; the view draws itself.
    auto* table = qobject_cast<const QAbstractItemView*>(option.widget);
    const_cast<MLProgressIndicatorCell*>(this)->drawInteriorWithFrame(option.rect, table ? table->viewport() : nullptr);
}
