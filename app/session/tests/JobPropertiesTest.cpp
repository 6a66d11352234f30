// The job-properties file of unattended runs, driven by the run notifications.
#include "app/session/cron/MLCronJob.h"
#include "app/session/headless/HeadlessScheduledCopyServices.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/unattended/MLScheduledJobProperties.h"
#include "foundation/MLPathUtilities.h"
#include "platform/NotificationCenter.h"
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace {
namespace fs = std::filesystem;
using platform::plist::Value;

// Stands in for the application's services. It registers itself in the constructor and unregisters
// in the destructor, so as a fixture member it is in place before SetUp runs and until after
// TearDown. Tests steer the code under test through the plain fields, and read back from them what
// it asked for.
class RunServices : public HeadlessScheduledCopyServices {
public:
    RunServices() { setShared(this); }
    ~RunServices() override { setShared(nullptr); }
    std::optional<std::string> currentDocumentPath() const override { return document; }
    std::optional<std::string> currentLogPath() const override { return logPath; }
    // Makes up a name without creating a file. The counter goes up first, so the first refused run
    // gets "/logs/refused 1.mllog", and that name replaces whatever logPath held before.
    void newRunLog() override { logPath = "/logs/refused " + std::to_string(++logs) + ".mllog"; }
    void appendErrorAndCloseRunLog(const std::string& m) override { errors.push_back(m); }
    std::optional<std::string> document, logPath;
    int logs = 0;
    std::vector<std::string> errors;
};

class JobProperties : public ::testing::Test {
protected:
    // The package folder has to exist on disk because the properties file is written into it,
    // while the log path is just a string. The unattended flag comes after the reset, which would
    // otherwise discard it. Without the flag the notifications write nothing.
    void SetUp() override {
        MLAppSettings::resetSharedForTesting();
        package_ = home_.path() / "Nightly.mlsp";
        fs::create_directories(package_);
        services_.document = package_.string();
        services_.logPath = (package_ / "Logs/run 1.mllog").string();
        MLAppSettings::sharedSettings().setIsRunningUnAttended(true);
    }
    void TearDown() override { MLAppSettings::resetSharedForTesting(); }
    fs::path file() const { return package_ / ".scheduledJobProperties"; }
    // A missing file fails the test but does not end it. The caller then gets an empty Value, so
    // its own expectations fail too instead of dereferencing nothing.
    Value read() const {
        auto v = platform::plist::readFile(file());
        EXPECT_TRUE(v && v->isDict());
        return v ? *v : Value();
    }
    // Tests read the file right after posting, so they rely on the observers having finished by
    // the time post() returns.
    static void post(const char* name) { platform::NotificationCenter::defaultCenter().post(name); }

    mlsessiontest::PrivateHome home_;
    RunServices services_;
    fs::path package_;
};

TEST_F(JobProperties, CompletedRunGoesFromRunningToNormal) {
    // Seeds the file with a key that the run does not produce and with an old stop time of 1000.
    // This shows that a start merges into the existing dictionary instead of replacing it.
    ASSERT_TRUE(platform::plist::writeFile(
        file(), Value(platform::plist::Dict{{"MLScheduledJobSynopsis", "Copies A to B"},
                                            {"MLScheduleStopTimestamp", platform::plist::Date::fromUnix(1000)}})));
    MLScheduledJobProperties props;
    post("MLTranscriptStartNotification");
    Value during = read();
    EXPECT_EQ(during.getString("MLExitStatus"), "running");
    EXPECT_EQ(during.getString("MLLogFileName"), services_.logPath);
    EXPECT_EQ(during.getString("MLScheduledJobSynopsis"), "Copies A to B");
    EXPECT_EQ(during["MLScheduleStopTimestamp"].asDate().unixTime(), 1000);  // the previous run's
    // A reader that looks now does not take the run for a success.
    EXPECT_FALSE(MLCronJob::cronJobWithCommand("x mlautomatedcopycontroller file://" +
                                               MLPathUtilities::stringByAddingPercentEscapes(package_.string()))
                     .exitStatusIsNormal());
    // The check below is a strict "greater than". Waiting more than a second keeps the stop time
    // later than the start time even if the dates are stored in whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    post("MLTranscriptCompleteNotification");
    Value after = read();
    EXPECT_EQ(after.getString("MLExitStatus"), "normal");
    EXPECT_GT(after["MLScheduleStopTimestamp"].asDate(), after["MLScheduleStartTimestamp"].asDate());
    EXPECT_EQ(after.getString("MLScheduledJobSynopsis"), "Copies A to B");
    // Completion ends the association with the package: the object no longer holds a file name and
    // waits for the next start.
    EXPECT_FALSE(props.fileName());
    auto job = MLCronJob::cronJobWithCommand("x mlautomatedcopycontroller file://" +
                                             MLPathUtilities::stringByAddingPercentEscapes(package_.string()));
    EXPECT_TRUE(job.exitStatusIsNormal());
    EXPECT_EQ(job.lastRun(), after["MLScheduleStopTimestamp"].asDate().timePoint());
    // Nothing of the directory but the file itself was left behind.
    size_t entries = 0;
    // The log path names a Logs folder in the package, but nothing here creates it, so the
    // properties file is the one expected entry. A leftover temporary file from the write would
    // make the count 2.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(package_)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(JobProperties, FailedCommandIsNotOverwrittenByTheAbortThatFollows) {
    MLScheduledJobProperties props;
    post("MLTranscriptStartNotification");
    // A failing command is followed by the abort of the whole run. The first outcome is the more
    // precise one, so the later abort must not turn "command failed" into "error".
    post("MLCommandFailedNotification");
    post("kMLTranscriptAbortedNotification");
    EXPECT_EQ(read().getString("MLExitStatus"), "command failed");
    auto job = MLCronJob::cronJobWithCommand("x mlautomatedcopycontroller file://" +
                                             MLPathUtilities::stringByAddingPercentEscapes(package_.string()));
    EXPECT_FALSE(job.exitStatusIsNormal());

    // The same object serves a second run. The new start has to clear the earlier failure, or the
    // abort would be ignored again and the file would still say "command failed".
    post("MLTranscriptStartNotification");
    post("kMLTranscriptAbortedNotification");
    EXPECT_EQ(read().getString("MLExitStatus"), "error");
}

TEST_F(JobProperties, RefusedRunNamesANewLogWithTheMessage) {
    MLScheduledJobProperties props;
    // No start notification comes first: a run refused before it begins must find the package,
    // open a log and write the file within this one call.
    props.logPreFlightError("MLscheduleApplicationNotUnlocked");
    Value v = read();
    EXPECT_EQ(v.getString("MLExitStatus"), "error");
    // The name comes from newRunLog() and not from the "run 1.mllog" of SetUp, so the log must be
    // opened before its path is recorded. The number 1 also shows that one log was opened, not
    // two.
    EXPECT_EQ(v.getString("MLLogFileName"), "/logs/refused 1.mllog");
    EXPECT_EQ(services_.errors, std::vector<std::string>{"MLscheduleApplicationNotUnlocked"});
    // A refused run gets a stop time as well, although it never started.
    EXPECT_TRUE(v["MLScheduleStopTimestamp"].isDate());
}

TEST_F(JobProperties, ManualRunsDefaultSettingsAndUnreadableFilesAreLeftAlone) {
    {
        // Each block scopes its own object, so that one from an earlier block does not also react
        // to the posts of a later one. The flag is set back at the end because the later blocks
        // need an unattended run.
        MLAppSettings::sharedSettings().setIsRunningUnAttended(false);
        MLScheduledJobProperties props;
        post("MLTranscriptStartNotification");
        post("MLTranscriptCompleteNotification");
        EXPECT_FALSE(fs::exists(file()));
        MLAppSettings::sharedSettings().setIsRunningUnAttended(true);
    }
    {
        // The default settings folder is created first. Otherwise the missing file could be
        // explained by a missing folder instead of by the rule that default settings get no job
        // properties.
        fs::path def = MLAppSettings::sharedSettings().pathToDefaultSettings();
        fs::create_directories(def);
        services_.document = def.string();
        MLScheduledJobProperties props;
        post("MLTranscriptStartNotification");
        post("MLTranscriptCompleteNotification");
        EXPECT_FALSE(fs::exists(def / ".scheduledJobProperties"));
        services_.document = package_.string();
    }
    {
        // Content that does not parse must survive unchanged: the object may not replace a file it
        // cannot read with a fresh dictionary.
        mltest::writeFile(file(), "not a property list");
        MLScheduledJobProperties props;
        post("MLTranscriptStartNotification");
        post("MLTranscriptCompleteNotification");
        EXPECT_EQ(mltest::readFile(file()), "not a property list");
    }
    // No session open: nothing happens.
    fs::remove(file());
    // The flag and the document are both valid again, so neither of the exclusions above applies.
    // The file stays absent because a completion without a start has no run to record.
    MLScheduledJobProperties props;
    post("MLTranscriptCompleteNotification");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(MLFontColorForExitStatus::transformedValue(false), ExitStatusColor::Red);
    EXPECT_EQ(MLFontColorForExitStatus::transformedValue(true), ExitStatusColor::ControlText);
}

}  // namespace

#include "app/session/settings/MLSessionSettings.h"

namespace {

// Through the application's own pieces: the main window's document and the run log.
TEST(JobPropertiesInTheApplication, RefusedRunWritesItsMessageToANewLogOfThePackage) {
    mlsessiontest::PrivateHome home;
    // Reset once the private home is in place, so that the settings object made next is not one
    // left behind by another test.
    MLAppSettings::resetSharedForTesting();
    mlsessiontest::FakeMainController shell;
    auto& app = MLAppSettings::sharedSettings();
    fs::create_directories(app.pathToScheduledCopies());
    std::string pkg = app.pathToScheduledCopies() + "/Nightly.mlsp";
    auto fresh = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    // The session is written and then opened again from disk, which gives the document a path.
    // That path is what the services report once the document is attached to the main window.
    ASSERT_TRUE(fresh && fresh->writeToFile(pkg, MLSessionSettings::kDocumentType));
    auto doc = MLSessionSettings::initWithContentsOfFile(pkg, MLSessionSettings::kDocumentType);
    ASSERT_TRUE(doc);
    doc->addWindowController(&shell.mainWindowController());
    ASSERT_EQ(ScheduledCopyServices::shared().currentDocumentPath(), pkg);
    app.setIsRunningUnAttended(true);

    MLScheduledJobProperties props;
    props.logPreFlightError("MLscheduleApplicationCanNotFindVolume");
    auto v = platform::plist::readFile(fs::path(pkg) / ".scheduledJobProperties");
    ASSERT_TRUE(v && v->isDict());
    EXPECT_EQ(v->getString("MLExitStatus"), "error");
    std::string logPath = v->getString("MLLogFileName");
    ASSERT_FALSE(logPath.empty());
    EXPECT_TRUE(logPath.starts_with(pkg + "/Logs/")) << logPath;
    ASSERT_TRUE(fs::exists(logPath)) << logPath;
    // The log is rich text: its text is what stays without the formatting words.
    std::string text = std::regex_replace(mltest::readFile(logPath), std::regex(R"(\\plain\\f0\\fs20\\cf[0-9] )"), "");
    EXPECT_NE(text.find("| Error | MLscheduleApplicationCanNotFindVolume"), std::string::npos) << text;
    // Undoes the link made above while the document and the shell both still exist.
    doc->removeWindowController(&shell.mainWindowController());
    MLAppSettings::resetSharedForTesting();
}

}  // namespace
