// Copy Now as root through the window's controller: the refusals of the
// preparation as the window shows them, the confirmation texts, a whole run
// in the real window with its status view, and Stop Copying halfway.
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "app/ui/tests/UiTestSupport.h"
#include "app/ui/widgets/MainWindow.h"
#include "app/ui/widgets/StatusView.h"
#include "foundation/FileURL.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskManager.h"
#include "foundation/MLDiskVolume.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"
#include "tests/support/session/RunTestSupport.h"

#include <QComboBox>
#include <QPushButton>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace mluitest;
using namespace std::chrono_literals;
using N = CommandProcessor;

namespace {

// A private platform for one test: its own volumes root, this test program
// trusted as the application that starts the copy engine.
class RootWorld {
public:
    // The order matters: the settings file has to be on disk before the environment variable names
    // it and the configuration is reloaded, and the shared disk manager is reset after that, so
    // that the next use of it starts under the new volumes root.
    explicit RootWorld(const char* name) : at(name) {
        fs::create_directories(at / "Volumes");
        platform::plist::Value cfg(platform::plist::Dict{});
        cfg.set("VolumesRoot", (at / "Volumes").string());
        // The link /proc/self/exe resolves to the running test program, so the entry is right
        // wherever the test was built.
        cfg.set("TrustedParents", platform::plist::Array{fs::read_symlink("/proc/self/exe").string()});
        EXPECT_TRUE(platform::plist::writeFile((at / "platform.plist").string(), cfg).has_value());
        setenv("MIRRORLARK_PLATFORM", (at / "platform.plist").c_str(), 1);
        platform::Config::reloadForTesting();
        MLDiskManager::resetSharedInstanceForTesting();
        // The reader hands back a present but empty list, which means a crontab without jobs, not
        // a failed read. The schedule of the machine running the tests therefore stays out of the
        // results.
        MLSessionSettings::setCrontabReader([] { return std::optional(std::vector<MLCronJob>{}); });
    }
    // The process id is read before stopTask(), while the task can still report it. The negative
    // argument makes kill() signal the whole process group, children included; the check for a
    // positive id matters because an id of 0 would aim the signal at the test's own group.
    ~RootWorld() {
        const pid_t agent = AuthTaskController::sharedTask().toolPID();
        AuthTaskController::sharedTask().stopTask();
        if (agent > 0) ::kill(-agent, SIGKILL);
        MLSessionSettings::setCrontabReader(nullptr);
        MLDiskManager::resetSharedInstanceForTesting();
        unsetenv("MIRRORLARK_PLATFORM");
        platform::Config::reloadForTesting();
    }
    // As a member the folder is deleted after the destructor's body has run, so the settings file
    // and the volumes root still exist while the task is stopped and the variable is cleared.
    mltest::TempDir at;
};

// The result can be null, so the tests assert it before they hand it to the document.
std::shared_ptr<MLDiskVolume> volumeAt(const fs::path& mount) {
    return MLDiskVolume::initWithVolumePath(FileURL::directory(mount.string()));
}

// Disk and name are set as a pair. A null disk also clears its name, so a case without a target
// doesn't inherit the name the previous case left behind.
void choose(MLSessionSettings& d, std::shared_ptr<MLDisk> source, std::shared_ptr<MLDisk> target) {
    d.setSourceVolume(source);
    d.setTargetVolume(target);
    d.setSourceVolumeName(source ? std::optional(source->name()) : std::nullopt);
    d.setTargetVolumeName(target ? std::optional(target->name()) : std::nullopt);
}

std::string sheetsOf(const mlsessiontest::ScriptedAlertPresenter& p) {
    std::string out;
    for (const auto& s : p.shown()) out += "[" + s.request.messageText + " | " + s.request.informativeText + "]\n";
    return out;
}

// Each row of a table is chosen in the document and started through the controller. A row passes
// when the status word, the number of sheets, the text of the sheet and the number of failure
// notifications agree with it.
TEST(CopyNow, PreparationRefusalsShowTheirSheet) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    FreshApplication fresh;
    RootWorld world("mlui-copynow-preflight");
    mltest::LoopVolume srcDisk("ext4", 32, "PreSrc");
    mltest::LoopVolume dstDisk("ext4", 32, "PreDst");
    mltest::LoopVolume lockedDisk("ext4", 32, "PreLocked");
    srcDisk.mount();
    dstDisk.mount();
    lockedDisk.mount(true);
    // This file gives the table an image path that exists already; New.dmg and Self.dmg name files
    // that don't.
    mltest::writeFile(dstDisk.mountPoint() / "Backup.sparseimage", "");

    Launched app;
    ASSERT_TRUE(app.launched);
    auto& controller = app.controller;
    ASSERT_TRUE(runUntil([&] { return controller.document() != nullptr; }, kSlowStepTimeout));
    auto d = controller.document();
    auto source = volumeAt(srcDisk.mountPoint());
    auto target = volumeAt(dstDisk.mountPoint());
    auto locked = volumeAt(lockedDisk.mountPoint());
    ASSERT_TRUE(source && target && locked);
    auto image = [](const fs::path& p) { return MLDiskImageFile::initWithImagePath(FileURL(p.string())); };

    // The rows also fix which refusal wins. The same read-only volume appears twice: as the folder
    // for New.dmg with another source it gives the text about an invalid target, but as both
    // source and folder of Self.dmg it gives the text about saving an image on its own source.
    struct Case {
        const char* what;
        std::shared_ptr<MLDisk> source, target;
        long copyMode;
        std::string informative;  // "" for a refusal without a sheet
    } cases[] = {
        {"no target", source, nullptr, 1, ""},
        {"a new image in a read-only folder", source, image(lockedDisk.mountPoint() / "New.dmg"), 1,
         stringWithFormat(localizedString("invalidTargetImage"), {"New"})},
        {"a new image on its own source", source, image(srcDisk.mountPoint() / "Self.dmg"), 1,
         stringWithFormat(localizedString("cannotSaveASRImageOnSourceForImaging"), {"Self.dmg", "PreSrc"})},
        {"a new image read-only on its own source", locked, image(lockedDisk.mountPoint() / "Self.dmg"), 1,
         stringWithFormat(localizedString("cannotSaveASRImageOnSourceForImaging"), {"Self.dmg", "PreLocked"})},
        {"erase, then copy to an image file", source, image(dstDisk.mountPoint() / "Backup.sparseimage"), 0,
         localizedString("cannotReplicateToImage")},
        {"a restore over the volume of its image", image(dstDisk.mountPoint() / "Backup.sparseimage"), target, 1,
         stringWithFormat(localizedString("cannotRestoreImageOverSource"),
                          {dstDisk.mountPoint().filename().string(), "PreDst"})},
    };
    int refusalsPosted = 0;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        CopyRun::kPreflightChecksFailedNotification, nullptr, [&](const platform::Notification&) { ++refusalsPosted; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        choose(*d, c.source, c.target);
        d->setCopyMode(c.copyMode);
        // Sheets and notifications pile up over the whole loop, so a case is judged by the
        // difference from these two counts. After two refusals with a sheet, for example, the
        // third has to bring the count from 2 to 3.
        const auto before = fresh.presenter.shown().size();
        const int posted = refusalsPosted;
        // Without this reset the error word left by the previous case would satisfy the check
        // after start().
        applicationState().statusWord = statusWord("Idle");
        controller.start();
        // Checked before the event loop runs again: the word has to be set by the time start()
        // returns, while the sheet may come later.
        EXPECT_EQ(controller.currentStatusWord(), statusWord("Err "));
        // Posted when the main queue is idle: a loaded machine may take a while.
        runUntil([&] { return refusalsPosted > posted; }, c.informative.empty() ? 1s : 10s);
        // When no sheet is expected the wait above runs to its limit, because a correct refusal
        // doesn't fulfil the condition. That is why its limit is 1 s and not 10 s.
        if (c.informative.empty()) {
            EXPECT_EQ(fresh.presenter.shown().size(), before) << sheetsOf(fresh.presenter);
            EXPECT_EQ(refusalsPosted, posted);
            continue;
        }
        // This one is an assertion because the lines below read the last sheet, which would belong
        // to an earlier case if none had been added.
        ASSERT_EQ(fresh.presenter.shown().size(), before + 1) << sheetsOf(fresh.presenter);
        const auto& shown = fresh.presenter.shown().back().request;
        EXPECT_EQ(shown.style, AlertStyle::Critical);
        EXPECT_EQ(shown.messageText, localizedString("incorrectSettingsError"));
        EXPECT_EQ(shown.informativeText, c.informative);
        EXPECT_EQ(shown.buttons, std::vector<std::string>{"OK"});
        EXPECT_EQ(refusalsPosted, posted + 1);
        EXPECT_FALSE(CommandProcessor::sharedProcessor().busy());
    }
    platform::NotificationCenter::defaultCenter().removeObserver(token);

    // An upgrade refused: the status word is back to 'Idle' and later runs are no upgrades.
    choose(*d, source, target);
    d->setCopyScript("");
    controller.performUpgrade();
    EXPECT_EQ(controller.currentStatusWord(), statusWord("Idle"));
    EXPECT_NE(MLAppSettings::sharedSettings().runMode(), 4);
    // Locals go in reverse order, the controller first and the private platform after the disks,
    // so this shutdown still sees mounted volumes and the test's own settings.
    controller.applicationWillTerminate();
}

// The question is put straight to the controller and no copy is started, so the two small volumes
// serve just for their names and their case sensitivity.
TEST(CopyNow, ConfirmationTextsFollowTheCopyMode) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    FreshApplication fresh;
    RootWorld world("mlui-copynow-confirm");
    mltest::LoopVolume srcDisk("ext4", 32, "ConfSrc");
    mltest::LoopVolume foldDisk("ext4", 32, "ConfDst");
    srcDisk.mount();
    foldDisk.mount();

    Launched app;
    ASSERT_TRUE(app.launched);
    auto& controller = app.controller;
    ASSERT_TRUE(runUntil([&] { return controller.document() != nullptr; }, kSlowStepTimeout));
    auto d = controller.document();
    auto source = volumeAt(srcDisk.mountPoint());
    auto fold = volumeAt(foldDisk.mountPoint());
    ASSERT_TRUE(source && fold);
    // Both tell names apart by case: no paragraph about it.
    ASSERT_TRUE(source->volumeIsCaseSensitive() && fold->volumeIsCaseSensitive());
    choose(*d, source, fold);
    MLAppSettings::sharedSettings().setShouldConfirmTargetOverwrite(true);

    // The position in this array is the copy mode: mode 2, for instance, has to ask with the text
    // for copying newer files. Reordering the keys breaks the match with the loop below.
    const char* keys[] = {"shouldConfirmTargetOverwriteCopyAll", "shouldConfirmTargetOverwriteSmartUpdate",
                          "shouldConfirmTargetOverwriteCopyNewer", "shouldConfirmTargetOverwriteCopyDifferent"};
    for (long mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        d->setCopyMode(mode);
        fresh.presenter.script({kAlertSecondButtonReturn});
        // An empty optional tells a callback that was not called from one that was called with
        // false. It is read right after the call, so the answer has to arrive before
        // _confirmOverwrite returns.
        std::optional<bool> confirmed;
        controller._confirmOverwrite([&](bool c) { confirmed = c; });
        ASSERT_EQ(confirmed, std::optional(true));
        const auto& r = fresh.presenter.shown().back().request;
        EXPECT_EQ(r.messageText, d->replaceSymbolsInString(localizedString(keys[mode])));
        // The line above runs the expected text through the same replacement as the code under
        // test. Looking for the volume's name proves that the placeholder really was filled in.
        EXPECT_NE(r.messageText.find("ConfSrc"), std::string::npos) << r.messageText;
        std::string expected = d->copyModeSynopsis() + localizedString("overwriteAlertConfirmation");
        EXPECT_EQ(r.informativeText, expected);
        EXPECT_EQ(r.buttons, (std::vector<std::string>{"Don't Copy", "Copy"}));
        EXPECT_EQ(r.keyEquivalents, (std::vector<std::string>{"", "c"}));
        EXPECT_EQ(r.style, AlertStyle::Critical);
    }
    // "Don't Copy" is no.
    fresh.presenter.script({kAlertFirstButtonReturn});
    std::optional<bool> confirmed;
    controller._confirmOverwrite([&](bool c) { confirmed = c; });
    EXPECT_EQ(confirmed, std::optional(false));
    // Not asked at all when the settings say so.
    MLAppSettings::sharedSettings().setShouldConfirmTargetOverwrite(false);
    // A true answer alone would not show that the question was skipped, since a pressed "Copy"
    // gives true as well. The unchanged number of sheets shows it.
    const auto shown = fresh.presenter.shown().size();
    confirmed.reset();
    controller._confirmOverwrite([&](bool c) { confirmed = c; });
    EXPECT_EQ(confirmed, std::optional(true));
    EXPECT_EQ(fresh.presenter.shown().size(), shown);
    controller.applicationWillTerminate();
}

// The source of the window runs: folders, links and enough data that the
// copy takes a few progress steps.
void fillSource(const fs::path& root) {
    // The sixty files of 1 MiB come to 60 MiB, which fits the 160 MiB volumes the window tests ask
    // for and leaves time to look at the run, or stop it, midway.
    mltest::TreeBuilder src(root);
    src.dir("Users");
    src.dir("Users/me");
    src.dir("Users/me/Documents");
    src.file("Users/me/Documents/letter.txt", "Dear reader");
    src.symlink("Users/me/link", "Documents/letter.txt");
    src.dir("Data");
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 60; ++i) {
        // One letter in every 4096 bytes keeps each such stretch from being all zeros. In file 3
        // the byte at offset 8192 is 'a' + (3 + 2) % 26, which is 'f'. The same offsets are
        // overwritten for the next file, so one buffer serves them all and neighbouring files
        // differ.
        for (std::size_t k = 0; k < block.size(); k += 4096) block[k] = char('a' + (i + k / 4096) % 26);
        src.file("Data/chunk" + std::to_string(i) + ".bin", block);
    }
}

// Returns the first copy row of the first phase that has one, or null. The pointer is borrowed
// from the view and is good for as long as the view keeps its phases.
const StatusCopyActionRow* copyRowOf(const StatusViewController& view) {
    for (const auto& phase : view.phases())
        for (const auto& a : phase->actions())
            if (auto* c = dynamic_cast<const StatusCopyActionRow*>(a.get())) return c;
    return nullptr;
}

struct WindowRun {
    explicit WindowRun(const char* name, int sizeMiB)
        : world(name), srcDisk("ext4", sizeMiB, "RunSrc"), dstDisk("ext4", sizeMiB, "RunDst") {
        srcDisk.mount();
        dstDisk.mount();
        fillSource(srcDisk.mountPoint());
    }
    // Chooses the two volumes in the window's menus and presses Copy Now,
    // answering the confirmation with "Copy".
    void copyNow(MainController& controller, MainWindow& window, mlsessiontest::ScriptedAlertPresenter& presenter) {
        ASSERT_TRUE(controller.launch(window));
        ASSERT_TRUE(runUntil([&] { return controller.document() && window.sourcePopup()->isEnabled(); }, 10s));
        controller.document()->setCopyMode(1);
        int s = indexOfMount(window.sourcePopup(), srcDisk.mountPoint());
        ASSERT_GE(s, 0);
        // A combo box sends activated when the user picks an entry, not when the program sets the
        // index, so the signal is emitted by hand to take the user's path.
        emit window.sourcePopup()->activated(s);
        // The target menu is searched after the source was chosen and the event loop has run. The
        // index is then looked up afresh for the signal, not kept from an earlier state of the
        // menu.
        ASSERT_TRUE(runUntil([&] { return indexOfMount(window.targetPopup(), dstDisk.mountPoint()) >= 0; }, 5s));
        emit window.targetPopup()->activated(indexOfMount(window.targetPopup(), dstDisk.mountPoint()));
        ASSERT_TRUE(runUntil([&] { return window.copyNowButton()->isEnabled(); }, 5s));
        // The setting and the scripted answer have to be in place before the click, because the
        // click is what brings up the question.
        MLAppSettings::sharedSettings().setShouldConfirmTargetOverwrite(true);
        presenter.script({kAlertSecondButtonReturn});
        window.copyNowButton()->click();
    }
    // Declared ahead of the disks, so the platform is set up before they are made and torn down
    // after they are gone.
    RootWorld world;
    mltest::LoopVolume srcDisk, dstDisk;
};

TEST(CopyNow, WindowRunShowsItsProgressAndCopiesEverything) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    FreshApplication fresh;
    // The user hears of the result from the desktop's notification server.
    PrivateNotificationBus bus(3, 180);
    ASSERT_TRUE(bus.ready());
    WindowRun run("mlui-copynow-run", 160);
    // Listening starts before the controller exists, so the record holds the run from its first
    // notification.
    mlsessiontest::RunRecorder recorder(false);
    MainController controller;
    MainWindow window(controller);
    run.copyNow(controller, window, fresh.presenter);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(fresh.presenter.shown().empty());
    EXPECT_EQ(fresh.presenter.shown().back().request.buttons.back(), "Copy");
    EXPECT_EQ(controller.currentStatusWord(), statusWord("Busy"));
    EXPECT_FALSE(window.sourcePopup()->isEnabled());
    EXPECT_EQ(window.informationViewIndex(), 2);

    auto& view = controller.statusViewController();
    ASSERT_FALSE(view.phases().empty());
    const auto* copyRow = copyRowOf(view);
    ASSERT_TRUE(copyRow);
    // Mid-copy: the copy row runs and shows its numbers, the run holds off sleep.
    EXPECT_TRUE(runUntil([&] { return copyRow->state() == kRowActive && !copyRow->detail1().empty(); }, 60s))
        << ::testing::PrintToString(recorder.names());
    EXPECT_TRUE(controller.activityAssertion() && controller.activityAssertion()->isActive());
    EXPECT_TRUE(window.statusView()->stopButton()->isEnabled());
    EXPECT_EQ(window.statusView()->stopButton()->text(), "Stop");
    const auto& copying = *view.phases()[0];
    EXPECT_EQ(copying.state(), kRowActive);
    EXPECT_TRUE(copying.indicatorVisible()) << copying.indicatorMode();
    // The picture is taken only when the variable names a folder. Pending events are handled first
    // so that the window has painted its latest state.
    if (const char* dir = std::getenv("ML_SCREENSHOT_DIR")) {
        QCoreApplication::processEvents();
        EXPECT_TRUE(window.grab().save(QString("%1/copy-now-running.png").arg(dir), "PNG"));
    }
    // Either ending stops the wait, so a run that aborts is reported at once and not after 90 s.
    // Which of the two it was is checked further down.
    EXPECT_TRUE(runUntil(
        [&] {
            return recorder.has(N::kTranscriptCompleteNotification) || recorder.has(N::kTranscriptAbortedNotification);
        },
        90s));
    // A little more time in the event loop lets stragglers arrive. Completion must still be the
    // last notification after it.
    runEventLoopFor(300ms);
    EXPECT_EQ(recorder.names().back(), N::kTranscriptCompleteNotification)
        << ::testing::PrintToString(recorder.names());
    for (const auto& phase : view.phases()) EXPECT_NE(phase->state(), kRowError) << phase->title();
    EXPECT_EQ(copyRow->state(), kRowComplete);
    EXPECT_EQ(view.stopButtonTitle(), "OK");
    EXPECT_EQ(window.statusView()->stopButton()->text(), "OK");
    EXPECT_FALSE(controller.activityAssertion());
    EXPECT_EQ(controller.currentStatusWord(), statusWord("Done"));
    EXPECT_TRUE(runUntil([&] { return !bus.received().empty(); }, 10s));
    ASSERT_EQ(bus.received().size(), 1u) << ::testing::PrintToString(bus.received());
    // The tabs on both sides pin the title as a complete field of the line, not as part of a
    // longer text.
    EXPECT_NE(bus.received()[0].find("\tMirrorlark Copy Succeeded\t"), std::string::npos) << bus.received()[0];
    // OK leads back to the summary and gives the menus back.
    window.statusView()->stopButton()->click();
    EXPECT_EQ(window.informationViewIndex(), 0);
    EXPECT_TRUE(window.sourcePopup()->isEnabled());
    controller.applicationWillTerminate();

    mltest::CompareOptions o;
    o.compareRootMetadata = false;
    auto diff = mltest::compareTrees(run.srcDisk.mountPoint(), run.dstDisk.mountPoint(), o);
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
}

// The run is stopped while the copy row shows numbers. Afterwards the source is compared with a
// copy made beforehand, and the target's file system is checked with the system's own tool.
TEST(CopyNow, StopMidRunLeavesTheTargetMountableAndTheSourceAlone) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    FreshApplication fresh;
    WindowRun run("mlui-copynow-stop", 160);
    // What the source holds before, times and all: compared with it after the stop.
    mltest::TempDir reference("mlui-copynow-reference");
    // The trailing "/." makes cp take the contents of the volume and not the folder itself, and -a
    // keeps times, owners and links, which the later comparison relies on.
    ASSERT_EQ(mltest::run({"cp", "-a", (run.srcDisk.mountPoint() / ".").string(), reference.path().string()}).status,
              0);
    mlsessiontest::RunRecorder recorder(false);
    MainController controller;
    MainWindow window(controller);
    run.copyNow(controller, window, fresh.presenter);
    if (HasFatalFailure()) return;
    auto& view = controller.statusViewController();
    const auto* copyRow = copyRowOf(view);
    ASSERT_TRUE(copyRow);
    // The click has to hit a copy that is under way; pressing Stop earlier would test a run that
    // has not written anything yet.
    ASSERT_TRUE(runUntil([&] { return copyRow->state() == kRowActive && !copyRow->detail1().empty(); }, 60s));

    fresh.presenter.script({kAlertSecondButtonReturn});
    window.statusView()->stopButton()->click();
    const auto& asked = fresh.presenter.shown().back().request;
    EXPECT_EQ(asked.buttons, (std::vector<std::string>{"Continue", "Stop Copying"}));
    EXPECT_EQ(asked.messageText,
              stringWithFormat(localizedString("appShouldTerminateBeforeCompleteTitle"), {"RunSrc"}));
    // The click returns before the run has ended, so the abort is awaited. Completion must not
    // have been posted by then either.
    EXPECT_TRUE(runUntil([&] { return recorder.has(N::kTranscriptAbortedNotification); }, 30s))
        << ::testing::PrintToString(recorder.names());
    EXPECT_FALSE(recorder.has(N::kTranscriptCompleteNotification));
    EXPECT_EQ(controller.currentStatusWord(), statusWord("Idle"));
    EXPECT_TRUE(mlsessiontest::hasEntry("Info", "User terminated processing of transcript...\n"));
    EXPECT_EQ(view.stopButtonTitle(), "OK");
    runEventLoopFor(300ms);
    controller.applicationWillTerminate();

    mltest::CompareOptions o;
    o.compareRootMetadata = false;
    auto diff = mltest::compareTrees(reference.path(), run.srcDisk.mountPoint(), o);
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
    // The target's file system is whole: it unmounts, checks clean and mounts again.
    run.dstDisk.unmount();
    // With -f the check runs even if the file system is marked clean, and -n opens it read-only
    // and repairs nothing. Status 0 therefore means that no errors were found, not that some were
    // put right. The volume has to be unmounted for this.
    auto fsck = mltest::run({"e2fsck", "-fn", run.dstDisk.device()});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    EXPECT_NO_THROW(run.dstDisk.mount());
}

}  // namespace
