// The controller driving a stand-in application on a private session bus: the
// launch and the quit, the reopening of the previous document, the result from
// the last status and this run's job properties, failed calls, and two
// controllers started together.
#include <gtest/gtest.h>

#include <semaphore.h>

#include <algorithm>

#include "scheduler/automatedcopy/Mirrorlark.h"
#include "scheduler/automatedcopy/tests/ControllerTestSupport.h"

using namespace automatedcopy;
using namespace controllertest;

namespace {

// Gives each test its own bus, application bundle and record files, with environment variables
// leading the started programs to them. The order of the members matters: bundle is built inside
// dir, and since destruction runs in reverse, bus ends the processes it holds before dir goes.
class ControllerRun : public ::testing::Test {
protected:
    mltest::TempDir dir{"mlctl-run"};
    PrivateSessionBus bus;
    TestBundle bundle{dir.path()};
    fs::path record = dir / "record";
    fs::path script = dir / "script.plist";
    fs::path notifications;

    void SetUp() override {
        if (!mltest::haveTool("dbus-daemon")) GTEST_SKIP() << "needs dbus-daemon";
        ASSERT_TRUE(bus.ready());
        notifications = bus.startNotificationServer();
        // Set before any application or controller starts, because a child process gets its copy
        // of the environment at launch. Only the script's path is fixed here; each test writes the
        // contents itself.
        setenv("MLFAKE_RECORD", record.c_str(), 1);
        setenv("MLFAKE_SCRIPT", script.c_str(), 1);
        // Volumes come from an empty fixture, so nothing of the machine is mounted.
        plist::Value root;
        root.set("Disks", plist::Array{});
        ASSERT_TRUE(plist::writeFile(dir / "disks.plist", root).has_value());
        plist::Value cfg;
        cfg.set("DiskBackend", (dir / "disks.plist").string());
        cfg.set("VolumesRoot", (dir / "Volumes").string());
        ASSERT_TRUE(plist::writeFile(dir / "platform.plist", cfg).has_value());
        setenv("MIRRORLARK_PLATFORM", (dir / "platform.plist").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("MLFAKE_RECORD");
        unsetenv("MLFAKE_SCRIPT");
        unsetenv("MIRRORLARK_PLATFORM");
    }
    // A failed ASSERT_TRUE leaves only this helper; the test that called it carries on, already
    // marked as failed.
    void writeScript(const plist::Value& v) { ASSERT_TRUE(plist::writeFile(script, v).has_value()); }

    mltest::CommandResult controller(const std::vector<std::string>& args) {
        std::vector<std::string> argv{bundle.controller().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return mltest::run(argv);
    }
    // The application the test starts itself, as a user would have.
    platform::Task* startApplication() {
        auto t = std::make_unique<platform::Task>(bundle.application().string());
        t->setStandardOutput(platform::Task::Stream::Null);
        EXPECT_TRUE(t->launch());
        // Waits up to 5 seconds (500 times 10 ms) for the first record line, so that the
        // controller started next finds an application already running instead of launching
        // another.
        for (int i = 0; i < 500 && lines(record).empty(); ++i) std::this_thread::sleep_for(10ms);
        // Taken before the move, since t is empty afterwards. The bus owns the task, so the
        // pointer is good for as long as the fixture lives.
        platform::Task* started = t.get();
        bus.adopt(std::move(t));
        return started;
    }
    // Leaves out the status queries, so tests can compare the exact list of the other calls
    // however often the controller asked for the status.
    std::vector<std::string> calls() {
        auto all = lines(record);
        all.erase(std::remove(all.begin(), all.end(), "appStatus"), all.end());
        return all;
    }
    // Drops the server's "ready" lines, which are not notifications; an empty result then means
    // that the user was told nothing.
    std::vector<std::string> notified() {
        auto all = lines(notifications);
        all.erase(std::remove(all.begin(), all.end(), "ready"), all.end());
        return all;
    }
};

// Both texts hold the volume names Studio and Backup, so they fit only packages made with
// names("Studio", "Backup").
const char* kSucceeded = "Mirrorlark\tmirrorlark\tMirrorlark Copy Succeeded\tCopy of Studio to Backup was successful.";
const char* kFailed =
    "Mirrorlark\tmirrorlark\tMirrorlark Copy Failed\tCopy of Studio to Backup failed. See the log in the "
    "Scheduled Copies window for details.";

}  // namespace

TEST_F(ControllerRun, LaunchesTheApplicationRunsThePackageAndQuitsIt) {
    plist::Value s;
    s.set("Status", plist::Array{"Idle", "Busy", "Done"});
    writeScript(s);
    fs::path pkg = makePackage(dir.path(), "Nightly Copy", names("Studio", "Backup"));
    // The package named by file URL text with an escaped blank.
    auto r = controller({"file://" + (dir.path() / "Nightly%20Copy.mlsp").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The order is part of the check: the current document is asked for before the run replaces
    // it. No document is scripted here, so the controller ends with a quit that saves nothing.
    EXPECT_EQ(calls(), (std::vector<std::string>{"launched --scripted", "currentSettingsDocument",
                                                 "RunUsingSettings " + pkg.string() + " false", "Quit 'no  '"}));
    EXPECT_EQ(notified(), std::vector<std::string>{kSucceeded});
}

TEST_F(ControllerRun, ARunningApplicationGetsItsDocumentBackAndStays) {
    plist::Value s;
    s.set("Status", plist::Array{"Err "});
    s.set("CurrentSettings", "/home/someone/Previous Settings.mlsp");
    s.set("JobStatus", "normal");
    writeScript(s);
    startApplication();
    fs::path pkg = makePackage(dir.path(), "Nightly", names("Studio", "Backup"));
    // The second argument is a path inside the package, and the expected calls show that it leads
    // to a run of the package itself.
    auto r = controller({pkg.string(), (pkg / "Mirrorlark.app").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Two packages, one controller object: one capture, one reopening at the end.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{
                  "launched", "currentSettingsDocument", "RunUsingSettings " + pkg.string() + " false",
                  "RunUsingSettings " + pkg.string() + " false", "Open /home/someone/Previous Settings.mlsp"}));
    // 'Err ' at the end, but this run's job properties say "normal".
    EXPECT_EQ(notified(), (std::vector<std::string>{kSucceeded, kSucceeded}));
}

TEST_F(ControllerRun, JobPropertiesOlderThanTheRunDoNotCount) {
    plist::Value s;
    s.set("Status", plist::Array{"Err "});
    s.set("CurrentSettings", "");  // a document without a path: quit at the end
    writeScript(s);
    startApplication();
    fs::path pkg = makePackage(dir.path(), "Nightly", names("Studio", "Backup"));
    plist::Value stale;
    stale.set("MLExitStatus", "normal");
    // Written before the controller starts, so its "normal" belongs to an earlier run. If it
    // counted, the 'Err ' status would be overruled and the copy announced as successful.
    ASSERT_TRUE(plist::writeFile(pkg / ".scheduledJobProperties", stale).has_value());
    auto r = controller({pkg.string()});
    // A failed copy still gives status 0: the failure is told by the notification, while status 1
    // is kept for runs that the controller could not carry through.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(notified(), std::vector<std::string>{kFailed});
    // The application was already running here too, but its document has no path to reopen, so it
    // is quit instead.
    EXPECT_EQ(calls().back(), "Quit 'no  '");
}

TEST_F(ControllerRun, InvalidAndSkippedPackages) {
    writeScript(plist::Dict{});
    // Volumes absent and the ignore flag set: skipped without a word, the
    // application never started.
    plist::Value ignore = names("Studio", "Backup");
    ignore.set("MLIgnoreMissingVolume", true);
    fs::path skipped = makePackage(dir.path(), "Skipped", ignore);
    auto r = controller({skipped.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(calls().empty());
    // A first argument like an option is a settings argument: rejected by the
    // controller object, nothing sent for it.
    r = controller({"--verbose"});
    // An invalid settings argument does not change the exit status; only the error text reports
    // it, and the exact match shows that no line break follows.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Invalid settings: " + (fs::current_path() / "--verbose").string());
    // The skipped package left the record empty, so both lines come from this second start: the
    // application is launched and quit although no package was run.
    EXPECT_EQ(calls(), (std::vector<std::string>{"launched --scripted", "Quit 'no  '"}));
    EXPECT_TRUE(notified().empty());
}

// Makes one scripted call fail per row and checks what the user is told. A known reason follows
// the sentence naming the volumes, and stands alone when a volume name is missing, as in the row
// with an empty target.
TEST_F(ControllerRun, FailedCallsEndTheRunWithTheirReason) {
    struct Case {
        std::string member, errorName, message;
        plist::Value settings;
        std::string notification;
    } cases[] = {
        {"RunUsingSettings", "org.freedesktop.DBus.Error.AccessDenied", "refused", names("Studio", "Backup"),
         "Mirrorlark Copy Failed\tCopy of Studio to Backup failed. Unable to control Mirrorlark; authorization "
         "needed."},
        {"RunUsingSettings", "com.fennik.Mirrorlark.Error.WrongArguments",
         "The settings file X does not exist or could not be loaded.", names("Studio", "Backup"),
         "Mirrorlark Copy Failed\tCopy of Studio to Backup failed. The settings file X does not exist or could not "
         "be loaded."},
        // Without the volume names the bare reason is told.
        {"RunUsingSettings", "com.fennik.Mirrorlark.Error.UserCanceled", "User canceled automatic copy",
         names("Studio", ""), "Mirrorlark Copy Failed\tUser canceled automatic copy"},
        {"EjectSettingsVolume", "com.example.Error.Odd", "", names("Studio", "Backup"), ""},
    };
    for (const auto& c : cases) {
        // startApplication waits only while the record is empty, so lines left from the previous
        // row would end its wait at once and also mix into calls().
        fs::remove(record);
        // Cleared so that the count of one below refers to this row alone.
        fs::remove(notifications);
        plist::Value s;
        plist::Value fail;
        fail.set(c.member, plist::Array{c.errorName, c.message});
        s.set("Fail", fail);
        writeScript(s);
        platform::Task* app = startApplication();
        fs::path pkg = makePackage(dir.path(), "Failing", c.settings);
        auto r = controller({pkg.string()});
        // The application outlives a failed controller. It is ended before the checks, so a
        // failing ASSERT cannot leave it behind, and waited for, so the next row does not meet it
        // on the bus.
        app->sendSignal(SIGKILL);
        app->waitUntilExit();
        if (c.member == "EjectSettingsVolume") {
            // Nothing was mounted by the controller, so no eject is sent.
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.errorName;
        ASSERT_EQ(notified().size(), 1u) << c.errorName;
        // The table holds only title and body; the application and icon columns are the same in
        // every row and are put in front here.
        EXPECT_EQ(notified()[0], "Mirrorlark\tmirrorlark\t" + c.notification);
        // The failure ends the controller at once.
        EXPECT_EQ(calls().back(), "RunUsingSettings " + pkg.string() + " false");
    }
}

TEST_F(ControllerRun, AnApplicationThatEndsUnderTheControllerEndsItWithStatusOne) {
    plist::Value s;
    s.set("ExitOn", "RunUsingSettings");
    writeScript(s);
    fs::path pkg = makePackage(dir.path(), "Nightly", names("Studio", "Backup"));
    auto r = controller({pkg.string()});
    EXPECT_EQ(r.status, 1);
}

TEST_F(ControllerRun, TwoControllersStartedTogetherLaunchTheApplicationOnce) {
    plist::Value s;
    s.set("Status", plist::Array{"Idle"});
    writeScript(s);
    fs::path a = makePackage(dir.path(), "A", names("Studio", "Backup"));
    fs::path b = makePackage(dir.path(), "B", names("Studio", "Backup"));
    std::vector<std::unique_ptr<platform::Task>> controllers;
    // Both controllers are launched before either is waited for, so that they compete over who
    // starts the application.
    for (const auto& p : {a, b}) {
        auto t = std::make_unique<platform::Task>(bundle.controller().string(), std::vector<std::string>{p.string()});
        ASSERT_TRUE(t->launch());
        controllers.push_back(std::move(t));
    }
    for (auto& t : controllers) {
        const auto& result = t->waitUntilExit();
        // One of them launched the application and quits it; the stand-in
        // quits at once, so the other may see it end under it.
        (void)result;
    }
    auto all = calls();
    // Matches the beginning of the line, so a launch counts with or without "--scripted" after it.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.rfind("launched", 0) == 0; }),
              1);
    // The counts are added because the order in which the two packages are run is left open; both
    // runs have to reach the single application.
    EXPECT_EQ(std::count(all.begin(), all.end(), "RunUsingSettings " + a.string() + " false") +
                  std::count(all.begin(), all.end(), "RunUsingSettings " + b.string() + " false"),
              2);
}

// Checks the decision by itself, without a bus. The same error can end differently by event:
// NoReply counts as busy for core:getd but fails MLrk:run, while ServiceUnknown is a failure even
// for core:getd.
TEST(FailedEvents, DecisionTable) {
    const EventCode getd{fourCharCode("core"), fourCharCode("getd")};
    const EventCode run{fourCharCode("MLrk"), fourCharCode("run ")};
    using O = FailedEventDecision::Outcome;
    // printed is the diagnostic line and message the reason for the user; either may be empty.
    // When a failure brings no text, the code and event stand in, as in "-1701 in MLrk:run .",
    // where the blank before the full stop belongs to the four-character code "run ". An unknown
    // error name counts as -10000.
    struct Case {
        std::string errorName;
        std::string errorMessage;
        EventCode event;
        O outcome;
        std::string printed, message;
    } cases[] = {
        {"com.fennik.Mirrorlark.Error.NoSuchObject", "none open", getd, O::yieldNothing, "", ""},
        {"org.freedesktop.DBus.Error.NoReply", "", getd, O::yieldBusy,
         "mlautomatedcopycontroller: error -1712 in core:getd.", ""},
        {"org.freedesktop.DBus.Error.UnknownProperty", "", getd, O::yieldBusy,
         "mlautomatedcopycontroller: error -1708 in core:getd.", ""},
        {"org.freedesktop.DBus.Error.NoReply", "timed out", run, O::fail,
         "mlautomatedcopycontroller: error -1712 in MLrk:run .", "timed out"},
        {"org.freedesktop.DBus.Error.InvalidArgs", "", run, O::fail,
         "mlautomatedcopycontroller: error -1701 in MLrk:run .", "-1701 in MLrk:run ."},
        {"org.freedesktop.DBus.Error.AccessDenied", "x", run, O::fail, "",
         "Unable to control Mirrorlark; authorization needed."},
        {"org.freedesktop.DBus.Error.ServiceUnknown", "x", getd, O::fail, "", "Mirrorlark is not running."},
        {"com.fennik.Mirrorlark.Error.WrongArguments", "argument is not a file path string.", run, O::fail, "",
         "argument is not a file path string."},
        {"com.example.Unknown", "", run, O::fail, "", "-10000 in MLrk:run ."},
    };
    for (const auto& c : cases) {
        auto d = decideFailedEvent(eventErrorCode(c.errorName), c.errorMessage, c.event);
        EXPECT_EQ(d.outcome, c.outcome) << c.errorName;
        EXPECT_EQ(d.printedLine, c.printed) << c.errorName;
        EXPECT_EQ(d.message, c.message) << c.errorName;
    }
}

TEST(NamedSemaphores, ALeftHolderIsBrokenAfterTheDeadline) {
    // The process id keeps test processes running at the same time from sharing a semaphore. The
    // name outlives the process, which is why it is unlinked at the end.
    std::string name = "/mltest-semaphore-" + std::to_string(::getpid());
    {
        auto first = NamedSemaphore::openAndTake(name, 1s);
        ASSERT_TRUE(first);
        // Held: a second taker waits, and past its deadline takes it over.
        testing::internal::CaptureStderr();
        auto start = std::chrono::steady_clock::now();
        auto second = NamedSemaphore::openAndTake(name, 1s);
        auto waited = std::chrono::steady_clock::now() - start;
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(second);
        // Shows that the second taker waited out its deadline before breaking the hold, instead of
        // taking over at once.
        EXPECT_GE(waited, 1s);
        // Only the beginning of the message is compared, since the text after the last colon is
        // not fixed here.
        EXPECT_EQ(
            err.rfind("mlautomatedcopycontroller: broke semaphore deadlock " + name + " - errno == EDEADLK = false: ",
                      0),
            0u)
            << err;
    }
    {
        // Posted in time: the waiter takes it without breaking anything.
        auto held = std::make_optional(*NamedSemaphore::openAndTake(name, 1s));
        // Lets go after 300 ms, well inside the 5 seconds the other taker allows, so a slow
        // machine does not turn this into the broken-deadlock case.
        std::thread releaser([&] {
            std::this_thread::sleep_for(300ms);
            held.reset();
        });
        testing::internal::CaptureStderr();
        auto again = NamedSemaphore::openAndTake(name, 5s);
        // The silence is the proof: a successful take alone would look the same if the holder had
        // been broken.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(again);
        // The thread uses held by reference, so it must finish before the block ends; destroying a
        // thread that was not joined would also terminate the program.
        releaser.join();
    }
    ::sem_unlink(name.c_str());
}
