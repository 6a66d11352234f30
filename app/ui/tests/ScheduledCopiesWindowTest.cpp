// The scheduled-copies window and its schedule sheet, driven through their
// display-free controllers on a launched main controller, against the real
// crontab of a test user of their own: new schedules are named after the
// copy (with " 1" and on for the same copy again), the sheet's Schedule
// button saves the package and replaces only its line, cancelling a new
// schedule deletes its package while cancelling an edit keeps package and
// line, deleting removes only its own line and package, and Run Now starts
// the scheduled-copy controller (a recording script here) with the package's
// folder URL and only the session's variables.
#include "app/session/cron/MLCrontab.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "app/session/unattended/ScheduledCopyScans.h"
#include "app/ui/controllers/MLScheduleAutomaticCopyController.h"
#include "app/ui/controllers/MLScheduledJobsWindowController.h"
#include "app/ui/tests/UiTestSupport.h"
#include "app/ui/widgets/ScheduleSheet.h"
#include "app/ui/widgets/ScheduledJobsWindow.h"
#include "foundation/FileURL.h"
#include "platform/Plist.h"
#include "tests/support/CronTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QTableWidget>
#include <QTimeEdit>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
namespace plist = platform::plist;
using namespace mluitest;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> lines(const std::string& text) { return platform::Task::lines(text, true); }

int countContaining(const std::vector<std::string>& ls, const std::string& text) {
    return int(
        std::count_if(ls.begin(), ls.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Lines of others that every rewrite must keep as they are.
const std::string kOthers =
    "# the user's own comment\n"
    "MAILTO=someone@example.org\n"
    "@reboot /usr/bin/true\n"
    "15 3 * * 0\t/usr/local/bin/backup-photos --quiet\n";

class ScheduledCopies : public ::testing::Test {
protected:
    void SetUp() override {
        ML_REQUIRE_ROOT();
        if (!mltest::haveTool("crontab") || !mltest::haveTool("useradd")) GTEST_SKIP() << "needs crontab and useradd";
        user.emplace();
        ASSERT_TRUE(user->made()) << "could not create a test user";
        user->install(kOthers);
        crontab = std::make_unique<MLCrontab>(user->name());
        ASSERT_TRUE(crontab->isReadable());
        // Packages find their lines in the test user's crontab.
        MLSessionSettings::setCrontabReader([this] { return std::optional(crontab->scheduledJobs()); });
        app.emplace();
        ASSERT_TRUE(app->launched);
        app->controller.setScheduledJobsCrontab(crontab.get());
        ASSERT_TRUE(runUntil([&] { return app->controller.document() != nullptr; }, 5s));
        auto doc = app->controller.document();
        doc->setSourceVolumeName("Macintosh HD");
        doc->setTargetVolumeName("Backup");
        doc->setCopyMode(1);
        scheduled = MLAppSettings::sharedSettings().pathToScheduledCopies();
    }
    void TearDown() override {
        if (app) app->controller.applicationWillTerminate();
        app.reset();
        MLSessionSettings::setCrontabReader(nullptr);
    }

    MLScheduledJobsWindowController& window() { return app->controller.scheduledJobsWindowController(); }
    MLScheduleAutomaticCopyController& sheet() { return *window().scheduleAutomaticCopyController(); }
    std::vector<std::string> crontabLines() const { return lines(user->text()); }
    std::vector<std::string> packages() const {
        std::vector<std::string> out;
        for (const auto& p : ScheduledCopyScans::scheduledCopySettingsPaths(MLAppSettings::sharedSettings()))
            out.push_back(fs::path(p).filename().string());
        return out;
    }
    // A new schedule from the main window's settings, ended with `returnCode`.
    void newSchedule(int returnCode, const std::function<void()>& edit = {}) {
        window().showWindow();
        window().editAutomaticCopySchedule(MLScheduledJobsWindowController::Sender::MainController);
        ASSERT_TRUE(window().scheduleAutomaticCopyController());
        ASSERT_TRUE(sheet().isShown());
        if (edit) edit();
        runEventLoopFor(50ms);
        if (returnCode == 0)
            sheet().scheduleJob();
        else
            sheet().cancel();
        EXPECT_FALSE(sheet().isShown());
    }
    // The row of a package selected and its sheet opened, then ended.
    void editSchedule(const std::string& packageName, int returnCode, const std::function<void()>& edit) {
        window().editScheduledCopySettingsAtPath((fs::path(scheduled) / packageName).string());
        ASSERT_TRUE(window().scheduleAutomaticCopyController() && sheet().isShown()) << packageName;
        edit();
        runEventLoopFor(50ms);
        if (returnCode == 0)
            sheet().scheduleJob();
        else
            sheet().cancel();
    }

    FreshApplication fresh;
    std::optional<mltest::CronUser> user;
    std::unique_ptr<MLCrontab> crontab;
    std::optional<Launched> app;
    std::string scheduled;
};

// The package name follows the copy mode; a slash of a volume name cannot
// become a folder.
TEST(ScheduledCopyNames, FollowTheCopyMode) {
    FreshApplication fresh;
    struct Case {
        long mode;
        const char *source, *target, *name;
    } cases[] = {
        {0, "Macintosh HD", "Backup", "Erase Backup, then copy files from Macintosh HD"},
        {1, "Macintosh HD", "Backup", "Smart Update Backup from Macintosh HD"},
        {2, "Macintosh HD", "Backup", "Copy Newer files from Macintosh HD to Backup"},
        {3, "Macintosh HD", "Backup", "Copy Different files from Macintosh HD to Backup"},
        {1, "Work/Home", "Spare", "Smart Update Spare from Work:Home"},
    };
    for (const auto& c : cases) {
        auto doc = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
        doc->setSourceVolumeName(std::string(c.source));
        doc->setTargetVolumeName(std::string(c.target));
        doc->setCopyMode(c.mode);
        EXPECT_EQ(MLScheduledJobsWindowController::packageNameForSettings(*doc), c.name) << c.mode;
    }
}

// The first free name: the plain one, then " 1" to " 100"; with all taken, none.
TEST(ScheduledCopyNames, TakeTheFirstFreeNumber) {
    mltest::TempDir dir("mlui-names");
    const auto path = [&](const std::string& n) { return (dir / (n + ".mlsp")).string(); };
    EXPECT_EQ(MLScheduledJobsWindowController::freePackagePath(dir.path().string(), "Copy"), path("Copy"));
    fs::create_directory(path("Copy"));
    EXPECT_EQ(MLScheduledJobsWindowController::freePackagePath(dir.path().string(), "Copy"), path("Copy 1"));
    fs::create_directory(path("Copy 1"));
    // A link in the way counts as taken, wherever it points.
    fs::create_symlink(dir / "nowhere", path("Copy 2"));
    EXPECT_EQ(MLScheduledJobsWindowController::freePackagePath(dir.path().string(), "Copy"), path("Copy 3"));
    for (int i = 3; i <= 100; ++i) fs::create_directory(path("Copy " + std::to_string(i)));
    EXPECT_EQ(MLScheduledJobsWindowController::freePackagePath(dir.path().string(), "Copy"), std::nullopt);
}

// A schedule made in the sheet: its package, its line in the test user's
// real crontab (read back there, with the other lines as they were), its row.
// The same copy again is named with " 1".
TEST_F(ScheduledCopies, ScheduleMadeInTheSheetLandsInTheCrontab) {
    newSchedule(0, [&] {
        sheet().setTime(6, 5);
        sheet().setChosenDays({"Sat", "Sun"});
    });
    const std::string first = "Smart Update Backup from Macintosh HD.mlsp";
    EXPECT_EQ(packages(), std::vector<std::string>{first});
    auto ls = crontabLines();
    for (const auto& other : lines(kOthers)) EXPECT_EQ(countContaining(ls, other), 1) << other;
    const std::string command =
        MLSessionSettings::scheduledJobCommandForSettings((fs::path(scheduled) / first).string());
    ASSERT_EQ(ls.size(), lines(kOthers).size() + 1) << user->text();
    EXPECT_EQ(ls.back(), "05\t06\t*\t*\t6,0\t" + command);

    // Read back: a new crontab object of the user, and the package's own schedule.
    MLCrontab reread(user->name());
    auto job = reread.cronJobWithName("Smart Update Backup from Macintosh HD");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->pathToSettings(), (fs::path(scheduled) / first).string());
    auto package = MLSessionSettings::initWithContentsOfFile((fs::path(scheduled) / first).string(),
                                                             MLSessionSettings::kDocumentType);
    ASSERT_TRUE(package);
    EXPECT_TRUE(package->shouldRunAtScheduledTime());
    EXPECT_EQ(package->scheduledJob().cronEntryRepresentation(), ls.back());
    ASSERT_EQ(window().jobs().size(), 1u);
    EXPECT_EQ(window().rows().front().name, "Smart Update Backup from Macintosh HD");
    EXPECT_FALSE(window().rows().front().nextRun.empty());

    newSchedule(0);
    EXPECT_EQ(packages(), (std::vector<std::string>{"Smart Update Backup from Macintosh HD 1.mlsp", first}));
    EXPECT_EQ(countContaining(crontabLines(), "MLUtil"), 2) << user->text();
    EXPECT_EQ(window().jobs().size(), 2u);
    // The main window's own settings were copied, not moved.
    EXPECT_FALSE(app->controller.document()->fileName());
}

struct EditCase {
    const char* name;
    bool existing;  // edit the package made first, else a new schedule
    int returnCode;
    bool runAtScheduledTime;
    const char* line;  // the package's line afterwards; "" for none
};

// Cancel versus schedule, new versus edited: only Schedule changes the
// line; a cancelled new schedule leaves no package and no line behind; a
// schedule saved without run at scheduled time has no line.
TEST_F(ScheduledCopies, CancelNewVersusCancelEdit) {
    const EditCase cases[] = {
        {"new, cancelled", false, -1, true, ""},
        {"edit, cancelled", true, -1, true, "30\t21\t*\t*\t1,2,3,4,5\t"},
        {"edit, scheduled", true, 0, true, "45\t07\t1-7,22-31\t*\t1,2,3,4,5\t"},
        {"edit, run at scheduled time off", true, 0, false, ""},
    };
    const std::string name = "Smart Update Backup from Macintosh HD";
    const fs::path package = fs::path(scheduled) / (name + ".mlsp");
    const std::string command = MLSessionSettings::scheduledJobCommandForSettings(package.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A known start: one scheduled package with the default schedule.
        fs::remove_all(scheduled);
        fs::create_directories(scheduled);
        user->install(kOthers);
        ASSERT_TRUE(crontab->_readUserCrontab());
        window().refreshJobs();
        newSchedule(0);
        ASSERT_TRUE(fs::is_directory(package));
        ASSERT_EQ(crontabLines().back(), "30\t21\t*\t*\t1,2,3,4,5\t" + command);
        auto edit = [&] {
            sheet().setTime(7, 45);
            sheet().setChosenWeeks({"1st", "4th"});
            sheet().setShouldRunAtScheduledTime(c.runAtScheduledTime);
        };
        if (c.existing)
            editSchedule(name + ".mlsp", c.returnCode, edit);
        else
            newSchedule(c.returnCode, edit);

        auto ls = crontabLines();
        for (const auto& other : lines(kOthers)) EXPECT_EQ(countContaining(ls, other), 1) << other;
        // The first package stays in every case; a cancelled new schedule
        // had a package of its own ("... 1"): gone.
        EXPECT_TRUE(fs::is_directory(package));
        EXPECT_EQ(packages().size(), 1u);
        EXPECT_FALSE(fs::exists(fs::path(scheduled) / (name + " 1.mlsp")));
        if (std::string(c.line).empty() && c.existing) {
            EXPECT_EQ(countContaining(ls, "MLUtil"), 0) << user->text();
        } else if (c.existing) {
            EXPECT_EQ(countContaining(ls, "MLUtil"), 1) << user->text();
            EXPECT_EQ(ls.back(), c.line + command);
        } else {
            EXPECT_EQ(countContaining(ls, "MLUtil"), 1) << user->text();
        }
        auto reread = MLSessionSettings::initWithContentsOfFile(package.string(), MLSessionSettings::kDocumentType);
        ASSERT_TRUE(reread);
        EXPECT_EQ(reread->shouldRunAtScheduledTime(), !c.existing || c.returnCode != 0 || c.runAtScheduledTime);
    }
}

// Deleting asks once per copy; "Delete" removes that copy's line and package
// and nothing else, "Don't Delete" changes nothing.
TEST_F(ScheduledCopies, DeleteRemovesOnlyItsOwnLine) {
    newSchedule(0);
    app->controller.document()->setCopyMode(2);
    newSchedule(0);
    ASSERT_EQ(window().jobs().size(), 2u);
    const std::string before = user->text();
    const auto jobs = window().jobs();
    const MLCronJob& doomed = *std::find_if(jobs.begin(), jobs.end(), [](const MLCronJob& j) {
        return j.name() == "Copy Newer files from Macintosh HD to Backup";
    });

    fresh.presenter.script({kAlertSecondButtonReturn, 0, {}});
    window().removeAutomaticCopies({doomed});
    EXPECT_EQ(user->text(), before);
    EXPECT_EQ(packages().size(), 2u);

    fresh.presenter.script({kAlertFirstButtonReturn, 0, {}});
    window().removeAutomaticCopies({doomed});
    ASSERT_FALSE(fresh.presenter.shown().empty());
    EXPECT_NE(fresh.presenter.shown().back().request.informativeText.find(doomed.name()), std::string::npos);
    auto expected = lines(before);
    std::erase(expected, doomed.cronEntryRepresentation());
    EXPECT_EQ(crontabLines(), expected);
    EXPECT_EQ(packages(), std::vector<std::string>{"Smart Update Backup from Macintosh HD.mlsp"});
    ASSERT_EQ(window().jobs().size(), 1u);
    EXPECT_EQ(window().jobs().front().name(), "Smart Update Backup from Macintosh HD");
}

// Clearing every day or every week is refused with the alert that names what
// is missing; its end brings the last valid schedule back, to the package too.
TEST_F(ScheduledCopies, EmptyDaysOrWeeksRestoreTheLastSchedule) {
    struct Case {
        const char* name;
        bool clearDays;
        const char* message;
    } cases[] = {{"days", true, "MLscheduleInvalidDayOfWeek"}, {"weeks", false, "MLscheduleInvalidWeek"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window().showWindow();
        window().editAutomaticCopySchedule(MLScheduledJobsWindowController::Sender::MainController);
        sheet().setChosenDays({"Mon", "Wed"});
        ASSERT_TRUE(runUntil([&] { return sheet().lastJob().dayOfWeek() == std::optional<std::string>("1,3"); }, 2s));
        fresh.presenter.script({kAlertFirstButtonReturn, 100, {}});
        const std::size_t shownBefore = fresh.presenter.shown().size();
        if (c.clearDays)
            sheet().setChosenDays({});
        else
            sheet().setChosenWeeks({});
        ASSERT_TRUE(runUntil([&] { return fresh.presenter.shown().size() > shownBefore; }, 2s));
        const auto& alert = fresh.presenter.shown().back().request;
        EXPECT_EQ(alert.messageText, localizedString("MLscheduleInvalidSelection"));
        EXPECT_EQ(alert.informativeText, localizedString(c.message));
        ASSERT_TRUE(runUntil([&] { return sheet().job().dayOfWeek().has_value() && sheet().job().dayOfMonth(); }, 2s));
        EXPECT_EQ(sheet().job().dayOfWeek(), std::optional<std::string>("1,3"));
        EXPECT_EQ(sheet().job().dayOfMonth(), std::optional<std::string>("*"));
        EXPECT_EQ(sheet().document()->scheduledJob().dayOfWeek(), std::optional<std::string>("1,3"));
        EXPECT_EQ(sheet().chosenDays(), (std::vector<std::string>{"Mon", "Wed"}));
        sheet().cancel();
    }
    EXPECT_TRUE(packages().empty());
}

// Run Now with the agent unlocked starts the controller once per copy, not
// waited for, with the package's folder URL (trailing "/") and only IMMEDIATE
// and the session's variables; locked, it asks to unlock and starts nothing.
TEST_F(ScheduledCopies, RunNowArgumentsAndEnvironment) {
    newSchedule(0);
    mltest::TempDir dir("mlui-runnow");
    const fs::path script = dir / "controller";
    mltest::writeFile(script, "#!/bin/sh\nn=$$\nprintf '%s\\n' \"$@\" > \"" + (dir / "args").string() +
                                  ".$n\"\nenv > \"" + (dir / "env").string() + ".$n\"\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    window().automatedCopyHelperPath = script.string();
    setenv("MLTEST_NOT_FOR_THE_CONTROLLER", "secret", 1);

    bool unlocked = false;
    int unlockRequests = 0;
    window().agentIsUnlocked = [&] { return unlocked; };
    window().unlockAgent = [&] { ++unlockRequests; };
    const struct {
        long answer;
        int unlocks;
    } locked[] = {{kAlertSecondButtonReturn, 0}, {kAlertThirdButtonReturn, 0}, {kAlertFirstButtonReturn, 1}};
    for (const auto& l : locked) {
        fresh.presenter.script({l.answer, 0, {}});
        window().runAutomaticCopiesNow(window().jobs());
        ASSERT_FALSE(fresh.presenter.shown().empty());
        const auto& r = fresh.presenter.shown().back().request;
        EXPECT_EQ(r.style, AlertStyle::Critical);
        EXPECT_EQ(r.messageText, localizedString("appRequiresUnlockToRunJobsTitle"));
        EXPECT_EQ(r.buttons, (std::vector<std::string>{"Unlock", "Cancel", "Don't Unlock"}));
        EXPECT_EQ(unlockRequests, l.unlocks);
    }
    runEventLoopFor(200ms);
    int started = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        started += e.path().filename().string().starts_with("args");
    EXPECT_EQ(started, 0) << "a locked agent started a copy";

    unlocked = true;
    app->controller._resetIdleTimer(60);
    window().runAutomaticCopiesNow(window().jobs());
    EXPECT_TRUE(applicationState().userIsIdle);
    std::vector<fs::path> args, env;
    ASSERT_TRUE(runUntil(
        [&] {
            args.clear();
            env.clear();
            for (const auto& e : fs::directory_iterator(dir.path())) {
                auto n = e.path().filename().string();
                if (n.starts_with("args.")) args.push_back(e.path());
                if (n.starts_with("env.")) env.push_back(e.path());
            }
            return args.size() == 1 && env.size() == 1 && !mltest::readFile(env.front()).empty();
        },
        5s));
    const fs::path package = fs::path(scheduled) / "Smart Update Backup from Macintosh HD.mlsp";
    const std::string url = FileURL(package.string()).absoluteString();
    EXPECT_EQ(lines(mltest::readFile(args.front())), std::vector<std::string>{url.back() == '/' ? url : url + "/"});
    EXPECT_NE(url.find("Smart%20Update"), std::string::npos) << url;
    auto vars = lines(mltest::readFile(env.front()));
    EXPECT_EQ(countContaining(vars, "IMMEDIATE=YES"), 1);
    EXPECT_EQ(countContaining(vars, "MLTEST_NOT_FOR_THE_CONTROLLER"), 0);
    // The session's variables, and what the shell of the recording script adds.
    std::vector<std::string> allowed = MLScheduledJobsWindowController::runNowSessionVariables();
    allowed.insert(allowed.end(), {"IMMEDIATE", "PWD", "SHLVL", "_"});
    for (const auto& v : vars) {
        std::string name = v.substr(0, v.find('='));
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << v;
    }
    EXPECT_EQ(std::count(vars.begin(), vars.end(), "HOME=" + std::string(getenv("HOME"))), 1);
    unsetenv("MLTEST_NOT_FOR_THE_CONTROLLER");
}

// The rows: a copy whose last run failed reads red and may show its log; one
// that never ran reads normal and has no log to show. The window remembers
// being open for the next launch, unless it closes because the application quits.
TEST_F(ScheduledCopies, RowsAndWindowState) {
    newSchedule(0);
    app->controller.document()->setCopyMode(3);
    newSchedule(0);
    const fs::path failed = fs::path(scheduled) / "Copy Different files from Macintosh HD to Backup.mlsp";
    auto props = plist::readFile(failed / ".scheduledJobProperties");
    plist::Dict d = props && props->isDict() ? props->asDict() : plist::Dict{};
    d.set("MLExitStatus", "command failed");
    d.set("MLScheduleStopTimestamp", plist::Value(plist::Date::now()));
    d.set("MLLogFileName", (failed / "Logs/x.mllog").string());
    ASSERT_TRUE(plist::writeFile(failed / ".scheduledJobProperties", plist::Value(d)));
    window().refreshJobs();
    auto rows = window().rows();
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool isFailed = rows[i].name == "Copy Different files from Macintosh HD to Backup";
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(rows[i].exitStatusIsNormal, !isFailed);
        EXPECT_EQ(rows[i].lastRun.empty(), !isFailed);
        window().setSelectionIndexes({i});
        EXPECT_EQ(window().validateMenuItem("Show Log"), isFailed);
        EXPECT_TRUE(window().validateMenuItem("Run Now"));
        EXPECT_EQ(window().scheduledJobSynopsis().has_value(), true);
    }
    window().setSelectionIndexes({0, 1});
    EXPECT_TRUE(window().scheduledJobsController().isMultipleSelection());
    window().setSelectionIndexes({});
    EXPECT_EQ(window().scheduledJobSynopsis(), std::nullopt);

    EXPECT_TRUE(MLAppSettings::sharedSettings().shouldDisplayScheduledCopiesWindow());
    window().windowWillClose();
    EXPECT_FALSE(MLAppSettings::sharedSettings().shouldDisplayScheduledCopiesWindow());
    window().showWindow();
    app->controller.applicationWillTerminate();
    window().windowWillClose();
    EXPECT_TRUE(MLAppSettings::sharedSettings().shouldDisplayScheduledCopiesWindow());
}

// The Schedule button: a new schedule for settings without one (for Erase,
// then copy only after the alert that offers a Smart Update instead); the
// existing schedule of the same volumes, unless Option is held.
TEST_F(ScheduledCopies, ScheduleButton) {
    auto doc = app->controller.document();
    struct Case {
        const char* name;
        long copyMode;
        std::optional<long> answer;  // the erase alert's; none: no alert
        const char* package;         // the new package the sheet edits; "" for no sheet
    } cases[] = {
        {"Smart Update", 1, std::nullopt, "Smart Update Backup from Macintosh HD.mlsp"},
        {"Erase, scheduled as Smart Update", 0, kAlertFirstButtonReturn, "Smart Update Backup from Macintosh HD.mlsp"},
        {"Erase, scheduled as it is", 0, kAlertSecondButtonReturn,
         "Erase Backup, then copy files from Macintosh HD.mlsp"},
        {"Erase, cancelled", 0, kAlertThirdButtonReturn, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        doc->setCopyMode(c.copyMode);
        const std::size_t alerts = fresh.presenter.shown().size();
        if (c.answer) fresh.presenter.script({*c.answer, 0, {}});
        app->controller.scheduleCopy(false);
        runEventLoopFor(100ms);
        if (c.answer) {
            ASSERT_EQ(fresh.presenter.shown().size(), alerts + 1);
            const auto& r = fresh.presenter.shown().back().request;
            EXPECT_EQ(r.buttons,
                      (std::vector<std::string>{"Schedule Smart Update", "Schedule Erase, then copy", "Cancel"}));
            EXPECT_NE(r.informativeText.find("The result of the copy will be the same."), std::string::npos);
        } else {
            EXPECT_EQ(fresh.presenter.shown().size(), alerts);
        }
        auto* window = app->controller.scheduledJobsWindowControllerIfMade();
        if (std::string(c.package).empty()) {
            EXPECT_TRUE(!window || !window->scheduleAutomaticCopyController() ||
                        !window->scheduleAutomaticCopyController()->isShown());
            EXPECT_TRUE(packages().empty());
            continue;
        }
        ASSERT_TRUE(window && window->isWindowVisible());
        ASSERT_TRUE(window->scheduleAutomaticCopyController() && sheet().isShown());
        EXPECT_FALSE(window->editingExisting());
        EXPECT_EQ(fs::path(sheet().document()->fileName().value_or("")).filename(), c.package);
        sheet().cancel();
        EXPECT_TRUE(packages().empty());
    }

    // A schedule of these volumes exists: the button opens it; with Option, a new one.
    doc->setCopyMode(1);
    newSchedule(0);
    const std::string existing = "Smart Update Backup from Macintosh HD.mlsp";
    app->controller.scheduleCopy(false);
    runEventLoopFor(100ms);
    ASSERT_TRUE(sheet().isShown());
    EXPECT_TRUE(window().editingExisting());
    EXPECT_EQ(fs::path(sheet().document()->fileName().value_or("")).filename(), existing);
    sheet().cancel();
    app->controller.scheduleCopy(true);
    runEventLoopFor(100ms);
    ASSERT_TRUE(sheet().isShown());
    EXPECT_FALSE(window().editingExisting());
    EXPECT_EQ(fs::path(sheet().document()->fileName().value_or("")).filename(),
              "Smart Update Backup from Macintosh HD 1.mlsp");
    sheet().cancel();
    EXPECT_EQ(packages(), std::vector<std::string>{existing});
}

// The real window with two scheduled copies, the last run of one failed (its
// row red), and the schedule sheet of the other over it, its choices naming
// the volumes. With ML_SCREENSHOT_SCHEDULED_COPIES and
// ML_SCREENSHOT_SCHEDULE_SHEET set, both are saved as those PNGs.
TEST_F(ScheduledCopies, WindowAndSheetOnScreen) {
    MLScheduledJobsWindowController::setViewFactory(
        [](MLScheduledJobsWindowController& c) { return std::make_unique<ScheduledJobsWindow>(c); });
    MLScheduleAutomaticCopyController::setViewFactory(
        [](MLScheduleAutomaticCopyController& c) { return std::make_unique<ScheduleSheet>(c); });
    struct ResetFactories {
        ~ResetFactories() {
            MLScheduledJobsWindowController::setViewFactory(nullptr);
            MLScheduleAutomaticCopyController::setViewFactory(nullptr);
        }
    } reset;
    newSchedule(0, [&] {
        sheet().setTime(2, 30);
        sheet().setChosenDays({"Sun"});
    });
    app->controller.document()->setCopyMode(2);
    newSchedule(0, [&] { sheet().setShouldRunOnMount(true); });
    const fs::path failed = fs::path(scheduled) / "Copy Newer files from Macintosh HD to Backup.mlsp";
    auto props = plist::readFile(failed / ".scheduledJobProperties");
    plist::Dict d = props && props->isDict() ? props->asDict() : plist::Dict{};
    d.set("MLExitStatus", "command failed");
    d.set("MLScheduleStartTimestamp", plist::Value(plist::Date::now()));
    d.set("MLScheduleStopTimestamp", plist::Value(plist::Date::now()));
    ASSERT_TRUE(plist::writeFile(failed / ".scheduledJobProperties", plist::Value(d)));
    window().windowWillClose();
    window().showWindow();
    auto* view = dynamic_cast<ScheduledJobsWindow*>(window().view());
    ASSERT_TRUE(view);
    runEventLoopFor(200ms);
    QTableWidget* table = view->table();
    ASSERT_EQ(table->rowCount(), 2);
    for (int r = 0; r < 2; ++r) {
        const bool isFailed = table->item(r, 0)->text() == "Copy Newer files from Macintosh HD to Backup";
        SCOPED_TRACE(table->item(r, 0)->text().toStdString());
        EXPECT_EQ(table->item(r, 0)->foreground().color() == QColor(Qt::red), isFailed);
        EXPECT_EQ(table->item(r, 3)->text() == "Never", !isFailed);
    }
    // The first row is selected: its description is shown.
    EXPECT_EQ(window().scheduledJobsController().selectionIndexes(), std::vector<std::size_t>{0});
    auto* summary = view->findChildren<QLabel*>().front();
    EXPECT_EQ(summary->text().toStdString(), window().scheduledJobSynopsis().value_or("?"));
    EXPECT_NE(summary->text().toStdString().find("Backup"), std::string::npos);
    if (const char* shot = std::getenv("ML_SCREENSHOT_SCHEDULED_COPIES")) EXPECT_TRUE(view->grab().save(shot, "PNG"));

    // A double click on the row of the Sunday copy opens its sheet.
    int sunday = table->item(0, 0)->text().startsWith("Smart Update") ? 0 : 1;
    emit table->cellDoubleClicked(sunday, 0);
    ASSERT_TRUE(sheet().isShown());
    auto* dialog = dynamic_cast<ScheduleSheet*>(sheet().view())->dialog();
    ASSERT_TRUE(dialog && dialog->isVisible());
    std::vector<std::string> titles;
    for (auto* box : dialog->findChildren<QCheckBox*>()) {
        titles.push_back(box->text().toStdString());
        if (box->text() == "Sun") EXPECT_TRUE(box->isChecked());
        if (box->text() == "Mon") EXPECT_FALSE(box->isChecked());
    }
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Copy Macintosh HD to Backup at"), titles.end());
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Copy whenever Backup is mounted"), titles.end());
    auto* time = dialog->findChild<QTimeEdit*>();
    ASSERT_TRUE(time);
    EXPECT_EQ(time->time(), QTime(2, 30));
    runEventLoopFor(200ms);
    if (const char* shot = std::getenv("ML_SCREENSHOT_SCHEDULE_SHEET")) EXPECT_TRUE(dialog->grab().save(shot, "PNG"));
    // A tick in the sheet reaches the schedule: Sunday and Wednesday.
    for (auto* box : dialog->findChildren<QCheckBox*>())
        if (box->text() == "Wed") box->click();
    EXPECT_EQ(sheet().job().dayOfWeek(), std::optional<std::string>("0,3"));
    sheet().cancel();
    EXPECT_FALSE(dialog->isVisible());
}

// The schedules of versions before 2.6 (lines that name the application but
// not MLUtil) are removed, every other line kept in order, and the user told.
TEST_F(ScheduledCopies, OlderSchedulesAreRemovedAndTheUserTold) {
    newSchedule(0);
    const std::string current = crontabLines().back();
    const std::string legacy =
        "30\t21\t*\t*\t1\topen file:///home/u/.local/share/Mirrorlark/Scheduled%20Copies/Old.mlsp/Copy%20Job.app";
    user->install(kOthers + legacy + "\n" + current + "\n");
    ASSERT_EQ(MLCrontab::countOfPre26LegacyJobs(user->name()), 1u);
    window().crontabUser = user->name();
    fresh.presenter.script({kAlertFirstButtonReturn, 0, {}});
    window().removePre26LegacyJobs();
    auto expected = lines(kOthers);
    expected.push_back(current);
    EXPECT_EQ(crontabLines(), expected);
    ASSERT_FALSE(fresh.presenter.shown().empty());
    EXPECT_EQ(fresh.presenter.shown().back().request.messageText,
              "Scheduled Copies created before Mirrorlark v2.6 have been turned off.");
    // The window's crontab read the result: a later change keeps it.
    ASSERT_EQ(window().jobs().size(), 1u);
    app->controller.document()->setCopyMode(3);
    newSchedule(0);
    EXPECT_EQ(countContaining(crontabLines(), "open file://"), 0);
    EXPECT_EQ(countContaining(crontabLines(), "MLUtil"), 2);
}

TEST(ScheduledCopiesAtLaunch, TheWindowComesBackWhenItWasOpenAtTheLastQuit) {
    for (bool wasOpen : {false, true}) {
        SCOPED_TRACE(wasOpen ? "open at the last quit" : "closed at the last quit");
        FreshApplication fresh;
        MLAppSettings::sharedSettings().setShouldDisplayScheduledCopiesWindow(wasOpen);
        Launched l;
        ASSERT_TRUE(l.launched);
        // The default document opens on the main queue, after the launch.
        int shown = 0;
        l.controller.showScheduledJobs = [&] { ++shown; };
        ASSERT_TRUE(runUntil([&] { return l.controller.document() != nullptr; }, kSlowStepTimeout));
        runEventLoopFor(200ms);
        EXPECT_EQ(shown, wasOpen ? 1 : 0);
    }
}

}  // namespace
