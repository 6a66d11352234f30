// The end of a copy run in the window, as root through the real agent: the
// status word and idle timer scripting clients go by, the notification a user
// who started the copy gets at the fake notification server (one per run),
// and which diagnostics the run leaves beside its log. Then whole runs
// between loop volumes: one that completes, and one whose target is detached
// mid-copy. With ML_SCREENSHOT_DIAGNOSTICS set, the window with its "Saving
// Diagnostics" sheet is saved as that PNG; with ML_SCREENSHOT_AFTER_FAILURE,
// the window once the sheet has gone.
#include "app/session/logs/Logger.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/ui/tests/UiTestSupport.h"
#include "app/ui/widgets/MainWindow.h"
#include "app/ui/widgets/QtAlertPresenter.h"
#include "foundation/FileURL.h"
#include "foundation/MLDiskVolume.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"
#include "tests/support/session/RunTestSupport.h"

#include <QAbstractButton>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace mluitest;
using namespace std::chrono_literals;
using N = CommandProcessor;

namespace {

// Packs four characters into one number with the first in the highest byte, so "Done" (44 6F 6E 65
// in hex) gives 0x446F6E65. The argument must hold at least four characters, which is why "Err "
// carries a trailing space. The cast to an unsigned byte keeps a character above 0x7F from
// spreading its sign bit over the higher bytes.
std::uint32_t word(const char* c) {
    return std::uint32_t(std::uint8_t(c[0])) << 24 | std::uint32_t(std::uint8_t(c[1])) << 16 |
           std::uint32_t(std::uint8_t(c[2])) << 8 | std::uint32_t(std::uint8_t(c[3]));
}

// Off removes the stored key instead of writing false, so the case runs with whatever the
// application does when nothing is stored. The helper returns void because the ASSERT macros leave
// it with a plain return.
void setCommandLogging(bool on) {
    auto& defaults = platform::UserDefaults::standard();
    if (on)
        ASSERT_TRUE(defaults.setObject(true, "LogCommands"));
    else
        defaults.removeObjectForKey("LogCommands");
    // Read back through the application's settings object, to prove that the value written to the
    // defaults is the one the run will see.
    ASSERT_EQ(MLAppSettings::sharedSettings().logCommands(), on);
}

// Builds the whole tab-separated line expected from the notification server, including the empty
// field after the body. The tests that compare for equality therefore also fail when a fixed field
// such as the icon or the desktop entry changes.
std::string notificationLine(const std::string& title, const std::string& body) {
    return "Mirrorlark\t0\tmirrorlark\t" + title + "\t" + body + "\t\tdesktop-entry=mirrorlark\t-1";
}

// Only the first sheet with this message decides: true once it has an end result, false while it
// is still open. With no such sheet the answer is false too, so waiting on this covers both its
// appearance and its end.
bool savingDiagnosticsShownAndEnded(const mlsessiontest::ScriptedAlertPresenter& presenter) {
    for (const auto& s : presenter.shown())
        if (s.request.messageText == "Saving Diagnostics") return s.endedWith.has_value();
    return false;
}

// True as soon as the sheet was put up, whether or not it has ended. The cases that expect no
// sheet need this, because the function above also gives false for one that is still open.
bool savingDiagnosticsShown(const mlsessiontest::ScriptedAlertPresenter& presenter) {
    for (const auto& s : presenter.shown())
        if (s.request.messageText == "Saving Diagnostics") return true;
    return false;
}

// Picks the shell command of a case: "echo copied" completes, "exit 3" fails, and "sleep 5" leaves
// time to abort it.
enum class Ending { Completes, CommandFails, UserStops };

// One row of the table: the first four fields set the run up, the rest are what must be seen
// afterwards. Rows are filled by position, so a new field belongs at the end or in every row.
struct OutcomeCase {
    const char* what;
    Ending ending;
    bool unattended, logCommands;
    const char* word;                     // the status word afterwards
    // No value means that no idle timer may be armed at all, which is the case after a stop by the
    // user.
    std::optional<double> idleTimer;      // the interval the idle timer was armed with
    std::optional<std::string> notified;  // the one notification's title, none for none
    bool extended;                        // report sections after the end blocks
    // errorFlag is the expected unattended-error flag and also decides whether the scheduled
    // copies are shown once or not at all; attention says the same for the "view: attention" entry
    // in the trace.
    bool errorFlag, attention;
};

// Fixture for short plans run by the real agent. The application object is a member, so it is
// built before SetUp and destroyed after TearDown.
class RunOutcome : public ::testing::Test {
protected:
    // A skip here keeps the test body from running, but TearDown still follows, so TearDown has to
    // cope with an agent that was never started.
    void SetUp() override {
        if (!mltest::isRoot()) GTEST_SKIP() << "needs root (the agent runs the plans)";
        if (!mltest::haveTool("dbus-run-session")) GTEST_SKIP() << "needs dbus-run-session";
    }
    // The settings and the processor are shared objects that outlive the fixture, so the values a
    // case forced on them are taken back here, even when an ASSERT left the test early.
    void TearDown() override {
        MLAppSettings::sharedSettings().setIsRunningUnAttended(false);
        CommandProcessor::sharedProcessor().setRunModeForTesting(std::nullopt);
        stopAgent();
    }
    FreshApplication fresh;
};

// Runs every row in one launched application, so each pass first puts back the state the previous
// one changed, then starts a plan of one command, waits for its diagnostics to close and compares
// what is left.
TEST_F(RunOutcome, HandlersSetTheStatusTellTheUserAndChooseTheDiagnostics) {
    // The idle interval is 5 after a success, 15 after a failure and absent after a stop. Extended
    // reports come with every ending but a plain completion, and a completion gets them too when
    // commands are logged. Only a failed unattended run sets the error flag, while any failed run
    // asks for attention.
    const OutcomeCase cases[] = {
        {"completed by hand", Ending::Completes, false, false, "Done", 5, "Mirrorlark Copy Succeeded", false, false,
         false},
        {"completed by hand, commands logged", Ending::Completes, false, true, "Done", 5, "Mirrorlark Copy Succeeded",
         true, false, false},
        {"completed unattended", Ending::Completes, true, false, "Done", 5, std::nullopt, false, false, false},
        {"failed by hand", Ending::CommandFails, false, false, "Err ", 15, "Mirrorlark Copy Failed", true, false, true},
        {"failed by hand, commands logged", Ending::CommandFails, false, true, "Err ", 15, "Mirrorlark Copy Failed",
         true, false, true},
        {"failed unattended", Ending::CommandFails, true, false, "Err ", 15, std::nullopt, true, true, true},
        {"stopped by the user", Ending::UserStops, false, false, "Busy", std::nullopt, std::nullopt, true, false,
         false},
    };
    Launched app;
    ASSERT_TRUE(app.launched);
    auto& controller = app.controller;
    ASSERT_TRUE(runUntil([&] { return controller.document() != nullptr; }, kSlowStepTimeout));
    // Fixed names make the notification text predictable, "Copy of Studio to Backup ...", without
    // real volumes behind them.
    controller.document()->setSourceVolumeName("Studio");
    controller.document()->setTargetVolumeName("Backup");
    mltest::TempDir logs("mlui-outcome-logs");
    mltest::TempDir work("mlui-outcome-work");
    // The plan's target mount path resolves to a temporary folder, since no target volume is
    // mounted in this test.
    auto resolver = std::make_shared<mlsessiontest::TableResolver>(
        std::map<std::string, std::string>{{"target.mountPath", work.path().string()}});
    PlaceholderResolver::setFactory([&](const auto&) { return resolver; });
    auto& processor = CommandProcessor::sharedProcessor();
    processor.setRunModeForTesting(1);
    int scheduledCopiesShown = 0;
    // Counts the requests to show the scheduled copies, so that the test can tell one from none or
    // several.
    controller.showScheduledJobs = [&] { ++scheduledCopiesShown; };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scheduledCopiesShown = 0;
        // A new bus for each case, so that the lines received at the end belong to this run alone.
        PrivateNotificationBus bus(5, 60);
        ASSERT_TRUE(bus.ready());
        MLAppSettings::sharedSettings().setIsRunningUnAttended(c.unattended);
        setCommandLogging(c.logCommands);
        // From here to the cleared trace, the traces of the previous case are wiped: its error
        // flag, idle state, status word and view calls.
        controller.setErrorOccurredDuringUnAttendedSession(false);
        controller._setUserIsIdle();
        // The starting word is the one the stopped case expects at its end, so that case shows
        // that a stop by the user sets neither "Done" nor "Err ".
        controller.setStatusWord(word("Busy"));
        app.trace.clear();
        // Starts with no sheets shown, so a "Saving Diagnostics" sheet from an earlier case cannot
        // count for this one.
        mlsessiontest::ScriptedAlertPresenter presenter;
        auto& logger = Logger::sharedInstance();
        logger.newLogInFolder(logs.path().string());
        // Puts a line into the diagnostics before the run begins; the check on the start of the
        // text below fails if that line is still in front.
        ASSERT_TRUE(logger.writeDiagnostics("start block\n"));
        const std::string diagnostics = *logger.diagnosticsFilePath();
        // The agent may still be running from the previous case, and is started only when it is
        // not.
        if (!AuthTaskController::sharedTask().isRunning())
            ASSERT_TRUE(AuthTaskController::sharedTask().startAuthorizedTask());

        // Must exist before the processor starts, or the first notifications of the run would be
        // missed.
        mlsessiontest::RunRecorder recorder(false);
        const std::string command = c.ending == Ending::CommandFails ? "exit 3"
                                    : c.ending == Ending::UserStops  ? "sleep 5"
                                                                     : "echo copied";
        processor._setTranscript(mlsessiontest::planOf({{command, "the command", std::nullopt}}));
        processor.start();
        // The abort waits for a status update, so that it hits a command under way and not a run
        // that has yet to begin.
        if (c.ending == Ending::UserStops) {
            ASSERT_TRUE(runUntil([&] { return recorder.has(N::kCommandStatusUpdateNotification); }, 10s));
            controller.copyRun()._abortProcessing();
        }
        ASSERT_TRUE(runUntil([&] { return recorder.ended(); }, 30s)) << ::testing::PrintToString(recorder.names());
        // The run is closed once the end blocks (and any reports) are in.
        ASSERT_TRUE(runUntil(
            [&] {
                // Both conditions are needed. The saving flag is also false before the gathering
                // starts, and the end block can be in the file while further reports are still
                // being added.
                return !controller.copyRun().isSavingDiagnostics() &&
                       mltest::readFile(diagnostics).find("*** GUID Map at transcript end") != std::string::npos;
            },
            90s));
        // Whatever is still on its way arrives now.
        runUntil([&] { return false; }, 500ms);

        EXPECT_EQ(controller.currentStatusWord(), word(c.word));
        EXPECT_EQ(controller.idleTimerInterval(), c.idleTimer);
        EXPECT_EQ(controller.errorOccurredDuringUnAttendedSession(), c.errorFlag);
        // A failure nobody watched brings up the scheduled copies, once.
        EXPECT_EQ(scheduledCopiesShown, c.errorFlag ? 1 : 0);
        // Counted rather than searched for, so a second call for attention after the same failure
        // is an error as well.
        EXPECT_EQ(std::count(app.trace.begin(), app.trace.end(), "view: attention"), c.attention ? 1 : 0);
        EXPECT_EQ(applicationState().runState, c.ending == Ending::Completes ? 2 : 0);
        // Put back by hand, because the next case expects 0 unless its own run completes.
        applicationState().runState = 0;

        const auto got = bus.received();
        if (c.notified) {
            const bool failed = c.ending == Ending::CommandFails;
            // Has to stop the test on a mismatch, as the next line reads the first element. A
            // second notification for the same run fails here too.
            ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
            EXPECT_EQ(got[0], notificationLine(*c.notified, failed ? "Copy of Studio to Backup failed."
                                                                   : "Copy of Studio to Backup was successful."));
        } else {
            // Reached for unattended runs and for a stop by the user: neither may send a
            // notification.
            EXPECT_TRUE(got.empty()) << ::testing::PrintToString(got);
        }

        const std::string text = mltest::readFile(diagnostics);
        EXPECT_TRUE(text.starts_with("\n*** Volume state at transcript start ")) << text;
        EXPECT_NE(text.find("\n*** Volume state at transcript end "), std::string::npos) << text;
        // Comparing the search result with the flag checks both directions: the section must be
        // there when extended reports are due and must be missing otherwise.
        EXPECT_EQ(text.find("***losetup --list***") != std::string::npos, c.extended) << text;
        EXPECT_EQ(text.find("***Execution Context (symbols)***") != std::string::npos, c.extended) << text;
        // Needs both conditions: a failed run without command logging has the other extended
        // sections but not this one.
        EXPECT_EQ(text.find("*** All Mirrorlark and kernel log messages") != std::string::npos,
                  c.extended && c.logCommands)
            << text;
        EXPECT_EQ(savingDiagnosticsShown(presenter), c.extended);
        // A sheet that was shown must also have been taken down by now, since the run counts as
        // closed.
        if (c.extended) EXPECT_TRUE(savingDiagnosticsShownAndEnded(presenter));
        // The log is saved beside its diagnostics.
        EXPECT_TRUE(fs::exists(*logger.logFilePath()));
        // The diagnostics path was noted before the run, so this also shows that the run did not
        // move on to another log file.
        EXPECT_EQ(*logger.logFilePath() + ".diagnostics", diagnostics);
    }
    controller.applicationWillTerminate();
}

// A source big enough that the copy engine is still at work when the test
// takes the target away.
void fillSource(const fs::path& root) {
    // Writes 40 folders of 100 files, 4000 files of a little over 8 KiB each, about 33 MB in all.
    // That fits the 128 MB volumes, and the many small files draw the copy out. The number at the
    // end makes the files within one folder differ.
    mltest::TreeBuilder src(root);
    const std::string block(8192, 'm');
    for (int d = 0; d < 40; ++d) {
        const std::string folder = "folder" + std::to_string(d);
        src.dir(folder);
        for (int f = 0; f < 100; ++f) src.file(folder + "/file" + std::to_string(f), block + std::to_string(f));
    }
}

// Whether a process of that name runs now.
bool processRuns(const std::string& name) {
    // Processes can vanish while /proc is read, so the error code forms are used and an error ends
    // the loop instead of throwing.
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        // Entries that are not processes have no such file and are skipped because the stream
        // fails to open. Linux cuts the name in it to 15 characters, so a longer name passed in
        // would never match.
        std::ifstream comm(it->path() / "comm");
        std::string line;
        if (comm && std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// A target volume on a loop device of this test's own, which the test takes
// away: unmounted lazily wherever it is mounted, its loop device detached.
// Once away, the device is never touched again (its number may belong to
// someone else by then).
class DetachableTarget {
public:
    // The steps build on one another: the image file gets its size, a free loop device is attached
    // to it, a file system is made on the device, and only then can it be mounted. A missing
    // device or a failed mount throws, so no test goes on without a target.
    explicit DetachableTarget(const fs::path& mountAt) {
        mltest::run({"truncate", "-s", "128M", image_.string()});
        // The tool prints the device path with a line break, which is stripped next because the
        // path is later passed as an argument and compared.
        device_ = mltest::run({"losetup", "-f", "--show", image_.string()}).out;
        while (!device_.empty() && device_.back() == '\n') device_.pop_back();
        if (device_.empty()) throw std::runtime_error("no loop device");
        mltest::run({"mkfs.ext4", "-q", "-F", "-L", "OutcomeDst", device_});
        if (mltest::run({"mount", "-o", "nosuid,nodev", device_, mountAt.string()}).status != 0)
            throw std::runtime_error("cannot mount " + device_);
    }
    // Covers a test that ends before it took the target away; after an explicit call this does
    // nothing.
    ~DetachableTarget() { takeAway(); }
    // The flag is set before any work, so a second call never reaches the device. The image's own
    // entry must begin with the device path and a colon; the colon keeps /dev/loop1 from matching
    // /dev/loop10.
    void takeAway() {
        if (away_) return;
        away_ = true;
        // Only while the device still holds this test's image.
        if (mltest::run({"losetup", "-j", image_.string()}).out.find(device_ + ":") != 0) return;
        // The run may have mounted the device somewhere other than where the test did, so the
        // mount points are looked up now. The lazy unmount works even while the copy has files
        // open there.
        for (const auto& where :
             platform::Task::lines(mltest::run({"findmnt", "-rn", "-o", "TARGET", "-S", device_}).out, true))
            ::umount2(where.c_str(), MNT_DETACH);
        mltest::run({"losetup", "-d", device_});
    }
    const std::string& device() const { return device_; }

private:
    // The order of the members matters: the image path is built from the folder. The destructor's
    // body runs before the members go, so the image still exists while the device is being
    // detached.
    mltest::TempDir dir_{"mlui-detach"};
    fs::path image_ = dir_ / "target.img";
    std::string device_;
    bool away_ = false;
};

// Fixture for complete runs between mounted volumes. The recorder is a member, so it is listening
// before any test body can start a run.
class WholeRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
        if (!mltest::haveTool("dbus-run-session")) GTEST_SKIP() << "needs dbus-run-session";
        // These folders are the mount points; the tests mount their volumes on them before
        // launching the application.
        fs::create_directories(world.at / "Source");
        fs::create_directories(world.at / "Target");
    }
    // Chooses the two volumes in the current document and opens the run.
    void startRun(MainController& controller) {
        // The document appears only while the event loop runs after launch, so it is waited for
        // before the volumes are chosen.
        ASSERT_TRUE(runUntil([&] { return controller.document() != nullptr; }, kSlowStepTimeout));
        ASSERT_TRUE(world.chooseVolumes(*controller.document()));
        // Preparing can fail and then carries a reason, which is printed; the transcript is run
        // only after it succeeded.
        auto prepared = controller.copyRun()._prepareToRunTranscript();
        ASSERT_TRUE(prepared) << prepared.error();
        controller.copyRun()._runTranscript();
    }
    bool ended() const { return recorder.ended(); }
    // Runs after an early ASSERT return as well, so the agent does not live on into the next test.
    void TearDown() override { stopAgent(); }

    FreshApplication fresh;
    RootRunPlatform world;
    mlsessiontest::RunRecorder recorder{false};
};

// Copies one small tree between two loop volumes, checks the ending as the user and scripting
// clients see it, then closes the application and compares the trees on disk.
TEST_F(WholeRun, CompletedRunEndsDoneAndTheUserHearsOfIt) {
    mltest::LoopVolume srcDisk("ext4", 64, "OutcomeSrc");
    mltest::LoopVolume dstDisk("ext4", 64, "OutcomeOk");
    srcDisk.mount(false, world.at / "Source");
    dstDisk.mount(false, world.at / "Target");
    mltest::TreeBuilder src(world.at / "Source");
    src.dir("Users");
    src.file("Users/letter.txt", "Dear reader");
    // Set up before the launch, so the application finds this server and not one of the desktop
    // session.
    PrivateNotificationBus bus(3, 120);
    ASSERT_TRUE(bus.ready());
    {
        Launched app;
        ASSERT_TRUE(app.launched);
        startRun(app.controller);
        ASSERT_TRUE(runUntil([&] { return ended(); }, 90s)) << ::testing::PrintToString(recorder.names());
        ASSERT_TRUE(runUntil([&] { return !bus.received().empty(); }, 10s));
        // The condition is never true, so this just keeps the event loop going for the full time;
        // a second notification would arrive now and break the comparison below.
        runUntil([] { return false; }, 500ms);
        EXPECT_EQ(recorder.names().back(), N::kTranscriptCompleteNotification);
        EXPECT_EQ(app.controller.currentStatusWord(), word("Done"));
        EXPECT_EQ(app.controller.idleTimerInterval(), std::optional<double>(5));
        // The names are read from the document after the run, so the expected text follows
        // whatever the document holds by then.
        const std::string name = app.controller.document()->sourceVolumeName().value_or("?");
        EXPECT_EQ(bus.received(), std::vector<std::string>{notificationLine(
                                      "Mirrorlark Copy Succeeded", "Copy of " + name + " to " +
                                                                       *app.controller.document()->targetVolumeName() +
                                                                       " was successful.")});
        // Command logging is off: the end blocks only, no sheet.
        const std::string diagnostics = mltest::readFile(*Logger::sharedInstance().diagnosticsFilePath());
        EXPECT_NE(diagnostics.find("*** GUID Map at transcript end"), std::string::npos);
        EXPECT_EQ(diagnostics.find("***losetup --list***"), std::string::npos);
        EXPECT_FALSE(savingDiagnosticsShown(fresh.presenter));
        // After 5 s the user counts as idle, and the word stays.
        EXPECT_TRUE(runUntil([] { return applicationState().userIsIdle; }, 10s));
        EXPECT_EQ(app.controller.currentStatusWord(), word("Done"));
        stopAgent();
        app.controller.applicationWillTerminate();
    }
    // Looked up by device, because after the run the target need not be mounted on the folder the
    // test chose.
    auto now = MLDiskVolume::initWithBsdName(dstDisk.bsdName());
    ASSERT_TRUE(now && now->mountPath());
    mltest::CompareOptions o;
    // Leaves the attributes of the two top folders out of the comparison, so that only what lies
    // below them has to match.
    o.compareRootMetadata = false;
    auto diff = mltest::compareTrees(world.at / "Source", *now->mountPath(), o);
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
    // A mount point other than the test's own folder is released here, lazily, so that it does not
    // keep the loop device in use.
    if (*now->mountPath() != (world.at / "Target").string()) ::umount2(now->mountPath()->c_str(), MNT_DETACH);
}

// Pulls the target away while the copy engine works, then follows the failure to its end:
// notifications, status word, sheet, report order and the return to idle.
TEST_F(WholeRun, TargetDetachedMidCopyEndsInErrWithTheDiagnosticsBesideTheLog) {
    mltest::LoopVolume srcDisk("ext4", 128, "OutcomeSrc");
    srcDisk.mount(false, world.at / "Source");
    fillSource(world.at / "Source");
    DetachableTarget target(world.at / "Target");
    PrivateNotificationBus bus(3, 180);
    ASSERT_TRUE(bus.ready());
    Launched app;
    ASSERT_TRUE(app.launched);
    startRun(app.controller);
    // Also stops waiting when the run ends, so a run that finishes or fails early is reported by
    // the next check at once and not after 90 s.
    ASSERT_TRUE(runUntil([&] { return processRuns("MLCopy") || ended(); }, 90s));
    ASSERT_FALSE(ended()) << "the copy began: " << ::testing::PrintToString(recorder.names());
    target.takeAway();
    ASSERT_TRUE(runUntil([&] { return ended(); }, 90s)) << ::testing::PrintToString(recorder.names());
    EXPECT_TRUE(recorder.has(N::kCommandFailedNotification));
    EXPECT_EQ(recorder.names().back(), N::kTranscriptAbortedNotification);
    EXPECT_EQ(app.controller.currentStatusWord(), word("Err "));
    EXPECT_EQ(app.controller.idleTimerInterval(), std::optional<double>(15));
    // The reports are gathered behind the sheet, then the run closes.
    ASSERT_TRUE(runUntil([&] { return savingDiagnosticsShownAndEnded(fresh.presenter); }, 90s));
    // Keeps the event loop running for a second, so that a surplus notification would be counted
    // below.
    runUntil([] { return false; }, 1s);
    EXPECT_EQ(bus.received().size(), 1u) << ::testing::PrintToString(bus.received());
    // The count above is only an EXPECT, so the test goes on after a mismatch and must not index
    // an empty list.
    if (!bus.received().empty()) {
        EXPECT_NE(bus.received()[0].find("\tMirrorlark Copy Failed\tCopy of "), std::string::npos);
    }

    const auto log = Logger::sharedInstance().logFilePath();
    ASSERT_TRUE(log);
    EXPECT_TRUE(fs::exists(*log));
    const std::string text = mltest::readFile(*log + ".diagnostics");
    // Each search starts where the previous part was found, so the parts must appear in the listed
    // order and not merely somewhere in the text.
    std::size_t at = 0;
    for (const char* part :
         {"*** Volume state at transcript start ", "*** Offending command & log error message ***",
          "*** Volume state at transcript end ", "*** GUID Map at transcript end ",
          ">Source (MLDisk):", ">Source (lsblk):", ">Target (MLDisk):", "***Execution Context (symbols)***",
          "***losetup --list***", "***btrfs filesystem show***", "***blkid***", "***findmnt***", "***lsblk***",
          "***Hardware (lscpu, free)***", "*** Last 200 lines of System Log", "*** Mirrorlark subsystem messages",
          "*** Mirrorlark process error messages", "*** Last 3 minutes of Kernel log & MLCopy error messages"}) {
        std::size_t found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n" << text;
        at = found;
    }
    // The detached target has left the settings (its unmount was seen), so
    // only the source's device is still there to describe.
    EXPECT_NE(text.find(srcDisk.bsdName(), text.find(">Source (lsblk):")), std::string::npos);
    // 15 s after the failure the user counts as idle and the word is 'Idle' again.
    EXPECT_TRUE(runUntil([&] { return app.controller.currentStatusWord() == word("Idle"); }, 30s));
    stopAgent();
    app.controller.applicationWillTerminate();
}

// Uses the real window and Qt sheets in place of the scripted presenter, to check what the user
// sees while the reports are gathered and once they are in.
TEST(RunOutcomeWindow, SavingDiagnosticsSheetHoldsTheWindowUntilTheReportsAreIn) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root (the agent runs the plan)";
    FreshApplication fresh;
    MainController controller;
    MainWindow window(controller);
    QtAlertPresenter presenter(&window);
    // The shared pointer refers to a local object, so it is set back to null before the end of the
    // test.
    AlertPresenter::setShared(&presenter);
    ASSERT_TRUE(controller.launch(window));
    ASSERT_TRUE(runUntil([&] { return controller.document() != nullptr; }, kSlowStepTimeout));
    DirectPlanRun run("mlui-sheet-logs");
    ASSERT_TRUE(run.agentStarted);
    auto& processor = CommandProcessor::sharedProcessor();
    processor._setTranscript(mlsessiontest::planOf({{"exit 3", "Copying files", std::nullopt}}));
    // As the window runs a copy: its status view appears and starts the processor.
    controller.showStatusView();
    ASSERT_TRUE(runUntil([&] { return controller.copyRun().isSavingDiagnostics(); }, 30s));
    // The sheet on the window: its message, no button the user could press.
    QMessageBox* sheet = nullptr;
    // Other message boxes may exist as children of the window, hidden or with another text, so
    // both are checked.
    for (auto* box : window.findChildren<QMessageBox*>())
        if (box->isVisible() && box->text() == "Saving Diagnostics") sheet = box;
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->informativeText(),
              "Mirrorlark is gathering additional diagnostic information about this copy. Please wait...");
    // Buttons may exist on the box, but none may be visible and enabled at once, or the user could
    // dismiss the sheet before the reports are in.
    for (auto* b : sheet->buttons()) EXPECT_FALSE(b->isVisible() && b->isEnabled());
    if (const char* shot = std::getenv("ML_SCREENSHOT_DIAGNOSTICS")) {
        // The sheet drops from under the menu bar, centred on the window.
        QPixmap picture = window.grab();
        // The sheet is a window of its own and is missing from the main window's picture, so it is
        // grabbed separately and painted in. With a window 1000 wide and a sheet 400 wide it lands
        // at x = 300.
        QPixmap box = sheet->grab();
        QPainter painter(&picture);
        const QRect where((picture.width() - box.width()) / 2, window.menuBar()->height(), box.width(), box.height());
        painter.drawPixmap(where.topLeft(), box);
        painter.setPen(QColor(120, 120, 120));
        // A rectangle drawn with a pen extends one pixel past its width and height, so it is made
        // one smaller to keep the frame on the sheet's edge.
        painter.drawRect(where.adjusted(0, 0, -1, -1));
        // Painting has to be finished before the picture is saved.
        painter.end();
        EXPECT_TRUE(picture.save(shot, "PNG"));
    }
    ASSERT_TRUE(runUntil([&] { return !controller.copyRun().isSavingDiagnostics(); }, 90s));
    EXPECT_EQ(controller.currentStatusWord(), word("Err "));
    // What the user has afterwards: the window back, the sheet gone.
    runUntil([] { return false; }, 300ms);
    // No box at all may be left visible, whatever its text, so a further alert after the failure
    // is caught too.
    for (auto* box : window.findChildren<QMessageBox*>()) EXPECT_FALSE(box->isVisible());
    if (const char* shot = std::getenv("ML_SCREENSHOT_AFTER_FAILURE")) EXPECT_TRUE(window.grab().save(shot, "PNG"));
    AlertPresenter::setShared(nullptr);
    controller.applicationWillTerminate();
}

}  // namespace
