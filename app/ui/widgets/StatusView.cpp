/*
 * Shows the phases and actions of a running copy as rows of widgets, with the Stop and View Log
 * buttons below. The controller's changed callback queues a sync, and sync compares the
 * controller's list with the one the widgets were built for: a different list means a rebuild,
 * otherwise the widgets are updated in place. Widgets and controller rows are paired by index
 * alone, so both sides must keep the same order. Button presses go back to the controller, which
 * must outlive the view. When a sync alters the size hint, heightChanged passes the new height on.
 */
#include "app/ui/widgets/StatusView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Side of a state picture in pixels. The check mark, cross and dot in phaseImage stand at constant
// coordinates chosen for this size, so another value means moving them too.
constexpr int kImageSize = 22;

// Black leaves the switch by break and shares the last return with a value outside the enum, so a
// colour comes back in either case.
QColor colorOf(RowColor c) {
    switch (c) {
        case RowColor::Gray:
            return QColor(140, 140, 140);
        case RowColor::DarkGray:
            return QColor(85, 85, 85);
        case RowColor::Red:
            return QColor(200, 30, 30);
        case RowColor::Black:
            break;
    }
    return QColor(20, 20, 20);
}

// The four state pictures: a grey ring while pending, a blue disc while
// active, a green disc with a check mark, a red disc with a cross.
QPixmap phaseImage(const std::string& name) {
    QPixmap p(kImageSize, kImageSize);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    // The inset of 2 leaves room for the ring's pen, which is 2 wide and reaches 1 beyond the
    // rectangle: the ring covers 1 to 21 of the 22 pixels.
    QRectF r(2, 2, kImageSize - 4, kImageSize - 4);
    if (name == "pending") {
        g.setPen(QPen(QColor(170, 170, 170), 2));
        g.drawEllipse(r);
        return p;
    }
    // A name that is none of the four turns red here and gets the white dot below, not the cross.
    QColor fill = name == "active"     ? QColor(40, 110, 220)
                  : name == "complete" ? QColor(40, 160, 70)
                                       : QColor(205, 40, 40);
    g.setPen(Qt::NoPen);
    g.setBrush(fill);
    g.drawEllipse(r);
    g.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (name == "complete") {
        g.drawPolyline(QPolygonF({QPointF(6.5, 11.5), QPointF(9.5, 14.5), QPointF(15.5, 7.5)}));
    } else if (name == "error") {
        g.drawLine(QPointF(7.5, 7.5), QPointF(14.5, 14.5));
        g.drawLine(QPointF(14.5, 7.5), QPointF(7.5, 14.5));
    } else {
        g.setBrush(Qt::white);
        g.setPen(Qt::NoPen);
        g.drawEllipse(QRectF(8, 8, 6, 6));
    }
    return p;
}

// The text is escaped because the label reads the result as HTML. RowColor::Gray, for example,
// gives color:#8c8c8c.
QString colored(const char* text, RowColor c) {
    return QString("<span style=\"color:%1\">%2</span>")
        .arg(colorOf(c).name(), QString::fromUtf8(text).toHtmlEscaped());
}

}  // namespace

StatusView::StatusView(StatusViewController& controller, QWidget* parent) : QWidget(parent), controller_(controller) {
    setObjectName("status");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(8);
    rowsHolder_ = new QWidget(this);
    rows_ = new QVBoxLayout(rowsHolder_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(10);
    column->addWidget(rowsHolder_);
    column->addStretch(1);
    auto* buttons = new QHBoxLayout;
    viewLog_ = new QPushButton("View Log", this);
    viewLog_->setVisible(false);
    buttons->addWidget(viewLog_);
    buttons->addStretch(1);
    stop_ = new QPushButton(this);
    stop_->setMinimumWidth(90);
    buttons->addWidget(stop_);
    column->addLayout(buttons);
    connect(stop_, &QPushButton::clicked, this, [this] { controller_.pressStopButton(); });
    connect(viewLog_, &QPushButton::clicked, this, [this] {
        if (controller_.showLog) controller_.showLog();
    });
    controller_.changed = [this] { scheduleSync(); };
    // Drawn directly, not through the queue, so the rows exist when the constructor returns.
    // heightChanged is still empty here, so this first height is stored without a call.
    sync();
}

// The controller would otherwise keep a lambda that points at a destroyed view.
StatusView::~StatusView() { controller_.changed = nullptr; }

void StatusView::scheduleSync() {
    // Many changes come at once (a phase and its action start together): one redraw for all.
    if (syncQueued_) return;
    syncQueued_ = true;
    // A zero timer fires once control is back in the event loop. The flag is cleared before sync,
    // so a change reported during the redraw queues another one.
    QTimer::singleShot(0, this, [this] {
        syncQueued_ = false;
        sync();
    });
}

// Throws away the row widgets and makes new ones, still without texts or pictures; syncPhase fills
// them in right afterwards. The fades stop first because their handlers look up phases_ by index
// and would otherwise tick on a new row.
void StatusView::rebuild() {
    for (auto& p : phases_)
        if (p.fade) p.fade->stop();
    phases_.clear();
    // takeAt hands over the layout item but not its widget, so the two are freed separately.
    // Deleting the box takes its labels and bar along, as they are its children.
    while (auto* item = rows_->takeAt(0)) {
        if (auto* w = item->widget()) w->deleteLater();
        delete item;
    }
    for (const auto& row : controller_.phases()) {
        PhaseWidgets w;
        auto* box = new QWidget(rowsHolder_);
        auto* v = new QVBoxLayout(box);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(3);
        auto* header = new QHBoxLayout;
        header->setSpacing(8);
        w.image = new QLabel(box);
        w.image->setFixedSize(kImageSize, kImageSize);
        w.title = new QLabel(box);
        QFont bold = w.title->font();
        bold.setBold(true);
        w.title->setFont(bold);
        w.indicator = new QProgressBar(box);
        w.indicator->setTextVisible(false);
        w.indicator->setFixedWidth(170);
        w.indicator->setFixedHeight(12);
        w.indicator->setVisible(false);
        header->addWidget(w.image);
        header->addWidget(w.title, 1);
        header->addWidget(w.indicator);
        v->addLayout(header);
        for (std::size_t i = 0; i < row->actions().size(); ++i) {
            ActionWidgets a;
            auto* line = new QHBoxLayout;
            // The picture's width plus the header's spacing, 22 + 8 = 30, puts the marks under the
            // start of the phase title.
            line->setContentsMargins(kImageSize + 8, 0, 0, 0);
            line->setSpacing(0);
            a.mark = new QLabel(box);
            // The one tab stop of the row's text.
            a.mark->setFixedWidth(16);
            a.mark->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            a.text = new QLabel(box);
            a.text->setWordWrap(true);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(1);
            texts->addWidget(a.text);
            a.detailColumn = new QVBoxLayout;
            a.detailColumn->setSpacing(1);
            texts->addLayout(a.detailColumn);
            line->addWidget(a.mark);
            line->addLayout(texts, 1);
            v->addLayout(line);
            w.actions.push_back(a);
        }
        rows_->addWidget(box);
        phases_.push_back(std::move(w));
    }
    // The address serves only for comparison in sync and is not followed.
    builtFor_ = controller_.phases().empty() ? nullptr : controller_.phases().front().get();
    builtCount_ = controller_.phases().size();
}

void StatusView::startFade(PhaseWidgets& w, const std::string& image) {
    // The fade begins with the picture now on the label. If a fade is already running, that is the
    // half-mixed one, so the change goes on from what the user sees.
    w.from =
        w.image->pixmap().isNull() ? phaseImage(w.shownImage.empty() ? "pending" : w.shownImage) : w.image->pixmap();
    w.to = phaseImage(image);
    w.fadeFrame = 0;
    if (!w.fade) {
        // Made once per phase widget and reused for later fades. Ten steps of 1000 / 15 = 66 ms
        // take about two thirds of a second.
        w.fade = new QTimer(this);
        w.fade->setInterval(1000 / 15);
        // The handler keeps an index, not a reference, since phases_ may be cleared or moved. The
        // subtraction requires w to be an element of phases_.
        const std::size_t index = static_cast<std::size_t>(&w - phases_.data());
        connect(w.fade, &QTimer::timeout, this, [this, index] {
            if (index >= phases_.size()) return;
            auto& p = phases_[index];
            ++p.fadeFrame;
            QPixmap mixed(p.to.size());
            mixed.fill(Qt::transparent);
            QPainter g(&mixed);
            g.drawPixmap(0, 0, p.from);
            // The new picture covers the old one more with each step: half at frame 5, fully at
            // frame 10, when the timer stops.
            g.setOpacity(p.fadeFrame / 10.0);
            g.drawPixmap(0, 0, p.to);
            g.end();
            p.image->setPixmap(mixed);
            if (p.fadeFrame >= 10) {
                p.fade->stop();
                p.fadeFrame = 0;
            }
        });
    }
    w.fade->start();
}

void StatusView::syncPhase(PhaseWidgets& w, const StatusPhaseRow& row) {
    w.title->setText(QString::fromStdString(row.title()));
    w.title->setStyleSheet(row.state() == kRowPending ? "color: #8c8c8c" : "");
    if (row.image() != w.shownImage) {
        if (row.imageCrossFades() && !w.shownImage.empty())
            startFade(w, row.image());
        else
            w.image->setPixmap(phaseImage(row.image()));
        // Set after startFade, which may still need the name of the old picture. An empty name
        // marks a new row, whose first picture appears without a fade.
        w.shownImage = row.image();
    }
    auto* bar = w.indicator;
    switch (row.indicatorMode()) {
        case StatusPhaseRow::kDeterminateBar:
            bar->setFixedWidth(170);
            bar->setRange(0, 1000);
            // The bar counts in thousandths: 0.256 becomes 256, and 1.2 is clamped to 1000.
            bar->setValue(static_cast<int>(std::clamp(row.indicatorValue(), 0.0, 1.0) * 1000));
            break;
        case StatusPhaseRow::kIndeterminateBar:
            bar->setFixedWidth(170);
            // A range from 0 to 0 is Qt's way to ask for a busy bar without a value.
            bar->setRange(0, 0);
            break;
        case StatusPhaseRow::kSpinner:
            // A small busy indicator at the right end of the bar's place.
            bar->setFixedWidth(28);
            bar->setRange(0, 0);
            break;
        default:
            break;
    }
    bar->setVisible(row.indicatorVisible() && row.indicatorMode() != StatusPhaseRow::kNoIndicator);
    for (std::size_t i = 0; i < row.actions().size() && i < w.actions.size(); ++i) {
        const auto& action = *row.actions()[i];
        auto& a = w.actions[i];
        a.mark->setText(colored(action.mark(), action.markColor()));
        // The row's text is its mark, a tab and the state's message.
        std::string text = action.text();
        // The mark has its own label, so only the part after the first tab is used; a text without
        // a tab is taken whole.
        auto tab = text.find('\t');
        std::string message = tab == std::string::npos ? text : text.substr(tab + 1);
        a.text->setText(QString::fromStdString(message).toHtmlEscaped());
        a.text->setStyleSheet(action.state() == kRowPending ? "color: #8c8c8c" : "");
        const auto details = action.details();
        // Detail labels are added when needed and not removed until a rebuild. With three labels
        // and one detail, the loop below fills the first and hides the other two for later use.
        while (a.details.size() < details.size()) {
            auto* l = new QLabel(a.text->parentWidget());
            QFont f = l->font();
            f.setPointSizeF(f.pointSizeF() * 0.9);
            f.setStyleHint(QFont::Monospace);
            l->setFont(f);
            a.detailColumn->addWidget(l);
            a.details.push_back(l);
        }
        for (std::size_t k = 0; k < a.details.size(); ++k) {
            if (k < details.size()) {
                a.details[k]->setText(QString::fromStdString(details[k].text));
                a.details[k]->setStyleSheet(QString("color: %1").arg(colorOf(details[k].color).name()));
                a.details[k]->setVisible(true);
            } else {
                a.details[k]->setVisible(false);
            }
        }
    }
}

void StatusView::sync() {
    const auto& rows = controller_.phases();
    const void* first = rows.empty() ? nullptr : rows.front().get();
    if (first != builtFor_ || rows.size() != builtCount_) rebuild();
    for (std::size_t i = 0; i < rows.size() && i < phases_.size(); ++i) syncPhase(phases_[i], *rows[i]);
    stop_->setText(QString::fromStdString(controller_.stopButtonTitle()));
    stop_->setEnabled(controller_.stopButtonEnabled());
    viewLog_->setVisible(controller_.viewLogButtonVisible());
    // Read after the rows are updated, because wrapped texts and shown or hidden details change
    // the size hint.
    const int h = sizeHint().height();
    if (h != lastHeight_) {
        lastHeight_ = h;
        if (heightChanged) heightChanged(h);
    }
}
