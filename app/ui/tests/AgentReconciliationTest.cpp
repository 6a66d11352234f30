// The main controller keeps the two trigger agents in line with the scheduled
// copies: against the real launchctl stand-in and a fake systemctl on PATH,
// with a bundle of the test's own (its helpers record their runs), so that
// "the application moved" is a bundle at another path.
#include "app/session/cron/MLCronJob.h"
#include "app/session/cron/MLLaunchdJob.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/ui/tests/ScheduledPackageSupport.h"
#include "app/ui/tests/UiTestSupport.h"
#include "platform/Bundle.h"
#include "platform/Folders.h"
#include "platform/base/ScopeExit.h"
#include "tests/support/session/FakeSystemctl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mluitest::FreshApplication;
using Lines = std::vector<std::string>;

// Both labels share a prefix of 16 characters, "com.tallowbrook.", and GoldenJobFilesAndUnits cuts
// it off by that count to get the helper's name. A label with a prefix of another length would
// break that test.
constexpr const char* kMount = "com.tallowbrook.backuponmount";
constexpr const char* kTime = "com.tallowbrook.backupbytime";

class AgentReconciliation : public ::testing::Test {
protected:
    // The order matters: the fake systemctl, its environment and the test bundle are in place
    // before the controller is made, so nothing the controller starts can meet the real ones.
    void SetUp() override {
        fs::create_directories(dir_ / "bin");
        fs::create_directories(state());
        mltest::writeFile(dir_ / "bin/systemctl", mlsessiontest::kFakeSystemctl);
        // A PATH search passes over a file that is not executable, and could then reach the
        // machine's own systemctl further along.
        fs::permissions(dir_ / "bin/systemctl", fs::perms(0755));
        // getenv gives null for an unset variable, and a std::string must not be built from null.
        oldPath_ = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
        setenv("FAKE_LOG", (dir_ / "calls").c_str(), 1);
        setenv("FAKE_STATE", state().c_str(), 1);
        mltest::writeFile(dir_ / "calls", "");
        useBundle(makeBundle("first"));
        controller_ = std::make_unique<MainController>();
        // The lambda returns a copy of crontab_ as it is at the time of the call, so a test
        // changes the schedule by changing the member, without telling the controller.
        controller_->crontabJobs = [this] { return crontab_; };
        fs::create_directories(MLAppSettings::sharedSettings().pathToScheduledCopies());
    }
    void TearDown() override {
        // The controller goes first, while the bundle path and the environment are still the ones
        // it worked with.
        controller_.reset();
        platform::Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR);
        setenv("PATH", oldPath_.c_str(), 1);
        unsetenv("FAKE_LOG");
        unsetenv("FAKE_STATE");
        // The environment belongs to the whole process: a status left set here would make the
        // trigger fail in the tests that follow.
        unsetenv("ML_TEST_BYTIME_STATUS");
    }

    // A bundle of its own under `name`: the build's Info.plist and launch-agent
    // templates, the real launchctl, and helpers that record their runs.
    fs::path makeBundle(const std::string& name) {
        // The result is the "Mirrorlark.app" folder, one level above Contents. A name can be used
        // once in a test, since copy_file and create_symlink fail on a target that exists.
        const fs::path contents = dir_ / name / "Mirrorlark.app/Contents";
        const fs::path built = fs::path(ML_BUNDLE_DIR) / "Contents";
        for (const char* sub : {"Helpers", "Resources", "Platform/bin", "MacOS"})
            fs::create_directories(contents / sub);
        fs::copy_file(built / "Info.plist", contents / "Info.plist");
        for (const char* label : {kMount, kTime})
            fs::copy_file(built / "Resources" / (std::string(label) + ".plist"),
                          contents / "Resources" / (std::string(label) + ".plist"));
        fs::copy_file(built / "Resources/Run Mirrorlark Settings.desktop",
                      contents / "Resources/Run Mirrorlark Settings.desktop");
        // The link target has to be absolute, because a relative one would be looked up from the
        // folder of the link. canonical sees to that and fails if the program has not been built.
        fs::create_symlink(fs::canonical(built / "Platform/bin/mlplatform"), contents / "Platform/bin/launchctl");
        // Each run appends a line with its argument count, so the number of lines is the number of
        // runs. The log's path is written into the script and lies outside the bundle, so helpers
        // of the "first" and the "moved" bundle count in the same file. The exit status is read
        // from the environment at run time and is 0 when the variable is unset or empty.
        mltest::writeFile(contents / "Helpers/mlbackupbytime",
                          "#!/bin/sh\necho \"run $#\" >> '" + (dir_ / "bytime-runs").string() +
                              "'\necho 'no crontab lines, nothing to wake for'\nexit ${ML_TEST_BYTIME_STATUS:-0}\n");
        mltest::writeFile(contents / "Helpers/mlbackuponmount", "#!/bin/sh\nexit 0\n");
        for (const char* h : {"mlbackupbytime", "mlbackuponmount"})
            fs::permissions(contents / "Helpers" / h, fs::perms(0755));
        return contents.parent_path();
    }
    // The path the application sees and the one helper() builds on are set together; otherwise the
    // expected programs would lie in another bundle than the installed ones.
    void useBundle(const fs::path& bundle) {
        platform::Bundle::setMainBundlePathForTesting(bundle);
        bundle_ = bundle;
    }
    std::string helper(const char* name) const { return (bundle_ / "Contents/Helpers" / name).string(); }

    fs::path state() const { return dir_ / "state"; }
    fs::path agents() const { return MLAppSettings::sharedSettings().pathToUserLaunchAgents(); }
    fs::path jobFile(const char* label) const { return agents() / (std::string(label) + ".plist"); }
    fs::path units() const { return platform::folders::configHome() / "systemd/user"; }
    // The systemctl calls that change something (enable, disable), in order.
    Lines changes() {
        // Reading empties the log, so each call gives just what was added since the one before.
        // The blanks around the words keep queries out: "--user is-enabled x" contains no " enable
        // ".
        Lines out;
        for (const auto& l : platform::Task::lines(mltest::readFile(dir_ / "calls"), true))
            if (l.find(" enable ") != std::string::npos || l.find(" disable ") != std::string::npos) out.push_back(l);
        mltest::writeFile(dir_ / "calls", "");
        return out;
    }
    // How often the time trigger ran (it runs without waiting: give it a moment).
    int triggerRuns(int atLeast = 0) {
        const fs::path runs = dir_ / "bytime-runs";
        // Waits until the file holds at least the wanted number of lines. After the 10 seconds it
        // goes on with what is there, and the caller's comparison fails with the real count.
        mluitest::runUntil([&] { return int(platform::Task::lines(mltest::readFile(runs), true).size()) >= atLeast; },
                           10s);
        // With nothing to wait for, the condition above holds at once. The pause lets a run
        // started shortly before still write its line.
        if (atLeast == 0) std::this_thread::sleep_for(300ms);
        return fs::exists(runs) ? int(platform::Task::lines(mltest::readFile(runs), true).size()) : 0;
    }
    void scheduleOnMount(bool on) {
        // A failed ASSERT leaves only the function it stands in, here this helper, and the calling
        // test goes on.
        ASSERT_TRUE(mluitest::setScheduledPackage(
            "Mounted",
            on ? std::optional(platform::plist::Dict{{"MLSessionSettingsVersion", 4}, {"MLRunOnMount", true}})
               : std::nullopt));
    }
    // Builds the crontab anew each time. Even with `on` false it holds one line, so "no timed
    // copy" is tested against a crontab that is not empty. With `on` true, a line for 02:30 each
    // day follows it.
    void scheduleByTime(bool on) {
        crontab_.clear();
        // A line of someone else's is no reason for the time agent.
        crontab_.push_back(MLCronJob::initWithCronEntry("0 3 * * * /usr/bin/backup-my-mail"));
        if (on)
            crontab_.push_back(MLCronJob::initWithCronEntry(
                "30 2 * * * " + MLSessionSettings::scheduledJobCommandForSettings("Nightly.mlsp")));
    }
    // Reads the program from the installed job file, not from the bundle's template. A job without
    // arguments gives nullopt, which equals no path, so the comparison fails instead of reading an
    // empty list.
    std::optional<std::string> program(const char* label) const {
        auto args = MLLaunchdJob(jobFile(label).string()).programArguments();
        if (!args || args->empty()) return std::nullopt;
        return args->front();
    }

    FreshApplication fresh_;
    mltest::TempDir dir_{"mlui-agents"};
    std::string oldPath_;
    fs::path bundle_;
    // Declared before the controller, whose crontabJobs reads it through `this`, so it is
    // destroyed after it.
    std::vector<MLCronJob> crontab_;
    std::unique_ptr<MainController> controller_;
};

// One schedule after another, each row against what the rows before left:
// the agent files, the units enabled or disabled, and the trigger's runs.
TEST_F(AgentReconciliation, AgentsFollowTheSchedules) {
    struct Row {
        const char* what;
        std::function<void()> arrange;
        // Each flag stands for several checks: the job file, the systemd unit, the program in the
        // job file, and whether the controller takes the agent for loaded.
        bool mountAgent, timeAgent;
        Lines changes;
        int triggerRuns;  // new runs of the time trigger
    };
    // The mount agent is switched by its service. The time agent is enabled by its timer alone,
    // but disabled with both units.
    const std::string mountService = std::string(kMount) + ".service";
    const std::string timeTimer = std::string(kTime) + ".timer";
    // A timed agent goes with its timer and its service.
    const std::string timeOff = "--user disable --now " + timeTimer + " " + kTime + ".service";
    // While no copy is timed, the controller runs the trigger once itself at each pass; with a
    // time agent installed it leaves that to the timer. So the column reads 1, 1, 1, 0, 0, 0, 0,
    // 1, 1, five runs in all. The order of the rows is part of the test: the second keeps the
    // crontab of the first, and a row moved or left out changes what the later ones must expect.
    const std::vector<Row> rows{
        {"nothing scheduled", [&] { scheduleByTime(false); }, false, false, {}, 1},
        {"a copy on mount", [&] { scheduleOnMount(true); }, true, false, {"--user enable --now " + mountService}, 1},
        {"the same again: up to date", [] {}, true, false, {}, 1},
        {"a timed copy as well", [&] { scheduleByTime(true); }, true, true, {"--user enable --now " + timeTimer}, 0},
        {"both up to date", [] {}, true, true, {}, 0},
        {"an agent of an older version",
         [&] {
             // Only the installed time agent gets another version. The mount agent is still up to
             // date and must not be restarted, so both expected calls concern the time agent:
             // first off, then on.
             auto v = platform::plist::readFile(jobFile(kTime));
             ASSERT_TRUE(v);
             v->set("CFBundleVersion", "99");
             ASSERT_TRUE(platform::plist::writeFile(jobFile(kTime), *v));
         },
         true,
         true,
         {timeOff, "--user enable --now " + timeTimer},
         0},
        {"the application moved",
         [&] { useBundle(makeBundle("moved")); },
         true,
         true,
         {"--user disable --now " + mountService, "--user enable --now " + mountService, timeOff,
          "--user enable --now " + timeTimer},
         0},
        {"the last timed copy removed", [&] { scheduleByTime(false); }, true, false, {timeOff}, 1},
        {"the copy on mount removed",
         [&] { scheduleOnMount(false); },
         false,
         false,
         {"--user disable --now " + mountService},
         1},
    };
    // The steps depend on their order: arrange, count the runs so far, empty the call log,
    // reconcile once, then compare.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.arrange();
        // Taken without a minimum, so it includes the pause: a late run from the row before counts
        // in `before` and not as a run of this row.
        const int before = triggerRuns();
        // Throws away what is in the log up to here; what is compared below comes from
        // configureLaunchdJobs alone.
        changes();
        controller_->configureLaunchdJobs();
        // Compared without waiting: the systemctl calls must be finished when configureLaunchdJobs
        // returns, unlike the trigger's run.
        EXPECT_EQ(changes(), row.changes);
        EXPECT_EQ(fs::exists(jobFile(kMount)), row.mountAgent);
        EXPECT_EQ(fs::exists(jobFile(kTime)), row.timeAgent);
        EXPECT_EQ(fs::exists(units() / mountService), row.mountAgent);
        EXPECT_EQ(fs::exists(units() / timeTimer), row.timeAgent);
        // helper() follows the current bundle, so after "the application moved" the job file has
        // to name the helper at the new path, although the old one still exists.
        if (row.mountAgent) EXPECT_EQ(program(kMount), helper("mlbackuponmount"));
        if (row.timeAgent) EXPECT_EQ(program(kTime), helper("mlbackupbytime"));
        // With one run before and one expected, this waits for a second line. With none expected,
        // the minimum is already reached and the count is read at once.
        EXPECT_EQ(triggerRuns(before + row.triggerRuns), before + row.triggerRuns);
        // Loaded agents pass the up-to-date test; nothing else does.
        EXPECT_EQ(controller_->jobWithLabelIsLoaded(kMount, helper("mlbackuponmount")), row.mountAgent);
        EXPECT_EQ(controller_->jobWithLabelIsLoaded(kTime, helper("mlbackupbytime")), row.timeAgent);
        // The label alone is not enough: even when the time agent is loaded, asking for it with
        // the other helper must give false.
        EXPECT_FALSE(controller_->jobWithLabelIsLoaded(kTime, helper("mlbackuponmount")));
    }
    // The trigger is run without arguments.
    for (const auto& l : platform::Task::lines(mltest::readFile(dir_ / "bytime-runs"), true)) EXPECT_EQ(l, "run 0");
}

// The installed job files and the units launchctl makes of them, whole.
TEST_F(AgentReconciliation, GoldenJobFilesAndUnits) {
    scheduleOnMount(true);
    scheduleByTime(true);
    controller_->configureLaunchdJobs();
    // The main bundle is the test's own here; its Info.plist is a copy of the build's, so no
    // version has to be written into the test.
    const std::string version = platform::Bundle::main().bundleVersion();
    // "com.tallowbrook.backuponmount" + 16 is "backuponmount": the helper is "ml" + that.
    auto helperOf = [&](const char* label) { return helper(("ml" + std::string(label + 16)).c_str()); };
    const std::string mountJob = mltest::readFile(jobFile(kMount));
    EXPECT_NE(mountJob.find("<string>" + helperOf(kMount) + "</string>"), std::string::npos) << mountJob;
    // Key and value are searched as one piece, line break and tab included. A <true/> alone could
    // belong to another key.
    EXPECT_NE(mountJob.find("<key>KeepAlive</key>\n\t<true/>"), std::string::npos) << mountJob;
    EXPECT_NE(mountJob.find("<key>CFBundleVersion</key>\n\t<string>" + version + "</string>"), std::string::npos);
    EXPECT_NE(mountJob.find("<key>Disabled</key>\n\t<false/>"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(jobFile(kMount).c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
    // 0100644 becomes 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The heading names the job file; the unit names the label it stands for.
    auto heading = [&](const char* label, const std::string& description) {
        // Keys that begin with "X-" are ignored by systemd, so the label can be kept in the unit
        // without affecting it.
        return "# Launch agent \"" + jobFile(label).string() +
               "\", loaded by launchctl\n[Unit]\nDescription=" + description + "\nX-MirrorlarkLaunchAgent=" + label +
               "\n\n";
    };
    // Kept alive, and started with the user's session.
    EXPECT_EQ(mltest::readFile(units() / (std::string(kMount) + ".service")),
              heading(kMount, kMount) + "[Service]\nType=simple\nExecStart=\"" + helperOf(kMount) +
                  "\"\nRestart=always\nRestartSec=10\n\n[Install]\nWantedBy=default.target\n");
    // Started by its timer only, every minute; what it starts outlives it.
    EXPECT_EQ(
        mltest::readFile(units() / (std::string(kTime) + ".service")),
        heading(kTime, kTime) + "[Service]\nType=simple\nExecStart=\"" + helperOf(kTime) + "\"\nKillMode=process\n");
    // The timer fires at second 0 of each minute. Without AccuracySec systemd may delay a run by
    // up to a minute, which is too coarse for a crontab's minutes.
    EXPECT_EQ(mltest::readFile(units() / (std::string(kTime) + ".timer")),
              heading(kTime, std::string(kTime) + " (timer)") +
                  "[Timer]\nAccuracySec=1s\nOnCalendar=*-*-* *:*:00\n\n[Install]\nWantedBy=timers.target\n");
}

// A failing time trigger is logged with its status and what it printed.
TEST_F(AgentReconciliation, FailingTriggerIsLogged) {
    // Declared before `restore`, so it is destroyed after it: the configuration has left this
    // folder by the time the folder is removed.
    mltest::TempDir logs("mlui-agents-log");
    platform::plist::Value cfg(platform::plist::Dict{});
    cfg.set("LogFile", (logs / "log").string());
    ASSERT_TRUE(platform::plist::writeFile((logs / "platform.plist").string(), cfg));
    setenv("MIRRORLARK_PLATFORM", (logs / "platform.plist").c_str(), 1);
    // The variable has to be set before the reload, or the configuration would be read again
    // without the log file.
    platform::Config::reloadForTesting();
    platform::ScopeExit restore([] {
        unsetenv("MIRRORLARK_PLATFORM");
        platform::Config::reloadForTesting();
    });
    // The helper script exits with this value; it is the 3 in the message expected below.
    setenv("ML_TEST_BYTIME_STATUS", "3", 1);
    // Without a timed copy the controller starts the trigger itself and so learns its status.
    scheduleByTime(false);
    controller_->configureLaunchdJobs();
    auto logged = [&](const std::string& text) {
        return mltest::readFile(logs / "log").find(text) != std::string::npos;
    };
    EXPECT_TRUE(mluitest::runUntil(
        [&] { return logged("backupbytime scheduling helper failed with termination status: 3, reason: 1"); }, 10s))
        << mltest::readFile(logs / "log");
    // Waited for separately, so it does not matter which of the two texts reaches the log first.
    EXPECT_TRUE(mluitest::runUntil([&] { return logged("no crontab lines, nothing to wake for"); }, 5s));
}

TEST_F(AgentReconciliation, ServicesEntryIsCopiedOnceAndNeverReplaced) {
    const fs::path entry = platform::folders::services() / "Run Mirrorlark Settings.desktop";
    MainController::installRunSettingsService();
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_EQ(mltest::readFile(entry),
              mltest::readFile(bundle_ / "Contents/Resources/Run Mirrorlark Settings.desktop"));
    // The line breaks on both sides pin the whole line. It names the command without a path, so
    // the installed entry holds no bundle path that a move could make wrong.
    EXPECT_NE(mltest::readFile(entry).find("\nExec=mirrorlark %F\n"), std::string::npos);
    // Content that differs from the bundle's shows whether the second call writes: a fresh copy
    // would bring back the original text.
    mltest::writeFile(entry, "the user's own\n");
    MainController::installRunSettingsService();
    EXPECT_EQ(mltest::readFile(entry), "the user's own\n");
}

// The old login agent goes at every launch; an agent launchctl does not know
// is only deleted.
TEST_F(AgentReconciliation, OldLoginAgentIsRemoved) {
    fs::create_directories(agents());
    const fs::path old = agents() / "com.tallowbrook.backuponmount-login.plist";
    ASSERT_TRUE(platform::plist::writeFile(
        old, platform::plist::Value(platform::plist::Dict{{"Label", "com.tallowbrook.backuponmount-login"}})));
    // Called directly, so that just this step is tested; AgentsAtLaunch covers the same removal as
    // part of a launch.
    MainController::removeBackupOnMountLaunchdJobAtPath(old.string());
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(changes(), Lines{});
}

}  // namespace

namespace {

// At launch, off the main thread: the services entry is installed and the old
// login agent removed.
TEST(AgentsAtLaunch, ServicesEntryAndOldLoginAgent) {
    // Has to come before the paths below are asked for, and outlives `app`, which is declared
    // later and so destroyed first.
    mluitest::FreshApplication fresh;
    const fs::path agents = MLAppSettings::sharedSettings().pathToUserLaunchAgents();
    fs::create_directories(agents);
    const fs::path old = agents / "com.tallowbrook.backuponmount-login.plist";
    ASSERT_TRUE(platform::plist::writeFile(
        old, platform::plist::Value(platform::plist::Dict{{"Label", "com.tallowbrook.backuponmount-login"}})));
    const fs::path entry = platform::folders::services() / "Run Mirrorlark Settings.desktop";
    // If the entry were there already, the wait below could not show that the launch installed it.
    ASSERT_FALSE(fs::exists(entry));
    mluitest::Launched app;
    ASSERT_TRUE(app.launched);
    // Both conditions are polled together because the work is done off the main thread and may
    // finish after the launch has returned.
    EXPECT_TRUE(mluitest::runUntil([&] { return fs::exists(entry) && !fs::exists(old); }, 10s));
    // Lets the launch get as far as its document before `app` and `fresh` are destroyed.
    EXPECT_TRUE(mluitest::runUntil([&] { return app.controller.document() != nullptr; }, mluitest::kSlowStepTimeout));
}

}  // namespace
