// The snapshot picker over real btrfs volumes on loop devices, as root: the
// list ("Now", then newest first), a snapshot mounted elsewhere shown in use
// and not choosable (and the same name on another volume left alone), the
// choice reaching the settings document, reloads that keep it, the control's
// enabled states, the list's keys; and a whole copy in the window from a
// chosen snapshot, which matches the snapshot and not the live volume.
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/ui/tests/UiTestSupport.h"
#include "app/ui/widgets/MainWindow.h"
#include "app/ui/widgets/StatusView.h"
#include "app/ui/widgets/SummaryView.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskManager.h"
#include "foundation/MLDiskVolume.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"
#include "tests/support/session/RunTestSupport.h"

#include <QComboBox>
#include <QFrame>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace mluitest;
using namespace std::chrono_literals;

namespace {

std::string snapshotName(const std::string& date) { return "com.apple.TimeMachine." + date + ".local"; }

// A read-only snapshot of the volume's root under its local-snapshot name.
void takeSnapshot(const fs::path& mp, const std::string& date) {
    // Does nothing when the directory is there already, so several snapshots can be taken of one
    // volume.
    fs::create_directories(mp / ".mlsnapshots");
    auto r = mltest::run(
        {"btrfs", "subvolume", "snapshot", "-r", mp.string(), (mp / ".mlsnapshots" / snapshotName(date)).string()});
    // A fatal failure leaves this function alone, not its caller; therefore the tests ask
    // HasFatalFailure() once their volumes are built.
    ASSERT_EQ(r.status, 0) << r.err;
}

// A snapshot of `volume` mounted elsewhere for the test's life, as another tool would.
struct MountedElsewhere {
    // The snapshot is a subvolume of the same file system, so the volume's own device is mounted
    // with the snapshot's path as its root. A failed mount is reported, but the object is still
    // built.
    MountedElsewhere(const mltest::LoopVolume& volume, const std::string& name) {
        auto r = mltest::run(
            {"mount", "-t", "btrfs", "-o", "ro,subvol=/.mlsnapshots/" + name, volume.device(), at.path().string()});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // The body runs before the member `at` is destroyed, so the directory is no longer a mount
    // point when it is removed.
    ~MountedElsewhere() { mltest::run({"umount", at.path().string()}); }
    mltest::TempDir at{"mlui-snap-elsewhere"};
};

// What the picker told its delegate.
struct RecordingDelegate : SnapshotViewControllerDelegate {
    std::vector<std::string> calls;
    void snapshotSelectionWillBeginWithSender(SnapshotPickerController&) override { calls.push_back("will begin"); }
    void snapshotSelectedWithSender(SnapshotPickerController& s) override {
        calls.push_back("selected " + (s.snapshot() ? s.snapshot()->id() : std::string("Now")));
    }
    void snapshotSelectionDidEndWithSender(SnapshotPickerController&) override { calls.push_back("did end"); }
};

// Turns each row into its id and adds " (in use)" for a marked one, so order and marks can be
// compared in one step.
std::vector<std::string> rowNames(const SnapshotPickerController& p) {
    std::vector<std::string> names;
    for (const auto& r : p.rows()) names.push_back(r->id() + (r->isMountedByTimeMachine ? " (in use)" : ""));
    return names;
}

struct TwoBtrfsVolumes {
    // The members are made before this body runs, so both volumes exist and need just mounting.
    // Volume `b` gets one of the names of `a`, which lets a test tell matching by name from
    // matching by volume.
    TwoBtrfsVolumes() {
        a.mount();
        b.mount();
        mltest::writeFile(a.mountPoint() / "file", "a");
        // Neither rising nor falling by date, so a list in the order of creation, or its reverse,
        // would not pass for newest first.
        for (const char* date : {"2024-01-02-080000", "2024-03-01-120000", "2023-12-31-235959"})
            takeSnapshot(a.mountPoint(), date);
        takeSnapshot(b.mountPoint(), "2024-03-01-120000");
    }
    mltest::LoopVolume a{"btrfs", 128, "PickA"}, b{"btrfs", 128, "PickB"};
};

TEST(SnapshotPicker, ListsNowThenNewestFirstAndMarksOnlyTheSnapshotMountedFromThisVolume) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    FreshApplication fresh;
    TwoBtrfsVolumes v;
    // The snapshots are taken in a constructor, where a failed assertion does not end the test;
    // this line does.
    if (HasFatalFailure()) return;
    // The same name on the other volume, mounted: not this volume's.
    MountedElsewhere other(v.b, snapshotName("2024-03-01-120000"));
    SnapshotPickerController picker;
    RecordingDelegate delegate;
    picker.setDelegate(&delegate);
    // Giving the picker a volume reads its snapshots at once and selects row 0, without a call to
    // the delegate, as the empty list below shows.
    picker.setRepresentedObject(MLDiskVolume::initWithVolumePath(FileURL::directory(v.a.mountPoint().string())));
    EXPECT_EQ(rowNames(picker),
              (std::vector<std::string>{"Now", snapshotName("2024-03-01-120000"), snapshotName("2024-01-02-080000"),
                                        snapshotName("2023-12-31-235959")}));
    EXPECT_EQ(picker.selectedRow(), std::optional<size_t>(0));
    EXPECT_TRUE(picker.state().segmentEnabled[1]);
    EXPECT_TRUE(delegate.calls.empty());
    for (size_t i = 0; i < picker.rows().size(); ++i) EXPECT_TRUE(picker.tableViewShouldSelectRow(i)) << i;

    // Mounted from this volume: in use, gray, with its tool tip, not choosable.
    MountedElsewhere mine(v.a, snapshotName("2024-01-02-080000"));
    // The marks are made when the list is read, so the volume is handed over again after the new
    // mount.
    picker.setRepresentedObject(MLDiskVolume::initWithVolumePath(FileURL::directory(v.a.mountPoint().string())));
    EXPECT_EQ(rowNames(picker), (std::vector<std::string>{"Now", snapshotName("2024-03-01-120000"),
                                                          snapshotName("2024-01-02-080000") + " (in use)",
                                                          snapshotName("2023-12-31-235959")}));
    EXPECT_FALSE(picker.tableViewShouldSelectRow(2));
    EXPECT_EQ(picker.toolTipForRow(2), "Snapshot unavailable: in use by Time Machine");
    EXPECT_EQ(picker.toolTipForRow(1), "");
    // A refused choice answers false and changes nothing: the selected row, the snapshot and the
    // delegate's list are as before.
    EXPECT_FALSE(picker.selectRow(2));
    EXPECT_EQ(picker.selectedRow(), std::optional<size_t>(0));
    EXPECT_FALSE(picker.snapshot());
    EXPECT_TRUE(delegate.calls.empty());

    // The widget draws the row gray and leaves it unselectable.
    SummaryViewController summary;
    // The widget is built before the volume is set, so its list must be filled by the controller's
    // change and not just at construction.
    SummaryViewWidget widget(summary);
    summary.snapshotViewController().setRepresentedObject(
        MLDiskVolume::initWithVolumePath(FileURL::directory(v.a.mountPoint().string())));
    auto* list = widget.snapshotList();
    ASSERT_EQ(list->count(), 4);
    EXPECT_EQ(list->item(0)->text(), "Now");
    EXPECT_FALSE(list->item(2)->flags() & Qt::ItemIsSelectable);
    EXPECT_EQ(list->item(2)->foreground().color(), QColor(Qt::gray));
    EXPECT_EQ(list->item(2)->toolTip(), "Snapshot unavailable: in use by Time Machine");
    EXPECT_TRUE(list->item(1)->flags() & Qt::ItemIsSelectable);
}

// Follows one choice through a summary controller into the settings document and checks what a
// second reading of the list does to it.
TEST(SnapshotPicker, TheChoiceGoesToTheDocumentAndAReloadKeepsIt) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    FreshApplication fresh;
    TwoBtrfsVolumes v;
    if (HasFatalFailure()) return;
    auto doc = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    auto& window = MainControllerServices::shared().mainWindowController();
    // The document is tied to the shared window controller for the length of the test and released
    // at its end, since that controller outlives it.
    doc->addWindowController(&window);
    auto source = MLDiskVolume::initWithVolumePath(FileURL::directory(v.a.mountPoint().string()));
    doc->setSourceVolume(source);
    SummaryViewController summary;
    summary.awakeFromNib();
    auto& picker = summary.snapshotViewController();
    summary.crossFadeViewWillSwitchToSubview();
    // The switch to the view has read the document's source volume: three snapshots and "Now" make
    // four rows.
    ASSERT_EQ(picker.rows().size(), 4u);

    // Row 3 is the oldest snapshot, the one from 2023, so a wrong order in the list would put
    // another id into the document.
    ASSERT_TRUE(picker.selectRow(3));
    ASSERT_TRUE(doc->copyFromSnapshot());
    EXPECT_EQ(doc->copyFromSnapshot()->id(), snapshotName("2023-12-31-235959"));
    EXPECT_EQ(picker.snapshot()->id(), snapshotName("2023-12-31-235959"));
    // Shown again, and the volume's list reread: row 0 is selected, the
    // document keeps the snapshot it has.
    summary.crossFadeViewWillSwitchToSubview();
    // Row and document part here on purpose: reading the list again resets the row, but that reset
    // is not a choice of "Now" and must not clear the snapshot.
    EXPECT_EQ(picker.selectedRow(), std::optional<size_t>(0));
    ASSERT_TRUE(doc->copyFromSnapshot());
    EXPECT_EQ(doc->copyFromSnapshot()->id(), snapshotName("2023-12-31-235959"));
    // "Now" is the live volume.
    ASSERT_TRUE(picker.selectRow(1));
    ASSERT_TRUE(picker.selectRow(0));
    EXPECT_FALSE(doc->copyFromSnapshot());
    EXPECT_FALSE(picker.snapshot());

    // No snapshots on an ext4 volume, none of an image file: nothing to list.
    mltest::LoopVolume plain("ext4", 32, "PickPlain");
    plain.mount();
    picker.setRepresentedObject(MLDiskVolume::initWithVolumePath(FileURL::directory(plain.mountPoint().string())));
    // Not even "Now" is listed, because there is nothing to choose between, and the list's segment
    // is disabled with it.
    EXPECT_TRUE(picker.rows().empty());
    EXPECT_FALSE(picker.state().segmentEnabled[1]);
    mltest::TempDir images("mlui-snap-image");
    picker.setRepresentedObject(MLDiskImageFile::initWithImagePath(FileURL((images / "Some.sparseimage").string())));
    // An image file does not count as a volume for the picker, so the ext4 volume set before must
    // be gone as well.
    EXPECT_FALSE(picker.volume());
    EXPECT_TRUE(picker.rows().empty());
    EXPECT_FALSE(picker.state().segmentEnabled[1]);
    doc->removeWindowController(&window);
}

// The whole state is compared at once, so a part that setEnabled() forgot would show up, both on
// the way down and on the way back.
TEST(SnapshotPicker, DisablingTakesBothSegmentsAndTheHiddenButton) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    FreshApplication fresh;
    TwoBtrfsVolumes v;
    if (HasFatalFailure()) return;
    SnapshotPickerController picker;
    picker.setRepresentedObject(MLDiskVolume::initWithVolumePath(FileURL::directory(v.a.mountPoint().string())));
    EXPECT_EQ(picker.state(), (SnapshotPickerState{{true, true}, {true, true}, true}));
    picker.setEnabled(false);
    EXPECT_EQ(picker.state(), (SnapshotPickerState{{false, false}, {false, false}, false}));
    picker.setEnabled(true);
    EXPECT_EQ(picker.state(), (SnapshotPickerState{{true, true}, {true, true}, true}));
    // While the list is open its segment shows unselected, and selected once it closes.
    picker.controlClicked(1);
    picker.popoverWillShow();
    EXPECT_FALSE(picker.state().segmentSelected[1]);
    // Enabling sets both segments selected when the list is closed, as above; while the list is
    // open it must leave this one unselected.
    picker.setEnabled(true);
    EXPECT_FALSE(picker.state().segmentSelected[1]);
    picker.popoverWillClose();
    picker.popoverDidClose();
    EXPECT_TRUE(picker.state().segmentSelected[1]);
}

// Goes through the real widgets, so the button, the popover, the list's keys and the controller
// have to work together; the popover's changes are awaited in the event loop.
TEST(SnapshotPicker, TheListsEnterKeyClosesItAndStartsCopyNowADoubleClickOnlyClosesIt) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    FreshApplication fresh;
    TwoBtrfsVolumes v;
    if (HasFatalFailure()) return;
    SummaryViewController summary;
    SummaryViewWidget widget(summary);
    widget.show();
    auto& picker = summary.snapshotViewController();
    RecordingDelegate delegate;
    int starts = 0;
    // Counts the starts instead of running a copy; the key and the Copy Now button both end up in
    // this one callback.
    picker.start = [&] { ++starts; };
    picker.setRepresentedObject(MLDiskVolume::initWithVolumePath(FileURL::directory(v.a.mountPoint().string())));
    // Set after the volume, so the recorded calls begin with the first opening of the list.
    picker.setDelegate(&delegate);

    widget.snapshotButton()->click();
    ASSERT_TRUE(runUntil([&] { return widget.snapshotPopover()->isVisible(); }, 2s));
    EXPECT_TRUE(picker.popoverShown());
    // The signal is sent directly, without the mouse presses that would select the row first. That
    // is why the first opening records no selection between its beginning and its end.
    emit widget.snapshotList()->itemDoubleClicked(widget.snapshotList()->item(1));
    ASSERT_TRUE(runUntil([&] { return !widget.snapshotPopover()->isVisible(); }, 2s));
    EXPECT_EQ(starts, 0);
    EXPECT_FALSE(picker.popoverShown());

    widget.snapshotButton()->click();
    ASSERT_TRUE(runUntil([&] { return widget.snapshotPopover()->isVisible(); }, 2s));
    // Changing the current row is already a choice and tells the delegate; the Return key after it
    // closes the list and starts the copy.
    widget.snapshotList()->setCurrentRow(2);
    QTest::keyClick(widget.snapshotList(), Qt::Key_Return);
    ASSERT_TRUE(runUntil([&] { return !widget.snapshotPopover()->isVisible(); }, 2s));
    EXPECT_EQ(starts, 1);
    // The selection stands before the end of the second opening, so the delegate knows the choice
    // by the time the list has closed.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"will begin", "did end", "will begin",
                                                        "selected " + snapshotName("2024-01-02-080000"), "did end"}));
    // Copy Now itself is segment 0.
    widget.copyNowButton()->click();
    EXPECT_EQ(starts, 2);
    // Both buttons must follow the controller's state, not just the values it reports.
    picker.setEnabled(false);
    EXPECT_FALSE(widget.copyNowButton()->isEnabled());
    EXPECT_FALSE(widget.snapshotButton()->isEnabled());
}

// --- A copy from a snapshot in the window ---------------------------------------------------

TEST(SnapshotCopy, ACopyFromAChosenSnapshotMatchesTheSnapshotNotTheLiveVolume) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    FreshApplication fresh;
    // Run as root from end to end: a tree is snapshotted and changed, the window is driven as a
    // user would, and the target is then compared with both states of the source.
    RootRunPlatform platform;
    mltest::LoopVolume source("btrfs", 160, "SnapSrc"), target("ext4", 160, "SnapDst");
    source.mount();
    target.mount();
    const fs::path mp = source.mountPoint();
    {
        mltest::TreeBuilder t(mp);
        t.dir("Users");
        t.dir("Users/me");
        t.dir("Users/me/Documents");
        t.file("Users/me/Documents/letter.txt", "Dear reader, first draft");
        t.file("Users/me/Documents/notes.txt", "kept");
        t.symlink("Users/me/link", "Documents/letter.txt");
    }
    // Taken between the first contents and the changes, so the two states differ in three ways:
    // one file rewritten, one removed and one added.
    takeSnapshot(mp, "2024-02-03-040506");
    if (HasFatalFailure()) return;
    // The live volume moves on after the snapshot.
    mltest::writeFile(mp / "Users/me/Documents/letter.txt", "Dear reader, second draft, much longer");
    fs::remove(mp / "Users/me/Documents/notes.txt");
    mltest::writeFile(mp / "Users/me/new.txt", "made later");

    // Made before the controller and its run, so no notification of the copy is missed.
    mlsessiontest::RunRecorder recorder(false);
    MainController controller;
    MainWindow window(controller);
    ASSERT_TRUE(controller.launch(window));
    ASSERT_TRUE(runUntil([&] { return controller.document() && window.sourcePopup()->isEnabled(); }, 60s));
    controller.document()->setCopyMode(1);
    // The popups are filled while the event loop turns, so each volume is awaited by its mount
    // point before its index is used.
    ASSERT_TRUE(runUntil([&] { return indexOfMount(window.sourcePopup(), mp) >= 0; }, 30s));
    // Setting a combo box's index from code does not emit activated(), the signal of a user's
    // choice, so it is sent by hand.
    emit window.sourcePopup()->activated(indexOfMount(window.sourcePopup(), mp));
    ASSERT_TRUE(runUntil([&] { return indexOfMount(window.targetPopup(), target.mountPoint()) >= 0; }, 30s));
    emit window.targetPopup()->activated(indexOfMount(window.targetPopup(), target.mountPoint()));
    // The button becomes usable once source and target have been accepted; waiting here keeps the
    // later click from falling on a disabled button.
    ASSERT_TRUE(runUntil([&] { return window.copyNowButton()->isEnabled(); }, 30s));

    // The list of the chosen source: "Now" and the one snapshot.
    auto* list = window.summaryView()->snapshotList();
    ASSERT_TRUE(runUntil([&] { return list->count() == 2; }, 10s)) << list->count();
    EXPECT_TRUE(window.summaryView()->snapshotButton()->isEnabled());
    // Row 1 is the one snapshot, below "Now". The choice is made in the list widget and must
    // arrive in the controller's document.
    list->setCurrentRow(1);
    auto doc = controller.document();
    ASSERT_TRUE(doc->copyFromSnapshot());
    EXPECT_EQ(doc->copyFromSnapshot()->id(), snapshotName("2024-02-03-040506"));
    // A copy from a snapshot cannot be scheduled (the change reaches the view on the next turn).
    EXPECT_TRUE(runUntil([&] { return !window.summaryView()->scheduleButton()->isEnabled(); }, 5s));
    // The sentence tells where the files come from.
    ASSERT_TRUE(runUntil(
        [&] { return controller.summaryViewController().summaryText().find("from the snapshot") != std::string::npos; },
        10s))
        << controller.summaryViewController().summaryText();

    // Pictures are saved only when the variable names a directory. The block ends on view 0 again,
    // so the copy starts from the same view with or without them.
    if (const char* dir = std::getenv("ML_SCREENSHOT_DIR")) {
        window.show();
        controller.displayInfoViewAtIndex(0);
        runEventLoopFor(300ms);
        EXPECT_TRUE(window.grab().save(QString("%1/summary-view.png").arg(dir), "PNG"));
        controller.displayInfoViewAtIndex(1);
        runEventLoopFor(300ms);
        EXPECT_TRUE(window.grab().save(QString("%1/options-view.png").arg(dir), "PNG"));
        controller.displayInfoViewAtIndex(0);
        runEventLoopFor(100ms);
    }
    // With the confirmation off, no question about overwriting the target can stand between the
    // click and the run.
    MLAppSettings::sharedSettings().setShouldConfirmTargetOverwrite(false);
    window.copyNowButton()->click();
    // Either ending stops the wait, so an aborted run is reported at once instead of after 120
    // seconds.
    EXPECT_TRUE(runUntil(
        [&] {
            return recorder.has(CommandProcessor::kTranscriptCompleteNotification) ||
                   recorder.has(CommandProcessor::kTranscriptAbortedNotification);
        },
        120s));
    runEventLoopFor(300ms);
    // The last notification has to be the completion; the turn of the loop just before gives a
    // later one the time to arrive and be noticed.
    EXPECT_EQ(recorder.names().back(), CommandProcessor::kTranscriptCompleteNotification)
        << ::testing::PrintToString(recorder.names());
    // The run forgets the snapshot; the snapshot's mount is gone.
    EXPECT_FALSE(doc->copyFromSnapshot());
    EXPECT_TRUE(window.sourcePopup()->isEnabled() || window.informationViewIndex() == 2);
    // The controller and the agent are shut down before the trees are read, so neither is still at
    // work on the volumes during the comparison.
    controller.applicationWillTerminate();
    stopAgent();

    mltest::CompareOptions o;
    // The root directories themselves are left out of the metadata comparison; what lies below
    // them is still compared.
    o.compareRootMetadata = false;
    const fs::path snapshot = mp / ".mlsnapshots" / snapshotName("2024-02-03-040506");
    auto diff = mltest::compareTrees(snapshot, target.mountPoint(), o);
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
    EXPECT_EQ(mltest::readFile(target.mountPoint() / "Users/me/Documents/letter.txt"), "Dear reader, first draft");
    EXPECT_TRUE(fs::exists(target.mountPoint() / "Users/me/Documents/notes.txt"));
    EXPECT_FALSE(fs::exists(target.mountPoint() / "Users/me/new.txt"));
    // The counterpart of the comparison above: the live volume must differ, or a match with the
    // snapshot would prove nothing about where the files came from.
    EXPECT_FALSE(mltest::compareTrees(mp, target.mountPoint(), o).empty());
    // Only the volume itself is mounted from the source's device now.
    EXPECT_EQ(mltest::run({"findmnt", "-n", "-r", "-o", "FSROOT", "--source", source.device()}).out, "/\n");
}

}  // namespace
