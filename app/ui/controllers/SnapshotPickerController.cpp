/*
 * Builds the list of a volume's local snapshots and turns clicks and row choices into a snapshot
 * choice, where null stands for the live volume. Setting the volume or the represented object
 * rebuilds the rows; choosing a row stores the choice first and then calls the delegate, which can
 * read it from the sender. The button state follows from the enabled flag, the rows and whether
 * the list is open, and the widget hears of changes through `changed`.
 */
#include "app/ui/controllers/SnapshotPickerController.h"

#include "foundation/MLDiskVolume.h"
#include "platform/disks/MountTable.h"

#include <algorithm>
#include <cstdio>

std::shared_ptr<SnapshotDecorated> SnapshotDecorated::make(const std::string& name) {
    auto s = MLSnapshot::make(name);
    if (!s) return nullptr;
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<SnapshotDecorated>(new SnapshotDecorated(*s));
}

SnapshotPickerController::SnapshotPickerController() { refreshSegmentedButton(); }

// Calls the delegate even when code, not the user, sets the snapshot, so a delegate that calls
// this from its own selected handler would recurse. The selected row stays where it was.
void SnapshotPickerController::setSnapshot(std::shared_ptr<MLSnapshot> snapshot) {
    snapshot_ = std::move(snapshot);
    if (delegate_) delegate_->snapshotSelectedWithSender(*this);
}

void SnapshotPickerController::setVolume(std::shared_ptr<MLDiskVolume> volume) {
    volume_ = std::move(volume);
    reloadSnapshots();
}

void SnapshotPickerController::setEnabled(bool enabled) {
    enabled_ = enabled;
    refreshSegmentedButton();
}

void SnapshotPickerController::setRepresentedObject(std::shared_ptr<MLDisk> object) {
    representedObject_ = std::move(object);
    // A null object or one of another type casts to null, and the reload then leaves an empty list
    // with segment 1 disabled.
    volume_ = std::dynamic_pointer_cast<MLDiskVolume>(representedObject_);
    reloadSnapshots();
}

std::optional<std::vector<std::shared_ptr<SnapshotDecorated>>> SnapshotPickerController::snapshotsMountedByTimeMachine(
    const MLDiskVolume& volume) {
    const auto& listed = volume.volumeLocalSnapshots();
    if (listed.empty()) return std::nullopt;
    std::vector<std::shared_ptr<SnapshotDecorated>> rows;
    // Names that make rejects are dropped, so the result can be an empty list rather than none.
    for (const auto& s : listed)
        if (auto row = SnapshotDecorated::make(s->id())) rows.push_back(std::move(row));
    // In use: the mount table has the snapshot mounted (a copy from it, or a
    // mount of the user's); only rows whose mount is found are marked.
    const auto mountPath = volume.mountPath();
    if (mountPath) {
        const auto mounts = platform::disks::readMountInfo();
        for (auto& row : rows)
            row->isMountedByTimeMachine = platform::disks::localSnapshotIsMounted(*mountPath, row->id(), mounts);
    }
    return rows;
}

void SnapshotPickerController::reloadSnapshots() {
    // While this is false, selectRow moves the selection without changing the choice or calling
    // the delegate.
    observingSelection_ = false;
    rows_.clear();
    selectedRow_.reset();
    if (volume_) {
        if (auto listed = snapshotsMountedByTimeMachine(*volume_)) {
            // Ascending, then reversed: 09:00, 12:00, 10:00 becomes 12:00, 10:00, 09:00, and "Now"
            // goes in front as row 0.
            std::stable_sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) { return *a < *b; });
            std::reverse(listed->begin(), listed->end());
            rows_.push_back(std::make_shared<SnapshotDecorated>());
            rows_.insert(rows_.end(), listed->begin(), listed->end());
        }
        if (!rows_.empty()) selectedRow_ = 0;
    }
    observingSelection_ = true;
    state_.segmentEnabled[1] = enabled_ && !rows_.empty();
    notify();
}

bool SnapshotPickerController::tableViewShouldSelectRow(size_t row) const {
    return row < rows_.size() && !rows_[row]->isMountedByTimeMachine;
}

std::string SnapshotPickerController::toolTipForRow(size_t row) const {
    return row < rows_.size() && rows_[row]->isMountedByTimeMachine ? kInUseToolTip : "";
}

bool SnapshotPickerController::selectRow(size_t row) {
    if (!tableViewShouldSelectRow(row)) return false;
    selectedRow_ = row;
    if (observingSelection_) selectionDidChange();
    notify();
    return true;
}

void SnapshotPickerController::selectionDidChange() {
    if (!selectedRow_ || *selectedRow_ >= rows_.size()) return;
    const auto& row = rows_[*selectedRow_];
    // The live volume is stored as null; for a snapshot a plain MLSnapshot is made from the id,
    // without the row's in-use mark.
    if (row->ts() == "Now")
        snapshot_ = nullptr;
    else
        snapshot_ = MLSnapshot::make(row->id());
    if (delegate_) delegate_->snapshotSelectedWithSender(*this);
}

void SnapshotPickerController::controlClicked(long segment) {
    switch (segment) {
        case 0:
            state_.segmentSelected[0] = true;
            notify();
            if (start) start();
            break;
        case 1:
            if (!state_.segmentEnabled[1]) return;
            // The segment is shown unselected while the list is open; popoverWillClose selects it
            // again.
            state_.segmentSelected[1] = false;
            notify();
            if (showPopover) showPopover();
            break;
        default:
            std::printf("Invalid segment %ld\n", segment);
            std::fflush(stdout);
            break;
    }
}

void SnapshotPickerController::popoverWillShow() {
    popoverShown_ = true;
    if (delegate_) delegate_->snapshotSelectionWillBeginWithSender(*this);
}

void SnapshotPickerController::popoverWillClose() {
    state_.segmentSelected[1] = true;
    notify();
}

void SnapshotPickerController::popoverDidClose() {
    popoverShown_ = false;
    if (delegate_) delegate_->snapshotSelectionDidEndWithSender(*this);
}

void SnapshotPickerController::doubleClickOrEnter(bool fromHiddenCopyNowButton) {
    // The list is asked to close before the copy starts. popoverShown_ stays true until
    // popoverDidClose is called.
    if (popoverShown_ && closePopover) closePopover();
    if (fromHiddenCopyNowButton && state_.hiddenCopyNowEnabled && start) start();
}

void SnapshotPickerController::refreshSegmentedButton() {
    state_.segmentSelected[0] = enabled_;
    state_.segmentEnabled[0] = enabled_;
    // An open list has its segment unselected, and enabling or disabling must not alter that.
    if (!popoverShown_) state_.segmentSelected[1] = enabled_;
    state_.segmentEnabled[1] = enabled_ && !rows_.empty();
    state_.hiddenCopyNowEnabled = enabled_;
    notify();
}
