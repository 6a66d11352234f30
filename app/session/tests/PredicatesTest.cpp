/*
 * Exercises the yes/no questions a session settings document answers by name through
 * answerPredicate(), and the sentences it builds to describe a copy and its schedule. Two table
 * tests set the system version on the shared application settings, build a document with doc(),
 * store the row's options and compare the answers. Two further tests compare the synopses, one for
 * a restore from an image and one for a copy between volumes. The application settings and the one
 * fake window are shared by the documents a test makes, so doc() first detaches the document shown
 * before. Image rows work on paths alone, while the volume tests mount real loop devices and need
 * root.
 */
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLSnapshot.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace mlsessiontest;

namespace {
// Members are destroyed in reverse order after the destructor body has run, so the body can still
// use the shell, and the settings home outlives both.
struct PredicateFixture : ::testing::Test {
    FreshSettings home;
    FakeMainController shell;
    // Detaches the last document while its window controller still exists, then runs what is
    // queued on the main queue, so that no queued work is left to reach the shell or the settings
    // after they are gone.
    ~PredicateFixture() override {
        if (auto d = shell.mainWindowController().document()) d->removeWindowController(&shell.mainWindowController());
        platform::dispatch::drainMainQueue();
    }
    MLAppSettings& app() { return MLAppSettings::sharedSettings(); }
    // Makes a new document for the source and target and shows it in the fixture's single window.
    // The previous document is detached first, so the window holds one document at a time. This
    // matters because some answers, such as the application's run mode, depend on the document in
    // the window. A null volume is passed on as it is, but its name is not set, since there is no
    // object to ask.
    MLSessionSettings::Ptr doc(MLSessionSettings::Disk s, MLSessionSettings::Disk t) {
        if (auto d = shell.mainWindowController().document()) d->removeWindowController(&shell.mainWindowController());
        auto d = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
        d->addWindowController(&shell.mainWindowController());
        d->setSourceVolume(s);
        d->setTargetVolume(t);
        if (s) d->setSourceVolumeName(s->name());
        if (t) d->setTargetVolumeName(t->name());
        return d;
    }
    // Builds the disk from a path only. The "/i/..." files are not created by these tests, so the
    // expected answers cannot rest on the contents of an image.
    static MLSessionSettings::Disk image(const std::string& p) { return std::make_shared<MLDiskImageFile>(FileURL(p)); }
};
}  // namespace

TEST_F(PredicateFixture, ImageTargetsAndUponSuccessActions) {
    // A row lists in "want" just the predicates it is about; the others are not checked for that
    // combination. The action and copy mode are the raw stored numbers, and the row's title tells
    // which choice is meant: the "shut down" row stores 3, "sleep" 4 and "quit" 5.
    struct Case {
        const char* what;
        MLSessionSettings::Disk source, target;
        MLSystemVersion system;
        long copyMode;
        long action;
        bool storedASR;
        std::map<std::string, bool> want;
    };
    // One source serves all the rows, so their answers differ only through the target, the system
    // version and the stored options.
    auto sparseSrc = image("/i/Source.sparseimage");
    std::vector<Case> cases = {
        {"erase onto a read-only image",
         sparseSrc,
         image("/i/New.dmg"),
         {12, 0, 0},
         0,
         0,
         true,
         {{"shouldEraseTarget", false}, {"shouldMountTargetImage", false}, {"shouldCreateASRimage", true}}},
        {"erase onto a writable image",
         sparseSrc,
         image("/i/Copy.sparseimage"),
         {12, 0, 0},
         0,
         0,
         true,
         {{"shouldEraseTarget", true}, {"shouldMountTargetImage", true}, {"shouldCreateASRimage", false}}},
        // An image source is a restore, whose copy mode reads Erase, then Copy whatever is stored.
        {"smart update stored, restoring onto a writable image",
         sparseSrc,
         image("/i/Copy.sparsebundle"),
         {12, 0, 0},
         1,
         0,
         false,
         {{"shouldEraseTarget", true}, {"shouldMountTargetImage", true}, {"shouldStayInMirrorlark", true}}},
        {"reboot from an image target is never done",
         sparseSrc,
         image("/i/Copy.sparseimage"),
         {10, 10, 0},
         1,
         1,
         false,
         {{"shouldRebootFromTarget", false},
          {"shouldSetTargetAsStartupDisk", false},
          {"shouldStayInMirrorlark", false}}},
        {"shut down",
         sparseSrc,
         image("/i/C.sparseimage"),
         {12, 0, 0},
         1,
         3,
         false,
         {{"shouldShutdownComputer", true}, {"needsSleepOrShutdownPermission", true}, {"shouldSleepComputer", false}}},
        {"sleep",
         sparseSrc,
         image("/i/C.sparseimage"),
         {12, 0, 0},
         1,
         4,
         false,
         {{"shouldSleepComputer", true}, {"needsSleepOrShutdownPermission", true}}},
        {"quit",
         sparseSrc,
         image("/i/C.sparseimage"),
         {12, 0, 0},
         1,
         5,
         false,
         {{"shouldQuitMirrorlark", true}, {"needsSleepOrShutdownPermission", false}}},
        {"unmount an image target is never done",
         sparseSrc,
         image("/i/C.sparseimage"),
         {12, 0, 0},
         1,
         6,
         false,
         {{"shouldUnmountTargetVolume", false}}},
        {"macOS 11: no system-volume steps",
         sparseSrc,
         image("/i/C.sparseimage"),
         {11, 0, 0},
         0,
         0,
         false,
         {{"shouldCopySystemVolumeMember", false},
          {"shouldBlessTargetSystem", false},
          {"shouldUpdatePrebindingOnTarget", false},
          {"shouldRebuildKEXTCacheOnTarget", false},
          {"shouldUpdateAPFSSupportVolumes", false},
          {"shouldRestoreTargetIndexing", true}}},
        {"10.12 with an image source updates prebinding",
         sparseSrc,
         image("/i/C.sparseimage"),
         {10, 12, 0},
         0,
         0,
         false,
         {{"shouldUpdatePrebindingOnTarget", true}, {"shouldUseSnapshot", false}}},
        {"10.3 restores no indexing",
         sparseSrc,
         image("/i/C.sparseimage"),
         {10, 3, 0},
         0,
         0,
         false,
         {{"shouldRestoreTargetIndexing", false}}},
        {"no predicate of that name",
         sparseSrc,
         image("/i/C.sparseimage"),
         {12, 0, 0},
         0,
         0,
         false,
         {{"shouldFormatTheUniverse", false}, {"isScheduled", false}, {"needsVolumeUnlockPreauthorization", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The version lives in the shared settings and stays until the next row replaces it, so
        // each row must set it before asking anything.
        app().setSystemVersion(c.system);
        auto d = doc(c.source, c.target);
        d->setCopyMode(c.copyMode);
        d->setUponSuccessAction(c.action);
        // The stored flag alone does not decide the answer. The first two rows both store true,
        // yet shouldCreateASRimage is true for "New.dmg" and false for "Copy.sparseimage", where
        // shouldEraseTarget and shouldMountTargetImage become true instead.
        d->setShouldCreateASRimage(c.storedASR);
        // Predicates are looked up by string, and an unknown name answers false rather than
        // failing. A misspelt name in a row expecting false would therefore pass unnoticed; rows
        // expecting true do not have this problem.
        for (const auto& [name, want] : c.want) EXPECT_EQ(d->answerPredicate(name), want) << name;
    }
}

// Asks the same kind of questions about mounted volumes, where a source can hold a system and a
// target can be unmounted. Compare action 6: an image file as target answers false to
// shouldUnmountTargetVolume in the table above, a mounted volume answers true here.
TEST_F(PredicateFixture, VolumesOfTheMachine) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume src("ext4", 32, "PSrc");
    mltest::LoopVolume dst("ext4", 32, "PDst");
    src.mount();
    dst.mount();
    // The source holds a system of 10.14.
    fs::create_directories(src.mountPoint() / "System/Library/CoreServices");
    // Written before the volume object is made from the mount point, so the system is already
    // there whenever the object looks for it.
    ASSERT_TRUE(
        platform::plist::writeFile(src.mountPoint() / "System/Library/CoreServices/SystemVersion.plist",
                                   platform::plist::Value(platform::plist::Dict{{"ProductVersion", "10.14.6"}})));
    auto source = MLDiskVolume::initWithVolumePath(FileURL::directory(src.mountPoint().string()));
    auto target = MLDiskVolume::initWithVolumePath(FileURL::directory(dst.mountPoint().string()));
    ASSERT_TRUE(source && target);
    // The rows about a 10.14 source mean nothing unless the planted version file is recognised, so
    // the test stops here if it is not.
    ASSERT_TRUE(source->volumeOperatingSystemString());

    // There is no copy mode in these rows: a document keeps the mode it starts with, and "erase a
    // writable volume" relies on that mode being one that erases.
    struct Case {
        const char* what;
        MLSystemVersion system;
        long action;
        bool snapshot;
        std::map<std::string, bool> want;
    };
    // A loop device's volume is a volume mounted from an image file: never blessed,
    // rebooted from or made the startup disk.
    ASSERT_TRUE(target->imagePath());
    // The prebinding rows pit the source's 10.14.6 against the running system. Running 10.14.2
    // gives true although the last number differs, while 10.15.0 and 10.13.3 both give false, so
    // the match is on 10.14 and not on the full version.
    const Case cases[] = {
        {"reboot on 10.10 from a volume of an image",
         {10, 10, 5},
         1,
         false,
         {{"shouldRebootFromTarget", false},
          {"shouldSetTargetAsStartupDisk", false},
          {"shouldBlessTargetSystem", false}}},
        {"startup disk on 10.10 from a volume of an image",
         {10, 10, 5},
         2,
         false,
         {{"shouldSetTargetAsStartupDisk", false}}},
        {"10.15 with a system on the source",
         {10, 15, 0},
         1,
         false,
         {{"shouldRebootFromTarget", false},
          {"shouldUpdateAPFSSupportVolumes", true},
          {"shouldRepairSourcePermissions", false}}},
        {"10.12", {10, 12, 0}, 0, false, {{"shouldUpdateAPFSSupportVolumes", false}}},
        {"unmount a volume that is not the boot volume",
         {12, 0, 0},
         6,
         false,
         {{"shouldUnmountTargetVolume", true}, {"shouldBlessTargetSystem", false}}},
        {"erase a writable volume",
         {12, 0, 0},
         0,
         false,
         {{"shouldEraseTarget", true}, {"shouldCopySystemVolumeMember", false}}},
        {"a chosen snapshot", {12, 0, 0}, 0, true, {{"shouldUseSnapshot", true}}},
        {"no snapshot chosen, not the boot volume", {12, 0, 0}, 0, false, {{"shouldUseSnapshot", false}}},
        {"10.14 source on 10.14 updates prebinding", {10, 14, 2}, 0, false, {{"shouldUpdatePrebindingOnTarget", true}}},
        {"10.14 source on 10.15 does not", {10, 15, 0}, 0, false, {{"shouldUpdatePrebindingOnTarget", false}}},
        {"10.14 source on 10.13.3 (older system running)",
         {10, 13, 3},
         0,
         false,
         {{"shouldUpdatePrebindingOnTarget", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app().setSystemVersion(c.system);
        // A new document for each row keeps the action and snapshot of the row before from
        // carrying over; only the two volume objects are reused.
        auto d = doc(source, target);
        d->setUponSuccessAction(c.action);
        // A default-made snapshot is enough, because the predicate asks whether one is chosen. The
        // next row has the same system and action but none, and expects false.
        if (c.snapshot) d->setCopyFromSnapshot(std::make_shared<MLSnapshot>());
        for (const auto& [name, want] : c.want) EXPECT_EQ(d->answerPredicate(name), want) << name;
    }
}

// The names in the sentences come from the image files without their extensions: "Source
// Disk.sparseimage" reads as "Source Disk" and "Backup.dmg" as "Backup".
TEST_F(PredicateFixture, SynopsesReadTheScheduleAndTheMode) {
    // Restoring from an image (the source is an image and the window shows this document).
    auto r = doc(image("/i/Source Disk.sparseimage"), image("/i/Backup.dmg"));
    // Checked first because the wording below is that of a restore. The volume-to-volume test
    // expects run mode 1 at this point instead.
    ASSERT_EQ(app().runMode(), 3);
    EXPECT_EQ(r->copyModeSynopsis(),
              "The contents of the disk image Source Disk will be restored onto Backup. Everything on Backup will be "
              "erased first.");
    // With the mount trigger alone, the sentence opens with "Whenever" and the copy mode's own
    // sentences follow it.
    r->setShouldRunOnMount(true);
    EXPECT_EQ(r->scheduledJobSynopsis(),
              "Whenever Backup is mounted, restore the disk image Source Disk onto Backup. " + r->copyModeSynopsis());
    // With both triggers set, the schedule is joined to the mount clause by "and". No times are
    // chosen here, so the summary is that of the document's initial job.
    r->setShouldRunAtScheduledTime(true);
    std::string job = r->scheduledJob().summary();
    EXPECT_EQ(job.rfind("Every Monday, Tuesday", 0), 0u);
    // The summary stands in mid-sentence here, so its first letter becomes small: "Every Monday,
    // Tuesday" turns into "every Monday, Tuesday". The prefix check above makes sure that the
    // letter replaced is that "E".
    job[0] = 'e';
    EXPECT_EQ(r->scheduledJobSynopsis(), "Whenever Backup is mounted, and " + job +
                                             ", restore the disk image Source Disk onto Backup. " +
                                             r->copyModeSynopsis());
    // A snapshot adds a paragraph after the full stop and a blank line. Only its opening is looked
    // for, which leaves the snapshot's description open.
    r->setCopyFromSnapshot(std::make_shared<MLSnapshot>());
    EXPECT_NE(r->copyModeSynopsis().find(".\n\nThe files will be copied from the snapshot "), std::string::npos)
        << r->copyModeSynopsis();
}

TEST_F(PredicateFixture, VolumeToVolumeSynopsisUsesTheStoredMode) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume src("ext4", 32, "SynSrc");
    mltest::LoopVolume dst("ext4", 32, "SynDst");
    src.mount();
    dst.mount();
    auto source = MLDiskVolume::initWithVolumePath(FileURL::directory(src.mountPoint().string()));
    auto target = MLDiskVolume::initWithVolumePath(FileURL::directory(dst.mountPoint().string()));
    auto d = doc(source, target);
    // Replaces the names doc() took from the volumes, so the expected sentences do not depend on
    // the labels given to the loop devices.
    d->setSourceVolumeName("Source Disk");
    d->setTargetVolumeName("Backup");
    // Between two volumes the stored mode is what the synopsis describes, unlike in a restore,
    // which reads as an erase whatever is stored.
    d->setCopyMode(1);
    ASSERT_EQ(app().runMode(), 1);
    EXPECT_EQ(d->copyModeSynopsis(),
              "Files that differ between Source Disk and Backup will be copied to Backup, and files that are no "
              "longer on Source Disk will be deleted from Backup.");
    // With a schedule and no mount trigger, the summary opens the sentence and so keeps its
    // capital letter.
    d->setShouldRunAtScheduledTime(true);
    EXPECT_EQ(
        d->scheduledJobSynopsis(),
        d->scheduledJob().summary() + ", copy Source Disk to Backup using Smart Update. " + d->copyModeSynopsis());
    d->setCopyFromSnapshot(std::make_shared<MLSnapshot>());
    (void)d->symbolTable(true);  // a document made from the defaults observes nothing
    // The default-made snapshot appears as "Now", followed by the source name set above and not by
    // the volume's own label.
    EXPECT_NE(d->copyModeSynopsis().find("\n\nThe files will be copied from the snapshot Now of Source Disk."),
              std::string::npos)
        << d->copyModeSynopsis();
}
