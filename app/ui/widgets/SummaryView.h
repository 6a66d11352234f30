#pragma once
// The summary view of the main window's information area: the summary
// sentence, the lock with its text, the Copy Now / snapshot control with the
// snapshot list it opens, and the Options and Schedule buttons. It draws
// what its controllers hold and redraws on every change.
#include "app/ui/controllers/SummaryViewController.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>

class QFrame;
class QLabel;
class QListWidget;
class QPushButton;
class QToolButton;

// The lock, drawn for each of its animation frames (and the roll-over pictures).
class LockButton : public QAbstractButton {
public:
    LockButton(PreAuthLockButton& model, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {28, 32}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    PreAuthLockButton& model_;
};

class SummaryViewWidget : public QWidget {
public:
    SummaryViewWidget(SummaryViewController& controller, QWidget* parent = nullptr);

    // The view wants another height (the sentence grew or shrank).
    std::function<void(int height)> heightChanged;
    std::function<void()> showOptions, schedule;

    QPushButton* copyNowButton() const { return copyNow_; }
    QToolButton* snapshotButton() const { return snapshotButton_; }
    QPushButton* optionsButton() const { return options_; }
    QPushButton* scheduleButton() const { return schedule_; }
    QLabel* summaryLabel() const { return summary_; }
    QLabel* lockLabel() const { return lockText_; }
    LockButton* lockButton() const { return lock_; }
    QFrame* snapshotPopover() const { return popover_; }
    QListWidget* snapshotList() const { return list_; }
    // Copy Now may be used: both volumes there and no run going (the main window's).
    void setCopyNowAllowed(bool allowed);
    int wantedHeight() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void refreshPicker();
    void openPopover();

    SummaryViewController& controller_;
    QLabel* summary_ = nullptr;
    QLabel* lockText_ = nullptr;
    LockButton* lock_ = nullptr;
    QPushButton* copyNow_ = nullptr;
    QToolButton* snapshotButton_ = nullptr;
    QPushButton* options_ = nullptr;
    QPushButton* schedule_ = nullptr;
    QFrame* popover_ = nullptr;
    QListWidget* list_ = nullptr;
    bool copyNowAllowed_ = true;
    bool filling_ = false;
    int lastHeight_ = 0;
};
