#pragma once
// The schedule sheet on screen: a window-modal dialog over the
// scheduled-copies window with the run-at-scheduled-time choice and its time,
// the days of the week and weeks of the month, the run-on-mount and
// ignore-missing-volume choices (their titles name the volumes), the schedule
// sentence, and Cancel and Schedule.
#include "app/ui/controllers/MLScheduleAutomaticCopyController.h"

#include <QDialog>
#include <QPointer>

#include <vector>

class QCheckBox;
class QDialog;
class QLabel;
class QPushButton;
class QTimeEdit;
class QWidget;

class ScheduleSheet : public ScheduleSheetView {
public:
    explicit ScheduleSheet(MLScheduleAutomaticCopyController& controller);
    ~ScheduleSheet() override;

    std::vector<std::string> buttonTitleTemplates() const override;
    void setButtonTitles(const std::vector<std::string>& titles) override;
    void showState(const ScheduleSheetState& state) override;
    void begin(const void* window) override;
    void end() override;
    const void* windowHandle() const override;

    QDialog* dialog() const { return dialog_; }

private:
    MLScheduleAutomaticCopyController& controller_;
    QPointer<QDialog> dialog_;
    QCheckBox* runAtTime_ = nullptr;
    QTimeEdit* time_ = nullptr;
    std::vector<QCheckBox*> days_, weeks_;
    QCheckBox* runOnMount_ = nullptr;
    QCheckBox* ignoreMissing_ = nullptr;
    QLabel* synopsis_ = nullptr;
    std::vector<QCheckBox*> templated_;
    bool filling_ = false;
};
