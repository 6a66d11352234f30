#include "app/session/settings/MLAppSettings.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLException.h"
#include "platform/Bundle.h"
#include "platform/SystemPaths.h"
#include "platform/UserDefaults.h"
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace mlsessiontest;
using platform::plist::Array;
using platform::plist::Dict;
using platform::plist::Value;

namespace {
struct AppSettingsFixture : ::testing::Test {
    FreshSettings home;
    fs::path currentFile() const {
        return platform::UserDefaults::fileForDomain(platform::UserDefaults::standardDomainName());
    }
    fs::path legacyFile() const { return platform::UserDefaults::fileForDomain(MLAppSettings::kLegacyDomain); }
};
}  // namespace

TEST_F(AppSettingsFixture, RegisteredDefaults) {
    auto& s = MLAppSettings::sharedSettings();
    EXPECT_TRUE(s.shouldAutoviewUsersGuide());
    EXPECT_TRUE(s.shouldAutomaticallyCheckForNewVersions());
    EXPECT_FALSE(s.isSeedProgramParticipant());
    EXPECT_TRUE(s.shouldConfirmTargetOverwrite());
    EXPECT_TRUE(s.shouldAlertUnsupportedInstall());
    EXPECT_TRUE(s.shouldRestoreDefaultVolumes());
    EXPECT_TRUE(s.shouldIgnoreAVErrors());
    EXPECT_EQ(s.copyErrorsToIgnore(), (std::vector<int64_t>{1, 13}));
    EXPECT_DOUBLE_EQ(s.snapshotReservePercentage(), 0.2);
    EXPECT_FALSE(s.shouldDisplayScheduledCopiesWindow());
    // No legacy file: nothing is written at start-up.
    EXPECT_FALSE(fs::exists(currentFile()));

    s.setShouldAutoviewUsersGuide(false);
    EXPECT_FALSE(s.shouldAutoviewUsersGuide());
    // The ignore list is read only while the switch is on.
    ASSERT_TRUE(s.defaults().setBool(false, "MLshouldIgnoreAVErrors"));
    ASSERT_TRUE(s.defaults().setObject(Array{5}, "MLCopyErrorsToIgnore"));
    EXPECT_FALSE(s.copyErrorsToIgnore());
    // An empty stored address falls back to the address-book default, of which this system has none.
    s.setEmailAddress(std::nullopt);
    EXPECT_EQ(s.defaults().stringForKey("MLemailAddress"), "");
    EXPECT_FALSE(s.emailAddress());
    s.setEmailAddress("me@example.org");
    EXPECT_EQ(s.emailAddress(), "me@example.org");
}

TEST_F(AppSettingsFixture, FirstLaunchTakesOverTheOlderDomainAndTheSecondChangesNothing) {
    fs::create_directories(legacyFile().parent_path());
    Dict legacy{{"MLshouldConfirmTargetOverwrite", false},
                {"MLDiskKnownVolumes", Dict{{"GUID-1", Dict{{"Name", "Backup"}}}}},
                {"Automatically Check For New Versions", false},
                {"Autoview Users Guide", 0},
                {"Cloning Directive Set", "Backup - all files"},
                {"Source Volume", "Macintosh HD"},
                {"Version Check Failure Count", 3},
                {"Unrelated", "kept"}};
    ASSERT_TRUE(platform::plist::writeFile(legacyFile(), Value(legacy)));

    auto& s = MLAppSettings::sharedSettings();
    auto stored = s.defaults().persistentDomain();
    EXPECT_EQ(stored["MLshouldConfirmTargetOverwrite"], Value(false));
    EXPECT_EQ(stored["MLDiskKnownVolumes"]["GUID-1"]["Name"].asString(), "Backup");
    EXPECT_EQ(stored["Unrelated"].asString(), "kept");
    // Older names converted (as booleans) and removed, or removed.
    EXPECT_EQ(stored["MLshouldAutomaticallyCheckForNewVersions"], Value(false));
    EXPECT_EQ(stored["MLshouldAutoViewUsersGuide"], Value(false));
    for (const char* gone : {"Automatically Check For New Versions", "Autoview Users Guide", "Cloning Directive Set",
                             "Source Volume", "Version Check Failure Count"})
        EXPECT_FALSE(stored.contains(gone)) << gone;
    EXPECT_FALSE(s.shouldConfirmTargetOverwrite());
    EXPECT_FALSE(s.shouldAutomaticallyCheckForNewVersions());
    // The older file itself stays.
    EXPECT_TRUE(fs::exists(legacyFile()));

    // Second launch: a changed value in the current domain is not overwritten again.
    s.setShouldConfirmTargetOverwrite(true);
    auto before = mltest::readFile(currentFile());
    MLAppSettings::resetSharedForTesting();
    platform::UserDefaults::resetStandardForTesting();
    auto& again = MLAppSettings::sharedSettings();
    EXPECT_TRUE(again.shouldConfirmTargetOverwrite());
    EXPECT_EQ(mltest::readFile(currentFile()), before);
}

TEST_F(AppSettingsFixture, OlderKeyNamesAreConvertedEvenWithoutTheOlderDomain) {
    fs::create_directories(currentFile().parent_path());
    ASSERT_TRUE(platform::plist::writeFile(
        currentFile(),
        Value(Dict{{"Confirm Overwrite", false}, {"Cloning Directive Set", 7}, {"Erase Target", true}})));
    auto& s = MLAppSettings::sharedSettings();
    auto stored = s.defaults().persistentDomain();
    EXPECT_EQ(stored["MLshouldConfirmTargetOverwrite"], Value(false));
    EXPECT_FALSE(stored.contains("Confirm Overwrite"));
    EXPECT_FALSE(stored.contains("Erase Target"));
    // Only a text under the old copy-script key is removed.
    EXPECT_TRUE(stored.contains("Cloning Directive Set"));
}

TEST_F(AppSettingsFixture, FoldersFollowTheUserFolders) {
    auto& s = MLAppSettings::sharedSettings();
    fs::path support = home.path() / ".local/share/Mirrorlark";
    EXPECT_EQ(s.pathToBundleApplicationSupport(), support.string());
    EXPECT_EQ(s.pathToCopyScripts(), (support / "Copy Scripts").string());
    EXPECT_EQ(s.pathToBundledCopyScripts(), (support / "Copy Scripts/Standard Scripts").string());
    EXPECT_EQ(s.pathToSavedSettings(), (support / "Saved Settings").string());
    EXPECT_EQ(s.pathToScheduledCopies(), (support / "Scheduled Copies").string());
    EXPECT_EQ(s.pathToDefaultSettings(), (support / "Saved Settings/.Default Settings.mlsp").string());
    EXPECT_EQ(s.defaultCopyScript(), (support / "Copy Scripts/Standard Scripts/Backup - all files.dset").string());
    EXPECT_EQ(s.linkPathForMLUtil(), (support / "Scheduled Copies/MLUtil").string());
    EXPECT_EQ(s.linkPathForAutomatedCopyHelper(), (support / "Scheduled Copies/mlautomatedcopycontroller").string());
    EXPECT_EQ(s.pathToUserLaunchAgents(), (home.path() / ".config/Mirrorlark/LaunchAgents").string());
    EXPECT_EQ(s.pathToAutomatedCopyHelper(),
              (fs::path(ML_BUNDLE_DIR) / "Contents/Helpers/mlautomatedcopycontroller").string());
    EXPECT_EQ(fs::path(s.pathToTemporaryFilesDirectory()).filename(), "com.fennik.Mirrorlark");

    auto a = s.pathToScratchDirectory();
    auto b = s.pathToScratchDirectory();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(fs::path(*a).parent_path(), fs::path(s.pathToTemporaryFilesDirectory()));
    EXPECT_EQ(fs::path(*a).filename().string().size(), std::string("scratch.XXXXX").size());
    struct stat st {};
    ASSERT_EQ(::stat(a->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(s.pathToTemporaryFilesDirectory());
}

TEST_F(AppSettingsFixture, CrashLogIsTheNewestWithThePrefix) {
    auto& s = MLAppSettings::sharedSettings();
    fs::path dir = home.path() / ".local/state/Mirrorlark/Logs/DiagnosticReports";
    fs::create_directories(dir);
    EXPECT_FALSE(s.pathToMLCopyCrashLog());
    mltest::writeFile(dir / "mlcopy_2026-01-01.crash", "old");
    mltest::writeFile(dir / "MLCopy.txt", "not a crash report");
    mltest::writeFile(dir / "Other_2026.crash", "other");
    ASSERT_EQ(s.pathToMLCopyCrashLog(), (dir / "mlcopy_2026-01-01.crash").string());
}

TEST_F(AppSettingsFixture, ProxyHostAndVersionTexts) {
    auto& s = MLAppSettings::sharedSettings();
    const char* old = getenv("http_proxy");
    std::string saved = old ? old : "";
    struct Case {
        const char* env;
        std::optional<std::string> want;
    };
    const Case cases[] = {{"http://proxy.example.org:3128/", "proxy.example.org:3128"},
                          {"http://proxy.example.org", "proxy.example.org"},
                          {"http://user:secret@host:8080", "host:8080"},
                          {"http://proxy;touch x:1", std::nullopt},
                          {"http://pro'xy:1", std::nullopt}};
    for (const auto& c : cases) {
        setenv("http_proxy", c.env, 1);
        EXPECT_EQ(s.HTTPproxyHost(), c.want) << c.env;
    }
    if (old)
        setenv("http_proxy", saved.c_str(), 1);
    else
        unsetenv("http_proxy");
    EXPECT_EQ(MLAppSettings::shortVersionString(), "Mirrorlark Version 1.0.0 (100)");
    EXPECT_EQ(MLAppSettings::debugVersionString().rfind(MLAppSettings::fullVersionString() + ", path: ", 0), 0u);
}

TEST_F(AppSettingsFixture, RunModeAndPlanTypeTable) {
    auto& s = MLAppSettings::sharedSettings();
    auto readOnlyImage = MLDiskImageFile::initWithImagePath(FileURL("/x/New.dmg"));
    auto sparse = MLDiskImageFile::initWithImagePath(FileURL("/x/Copy.sparseimage"));
    auto sourceImage = MLDiskImageFile::initWithImagePath(FileURL("/x/Source.sparseimage"));
    struct Case {
        const MLDisk* source;
        const MLDisk* target;
        bool upgrade;
        int mode;
        std::optional<std::string> type;
    };
    const Case cases[] = {
        {sourceImage.get(), readOnlyImage.get(), false, 3, "Restore"},
        {sparse.get(), readOnlyImage.get(), false, 3, "Restore"},
        {sourceImage.get(), sparse.get(), false, 3, "Restore"},
        {nullptr, readOnlyImage.get(), false, -1, std::nullopt},
        {sourceImage.get(), nullptr, false, -1, std::nullopt},
        {nullptr, nullptr, true, 4, "Upgrade"},
    };
    for (const auto& c : cases) {
        s.setUserWillUpgrade(c.upgrade);
        int mode = s.runModeForVolumes(c.source, c.target);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(s.transcriptTypeForRunMode(mode, 0, c.source), c.type);
    }
    s.setUserWillUpgrade(false);
    EXPECT_EQ(s.transcriptTypeForRunMode(2, 0, nullptr), "Image");
    EXPECT_EQ(s.transcriptTypeForRunMode(1, 0, sparse.get()), "Build");
    EXPECT_EQ(s.transcriptTypeForRunMode(1, 1, nullptr), "Build");
}

TEST_F(AppSettingsFixture, RunEndClearsTheUpgradeAndUnattendedFlags) {
    auto& s = MLAppSettings::sharedSettings();
    EXPECT_FALSE(s.userWillUpgrade() || s.isRunningUnAttended() || s.shouldSuppressUserPrompts());
    s.setUserWillUpgrade(true);
    s.setIsRunningUnAttended(true);
    s.setLaunchedWithCommandKeyDown(true);
    EXPECT_TRUE(s.logCommands());
    s.runDidEnd();
    EXPECT_FALSE(s.userWillUpgrade());
    EXPECT_FALSE(s.isRunningUnAttended());
    EXPECT_TRUE(s.launchedWithCommandKeyDown());
}

TEST_F(AppSettingsFixture, CopyPlanListSkipsIncompatiblePlansAndRefusesUnreadableOnes) {
    mltest::TempDir bundle("mlsession-bundle");
    fs::path res = bundle / "Mirrorlark.app/Contents/Resources/Transcripts";
    fs::create_directories(res);
    fs::copy_file(fs::path(ML_BUNDLE_DIR) / "Contents/Info.plist", bundle / "Mirrorlark.app/Contents/Info.plist");
    std::string running = platform::systemVersionDictionary().getString("ProductVersion");
    ASSERT_TRUE(platform::plist::writeFile(res / "a.plist", Value(Dict{{"Type", "Build"}})));
    ASSERT_TRUE(
        platform::plist::writeFile(res / "b.plist", Value(Dict{{"Type", "Image"}, {"CompatibleOS", Array{"1.2"}}})));
    ASSERT_TRUE(platform::plist::writeFile(res / "c.plist",
                                           Value(Dict{{"Type", "Restore"}, {"CompatibleOS", Array{running}}})));
    platform::Bundle::setMainBundlePathForTesting(bundle / "Mirrorlark.app");
    {
        auto& s = MLAppSettings::sharedSettings();
        auto t = s.transcripts();
        EXPECT_EQ(t.size(), 2u);
        EXPECT_EQ(t["Build"], (res / "a.plist").string());
        EXPECT_EQ(t["Restore"], (res / "c.plist").string());
        EXPECT_FALSE(t.contains("Image"));
    }
    MLAppSettings::resetSharedForTesting();
    mltest::writeFile(res / "d.plist", "not a property list");
    try {
        MLAppSettings::sharedSettings();
        ADD_FAILURE() << "no exception";
    } catch (const MLException& e) {
        EXPECT_EQ(e.name(), "InvalidTranscript");
        EXPECT_EQ(e.reason(), "Unable to parse transcript " + (res / "d.plist").string());
    }
    platform::Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR);
}
