/*
 * Exercises the settings document that lives in a package directory: opening it with defaults,
 * editing, saving and closing it, and matching its scheduled job with the crontab. A typical test
 * writes a property list into a package, opens it, changes the document through its setters,
 * saves, and reads the list back from disk. The crontab is a vector in the fixture that documents
 * reach through an installed reader, so it has to be filled before the package is opened. Change
 * notifications wait on the main queue, which a test drains before counting them.
 */
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLException.h"
#include "foundation/MLPathUtilities.h"
#include "foundation/MLSnapshot.h"
#include "platform/Dispatch.h"
#include "platform/KeyedArchive.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "tests/support/session/SessionTestSupport.h"

#include <fmt/format.h>
#include <set>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace mlsessiontest;
using platform::plist::Data;
using platform::plist::Dict;
using platform::plist::Value;

namespace {

// home is the first member, so the folders made in the constructor lie in its fresh home, and it
// is destroyed after the others. The reader copies the vector at the time of the call, so a test
// can extend crontab between two opens.
struct SessionFixture : ::testing::Test {
    FreshSettings home;
    ScriptedAlertPresenter presenter;
    FakeMainController shell;
    std::vector<MLCronJob> crontab;
    SessionFixture() {
        MLSessionSettings::setCrontabReader([this] { return std::optional(crontab); });
        fs::create_directories(app().pathToSavedSettings());
        fs::create_directories(app().pathToScheduledCopies());
    }
    // The body runs before the members go away: it unhooks a document still attached to shell's
    // window controller, removes the reader that captures this, and drains queued main-thread work
    // that could otherwise run in a later test.
    ~SessionFixture() override {
        if (auto d = shell.mainWindowController().document()) d->removeWindowController(&shell.mainWindowController());
        MLSessionSettings::setCrontabReader(nullptr);
        platform::dispatch::drainMainQueue();
    }
    MLAppSettings& app() { return MLAppSettings::sharedSettings(); }
    fs::path package(const std::string& name) { return fs::path(app().pathToSavedSettings()) / name; }
    static Dict readSettings(const fs::path& pkg) {
        auto v = platform::plist::readFile(pkg / "Session Settings.mlss");
        EXPECT_TRUE(v && v->isDict());
        return v && v->isDict() ? v->asDict() : Dict{};
    }
    static void writeSettings(const fs::path& pkg, const Dict& d) {
        fs::create_directories(pkg);
        ASSERT_TRUE(platform::plist::writeFile(pkg / "Session Settings.mlss", Value(d)));
    }
    MLSessionSettings::Ptr open(const fs::path& pkg) {
        return MLSessionSettings::initWithContentsOfFile(pkg.string(), MLSessionSettings::kDocumentType);
    }
    static Value archivedJob(const MLCronJob& j) {
        return Value::data(platform::KeyedArchiver::archivedDataWithRootObject(j));
    }
};

// The 19 keys a new document must save, no more and no fewer: the first test compares the count as
// well as the names. A new default in the settings therefore needs an entry here too.
const char* const kDefaultedKeys[] = {"MLcopyScript",
                                      "MLcopyMode",
                                      "MLshouldCopyACLs",
                                      "MLshouldRepairSourcePermissions",
                                      "MLshouldCreateASRimage",
                                      "MLASRimageFile",
                                      "MLASRimageFileFormat",
                                      "MLshouldInstallPackage",
                                      "MLinstallerPackage",
                                      "MLshouldInvokeBeforeCopyScript",
                                      "MLbeforeCopyScript",
                                      "MLshouldInvokeSiteCustomizationScript",
                                      "MLsiteCustomizationScript",
                                      "MLuponSuccessAction",
                                      "MLScheduledJob",
                                      "MLshouldRunAtScheduledTime",
                                      "MLRunOnMount",
                                      "MLIgnoreMissingVolume",
                                      "MLSessionSettingsVersion"};

}  // namespace

TEST_F(SessionFixture, NewPackageSavesEveryKeyWithItsDefaultAndReopensIdentically) {
    auto doc = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    fs::path pkg = package("New.mlsp");
    ASSERT_TRUE(doc->writeToFile(pkg.string(), MLSessionSettings::kDocumentType));
    Dict saved = readSettings(pkg);
    EXPECT_EQ(saved.size(), std::size(kDefaultedKeys));
    for (const char* k : kDefaultedKeys) EXPECT_TRUE(saved.contains(k)) << k;
    EXPECT_EQ(saved["MLcopyScript"].asString(), app().defaultCopyScript());
    EXPECT_EQ(saved["MLcopyMode"], Value(0));
    EXPECT_EQ(saved["MLshouldCopyACLs"], Value(true));
    EXPECT_EQ(saved["MLASRimageFileFormat"].asString(), "UDRO");
    EXPECT_EQ(saved["MLASRimageFile"].asString(), "");
    EXPECT_EQ(saved["MLSessionSettingsVersion"], Value(4));
    // The job is a keyed archive of a job with the default schedule.
    auto job = platform::KeyedUnarchiver::unarchivedObjectOfClass<MLCronJob>(
        std::string(saved["MLScheduledJob"].asData().begin(), saved["MLScheduledJob"].asData().end()));
    ASSERT_TRUE(job);
    // Five cron fields and an empty command after the last tab: minute 30, hour 21, any day of the
    // month, any month, weekdays 1 to 5, so 21:30 from Monday to Friday.
    EXPECT_EQ(job->cronEntryRepresentation(), "30\t21\t*\t*\t1,2,3,4,5\t");
    // Not scheduled: no job-properties file appears.
    EXPECT_FALSE(fs::exists(pkg / ".scheduledJobProperties"));

    auto again = open(pkg);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sessionSettings(), saved);
    EXPECT_EQ(again->fileName(), pkg.string());
    EXPECT_FALSE(again->isDocumentEdited());
    ASSERT_TRUE(again->writeToFile(pkg.string(), MLSessionSettings::kDocumentType));
    EXPECT_EQ(readSettings(pkg), saved);
}

// The package holds three keys, of which MLFutureKey is unknown to the document, plus files the
// document does not manage. Missing keys read as their defaults straight after opening and are
// written out on the next save.
TEST_F(SessionFixture, UnknownKeysMissingKeysAndUnknownChildrenSurvive) {
    fs::path pkg = package("Old.mlsp");
    writeSettings(pkg, Dict{{"MLcopyMode", 2}, {"MLFutureKey", Dict{{"x", 1}}}, {"MLSessionSettingsVersion", 4}});
    fs::create_directories(pkg / "Copy Job.app/Contents");
    mltest::writeFile(pkg / "Copy Job.app/Contents/Info.plist", "applet");
    mltest::writeFile(pkg / "notes.txt", "mine");
    fs::create_directories(pkg / "Logs");
    mltest::writeFile(pkg / "Logs/run.mllog", "{\\rtf1 log}");
    mltest::writeFile(pkg / ".scheduledJobProperties", platform::plist::toXML(Value(Dict{{"MLExitStatus", "normal"}})));

    auto doc = open(pkg);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->copyMode(), 2);
    EXPECT_TRUE(doc->shouldCopyACLs());
    EXPECT_EQ(doc->ASRimageFileFormat(), "UDRO");
    EXPECT_EQ(doc->copyScript(), app().defaultCopyScript());
    // A log written by a run after opening is kept too.
    mltest::writeFile(pkg / "Logs/later.mllog", "{\\rtf1 later}");
    doc->setCopyMode(3);
    // The save has to keep what is in the package at this moment, not what was there on opening:
    // later.mllog came in between. Writing just the document's own files into a new directory
    // would lose it.
    ASSERT_TRUE(doc->writeToFile(pkg.string(), MLSessionSettings::kDocumentType));

    Dict saved = readSettings(pkg);
    EXPECT_EQ(saved["MLcopyMode"], Value(3));
    EXPECT_EQ(saved["MLFutureKey"]["x"], Value(1));
    for (const char* k : kDefaultedKeys) EXPECT_TRUE(saved.contains(k)) << k;
    EXPECT_EQ(mltest::readFile(pkg / "Copy Job.app/Contents/Info.plist"), "applet");
    EXPECT_EQ(mltest::readFile(pkg / "notes.txt"), "mine");
    EXPECT_EQ(mltest::readFile(pkg / "Logs/run.mllog"), "{\\rtf1 log}");
    EXPECT_EQ(mltest::readFile(pkg / "Logs/later.mllog"), "{\\rtf1 later}");
    auto props = platform::plist::readFile(pkg / ".scheduledJobProperties");
    ASSERT_TRUE(props);
    EXPECT_EQ((*props)["MLExitStatus"].asString(), "normal");
    EXPECT_FALSE(props->contains("MLScheduledJobSynopsis"));
}

// Three ways to have no settings: a malformed property list, a missing package and a package
// without the settings file. The result is a null document, not one filled with defaults.
TEST_F(SessionFixture, UnreadableSettingsOpenAsNone) {
    fs::path pkg = package("Broken.mlsp");
    fs::create_directories(pkg);
    mltest::writeFile(pkg / "Session Settings.mlss", "<plist>broken");
    EXPECT_FALSE(open(pkg));
    EXPECT_FALSE(open(package("Missing.mlsp")));
    fs::create_directories(package("Empty.mlsp"));
    EXPECT_FALSE(open(package("Empty.mlsp")));
}

TEST_F(SessionFixture, OpeningPrunesTheLogsFolder) {
    fs::path pkg = package("Logs.mlsp");
    writeSettings(pkg, Dict{{"MLSessionSettingsVersion", 4}});
    fs::path logs = pkg / "Logs";
    fs::create_directories(logs);
    // make() stamps files 60 seconds apart in the order of the calls, so their age is exact and
    // independent of how fast the test writes. Access and modification times get the same value.
    int64_t t = 1700000000;
    auto make = [&](const std::string& name) {
        mltest::writeFile(logs / name, name);
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        ::utimensat(AT_FDCWD, (logs / name).c_str(), ts, 0);
        t += 60;
    };
    // Created in an order that is not the name order.
    for (int i : {5, 0, 11, 3, 8, 1, 10, 2, 7, 4, 9, 6}) make(fmt::format("run {:02}.mllog", i));
    // Of five diagnostics made in the order 2, 0, 4, 1, 3 the newest three stay, so 2 and 0 go.
    // Logs are counted apart from them: twelve are made and ten stay.
    for (int i : {2, 0, 4, 1, 3}) make(fmt::format("run {:02}.mllog.diagnostics", i));
    // These two go although they are newer than the logs and diagnostics, whereas keep.txt matches
    // no pruned kind and stays.
    make("a.offendingCommand");
    make("b.offendingCommand");
    make("keep.txt");
    auto doc = open(pkg);
    ASSERT_TRUE(doc);
    std::set<std::string> left;
    for (auto& e : fs::directory_iterator(logs)) left.insert(e.path().filename().string());
    // The three diagnostics files made last are kept.
    std::set<std::string> want = {"keep.txt", "run 04.mllog.diagnostics", "run 01.mllog.diagnostics",
                                  "run 03.mllog.diagnostics"};
    // The two oldest logs (5 and 0) are gone.
    for (int i : {11, 3, 8, 1, 10, 2, 7, 4, 9, 6}) want.insert(fmt::format("run {:02}.mllog", i));
    EXPECT_EQ(left, want);
}

TEST_F(SessionFixture, ScheduledJobIsTakenFromTheCrontabOrTheScheduleIsOff) {
    fs::path pkg = fs::path(app().pathToScheduledCopies()) / "Nightly.mlsp";
    // The command is derived from the package path, which is what ties a crontab line to its
    // package; the schedule fields are not part of that link.
    MLCronJob stored = MLCronJob::initWithCommand(MLSessionSettings::scheduledJobCommandForSettings(pkg.string()));
    writeSettings(pkg, Dict{{"MLSessionSettingsVersion", 4},
                            {"MLshouldRunAtScheduledTime", true},
                            {"MLScheduledJob", archivedJob(stored)}});

    // The line has gone from the crontab: the package opens unscheduled, the archive stays.
    crontab = {MLCronJob::initWithCronEntry("# a comment"), MLCronJob::initWithCronEntry("0 1 * * * /bin/true")};
    auto doc = open(pkg);
    ASSERT_TRUE(doc);
    // Just the open document is switched off. doc is never saved, so the file still says true when
    // doc2 opens it below.
    EXPECT_FALSE(doc->shouldRunAtScheduledTime());
    EXPECT_EQ(doc->sessionSettings()["MLScheduledJob"], archivedJob(stored));
    EXPECT_EQ(doc->scheduledJob(), stored);

    // With its line (changed to another time) the crontab's job wins.
    MLCronJob inCrontab = MLCronJob::initWithCronEntry("05\t09\t*\t*\t0\t" + stored.command());
    // The added line means minute 05, hour 09, weekday 0: Sunday at 09:05. It carries the stored
    // command, so it is found although its time differs from the archived one.
    crontab.push_back(inCrontab);
    auto doc2 = open(pkg);
    ASSERT_TRUE(doc2);
    EXPECT_TRUE(doc2->shouldRunAtScheduledTime());
    EXPECT_EQ(doc2->scheduledJob(), inCrontab);
    EXPECT_EQ(doc2->scheduledJob().name(), "Nightly");

    // Saving a scheduled package caches its synopsis beside the other job properties.
    mltest::writeFile(pkg / ".scheduledJobProperties", platform::plist::toXML(Value(Dict{{"MLExitStatus", "normal"}})));
    ASSERT_TRUE(doc2->writeToFile(pkg.string(), MLSessionSettings::kDocumentType));
    auto props = platform::plist::readFile(pkg / ".scheduledJobProperties");
    ASSERT_TRUE(props);
    EXPECT_EQ((*props)["MLExitStatus"].asString(), "normal");
    EXPECT_EQ((*props)["MLScheduledJobSynopsis"].asString(), doc2->scheduledJobSynopsis());
    EXPECT_EQ((*props)["MLScheduledJobSynopsis"].asString().rfind("Every Sunday at ", 0), 0u);
    auto saved = readSettings(pkg);
    EXPECT_EQ(saved["MLScheduledJob"], archivedJob(inCrontab));

    // Unscheduled again: the synopsis is removed, the rest stays.
    doc2->setShouldRunAtScheduledTime(false);
    // The synopsis is derived from the schedule, so this save has to remove it, or the properties
    // file would go on describing a schedule that is off.
    ASSERT_TRUE(doc2->writeToFile(pkg.string(), MLSessionSettings::kDocumentType));
    props = platform::plist::readFile(pkg / ".scheduledJobProperties");
    ASSERT_TRUE(props);
    EXPECT_FALSE(props->contains("MLScheduledJobSynopsis"));
    EXPECT_EQ((*props)["MLExitStatus"].asString(), "normal");
}

// A crontab that cannot be listed says nothing about the schedule: the stored
// flag and job stay as they are, and a save keeps them.
TEST_F(SessionFixture, AnUnreadableCrontabLeavesTheScheduleAsStored) {
    fs::path pkg = fs::path(app().pathToScheduledCopies()) / "Weekly.mlsp";
    MLCronJob stored = MLCronJob::initWithCronEntry("05\t09\t*\t*\t0\t" +
                                                    MLSessionSettings::scheduledJobCommandForSettings(pkg.string()));
    writeSettings(pkg, Dict{{"MLSessionSettingsVersion", 4},
                            {"MLshouldRunAtScheduledTime", true},
                            {"MLScheduledJob", archivedJob(stored)}});
    // An empty optional means the crontab could not be read, unlike a list without the job's line,
    // which switches the schedule off. Confusing the two would unschedule a package after a failed
    // read, and the next save would make that permanent.
    MLSessionSettings::setCrontabReader([] { return std::optional<std::vector<MLCronJob>>(); });
    auto doc = open(pkg);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->shouldRunAtScheduledTime());
    ASSERT_TRUE(doc->writeToFile(pkg.string(), MLSessionSettings::kDocumentType));
    auto saved = readSettings(pkg);
    EXPECT_EQ(saved["MLshouldRunAtScheduledTime"], Value(true));
    EXPECT_EQ(saved["MLScheduledJob"], archivedJob(stored));
}

// The accessor falls back to a fresh job when the data cannot be unarchived, but the stored bytes
// are not replaced. Opening and saving therefore loses nothing that this code cannot decode.
TEST_F(SessionFixture, UnreadableJobDataStaysAndReadsAsANewJob) {
    fs::path pkg = package("Job.mlsp");
    writeSettings(pkg, Dict{{"MLSessionSettingsVersion", 4}, {"MLScheduledJob", Value::data("not an archive")}});
    auto doc = open(pkg);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->scheduledJob(), MLCronJob());
    ASSERT_TRUE(doc->writeToFile(pkg.string(), MLSessionSettings::kDocumentType));
    EXPECT_EQ(readSettings(pkg)["MLScheduledJob"], Value::data("not an archive"));
}

TEST_F(SessionFixture, SettersRefuseValuesOutOfRangeAndStoreNoneAsEmpty) {
    auto doc = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    // ADD_FAILURE is reached just when the setter does not throw. A refused value must not be
    // stored either: after the attempt with 4 the mode is still 0.
    try {
        doc->setCopyMode(4);
        ADD_FAILURE();
    } catch (const MLException& e) {
        EXPECT_EQ(e.name(), "NSInternalInconsistencyException");
        EXPECT_EQ(e.reason(), "Invalid copyMode = 4");
    }
    try {
        doc->setUponSuccessAction(7);
        ADD_FAILURE();
    } catch (const MLException& e) {
        EXPECT_EQ(e.reason(), "Invalid uponSuccessAction value = 7");
    }
    EXPECT_EQ(doc->sessionSettings()["MLcopyMode"], Value(0));
    EXPECT_EQ(doc->uponSuccessAction(), 0);
    doc->setInstallerPackage("/x.pkg");
    // Clearing an optional path stores an empty string, so the key stays in the dictionary.
    doc->setInstallerPackage(std::nullopt);
    EXPECT_EQ(doc->sessionSettings()["MLinstallerPackage"], Value(""));
    doc->setShouldRunOnMount(true);
    EXPECT_TRUE(doc->isScheduled());
}

TEST_F(SessionFixture, CopyModeReadsEraseWhileRestoringOrMakingAnImage) {
    fs::path pkg = package("Mode.mlsp");
    writeSettings(pkg, Dict{{"MLSessionSettingsVersion", 4}, {"MLcopyMode", 1}});
    auto doc = open(pkg);
    ASSERT_TRUE(doc);
    doc->addWindowController(&shell.mainWindowController());
    doc->setSourceVolume(std::make_shared<MLDiskImageFile>(FileURL("/images/Source.sparseimage")));
    EXPECT_EQ(app().runMode(), -1);
    EXPECT_EQ(doc->copyMode(), 1);
    doc->setTargetVolume(std::make_shared<MLDiskImageFile>(FileURL("/images/Target.dmg")));
    EXPECT_EQ(app().runMode(), 3);
    // With an image as target the run mode is 3 and copyMode() answers 0, while the stored 1
    // remains. The override lives in the getter, so the user's choice is still in the dictionary.
    EXPECT_EQ(doc->copyMode(), 0);
    EXPECT_EQ(doc->sessionSettings()["MLcopyMode"], Value(1));
}

TEST_F(SessionFixture, ChangesAreObservedCoalescedAndMarkTheDocumentEdited) {
    fs::path pkg = package("Observe.mlsp");
    writeSettings(pkg, Dict{{"MLSessionSettingsVersion", 4}});
    auto doc = open(pkg);
    ASSERT_TRUE(doc);
    int notes = 0;
    auto& nc = platform::NotificationCenter::defaultCenter();
    // The observer is limited to notifications sent by doc. Delivery goes through the main queue,
    // so notes is compared after drainMainQueue().
    auto token = nc.addObserver(MLSessionSettings::kChangeNotification, doc.get(),
                                [&](const platform::Notification&) { ++notes; });
    (void)doc->symbolTable();
    // The GUID marks one build of the symbol table: a new value later shows that a change threw
    // the cached table away and it was built again.
    std::string guid = doc->symbolTable().at("MLSessionGUID");

    doc->setCopyMode(0);  // the same value
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(notes, 0);
    EXPECT_FALSE(doc->isDocumentEdited());
    EXPECT_TRUE(doc->hasCachedSymbolTable());

    doc->setCopyMode(1);
    doc->setShouldCopyACLs(false);
    doc->setCopyScript("/scripts/Other.dset");
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(notes, 1);
    EXPECT_TRUE(doc->isDocumentEdited());
    EXPECT_NE(doc->symbolTable().at("MLSessionGUID"), guid);

    // Turning on the repair of source permissions on this system changes no answer.
    doc->updateChangeCount(Document::ChangeType::Cleared);
    // The edited flag left by the changes above has just been cleared, or the check for an
    // unedited document below could not succeed. The new value is still stored, though it is
    // neither announced nor marks an edit.
    doc->setShouldRepairSourcePermissions(true);
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(notes, 1);
    EXPECT_FALSE(doc->isDocumentEdited());
    EXPECT_EQ(doc->sessionSettings()["MLshouldRepairSourcePermissions"], Value(true));

    // A snapshot choice is announced but leaves the document unedited.
    doc->setCopyFromSnapshot(std::make_shared<MLSnapshot>());
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(notes, 2);
    EXPECT_FALSE(doc->isDocumentEdited());
    // Going from a snapshot to none is one change and brings notes to 3; the second call changes
    // nothing, so it adds no fourth.
    doc->setCopyFromSnapshot(nullptr);
    doc->setCopyFromSnapshot(nullptr);  // unchanged: nothing, and still not edited
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(notes, 3);
    EXPECT_FALSE(doc->isDocumentEdited());
    // The callback refers to the local notes, so it must be removed before the test returns.
    nc.removeObserver(token);
}

TEST_F(SessionFixture, ClosingTheHiddenDefaultDocumentSavesWithoutAsking) {
    fs::path def = app().pathToDefaultSettings();
    auto made = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    ASSERT_TRUE(made->writeToFile(def.string(), MLSessionSettings::kDocumentType));
    auto doc = open(def);
    ASSERT_TRUE(doc);
    // The document at the default path hides its file: fileName() is empty while path() still
    // gives the location, and closing writes there without an alert.
    EXPECT_FALSE(doc->fileName());
    EXPECT_EQ(doc->path(), def.string());
    doc->setSourceVolume(std::make_shared<MLDiskImageFile>(FileURL("/images/A.sparseimage")));
    doc->setTargetVolume(std::make_shared<MLDiskImageFile>(FileURL("/images/B.sparseimage")));
    doc->setCopyMode(2);
    ASSERT_TRUE(doc->isDocumentEdited());
    std::optional<bool> answer;
    doc->canCloseDocumentWithDelegate([&](Document&, bool ok) { answer = ok; });
    EXPECT_EQ(answer, true);
    EXPECT_TRUE(presenter.shown().empty());
    EXPECT_EQ(readSettings(def)["MLcopyMode"], Value(2));
}

TEST_F(SessionFixture, ClosingANamedDocumentAsksAndFollowsTheAnswer) {
    fs::path pkg = package("Named.mlsp");
    writeSettings(pkg, Dict{{"MLSessionSettingsVersion", 4}});
    // One row per button: Save closes and writes mode 3, Don't Save closes and leaves the file
    // alone, Cancel refuses the close and writes nothing.
    struct Case {
        long response;
        std::optional<bool> answer;
        int savedMode;
    };
    const Case cases[] = {
        {kAlertFirstButtonReturn, true, 3}, {kAlertSecondButtonReturn, true, 0}, {kAlertThirdButtonReturn, false, 0}};
    for (const auto& c : cases) {
        // The round that saves leaves mode 3 in the file, so the package is written anew before
        // the next one. The rewritten file has no MLcopyMode, so reading 0 below means that
        // nothing was saved.
        writeSettings(pkg, Dict{{"MLSessionSettingsVersion", 4}});
        auto doc = open(pkg);
        ASSERT_TRUE(doc);
        doc->setSourceVolume(std::make_shared<MLDiskImageFile>(FileURL("/images/A.sparseimage")));
        doc->setTargetVolume(std::make_shared<MLDiskImageFile>(FileURL("/images/B.sparseimage")));
        doc->setCopyMode(3);
        presenter.script({c.response, 0, {}});
        std::optional<bool> answer;
        doc->canCloseDocumentWithDelegate([&](Document&, bool ok) { answer = ok; });
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(readSettings(pkg)["MLcopyMode"].intOr(0), c.savedMode);
        const auto& shown = presenter.shown().back().request;
        EXPECT_EQ(shown.messageText, "Do you want to save the changes you made to the settings “Named”?");
        EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Save", "Don't Save", "Cancel"}));
    }
    // Not edited: no question.
    auto doc = open(pkg);
    // The presenter still holds the alerts of the loop, so the count is compared rather than
    // tested for empty.
    size_t before = presenter.shown().size();
    std::optional<bool> answer;
    doc->canCloseDocumentWithDelegate([&](Document&, bool ok) { answer = ok; });
    EXPECT_EQ(answer, true);
    EXPECT_EQ(presenter.shown().size(), before);
}

TEST_F(SessionFixture, CrontabCommandOfAPackage) {
    std::string sc = app().pathToScheduledCopies();
    // Just the package's last component is used: /elsewhere/My Copy.mlsp is addressed inside the
    // scheduled copies folder. In the resulting shell line the controller after || runs when
    // MLUtil -i returns a failure.
    std::string cmd = MLSessionSettings::scheduledJobCommandForSettings("/elsewhere/My Copy.mlsp");
    std::string esc = MLPathUtilities::stringByEscapingAsUnQuotedCharacters(sc);
    EXPECT_EQ(
        cmd, esc + "/MLUtil -i || " + esc + "/mlautomatedcopycontroller " +
                 MLPathUtilities::stringByEscapingAsUnQuotedCharacters(FileURL(sc + "/My Copy.mlsp").absoluteString()));
    // The blank becomes %20 in the URL, then the percent sign gets a backslash, because cron turns
    // a bare % in a command into a newline. Reading the name back has to undo both steps to give
    // My Copy.
    EXPECT_NE(cmd.find("/My\\%20Copy.mlsp"), std::string::npos);  // percent-encoded, so no raw blank
    EXPECT_EQ(MLCronJob::initWithCommand(cmd).name(), "My Copy");
}

TEST_F(SessionFixture, ACommentLineIsNeverTakenForTheJob) {
    fs::path pkg = package("Plain.mlsp");
    MLCronJob fresh;  // no command: its name is "unknown", as a comment's
    writeSettings(pkg, Dict{{"MLSessionSettingsVersion", 4},
                            {"MLshouldRunAtScheduledTime", true},
                            {"MLScheduledJob", archivedJob(fresh)}});
    // The names agree on purpose, so a lookup by name alone would take the comment for the job and
    // leave the schedule on. Comment lines must therefore stay out of the match.
    crontab = {MLCronJob::initWithCronEntry("# unrelated")};
    // The archived job reads back with the name "unknown", as the comment has.
    ASSERT_EQ(crontab[0].name(), "unknown");
    ASSERT_EQ(MLCronJob::initWithCronEntry(fresh.cronEntryRepresentation()).name(), "unknown");
    auto doc = open(pkg);
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->shouldRunAtScheduledTime());
    EXPECT_EQ(doc->scheduledJob(), fresh);
}
