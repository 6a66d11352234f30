/*
 * Holds a list of jobs and a selection kept as indexes into it. Every change of the list ends in
 * setSelectionIndexes, which cleans the indexes, updates the multiple-selection flag and calls
 * onSelectionChange, so the indexes stay within the list.
 */
#include "app/ui/controllers/MLScheduledJobsArrayController.h"

#include <algorithm>

void MLScheduledJobsArrayController::addObject(const MLCronJob& job) {
    objects_.push_back(job);
    // A new object is selected, as the array controller selects what it inserts.
    setSelectionIndexes({objects_.size() - 1});
}

void MLScheduledJobsArrayController::removeObject(const MLCronJob& job) {
    // Remembered as jobs because erasing shifts the indexes: with row 2 selected, removing row 0
    // must leave row 1 selected.
    auto selected = selectedObjects();
    std::erase(objects_, job);
    std::erase(selected, job);
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < objects_.size(); ++i)
        if (std::find(selected.begin(), selected.end(), objects_[i]) != selected.end()) keep.push_back(i);
    setSelectionIndexes(std::move(keep));
}

void MLScheduledJobsArrayController::setContent(std::vector<MLCronJob> jobs) {
    objects_ = std::move(jobs);
    setSelectionIndexes({});
}

bool MLScheduledJobsArrayController::containsObject(const MLCronJob& job) const {
    return std::find(objects_.begin(), objects_.end(), job) != objects_.end();
}

void MLScheduledJobsArrayController::setSelectionIndexes(std::vector<std::size_t> indexes) {
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    // With three jobs, {3, 1, 1} ends as {1}: sorted, made unique, then cut to the list.
    std::erase_if(indexes, [&](std::size_t i) { return i >= objects_.size(); });
    selection_ = std::move(indexes);
    selectionChanged();
}

std::vector<MLCronJob> MLScheduledJobsArrayController::selectedObjects() const {
    std::vector<MLCronJob> out;
    for (auto i : selection_) out.push_back(objects_[i]);
    return out;
}

void MLScheduledJobsArrayController::selectionChanged() {
    // Updated before the callback, so a listener reads the new value.
    isMultipleSelection_ = selection_.size() > 1;
    if (onSelectionChange) onSelectionChange();
}
