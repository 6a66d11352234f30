#pragma once
// A table cell that hosts a view (a progress indicator) in a column: the view
// keeps its own size and sits in the middle of the cell. The cell draws
// nothing itself and does not own the view.
#include <QPointer>
#include <QRectF>
#include <QStyledItemDelegate>

class MLProgressIndicatorCell : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // A view becomes the hosted one; none is ignored.
    void setObjectValue(QWidget* view);
    QWidget* view() const { return view_; }
    // Puts the view into `controlView` (once) and centres it in `cellFrame`.
    void drawInteriorWithFrame(const QRect& cellFrame, QWidget* controlView);
    // The cell frame inset by half the difference of the sizes, in single precision.
    static QRectF centeredFrame(const QRectF& cellFrame, const QSizeF& viewSize);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QPointer<QWidget> view_;
};
