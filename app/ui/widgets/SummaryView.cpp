/*
 * Draws the summary sentence, the lock and the copy controls from a SummaryViewController and its
 * snapshot picker. The controller's changes run refresh, the picker's run refreshPicker, and the
 * lock repaints itself from its model. Clicks on Copy Now and the snapshot button reach the picker
 * as segments 0 and 1; the picker calls back to open or close the popover, and hiding the popover
 * is reported to the picker in turn. filling_ separates the list's own refilling from a choice by
 * the user. lastHeight_ is shared by refresh and resizeEvent, which report a new height through
 * heightChanged.
 */
#include "app/ui/widgets/SummaryView.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// How open the shackle is in a picture of the lock: 0 closed, 1 open.
double openness(const std::string& image) {
    // An animation frame counts by its place in the list, which must run from closed to open and
    // hold at least two names: the third of five gives 2 / 4 = 0.5. Other pictures are fully open
    // or closed, depending on their name.
    const auto& frames = PreAuthLockButton::frameNames();
    auto it = std::find(frames.begin(), frames.end(), image);
    if (it != frames.end()) return double(it - frames.begin()) / double(frames.size() - 1);
    return image.find("Unlocked") != std::string::npos ? 1.0 : 0.0;
}

}  // namespace

LockButton::LockButton(PreAuthLockButton& model, QWidget* parent) : QAbstractButton(parent), model_(model) {
    setCursor(Qt::PointingHandCursor);
    setToolTip("Click the lock to switch whether copies ask for an administrator password.");
}

// Keeps no state of its own: the picture's name decides both the colours and the shape. At the
// hinted size of 28 by 32 the body is 20 by 14 and begins at (4, 15).
void LockButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const std::string& image = model_.image();
    const bool rollOver = image.find("_Rollover") != std::string::npos;
    const double open = openness(image);
    const QColor metal = rollOver ? QColor(70, 110, 180) : QColor(90, 90, 90);
    const QRectF body(4, height() - 17, width() - 8, 14);
    // The shackle: a U above the body, lifted and swung out as the lock opens.
    QPainterPath shackle;
    const double lift = 5 * open;
    const double w = body.width() - 6;
    // The sideways swing starts in the second half of the opening: 0 at 0.5, 3 pixels at 0.75 and
    // 6 at 1.
    const double left = body.left() + 3 + (open > 0.5 ? 6 * (open - 0.5) * 2 : 0);
    shackle.moveTo(left, body.top() - lift);
    shackle.lineTo(left, body.top() - 6 - lift);
    // Half a circle, clockwise from the left leg over the top to the right. Its box begins w / 2
    // above the end of the leg, so the arc meets both legs without a step.
    shackle.arcTo(QRectF(left, body.top() - 6 - lift - w / 2, w, w), 180, -180);
    // Beyond 0.3 the right leg ends 4 pixels higher than the left, which makes it come free of the
    // body.
    shackle.lineTo(left + w, body.top() - lift - (open > 0.3 ? 4 : 0));
    p.setPen(QPen(metal, 2.6, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shackle);
    p.setPen(Qt::NoPen);
    p.setBrush(rollOver ? QColor(200, 160, 60) : QColor(180, 140, 50));
    p.drawRoundedRect(body, 2.5, 2.5);
    p.setBrush(QColor(60, 45, 20));
    p.drawEllipse(QPointF(body.center().x(), body.center().y() - 1), 1.8, 1.8);
}

// Hovering is only reported to the model. The roll-over colours follow the picture's name in
// paintEvent, not the widget's own hover state.
void LockButton::enterEvent(QEnterEvent*) { model_.setMouseInside(true); }
void LockButton::leaveEvent(QEvent*) { model_.setMouseInside(false); }

SummaryViewWidget::SummaryViewWidget(SummaryViewController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
    setObjectName("summary");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 8, 4, 8);
    column->setSpacing(10);

    summary_ = new QLabel(this);
    summary_->setObjectName("Summary Text");
    summary_->setWordWrap(true);
    summary_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Plain text keeps a character such as < in the sentence from being read as markup.
    summary_->setTextFormat(Qt::PlainText);
    column->addWidget(summary_);

    // The lock with its sentence, then the buttons.
    auto* lockRow = new QHBoxLayout;
    lockRow->setSpacing(8);
    lock_ = new LockButton(controller_.lockButton(), this);
    lockRow->addWidget(lock_, 0, Qt::AlignTop);
    lockText_ = new QLabel(this);
    lockText_->setWordWrap(true);
    QFont small = lockText_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    lockText_->setFont(small);
    lockRow->addWidget(lockText_, 1);
    column->addLayout(lockRow);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    options_ = new QPushButton("Options...", this);
    schedule_ = new QPushButton("Schedule...", this);
    row->addWidget(options_);
    row->addWidget(schedule_);
    row->addStretch(1);
    // The two segments side by side: Copy Now, and the snapshot list.
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    copyNow_ = new QPushButton("Copy Now", this);
    copyNow_->setDefault(true);
    copyNow_->setMinimumWidth(100);
    snapshotButton_ = new QToolButton(this);
    snapshotButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    snapshotButton_->setToolTip("Copy from a local snapshot of the source");
    // The same height as Copy Now, and no spacing between them, makes the two buttons look like
    // one control.
    snapshotButton_->setMinimumHeight(copyNow_->sizeHint().height());
    segments->addWidget(copyNow_);
    segments->addWidget(snapshotButton_);
    row->addLayout(segments);
    column->addLayout(row);

    // The list of snapshots, shown above the control.
    popover_ = new QFrame(this, Qt::Popup);
    popover_->setObjectName("Snapshot Popover");
    popover_->setFrameShape(QFrame::StyledPanel);
    auto* popColumn = new QVBoxLayout(popover_);
    popColumn->setContentsMargins(6, 6, 6, 6);
    list_ = new QListWidget(popover_);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    popColumn->addWidget(list_);
    // The hidden Copy Now button's key: Return starts the copy from the list.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* enter = new QShortcut(QKeySequence(key), popover_);
        // The list has the focus while the popover is open, so the shortcut must also work for the
        // popover's children.
        enter->setContext(Qt::WidgetWithChildrenShortcut);
        connect(enter, &QShortcut::activated, this,
                [this] { controller_.snapshotViewController().doubleClickOrEnter(true); });
    }

    auto& picker = controller_.snapshotViewController();
    // The callbacks use widgets made above, so they are set after them. The first refresh and
    // refreshPicker at the end then fill the view.
    picker.showPopover = [this] { openPopover(); };
    picker.closePopover = [this] { popover_->hide(); };
    picker.changed = [this] { refreshPicker(); };
    controller_.changed = [this] { refresh(); };
    controller_.lockButton().changed = [this] { lock_->update(); };

    connect(copyNow_, &QPushButton::clicked, this, [this] { controller_.snapshotViewController().controlClicked(0); });
    connect(snapshotButton_, &QToolButton::clicked, this,
            [this] { controller_.snapshotViewController().controlClicked(1); });
    connect(lock_, &QAbstractButton::clicked, this, [this] { controller_.preAuthorize(); });
    connect(options_, &QPushButton::clicked, this, [this] {
        if (showOptions) showOptions();
    });
    connect(schedule_, &QPushButton::clicked, this, [this] {
        if (schedule) schedule();
    });
    connect(list_, &QListWidget::currentRowChanged, this, [this](int r) {
        // Refilling the list moves the current row too and must not count as a choice. Row -1
        // means that no row is current.
        if (filling_ || r < 0) return;
        auto& picker = controller_.snapshotViewController();
        // If the picker turns the row down, the refill puts the highlight back on the row the
        // picker holds.
        if (!picker.selectRow(size_t(r))) refreshPicker();
    });
    connect(list_, &QListWidget::itemDoubleClicked, this,
            [this] { controller_.snapshotViewController().doubleClickOrEnter(false); });
    popover_->installEventFilter(this);
    refresh();
    refreshPicker();
}

// Places the list with its lower right corner at the upper right corner of the snapshot button.
// The picker is told first, so rows it changes on that call are already in the list when it is
// measured.
void SummaryViewWidget::openPopover() {
    auto& picker = controller_.snapshotViewController();
    picker.popoverWillShow();
    // At most eight rows before the list scrolls; as wide as the longest row.
    int rows = std::min<int>(list_->count(), 8);
    // An empty list has no row to measure and reports -1; 20 stands in for it.
    int rowHeight = list_->sizeHintForRow(0) > 0 ? list_->sizeHintForRow(0) : 20;
    list_->setFixedHeight(rows * rowHeight + 2 * list_->frameWidth() + 4);
    list_->setMinimumWidth(list_->sizeHintForColumn(0) + 30);
    // The size must be settled before the move, which subtracts it. With the anchor at (500, 400),
    // a popover of 200 by 100 goes to (300, 300).
    popover_->adjustSize();
    const QPoint anchor = snapshotButton_->mapToGlobal(QPoint(snapshotButton_->width(), 0));
    popover_->move(anchor.x() - popover_->width(), anchor.y() - popover_->height());
    popover_->show();
    list_->setFocus();
}

bool SummaryViewWidget::eventFilter(QObject* watched, QEvent* event) {
    // However the list goes (a click outside, Escape, a choice), the picker hears of it.
    if (watched == popover_ && event->type() == QEvent::Hide) {
        auto& picker = controller_.snapshotViewController();
        // The check keeps a closing the picker already knows of from being reported a second time.
        if (picker.popoverShown()) {
            picker.popoverWillClose();
            picker.popoverDidClose();
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Kept apart from the picker's own state: Copy Now is enabled only if both this flag and segment 0
// allow it.
void SummaryViewWidget::setCopyNowAllowed(bool allowed) {
    copyNowAllowed_ = allowed;
    refreshPicker();
}

// A child widget starts out 100 wide in Qt until something sizes it, hence the test for more than
// 100.
int SummaryViewWidget::wantedHeight() const {
    // The sentences wrap at the width the view has (before it is laid out, the window's usual one).
    const int width = this->width() > 100 ? this->width() : 520;
    return layout()->totalHeightForWidth(width);
}

void SummaryViewWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Another width wraps the sentences into other lines.
    const int h = wantedHeight();
    // Heights count only when the width changed. A resize that merely gives the view the height it
    // asked for thus causes no further call.
    if (h != lastHeight_ && event->oldSize().width() != event->size().width()) {
        lastHeight_ = h;
        if (heightChanged) heightChanged(h);
    }
}

void SummaryViewWidget::refresh() {
    summary_->setText(QString::fromStdString(controller_.summaryText()));
    lockText_->setText(QString::fromStdString(controller_.lockText()));
    options_->setEnabled(controller_.optionsEnabled());
    schedule_->setEnabled(controller_.scheduleEnabled());
    lock_->update();
    const int h = wantedHeight();
    if (h != lastHeight_) {
        lastHeight_ = h;
        if (heightChanged) heightChanged(h);
    }
}

// Rebuilds the list from the picker's rows in their order. A list row is therefore also the index
// that selectRow and toolTipForRow expect.
void SummaryViewWidget::refreshPicker() {
    auto& picker = controller_.snapshotViewController();
    const auto& state = picker.state();
    copyNow_->setEnabled(state.segmentEnabled[0] && copyNowAllowed_);
    snapshotButton_->setEnabled(state.segmentEnabled[1]);
    auto chosen = picker.snapshot();
    // Without a chosen snapshot the button reads "Now", followed by a small down arrow.
    snapshotButton_->setText(QString::fromStdString((chosen ? chosen->description() : std::string("Now")) + " \u25be"));
    filling_ = true;
    list_->clear();
    const auto& rows = picker.rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        auto* item = new QListWidgetItem(QString::fromStdString(rows[i]->description()), list_);
        if (rows[i]->isMountedByTimeMachine) {
            item->setForeground(QColor(Qt::gray));
            // The row stays in the list, greyed, so the numbers of the rows after it still match
            // the picker's.
            item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
            item->setToolTip(QString::fromStdString(picker.toolTipForRow(i)));
        }
    }
    // Done while filling_ is still set, as it makes the list emit currentRowChanged.
    if (auto r = picker.selectedRow()) list_->setCurrentRow(int(*r));
    filling_ = false;
}
