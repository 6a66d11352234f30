/*
 * Draws the columns of a BrowserColumns model as lists in a horizontally scrolling strip and
 * reports clicks through two callbacks. The model holds the folders and the selection; the widget
 * only mirrors them, so a change there shows after reload. lists_ and shownParents_ run in
 * parallel, one entry per shown column. Scrolling to the deepest column waits for the next turn of
 * the event loop, when the strip's new width has reached the scroll bar.
 */
#include "app/ui/widgets/BrowserColumnsWidget.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>

BrowserColumnsWidget::BrowserColumnsWidget(const BrowserColumns& browser, QWidget* parent)
    : QScrollArea(parent), browser_(browser) {
    setObjectName("Item Browser");
    setWidgetResizable(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    strip_ = new QWidget(this);
    // Room for columns not yet opened reads as empty columns, not as a gap.
    strip_->setBackgroundRole(QPalette::Base);
    strip_->setAutoFillBackground(true);
    layout_ = new QHBoxLayout(strip_);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(1);
    layout_->addStretch(1);
    setWidget(strip_);
}

int BrowserColumnsWidget::columnWidth() const {
    // Four columns and the one-point gaps between them fill the width exactly.
    const int k = BrowserColumns::kMaxVisibleColumns;
    // For four columns in a viewport 803 wide this gives (803 - 3) / 4 = 200. Below 80 the columns
    // stop shrinking and the strip scrolls instead.
    return std::max(80, (viewport()->width() - (k - 1)) / k);
}

QListWidget* BrowserColumnsWidget::makeList(size_t column) {
    auto* list = new QListWidget(strip_);
    list->setObjectName(QString("Browser Column %1").arg(column));
    list->setUniformItemSizes(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setTextElideMode(Qt::ElideMiddle);
    // Arrow keys change the current row without a click, and a click on the current row does not
    // change it, so both signals lead to clicked. One mouse click on a new row can therefore
    // report twice.
    connect(list, &QListWidget::currentRowChanged, this, [this, column](int row) {
        if (!filling_ && row >= 0 && clicked) clicked(column, size_t(row));
    });
    connect(list, &QListWidget::itemClicked, this, [this, column, list](QListWidgetItem* item) {
        if (!filling_ && clicked) clicked(column, size_t(list->row(item)));
    });
    connect(list, &QListWidget::itemDoubleClicked, this, [this, column, list](QListWidgetItem* item) {
        if (!filling_ && doubleClicked) doubleClicked(column, size_t(list->row(item)));
    });
    // Inserting at the column's index keeps the list left of the stretch added in the constructor.
    layout_->insertWidget(int(column), list);
    return list;
}

void BrowserColumnsWidget::reload() {
    // Setting the current row below emits currentRowChanged; the flag keeps that from being
    // reported as a user's click.
    filling_ = true;
    const QIcon folder = style()->standardIcon(QStyle::SP_DirIcon);
    const QIcon file = style()->standardIcon(QStyle::SP_FileIcon);
    const size_t count = browser_.columnCount();
    // Lists go from the right end only, so the column number captured by each remaining list's
    // handlers stays right.
    while (lists_.size() > count) {
        delete lists_.back();
        lists_.pop_back();
        shownParents_.pop_back();
    }
    for (size_t c = 0; c < count; ++c) {
        // The folder behind column c is the row selected in column c - 1, and the root for column
        // 0. The dereference needs every column but the last to have a selection.
        const FileSystemNode* parent =
            c == 0 ? browser_.rootNode().get() : browser_.column(c - 1).at(*browser_.selectedRowInColumn(c - 1)).get();
        if (c == lists_.size()) {
            lists_.push_back(makeList(c));
            // Null differs from a real folder's node, so the check below fills the new list.
            shownParents_.push_back(nullptr);
        }
        QListWidget* list = lists_[c];
        const auto& entries = browser_.column(c);
        if (shownParents_[c] != parent || size_t(list->count()) != entries.size()) {
            list->clear();
            // Items are added in the order of the model's entries, because the row number is what
            // clicked passes back as the index.
            for (const auto& node : entries) {
                bool leaf = BrowserColumns::isLeafItem(*node);
                auto* item = new QListWidgetItem(leaf ? file : folder, QString::fromStdString(node->displayName()));
                if (!leaf) item->setToolTip(QString::fromStdString(node->path()));
                list->addItem(item);
            }
            shownParents_[c] = parent;
        }
        if (auto row = browser_.selectedRowInColumn(c)) {
            list->setCurrentRow(int(*row));
            list->scrollToItem(list->item(int(*row)));
        } else {
            list->setCurrentRow(-1);
            list->clearSelection();
        }
        list->setFixedWidth(columnWidth());
    }
    resizeStrip();
    filling_ = false;
    // The deepest column in view, as the browser keeps its last column visible.
    QTimer::singleShot(0, this, [this] { horizontalScrollBar()->setValue(horizontalScrollBar()->maximum()); });
}

void BrowserColumnsWidget::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    for (auto* list : lists_) list->setFixedWidth(columnWidth());
    resizeStrip();
}

void BrowserColumnsWidget::resizeStrip() {
    int columns = std::max(int(lists_.size()), BrowserColumns::kMaxVisibleColumns);
    // Five columns of 200 need 5 * 201 - 1 = 1004, as the last one has no gap after it. The
    // viewport's width is the lower limit, so pixels lost in the division stay covered by the
    // strip.
    strip_->setFixedSize(std::max(columns * (columnWidth() + 1) - 1, viewport()->width()), viewport()->height());
}
