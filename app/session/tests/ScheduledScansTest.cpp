/*
 * Runs the scans over the scheduled copies folder and checks which packages they find, which count
 * as active and which cron jobs they yield. The fixture supplies an empty crontab and a document
 * controller, and make() writes packages holding a single settings file. The scans open packages
 * as documents, so the tests also check that these are closed again and that a document already
 * open keeps its unsaved values.
 */
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLDocumentController.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/unattended/ScheduledCopyScans.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace mlsessiontest;
using platform::plist::Dict;
using platform::plist::Value;

namespace {
struct ScansFixture : ::testing::Test {
    FreshSettings home;
    FakeMainController shell;
    std::unique_ptr<MLDocumentController> dc;
    ScansFixture() {
        // The reader answers with an empty list, so the jobs of the machine running the tests
        // cannot affect the results.
        MLSessionSettings::setCrontabReader([] { return std::optional(std::vector<MLCronJob>{}); });
        dc = std::make_unique<MLDocumentController>();
        fs::create_directories(app().pathToScheduledCopies());
    }
    // The order matters: the shown document leaves the window, the controller goes while the
    // substitute crontab reader is still in place, and the queue is drained last, so work queued
    // by these steps still runs while the shell and settings exist.
    ~ScansFixture() override {
        if (auto d = shell.mainWindowController().document()) d->removeWindowController(&shell.mainWindowController());
        dc.reset();
        MLSessionSettings::setCrontabReader(nullptr);
        platform::dispatch::drainMainQueue();
    }
    MLAppSettings& app() { return MLAppSettings::sharedSettings(); }
    // Writes the dictionary as the package's settings file and returns the package path in the
    // form the scans are expected to report.
    std::string make(const std::string& name, const Dict& d) {
        fs::path p = fs::path(app().pathToScheduledCopies()) / name;
        fs::create_directories(p);
        EXPECT_TRUE(platform::plist::writeFile(p / "Session Settings.mlss", Value(d)));
        return p.string();
    }
};
}  // namespace

TEST_F(ScansFixture, OnMountPackagesAndSleepPermission) {
    EXPECT_TRUE(ScheduledCopyScans::scheduledCopySettingsPaths(app()).empty());
    EXPECT_FALSE(ScheduledCopyScans::onMountCopiesAreActive(app()));
    std::string a = make("A.mlsp", Dict{{"MLSessionSettingsVersion", 4}, {"MLRunOnMount", true}});
    std::string b = make("B.mlsp", Dict{{"MLSessionSettingsVersion", 4}, {"MLuponSuccessAction", 4}});
    std::string c =
        make("C.mlsp", Dict{{"MLSessionSettingsVersion", 4}, {"MLRunOnMount", true}, {"MLuponSuccessAction", 3}});
    fs::create_directories(fs::path(app().pathToScheduledCopies()) / "not a package");
    // The comparison includes the order, and the folder without the package extension must not
    // appear.
    EXPECT_EQ(ScheduledCopyScans::scheduledCopySettingsPaths(app()), (std::vector<std::string>{a, b, c}));
    EXPECT_EQ(ScheduledCopyScans::onMountCopySettingsPaths(app()), (std::vector<std::string>{a, c}));
    EXPECT_TRUE(ScheduledCopyScans::onMountCopiesAreActive(app()));
    // B sleeps but is not scheduled; C is scheduled (on mount) and shuts down.
    EXPECT_TRUE(ScheduledCopyScans::activeScheduleRequiresSleepOrShutdownPermission(app()));
    // The scan closes what it opened.
    EXPECT_TRUE(dc->documents().empty());

    // The current document stays open; a package whose answer is NO changes the verdict.
    auto shown = std::dynamic_pointer_cast<MLSessionSettings>(dc->openDocumentWithContentsOfFile(c, true));
    ASSERT_TRUE(shown);
    // Changes the open document only; the file of C still stores 3. C was the one scheduled
    // package that needed the permission, so a false answer below shows that the scan asks the
    // open document and not the file.
    shown->setUponSuccessAction(0);
    EXPECT_FALSE(ScheduledCopyScans::activeScheduleRequiresSleepOrShutdownPermission(app()));
    // The scan closes the packages it opened itself but leaves this one open and still shown in
    // the window.
    EXPECT_EQ(dc->documents().size(), 1u);
    EXPECT_EQ(shell.document(), shown);
    // No conversion verdicts without volumes that resolve.
    EXPECT_TRUE(ScheduledCopyScans::scheduledCopyVolumesThatRequireAPFSConversion(app()).empty());
}

// A package with neither a crontab line nor stored schedule times still yields a job, made from
// its path and the initial schedule.
TEST_F(ScansFixture, ScheduledJobsFallBackToANewJobForThePackage) {
    EXPECT_FALSE(ScheduledCopyScans::onScheduleCopiesAreActive(app()));
    // A name no crontab line carries.
    std::string name = "mlsession-scan-" + std::to_string(::getpid());
    std::string p = make(name + ".mlsp", Dict{{"MLSessionSettingsVersion", 4}});
    auto jobs = ScheduledCopyScans::scheduledJobs(app());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].command(), MLSessionSettings::scheduledJobCommandForSettings(p));
    // The job is named after the package without its extension.
    EXPECT_EQ(jobs[0].name(), name);
    // The fields are minute, hour, day of month, month and weekday, so this job runs at 21:30 from
    // Monday to Friday. Only the start of the line is compared, as the command follows the last
    // tab.
    EXPECT_EQ(jobs[0].cronEntryRepresentation().rfind("30\t21\t*\t*\t1,2,3,4,5\t", 0), 0u);
    EXPECT_TRUE(ScheduledCopyScans::onScheduleCopiesAreActive(app()));
}
