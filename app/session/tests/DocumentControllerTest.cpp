/*
 * Opens, replaces and lists settings packages through MLDocumentController and checks what reaches
 * the window. Each test starts with One.mlsp and Two.mlsp freshly written, and a record of the
 * documents announced by the load notification. Alerts are answered from a script, so an answer
 * has to be queued before the open that raises the question. The tests drain the main queue before
 * they read the record.
 */
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLDocumentController.h"
#include "foundation/MLDiskImageFile.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace mlsessiontest;

namespace {
struct ControllerFixture : ::testing::Test {
    FreshSettings home;
    ScriptedAlertPresenter presenter;
    FakeMainController shell;
    std::unique_ptr<MLDocumentController> dc;
    // Compared by address only; these pointers do not keep a document alive.
    std::vector<MLSessionSettings*> loaded;
    platform::NotificationCenter::Token token = 0;
    ControllerFixture() {
        // A present but empty job list, so results do not depend on the crontab of whoever runs
        // the tests.
        MLSessionSettings::setCrontabReader([] { return std::optional(std::vector<MLCronJob>{}); });
        dc = std::make_unique<MLDocumentController>();
        token = platform::NotificationCenter::defaultCenter().addObserver(
            MLDocumentController::kSettingsLoadNotification, nullptr, [this](const platform::Notification& n) {
                // The cast throws unless the notification carries exactly this shared_ptr type; a
                // pointer to the base class would not match.
                loaded.push_back(std::any_cast<std::shared_ptr<MLSessionSettings>>(n.object).get());
            });
        for (const char* name : {"One.mlsp", "Two.mlsp"}) make(fs::path(app().pathToSavedSettings()) / name);
    }
    // The observer goes first, since its callback uses this fixture. The queue is drained last,
    // while the shell and presenter still exist for blocks that were waiting.
    ~ControllerFixture() override {
        platform::NotificationCenter::defaultCenter().removeObserver(token);
        if (auto d = shell.mainWindowController().document()) d->removeWindowController(&shell.mainWindowController());
        dc.reset();
        MLSessionSettings::setCrontabReader(nullptr);
        platform::dispatch::drainMainQueue();
    }
    MLAppSettings& app() { return MLAppSettings::sharedSettings(); }
    // ASSERT_TRUE needs a void function and leaves only make(), so the caller carries on after a
    // failure.
    static void make(const fs::path& p) {
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(MLSessionSettings::initWithType(MLSessionSettings::kDocumentType)
                        ->writeToFile(p.string(), MLSessionSettings::kDocumentType));
    }
    std::string path(const char* name) { return (fs::path(app().pathToSavedSettings()) / name).string(); }
    // Copy mode 1 doubles as a marker: finding 0 in the package on disk later proves that the edit
    // was not saved.
    void edit(const std::shared_ptr<MLSessionSettings>& d) {
        d->setSourceVolume(std::make_shared<MLDiskImageFile>(FileURL("/images/A.sparseimage")));
        d->setTargetVolume(std::make_shared<MLDiskImageFile>(FileURL("/images/B.sparseimage")));
        d->setCopyMode(1);
    }
};
}  // namespace

TEST_F(ControllerFixture, FirstOpenBindsAndOpeningTheShownPackageAgainChangesNothing) {
    EXPECT_TRUE(dc->isUsingDefaultSettingsDocument());
    EXPECT_EQ(dc->defaultSettingsDocumentName(), ".Default Settings.mlsp");
    auto one = std::dynamic_pointer_cast<MLSessionSettings>(dc->openDocumentWithContentsOfFile(path("One.mlsp"), true));
    ASSERT_TRUE(one);
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(loaded, (std::vector<MLSessionSettings*>{one.get()}));
    EXPECT_EQ(dc->currentSettingsDocument(), one);
    EXPECT_EQ(shell.document(), one);
    EXPECT_FALSE(dc->isUsingDefaultSettingsDocument());

    // Changing the file on disk shows that nothing is read again.
    fs::remove_all(path("One.mlsp"));
    auto again = dc->openDocumentWithContentsOfFile(path("One.mlsp"), true);
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(again, one);
    EXPECT_EQ(loaded.size(), 1u);
}

TEST_F(ControllerFixture, AnotherPackageReplacesTheShownOneAfterTheCloseQuestion) {
    auto one = std::dynamic_pointer_cast<MLSessionSettings>(dc->openDocumentWithContentsOfFile(path("One.mlsp"), true));
    ASSERT_TRUE(one);
    edit(one);

    // "Cancel": the new document is closed, the window keeps the old one.
    presenter.script({kAlertThirdButtonReturn, 0, {}});
    // The caller still gets a document after "Cancel", so a non-null result does not mean that it
    // is shown.
    auto two = dc->openDocumentWithContentsOfFile(path("Two.mlsp"), true);
    ASSERT_TRUE(two);
    EXPECT_EQ(presenter.messages().back(), "Do you want to save the changes you made to the settings “One”?");
    EXPECT_EQ(shell.document(), one);
    EXPECT_EQ(dc->documents().size(), 1u);

    // "Don't Save": the new one is bound and the old one closed, unsaved.
    presenter.script({kAlertSecondButtonReturn, 0, {}});
    auto two2 =
        std::dynamic_pointer_cast<MLSessionSettings>(dc->openDocumentWithContentsOfFile(path("Two.mlsp"), true));
    ASSERT_TRUE(two2);
    EXPECT_EQ(shell.document(), two2);
    EXPECT_EQ(dc->documents().size(), 1u);
    EXPECT_TRUE(one->windowControllers().empty());
    auto reread = MLSessionSettings::initWithContentsOfFile(path("One.mlsp"), MLSessionSettings::kDocumentType);
    EXPECT_EQ(reread->sessionSettings()["MLcopyMode"].intOr(0), 0);
    platform::dispatch::drainMainQueue();
    // The cancelled open posted no load notification. The test still holds the earlier documents,
    // so a reused address cannot fake a match.
    EXPECT_EQ(loaded, (std::vector<MLSessionSettings*>{one.get(), two2.get()}));
}

TEST_F(ControllerFixture, RecentDocumentsLeaveOutTheDefaultScheduledPackagesAndLogs) {
    make(app().pathToDefaultSettings());
    fs::path scheduled = fs::path(app().pathToScheduledCopies()) / "Nightly.mlsp";
    make(scheduled);
    auto def = dc->openDocumentWithContentsOfFile(app().pathToDefaultSettings(), false);
    ASSERT_TRUE(def);
    // The default settings come from a real file, yet the document reports no file name.
    EXPECT_FALSE(def->fileName());
    ASSERT_TRUE(dc->openDocumentWithContentsOfFile(scheduled.string(), false));
    // Logs are noted directly by URL, without opening a document.
    dc->noteNewRecentDocumentURL("file:///x/Logs/run.mllog");
    EXPECT_TRUE(dc->recentDocumentURLs().empty());
    ASSERT_TRUE(dc->openDocumentWithContentsOfFile(path("One.mlsp"), false));
    // One ordinary package does get listed, so the empty list above is not just a list that stays
    // empty.
    ASSERT_EQ(dc->recentDocumentURLs().size(), 1u);
    // Opened without display: the window has no document yet.
    EXPECT_FALSE(shell.document());
    // Being open is not enough to end the use of the default settings; in the first test a
    // displayed open does.
    EXPECT_TRUE(dc->isUsingDefaultSettingsDocument());
}
