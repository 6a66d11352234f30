/*
 * Builds the schedule dialog once and then keeps it in step with its controller in both
 * directions. User changes go from the controls to the controller's setters, and showState writes
 * the controller's values back, with a shared flag that stops those writes from being reported as
 * user changes. Day and week boxes are identified by their own label text both ways. begin places
 * the dialog over a window and shows it; end only hides it, so the same dialog can be shown again.
 */
#include "app/ui/widgets/ScheduleSheet.h"

#include <QCheckBox>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>

ScheduleSheet::ScheduleSheet(MLScheduleAutomaticCopyController& controller) : controller_(controller) {
    // Created without a parent; begin may later give it one, and then that window's destruction
    // deletes the dialog too. The QPointer turns null when this happens.
    dialog_ = new QDialog(nullptr);
    dialog_->setObjectName("MLScheduleAutomaticCopy");
    dialog_->setWindowTitle("Schedule");
    auto* column = new QVBoxLayout(dialog_);
    column->setContentsMargins(18, 16, 18, 12);
    column->setSpacing(10);

    auto* timeRow = new QHBoxLayout;
    runAtTime_ = new QCheckBox("Copy (source) to (target) at", dialog_);
    time_ = new QTimeEdit(dialog_);
    time_->setDisplayFormat("h:mm AP");
    timeRow->addWidget(runAtTime_);
    timeRow->addWidget(time_);
    timeRow->addStretch(1);
    column->addLayout(timeRow);

    auto* when = new QGroupBox("On these days", dialog_);
    auto* grid = new QGridLayout(when);
    grid->addWidget(new QLabel("Days:", when), 0, 0);
    const auto daySymbols = MLScheduleAutomaticCopyController::shortDayOfWeekSymbols();
    for (std::size_t i = 0; i < daySymbols.size(); ++i) {
        auto* b = new QCheckBox(QString::fromStdString(daySymbols[i]), when);
        days_.push_back(b);
        grid->addWidget(b, 0, int(i) + 1);
    }
    grid->addWidget(new QLabel("Weeks:", when), 1, 0);
    const auto weekSymbols = MLScheduleAutomaticCopyController::shortWeekOfMonthSymbols();
    for (std::size_t i = 0; i < weekSymbols.size(); ++i) {
        auto* b = new QCheckBox(QString::fromStdString(weekSymbols[i]), when);
        weeks_.push_back(b);
        grid->addWidget(b, 1, int(i) + 1);
    }
    column->addWidget(when);

    runOnMount_ = new QCheckBox("Copy whenever (target) is mounted", dialog_);
    column->addWidget(runOnMount_);
    ignoreMissing_ = new QCheckBox("Don't report a missing (source) or (target)", dialog_);
    column->addWidget(ignoreMissing_);
    // buttonTitleTemplates and setButtonTitles both rely on this order: index 0 is the timed run,
    // 1 the run on mount, 2 the missing volume.
    templated_ = {runAtTime_, runOnMount_, ignoreMissing_};

    synopsis_ = new QLabel(dialog_);
    synopsis_->setWordWrap(true);
    synopsis_->setTextFormat(Qt::PlainText);
    synopsis_->setMinimumHeight(48);
    synopsis_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    synopsis_->setFrameShape(QFrame::StyledPanel);
    synopsis_->setMargin(6);
    column->addWidget(synopsis_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton("Cancel", dialog_);
    auto* schedule = new QPushButton("Schedule", dialog_);
    schedule->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(schedule);
    column->addLayout(buttons);

    // The two buttons do not close the dialog themselves; they only tell the controller, and end
    // is what hides it.
    QObject::connect(cancel, &QPushButton::clicked, dialog_, [this] { controller_.cancel(); });
    QObject::connect(schedule, &QPushButton::clicked, dialog_, [this] { controller_.scheduleJob(); });
    // Escape and the window's close button cancel.
    QObject::connect(dialog_, &QDialog::rejected, dialog_, [this] {
        if (controller_.isShown()) controller_.cancel();
    });
    QObject::connect(runAtTime_, &QCheckBox::toggled, dialog_, [this](bool on) {
        if (!filling_) controller_.setShouldRunAtScheduledTime(on);
    });
    QObject::connect(runOnMount_, &QCheckBox::toggled, dialog_, [this](bool on) {
        if (!filling_) controller_.setShouldRunOnMount(on);
    });
    QObject::connect(ignoreMissing_, &QCheckBox::toggled, dialog_, [this](bool on) {
        if (!filling_) controller_.setShouldIgnoreMissingVolume(on);
    });
    QObject::connect(time_, &QTimeEdit::timeChanged, dialog_, [this](const QTime& t) {
        // hour() counts from 0 to 23 whatever the display format: 1:05 PM is sent as 13 and 5.
        if (!filling_) controller_.setTime(t.hour(), t.minute());
    });
    // Collects the labels of the ticked boxes in box order, not in the order of clicking; the
    // labels are the values the controller receives.
    auto chosen = [](const std::vector<QCheckBox*>& boxes) {
        std::vector<std::string> names;
        for (auto* b : boxes)
            if (b->isChecked()) names.push_back(b->text().toStdString());
        return names;
    };
    for (auto* b : days_)
        QObject::connect(b, &QCheckBox::toggled, dialog_, [this, chosen] {
            // Each change sends the whole list of ticked days, so unticking the last one sends an
            // empty list.
            if (!filling_) controller_.setChosenDays(chosen(days_));
        });
    for (auto* b : weeks_)
        QObject::connect(b, &QCheckBox::toggled, dialog_, [this, chosen] {
            if (!filling_) controller_.setChosenWeeks(chosen(weeks_));
        });
}

// Converted to QWidget first, because begin reads a handle back as a QWidget and the alert
// presenter compares it with one.
const void* ScheduleSheet::windowHandle() const { return static_cast<const QWidget*>(dialog_.data()); }

// The pointer is null if the parent window has already deleted the dialog, and deleting null does
// nothing.
ScheduleSheet::~ScheduleSheet() { delete dialog_.data(); }

std::vector<std::string> ScheduleSheet::buttonTitleTemplates() const {
    std::vector<std::string> out;
    for (auto* b : templated_) out.push_back(b->text().toStdString());
    return out;
}

void ScheduleSheet::setButtonTitles(const std::vector<std::string>& titles) {
    // The shorter list decides: two titles leave the third box's text as it was.
    for (std::size_t i = 0; i < titles.size() && i < templated_.size(); ++i)
        templated_[i]->setText(QString::fromStdString(titles[i]));
}

void ScheduleSheet::showState(const ScheduleSheetState& s) {
    // setChecked and setTime emit their signals before they return, so the flag has to stay up for
    // the whole fill.
    filling_ = true;
    runAtTime_->setChecked(s.runAtScheduledTime);
    time_->setTime(QTime(s.hour, s.minute));
    time_->setEnabled(s.timeEnabled);
    auto tick = [](const std::vector<QCheckBox*>& boxes, const std::vector<std::string>& names) {
        for (auto* b : boxes)
            b->setChecked(std::find(names.begin(), names.end(), b->text().toStdString()) != names.end());
    };
    tick(days_, s.chosenDays);
    tick(weeks_, s.chosenWeeks);
    runOnMount_->setChecked(s.runOnMount);
    // A disk image or a volume that cannot be mounted is never "mounted" for a copy.
    runOnMount_->setEnabled(!s.targetVolumeIsImage && !s.targetVolumeIsUnmountable);
    ignoreMissing_->setChecked(s.ignoreMissingVolume);
    synopsis_->setText(QString::fromStdString(s.synopsis));
    filling_ = false;
}

void ScheduleSheet::begin(const void* window) {
    auto* parent = const_cast<QWidget*>(static_cast<const QWidget*>(window));
    if (parent) {
        // setParent hides the widget, and a change of modality takes effect at the next show, so
        // show comes last.
        dialog_->setParent(parent, Qt::Sheet | Qt::Dialog);
        dialog_->setWindowModality(Qt::WindowModal);
    } else {
        dialog_->setWindowModality(Qt::ApplicationModal);
    }
    dialog_->adjustSize();
    dialog_->show();
}

void ScheduleSheet::end() {
    if (dialog_) dialog_->hide();
}
