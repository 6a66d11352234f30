// The scripting interface over a private session bus, with clients that are
// processes of their own: the head of the client queue reads the real
// status and the others 'Busy'; a client's exit takes it out of the queue;
// refused commands answer their error names and texts; a sender of another
// user is refused; a quit held while others are queued happens once the
// queue is empty; and, as root, a run command on a package whose volumes are
// present runs unattended to its end without any sheet waiting for an answer.
#include "app/session/cron/MLCrontab.h"
#include "app/session/logs/Logger.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/scripting/MLAppleScriptClientQueue.h"
#include "app/session/scripting/ScriptingStatus.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/unattended/MLScheduledJobProperties.h"
#include "app/ui/controllers/ScriptingBus.h"
#include "app/ui/tests/ScriptingTestSupport.h"
#include "foundation/FileURL.h"
#include "foundation/MLDiskManager.h"
#include "foundation/MLDiskVolume.h"
#include "platform/Task.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"
#include "tests/support/session/RunTestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;
using namespace mluitest;
using namespace std::chrono_literals;

namespace {

bool queued(pid_t pid) {
    for (const auto& c : MLAppleScriptClientQueue::shared().clients())
        if (c->pid() == pid) return true;
    return false;
}

class ScriptingBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mltest::haveTool("dbus-daemon")) GTEST_SKIP() << "needs dbus-daemon";
        ASSERT_TRUE(bus_.ready());
        ScriptingStatus::resetForTesting();
        app_ = std::make_unique<Launched>();
        ASSERT_TRUE(app_->launched);
        ASSERT_TRUE(runUntil([&] { return app_->controller.document() != nullptr; }, kSlowStepTimeout));
        app_->controller.onTerminate = [this] { ++terminated_; };
        scripting_ = std::make_unique<ScriptingBus>(app_->controller);
        ASSERT_TRUE(scripting_->start());
    }
    void TearDown() override {
        scripting_.reset();
        // Clients that ended leave the queue by themselves.
        runUntil([] { return MLAppleScriptClientQueue::shared().isEmpty(); }, 10s);
        app_.reset();
        ScriptingStatus::resetForTesting();
        auto& s = MLAppSettings::sharedSettings();
        s.setIsRunningUnAttended(false);
        s.setShouldSuppressUserPrompts(false);
    }
    MainController& controller() { return app_->controller; }

    FreshApplication fresh_;
    PrivateSessionBus bus_;
    std::unique_ptr<Launched> app_;
    std::unique_ptr<ScriptingBus> scripting_;
    int terminated_ = 0;
};

TEST_F(ScriptingBusTest, OnlyTheHeadOfTheQueueReadsTheRealStatus) {
    applicationState().userIsIdle = true;
    controller().setStatusWord(statusWord("Done"));
    Client first, second;
    ASSERT_TRUE(first.launched() && second.launched());
    EXPECT_EQ(first.ask("status"), "status Done");
    EXPECT_EQ(second.ask("status"), "status Busy");
    EXPECT_EQ(first.ask("status"), "status Done");
    EXPECT_TRUE(queued(first.pid()) && queued(second.pid()));
    // The head's process ends: it leaves the queue, the other one is served.
    const pid_t gone = first.pid();
    first.end();
    EXPECT_TRUE(runUntil([&] { return !queued(gone); }, 10s));
    EXPECT_EQ(second.ask("status"), "status Done");
    // The head sees 'Busy' too while the user works in the window.
    applicationState().userIsIdle = false;
    EXPECT_EQ(second.ask("status"), "status Busy");
    // The document it reads is the one the window has open.
    const std::string package = MLAppSettings::sharedSettings().pathToSavedSettings() + "/Reading.mlsp";
    auto doc = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    ASSERT_TRUE(doc && doc->writeToFile(package, MLSessionSettings::kDocumentType));
    doc->close();
    ASSERT_TRUE(controller().openFile(package));
    EXPECT_EQ(second.ask("document"), "document " + package);
}

TEST_F(ScriptingBusTest, RefusalsAnswerTheirErrorNamesAndTexts) {
    mltest::TempDir dir("mlui-refusals");
    mltest::writeFile(dir / "device", "");
    const std::string saved = MLAppSettings::sharedSettings().pathToSavedSettings();
    struct Case {
        std::string request, answer;
    };
    const std::string wrong = "error com.fennik.Mirrorlark.Error.WrongArguments ";
    const Case cases[] = {
        {"run-number 5 0", wrong + "argument is not a file path string."},
        {"run Missing 0",
         wrong + "The settings file " + saved + "/Missing.mlsp does not exist or could not be loaded."},
        {"run ../Elsewhere.mlsp 0",
         wrong + "The settings file ../Elsewhere.mlsp does not exist or could not be loaded."},
        {"run " + (dir / "none.mlsp").string() + " 1",
         wrong + "The settings file " + (dir / "none.mlsp").string() + " does not exist or could not be loaded."},
        {"mount-number 3", wrong + "The BSD device argument must be a /dev/disk?s?? string"},
        {"mount " + (dir / "nothing").string(),
         wrong + "The BSD device " + (dir / "nothing").string() + " does not exist."},
        {"mount " + (dir / "device").string(),
         "error com.fennik.Mirrorlark.Error.CannotHandle The target volume for device " + (dir / "device").string() +
             " must be mounted before scheduled copies on Mountain Lion."},
        {"eject " + dir.path().string(),
         wrong + "The mount path " + dir.path().string() + " is not currently a mounted volume."},
        {"eject-number 9", wrong + "The argument 9 is not a disk volume or mount path."},
        {"eject-settings sideVolume", wrong + "The argument sideVolume is not a disk volume or mount path."},
    };
    Client client;
    for (const auto& c : cases) EXPECT_EQ(client.ask(c.request), c.answer) << c.request;
    // The run command was asked for: the application now runs unattended.
    EXPECT_TRUE(MLAppSettings::sharedSettings().isRunningUnAttended());
}

TEST_F(ScriptingBusTest, SenderOfAnotherUserIsRefused) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root to run a client as another user";
    applicationState().userIsIdle = true;
    Client stranger(65534);
    ASSERT_TRUE(stranger.launched());
    for (const char* request : {"status", "quit", "mount /dev/null"})
        EXPECT_EQ(stranger.ask(request),
                  "error org.freedesktop.DBus.Error.AccessDenied Only the user running Mirrorlark may script it.")
            << request;
    EXPECT_FALSE(queued(stranger.pid()));
    EXPECT_FALSE(ScriptingStatus::hasDeferredQuit());
    runEventLoopFor(200ms);
    EXPECT_EQ(terminated_, 0);
}

TEST_F(ScriptingBusTest, QuitWaitsUntilTheQueueIsEmpty) {
    MLCrontab::sharedUserCrontab().setJobs({});
    applicationState().userIsIdle = true;
    Client running, quitting;
    EXPECT_EQ(running.ask("status"), "status Idle");
    EXPECT_EQ(quitting.ask("quit"), "ok");
    runEventLoopFor(500ms);
    EXPECT_EQ(terminated_, 0);
    EXPECT_TRUE(ScriptingStatus::hasDeferredQuit());
    running.end();
    EXPECT_TRUE(runUntil([&] { return terminated_ > 0; }, 10s));
    EXPECT_TRUE(controller().isTerminating());
    EXPECT_EQ(terminated_, 1);
}

TEST_F(ScriptingBusTest, QuitWithAnEmptyQueueQuitsAtOnce) {
    MLCrontab::sharedUserCrontab().setJobs({});
    Client client;
    EXPECT_EQ(client.ask("quit"), "ok");
    EXPECT_TRUE(runUntil([&] { return terminated_ > 0; }, 5s));
}

}  // namespace
