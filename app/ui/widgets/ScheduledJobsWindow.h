#pragma once
// The scheduled-copies window: the table of scheduled copies (name,
// schedule, next run, last run, status; a copy whose last run failed in red),
// the description of the selection below, and the buttons Edit, Delete, Run
// Now, Show Log and Help. A double click edits the schedule; the table's
// context menu offers the same actions.
#include "app/ui/controllers/MLScheduledJobsWindowController.h"
#include "app/ui/widgets/AutosavedWindow.h"

class QLabel;
class QPushButton;
class QTableWidget;

class ScheduledJobsWindow : public AutosavedWindow<ScheduledJobsView> {
public:
    explicit ScheduledJobsWindow(MLScheduledJobsWindowController& controller, QWidget* parent = nullptr);

    void showRows(const std::vector<ScheduledJobRow>& rows, const std::vector<std::size_t>& selection) override;
    void setSummary(const std::string& text, bool placeholder) override;

    QTableWidget* table() const { return table_; }
    QPushButton* button(const QString& title) const;

private:
    void updateButtons();
    MLScheduledJobsWindowController& controller_;
    QTableWidget* table_ = nullptr;
    QLabel* summary_ = nullptr;
    std::vector<QPushButton*> buttons_;
    bool filling_ = false;
};
