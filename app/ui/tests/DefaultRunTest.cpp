// A copy with the default settings, as root: the application starts, makes
// its default settings document (which names the bundle's standard copy
// script through the "Standard Scripts" link), the user picks a source and a
// target, and the run passes its pre-flight check and copies every file with
// the standard script, through the real agent and copy engine.
#include "app/session/logs/Logger.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/ui/tests/UiTestSupport.h"
#include "foundation/FileURL.h"
#include "foundation/MLDiskManager.h"
#include "foundation/MLDiskVolume.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"
#include "tests/support/session/RunTestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace mluitest;
using namespace std::chrono_literals;
using N = CommandProcessor;

namespace {

TEST(DefaultRun, CopiesWithTheStandardCopyScript) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    FreshApplication fresh;
    // The copy engine accepts this test as the application that started it.
    RootRunPlatform world;
    const auto& at = world.at;

    mltest::LoopVolume srcDisk("ext4", 64, "DefaultSrc");
    mltest::LoopVolume dstDisk("ext4", 64, "DefaultDst");
    fs::create_directories(at / "Source");
    fs::create_directories(at / "Target");
    srcDisk.mount(false, at / "Source");
    dstDisk.mount(false, at / "Target");
    mltest::TreeBuilder src(at / "Source");
    src.dir("Users");
    src.dir("Users/me");
    src.dir("Users/me/Documents");
    src.file("Users/me/Documents/letter.txt", "Dear reader");
    src.file(".hidden", "h");
    src.symlink("Users/me/link", "Documents/letter.txt");

    mlsessiontest::RunRecorder recorder(false);
    {
        Launched app;
        ASSERT_TRUE(app.launched);
        auto& controller = app.controller;
        ASSERT_TRUE(runUntil([&] { return controller.document() != nullptr; }, kSlowStepTimeout));
        auto d = controller.document();
        EXPECT_EQ(d->copyScript(), MLAppSettings::sharedSettings().defaultCopyScript());
        ASSERT_TRUE(world.chooseVolumes(*d));

        auto prepared = controller.copyRun()._prepareToRunTranscript();
        ASSERT_TRUE(prepared) << prepared.error();
        const pid_t agent = AuthTaskController::sharedTask().toolPID();
        controller.copyRun()._runTranscript();
        EXPECT_TRUE(runUntil([&] { return recorder.ended(); }, 90s)) << ::testing::PrintToString(recorder.names());
        runUntil([] { return false; }, 300ms);
        EXPECT_EQ(recorder.names().back(), N::kTranscriptCompleteNotification);
        EXPECT_FALSE(recorder.has(N::kCommandFailedNotification));
        std::string log =
            Logger::sharedInstance().currentLog() ? Logger::sharedInstance().currentLog()->text().string() : "";
        EXPECT_NE(log.find("| Info | Copy Script : Backup - all files.dset\n"), std::string::npos) << log;
        AuthTaskController::sharedTask().stopTask();
        if (agent > 0) ::kill(-agent, SIGKILL);
        controller.applicationWillTerminate();
    }
    // The target may have come back elsewhere after the erase.
    auto now = MLDiskVolume::initWithBsdName(dstDisk.bsdName());
    ASSERT_TRUE(now && now->mountPath());
    mltest::CompareOptions o;
    o.compareRootMetadata = false;
    auto diff = mltest::compareTrees(at / "Source", *now->mountPath(), o);
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
    if (*now->mountPath() != (at / "Target").string()) ::umount2(now->mountPath()->c_str(), MNT_DETACH);
}

}  // namespace
