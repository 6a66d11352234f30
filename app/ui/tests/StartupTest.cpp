// Start-up of the main controller against a recording window: the steps in
// their order, the support folders and links, the default settings document
// (created at the first start, reopened at the next), the older default
// settings, and a scripted launch.
#include "app/session/settings/MLDocumentController.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/ui/tests/UiTestSupport.h"
#include "foundation/MLException.h"
#include "platform/Bundle.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
using namespace mluitest;
using platform::plist::Dict;
using platform::plist::Value;

namespace {

// One launch to try. The trace is compared as a prefix of the recorded steps, so it lists what
// must come first and leaves later steps open.
struct StartCase {
    const char* name;
    std::vector<std::string> arguments;
    bool legacySettings;  // the older default settings are in the defaults
    // Whether the controller holds a document once the trace has been reached. The settings file
    // on disk is expected in either case.
    bool documentOpened;
    std::vector<std::string> trace;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StartCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartupOrder : public ::testing::TestWithParam<StartCase> {
protected:
    FreshApplication fresh;
};

// What every launch does until the default document is due.
std::vector<std::string> launchSteps() {
    // Controller steps and "view: " entries stand in one list because both are appended to the
    // same trace, so the order between the two is checked as well.
    return {"init",
            "awakeFromNib",
            "view: information area 2",
            "view: popups disabled",
            "view: elapsed time hidden",
            "view: front",
            "applicationWillFinishLaunching",
            "view: information view 0",
            "applicationDidFinishLaunching",
            "_initSettingsDocumentState"};
}

// The first list is taken by value, so the caller's list stays as it was and the copy is returned
// with b at its end.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The window comes to the front, then the document bound to it fills its menus.
const std::vector<std::string> kDocumentShown{
    "view: key and front",        "view: title Mirrorlark", "view: source menu",     "view: target menu",
    "view: volume menus enabled", "view: copy-script menu", "view: title Mirrorlark"};
// These are also the first two entries of kDocumentShown, so the trace alone cannot tell a
// scripted launch from one whose document follows. The check of documentOpened makes that
// difference.
const std::vector<std::string> kNoDocument{"view: key and front", "view: title Mirrorlark"};

TEST_P(StartupOrder, StepsRunInOrder) {
    const StartCase& c = GetParam();
    auto& settings = MLAppSettings::sharedSettings();
    // The older settings must be in the defaults before the launch, which is when they are
    // converted. The mode 2 is read back from the new file at the end.
    if (c.legacySettings) {
        Dict old{{"MLcopyMode", Value(int64_t(2))}};
        ASSERT_TRUE(platform::UserDefaults::standard().setObject(Value(old), "MLsessionSettings"));
    }
    std::vector<std::string> trace;
    RecordingView view(trace);
    MainController controller(LaunchOptions::fromArguments(c.arguments));
    // Hooked up before launch, because "init" is the first expected entry and a later hook would
    // miss it.
    controller.onStep = [&](const std::string& step) { trace.push_back(step); };
    ASSERT_TRUE(controller.launch(view));
    // The default document comes from the main queue, after the launch.
    EXPECT_EQ(trace.back(), "applicationDidFinishLaunching");
    // Waits for 10 + 7 = 17 entries when a document is shown and 10 + 2 = 12 when scripted. It is
    // an assertion because the comparison below takes that many entries from the trace and would
    // run past its end if fewer had come.
    ASSERT_TRUE(runUntil([&] { return trace.size() >= c.trace.size(); }, std::chrono::seconds(10)));
    // Later changes of the document (its volumes resolved) rebuild the menus again.
    EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + c.trace.size()), c.trace);

    // The default settings are a package, that is, a folder with the settings file inside. It is
    // checked for the scripted launch too, which makes the package without opening it.
    const fs::path defaultDocument = settings.pathToDefaultSettings();
    EXPECT_TRUE(fs::is_regular_file(defaultDocument / MLSessionSettings::kSessionSettingsFileName));
    EXPECT_EQ(controller.document() != nullptr, c.documentOpened);
    if (c.documentOpened) {
        // The hidden default document: no file name, so the title is the bundle's name alone.
        EXPECT_FALSE(controller.document()->fileName());
        EXPECT_EQ(view.title, "Mirrorlark");
        // The standard copy script is the default document's and stands selected.
        ASSERT_GE(view.scriptSelected, 0);
        EXPECT_EQ(view.scripts[view.scriptSelected].title, "Backup - all files");
        EXPECT_EQ(controller.document()->copyScript(), settings.defaultCopyScript());
        EXPECT_TRUE(fs::is_regular_file(settings.defaultCopyScript()));
        EXPECT_EQ(view.sources.back().title, "Disk Image...");
    }
    if (c.legacySettings) {
        // The older settings became the default document, and only then did the key go.
        EXPECT_TRUE(platform::UserDefaults::standard().objectForKey("MLsessionSettings").isNone());
        // Read back from disk rather than from the open document, so this proves that the
        // converted settings were really stored.
        auto stored =
            MLSessionSettings::initWithContentsOfFile(defaultDocument.string(), MLSessionSettings::kDocumentType);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->copyMode(), 2);
    }
}

// The first and third launches expect the same trace: converting older settings adds no step of
// its own. The case names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Launches, StartupOrder,
    ::testing::Values(StartCase{"ByTheUser", {}, false, true, with(launchSteps(), kDocumentShown)},
                      StartCase{"Scripted", {"--scripted"}, false, false, with(launchSteps(), kNoDocument)},
                      StartCase{"WithOlderDefaultSettings", {}, true, true, with(launchSteps(), kDocumentShown)}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the trace and the view belong to the fixture. The trace must be declared before the view,
// which is built on it and writes to it.
class Startup : public ::testing::Test {
protected:
    FreshApplication fresh;
    std::vector<std::string> trace;
    RecordingView view{trace};
};

TEST_F(Startup, DefaultDocumentIsCreatedOnceAndReopenedAtTheNextStart) {
    // Kept as a copy, since the shared settings object it comes from is reset half-way through the
    // test.
    const std::string path = MLAppSettings::sharedSettings().pathToDefaultSettings();
    {
        // The inner scope ends the first controller before the second one is made, as the end of a
        // program would.
        MainController first;
        ASSERT_TRUE(first.launch(view));
        ASSERT_TRUE(runUntil([&] { return first.document() != nullptr; }, std::chrono::seconds(10)));
        auto d = first.document();
        // The mark to look for after the second start: a document made afresh there would not
        // carry this change.
        d->setCopyMode(3);
        // The default document has no file name of its own, so the path is given here. It is the
        // same path from which the next start reopens it.
        ASSERT_TRUE(d->writeToFile(path, MLSessionSettings::kDocumentType));
        first.applicationWillTerminate();
    }
    // The shared settings and the application state outlive a controller. Both are reset so that
    // the second launch starts as a new process would, with just the files and defaults carried
    // over.
    MLAppSettings::resetSharedForTesting();
    applicationState() = ApplicationState{};
    MainController next;
    ASSERT_TRUE(next.launch(view));
    ASSERT_TRUE(runUntil([&] { return next.document() != nullptr; }, std::chrono::seconds(10)));
    // Not made again: the document of the first start, with its change.
    EXPECT_EQ(next.document()->copyMode(), 3);
}

TEST_F(Startup, AnUncreatableDefaultDocumentRaisesTheNamedException) {
    MainController controller;
    auto& settings = MLAppSettings::sharedSettings();
    // All folders are made properly first, so the file put in place of one of them is the one
    // obstacle left.
    ASSERT_TRUE(controller.makeSupportFoldersAndLinks());
    // A file where "Saved Settings" should be: no package can be made below it (not even by root).
    fs::remove_all(settings.pathToSavedSettings());
    mltest::writeFile(settings.pathToSavedSettings(), "not a folder");
    try {
        // Called directly instead of through launch, where this step runs later from the main
        // queue. That way the exception arrives in this try block.
        controller._initSettingsDocumentState();
        FAIL() << "no exception";
    } catch (const MLException& e) {
        // The trailing space is part of the name and is compared with it.
        EXPECT_EQ(e.name(), "Failed to create default settings. ");
        EXPECT_EQ(e.reason(), "Document path: " + settings.pathToDefaultSettings());
    }
}

TEST_F(Startup, OlderDefaultSettingsStayWhenTheirNewFileCannotBeWritten) {
    MainController controller;
    // No launch happens in this test, so the first step of one is run by hand before the
    // conversion is called.
    controller.init();
    auto& settings = MLAppSettings::sharedSettings();
    ASSERT_TRUE(controller.makeSupportFoldersAndLinks());
    fs::remove_all(settings.pathToSavedSettings());
    mltest::writeFile(settings.pathToSavedSettings(), "not a folder");
    ASSERT_TRUE(platform::UserDefaults::standard().setObject(Value(Dict{{"MLcopyMode", Value(int64_t(1))}}),
                                                             "MLsessionSettings"));
    try {
        // The new file has to be written before the old key is removed. With the write failing,
        // the exception must leave the function before the removal is reached.
        controller._convertDefaultLegacySettings();
        FAIL() << "no exception";
    } catch (const MLException& e) {
        EXPECT_EQ(e.name(), "Failed to write default settings");
    }
    // Nothing is lost: the older settings are still there for the next start.
    EXPECT_TRUE(platform::UserDefaults::standard().objectForKey("MLsessionSettings").isDict());
}

// --- Folders and links ---------------------------------------------------------------------

struct FolderCase {
    const char* name;
    // Runs before the controller exists and may be null when the home folder is to be left as it
    // is.
    std::function<void(const fs::path& home)> before;
    // The result expected from makeSupportFoldersAndLinks. False means start-up cannot go on.
    bool starts;
    std::function<void(const fs::path& home)> check;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class SupportFolders : public ::testing::TestWithParam<FolderCase> {
protected:
    FreshApplication fresh;
};

// Where the support folder lies below the home folder as long as XDG_DATA_HOME does not point
// elsewhere.
fs::path support(const fs::path& home) { return home / ".local/share/Mirrorlark"; }

TEST_P(SupportFolders, AreMadeOrReported) {
    const FolderCase& c = GetParam();
    if (c.before) c.before(fresh.home.path());
    MainController controller;
    EXPECT_EQ(controller.makeSupportFoldersAndLinks(), c.starts);
    if (c.check) c.check(fresh.home.path());
}

// The throwing form of read_symlink is used, so a missing link or a real folder in its place ends
// the test with an exception instead of a plain mismatch.
void expectLinks(const fs::path& home) {
    const fs::path bundle = ML_BUNDLE_DIR;
    EXPECT_EQ(fs::read_symlink(support(home) / "Copy Scripts/Standard Scripts"),
              bundle / "Contents/Resources/Copy Scripts");
    EXPECT_EQ(fs::read_symlink(support(home) / "Scheduled Copies/MLUtil"), bundle / "Contents/Helpers/MLUtil");
    EXPECT_EQ(fs::read_symlink(support(home) / "Scheduled Copies/mlautomatedcopycontroller"),
              bundle / "Contents/Helpers/mlautomatedcopycontroller");
    // This path leads through the link, so it also proves that the link's target exists in the
    // bundle and holds the standard script.
    EXPECT_TRUE(fs::is_regular_file(support(home) / "Copy Scripts/Standard Scripts/Backup - all files.dset"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SupportFolders,
    ::testing::Values(FolderCase{"Missing", nullptr, true,
                                 [](const fs::path& home) {
                                     for (const char* f : {"", "Copy Scripts", "Saved Settings", "Scheduled Copies"})
                                         EXPECT_TRUE(fs::is_directory(support(home) / f)) << f;
                                     // The agents' folder lies in the configuration tree, apart
                                     // from the other support folders.
                                     EXPECT_TRUE(fs::is_directory(home / ".config/Mirrorlark/LaunchAgents"));
                                     expectLinks(home);
                                 }},
                      FolderCase{"AFileInTheWayIsLeftAndStartUpGoesOn",
                                 [](const fs::path& home) {
                                     // The parent folder is needed before a file can be put where
                                     // "Saved Settings" would go.
                                     fs::create_directories(support(home));
                                     mltest::writeFile(support(home) / "Saved Settings", "mine");
                                 },
                                 true,
                                 [](const fs::path& home) {
                                     EXPECT_EQ(mltest::readFile(support(home) / "Saved Settings"), "mine");
                                     // The links must still be made although one folder could not
                                     // be.
                                     expectLinks(home);
                                 }},
                      FolderCase{"AnUncreatableParentStopsStartUp",
                                 [](const fs::path& home) {
                                     mltest::writeFile(home / "data-is-a-file", "x");
                                     // A regular file stands as the parent of the data folder, so
                                     // no folder can be created below it, whatever the user's
                                     // rights.
                                     setenv("XDG_DATA_HOME", (home / "data-is-a-file/share").c_str(), 1);
                                 },
                                 false, nullptr},
                      FolderCase{"AStaleLinkIsReplacedAndAUsersFolderKept",
                                 [](const fs::path& home) {
                                     // A real folder with a file in it takes the place where the
                                     // link to the standard scripts would go.
                                     fs::create_directories(support(home) / "Copy Scripts/Standard Scripts");
                                     mltest::writeFile(support(home) / "Copy Scripts/Standard Scripts/Mine.dset", "x");
                                     fs::create_directories(support(home) / "Scheduled Copies");
                                     // The target does not exist, so a test that follows links
                                     // would report nothing here although the name is taken. The
                                     // old link has to be noticed as a link to be replaced.
                                     fs::create_symlink("/nowhere", support(home) / "Scheduled Copies/MLUtil");
                                 },
                                 true,
                                 [](const fs::path& home) {
                                     // The user's scripts are never removed to make room for the link.
                                     EXPECT_TRUE(fs::is_regular_file(support(home) /
                                                                     "Copy Scripts/Standard Scripts/Mine.dset"));
                                     EXPECT_EQ(fs::read_symlink(support(home) / "Scheduled Copies/MLUtil"),
                                               fs::path(ML_BUNDLE_DIR) / "Contents/Helpers/MLUtil");
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// The real program ends with status 1 when its support folder cannot be made.
TEST(Program, ExitsWithStatusOneWhenASupportFolderCannotBeMade) {
    mltest::TempDir home("mlui-home");
    mltest::writeFile(home / "file", "x");
    // The variables are set through env, so they reach the child process and leave this one alone.
    // The offscreen platform lets the Qt program start without a display.
    auto r = mltest::run({"env", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "file/share").string(),
                          "XDG_CONFIG_HOME=" + (home / "config").string(),
                          "XDG_STATE_HOME=" + (home / "state").string(), "QT_QPA_PLATFORM=offscreen", ML_APPLICATION});
    EXPECT_EQ(r.status, 1) << r.err;
}

}  // namespace
