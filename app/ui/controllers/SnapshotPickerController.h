#pragma once
// The two-segment control of the summary view: segment 0 is Copy Now,
// segment 1 opens a list of the source volume's local snapshots, so that a
// copy can be made from a snapshot instead of the live volume. The first row
// is the live volume, "Now", then the snapshots from newest to oldest. A
// snapshot that is mounted already (in use) is shown gray and cannot be
// chosen. The choice goes to the delegate, which keeps it in the settings
// document; the picker stores nothing itself.
#include "foundation/MLSnapshot.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MLDisk;
class MLDiskVolume;
class SnapshotPickerController;

// One row of the list: a snapshot, or "Now" (the live volume).
class SnapshotDecorated : public MLSnapshot {
public:
    SnapshotDecorated() = default;  // "Now"
    // The snapshot of that name; none when the name is not a snapshot name.
    static std::shared_ptr<SnapshotDecorated> make(const std::string& name);
    bool isMountedByTimeMachine = false;

private:
    explicit SnapshotDecorated(const MLSnapshot& s) : MLSnapshot(s) {}
};

class SnapshotViewControllerDelegate {
public:
    virtual ~SnapshotViewControllerDelegate() = default;
    virtual void snapshotSelectionWillBeginWithSender(SnapshotPickerController& sender) = 0;
    virtual void snapshotSelectedWithSender(SnapshotPickerController& sender) = 0;
    virtual void snapshotSelectionDidEndWithSender(SnapshotPickerController& sender) = 0;
};

// What the control shows, for the widget.
struct SnapshotPickerState {
    std::array<bool, 2> segmentSelected{};
    std::array<bool, 2> segmentEnabled{};
    bool hiddenCopyNowEnabled = false;
    bool operator==(const SnapshotPickerState&) const = default;
};

class SnapshotPickerController {
public:
    static constexpr const char* kInUseToolTip = "Snapshot unavailable: in use by Time Machine";

    SnapshotPickerController();

    std::shared_ptr<MLSnapshot> snapshot() const { return snapshot_; }
    void setSnapshot(std::shared_ptr<MLSnapshot> snapshot);
    const std::shared_ptr<MLDiskVolume>& volume() const { return volume_; }
    void setVolume(std::shared_ptr<MLDiskVolume> volume);
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    void setDelegate(SnapshotViewControllerDelegate* delegate) { delegate_ = delegate; }

    const std::shared_ptr<MLDisk>& representedObject() const { return representedObject_; }
    // The summary view hands over the document's source here: a volume
    // becomes the picker's volume, anything else (an image, nothing) none.
    void setRepresentedObject(std::shared_ptr<MLDisk> object);

    // --- The list ---
    const std::vector<std::shared_ptr<SnapshotDecorated>>& rows() const { return rows_; }
    std::optional<size_t> selectedRow() const { return selectedRow_; }
    // The user selects a row (refused for a row in use): the choice follows.
    bool selectRow(size_t row);
    bool tableViewShouldSelectRow(size_t row) const;
    std::string toolTipForRow(size_t row) const;
    // Rebuilds the list for the volume and selects row 0, without telling the
    // delegate: the document keeps its choice until the user chooses a row.
    void reloadSnapshots();
    // The rows of a volume: none when it has no local snapshots, else one per
    // snapshot, those mounted already marked.
    static std::optional<std::vector<std::shared_ptr<SnapshotDecorated>>> snapshotsMountedByTimeMachine(
        const MLDiskVolume& volume);

    // --- The control ---
    const SnapshotPickerState& state() const { return state_; }
    bool popoverShown() const { return popoverShown_; }
    void controlClicked(long segment);
    void popoverWillShow();
    void popoverWillClose();
    void popoverDidClose();
    // The table's double click (closes the list) or the hidden button's key
    // (closes it and starts Copy Now).
    void doubleClickOrEnter(bool fromHiddenCopyNowButton);
    // Copy Now in the main window (`start:` through the responder chain).
    std::function<void()> start;
    // The widget shows or closes the list, and redraws after a change.
    std::function<void()> showPopover, closePopover, changed;

private:
    void selectionDidChange();
    void refreshSegmentedButton();
    void notify() {
        if (changed) changed();
    }

    std::shared_ptr<MLSnapshot> snapshot_;
    std::shared_ptr<MLDiskVolume> volume_;
    std::shared_ptr<MLDisk> representedObject_;
    bool enabled_ = true;
    SnapshotViewControllerDelegate* delegate_ = nullptr;
    std::vector<std::shared_ptr<SnapshotDecorated>> rows_;
    std::optional<size_t> selectedRow_;
    bool observingSelection_ = true;
    bool popoverShown_ = false;
    SnapshotPickerState state_;
};
