#pragma once
// The content of the scheduled-copies table: the jobs shown, in order, and
// the selection, with isMultipleSelection kept up to date at each change of
// the selected objects.
#include "app/session/cron/MLCronJob.h"

#include <cstddef>
#include <functional>
#include <vector>

class MLScheduledJobsArrayController {
public:
    const std::vector<MLCronJob>& arrangedObjects() const { return objects_; }
    void addObject(const MLCronJob& job);
    // Removes the entries equal to the job (jobs compare by their crontab line).
    void removeObject(const MLCronJob& job);
    void setContent(std::vector<MLCronJob> jobs);
    bool containsObject(const MLCronJob& job) const;

    const std::vector<std::size_t>& selectionIndexes() const { return selection_; }
    // Indexes past the end are dropped; the order is the table's.
    void setSelectionIndexes(std::vector<std::size_t> indexes);
    std::vector<MLCronJob> selectedObjects() const;
    bool isMultipleSelection() const { return isMultipleSelection_; }

    // Told after every change of the selected objects.
    std::function<void()> onSelectionChange;

private:
    void selectionChanged();
    std::vector<MLCronJob> objects_;
    std::vector<std::size_t> selection_;
    bool isMultipleSelection_ = false;
};
