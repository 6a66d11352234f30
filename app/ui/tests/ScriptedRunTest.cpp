// A scheduled copy as the scheduled-copy controller starts it, as root: a
// client process sends the run command for a saved package whose volumes
// are present; the application opens it, waits out its ten-second warning
// with nobody there to answer, runs the copy unattended through the real
// agent and copy engine and only then answers the command. Meanwhile a
// second client reads 'Busy'; at the end the first one reads the status the
// run left, 'Done', and the package records a normal end.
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
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"
#include "tests/support/session/RunTestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace mluitest;
using namespace std::chrono_literals;
using N = CommandProcessor;

namespace {

TEST(ScriptedRun, RunsUnattendedToItsEndWithNoSheetWaiting) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    if (!mltest::haveTool("dbus-daemon")) GTEST_SKIP() << "needs dbus-daemon";
    FreshApplication fresh;
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.ready());
    ScriptingStatus::resetForTesting();
    mltest::TempDir at("mlui-scriptedrun");
    fs::create_directories(at / "Volumes");
    platform::plist::Value cfg(platform::plist::Dict{});
    cfg.set("VolumesRoot", (at / "Volumes").string());
    cfg.set("TrustedParents", platform::plist::Array{fs::read_symlink("/proc/self/exe").string()});
    ASSERT_TRUE(platform::plist::writeFile((at / "platform.plist").string(), cfg).has_value());
    setenv("MIRRORLARK_PLATFORM", (at / "platform.plist").c_str(), 1);
    platform::Config::reloadForTesting();
    MLDiskManager::resetSharedInstanceForTesting();
    MLSessionSettings::setCrontabReader([] { return std::optional(std::vector<MLCronJob>{}); });
    // The unlocked agent: a root-owned setuid copy of the bundle's.
    auto& agent = AuthTaskController::sharedTask();
    agent.setAgentPathForTesting(std::nullopt);
    fs::copy_file(agent.agentPath(), at / "MLAgent");
    ASSERT_EQ(::chmod((at / "MLAgent").c_str(), 04755), 0);
    agent.setAgentPathForTesting(at / "MLAgent");

    mltest::LoopVolume srcDisk("ext4", 64, "ScriptedSrc");
    mltest::LoopVolume dstDisk("ext4", 64, "ScriptedDst");
    fs::create_directories(at / "Source");
    fs::create_directories(at / "Target");
    srcDisk.mount(false, at / "Source");
    dstDisk.mount(false, at / "Target");
    mltest::TreeBuilder src(at / "Source");
    src.dir("Users");
    src.file("Users/notes.txt", "scheduled");
    src.symlink("Users/link", "notes.txt");

    mlsessiontest::RunRecorder recorder(false);
    {
        Launched app;
        ASSERT_TRUE(app.launched);
        auto& controller = app.controller;
        ASSERT_TRUE(runUntil([&] { return controller.document() != nullptr; }, kSlowStepTimeout));
        ScriptingBus scripting(controller);
        ASSERT_TRUE(scripting.start());

        const std::string package = MLAppSettings::sharedSettings().pathToSavedSettings() + "/Nightly.mlsp";
        {
            auto doc = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
            auto source = MLDiskVolume::initWithVolumePath(FileURL::directory((at / "Source").string()));
            auto target = MLDiskVolume::initWithVolumePath(FileURL::directory((at / "Target").string()));
            ASSERT_TRUE(doc && source && target);
            doc->setSourceVolume(source);
            doc->setTargetVolume(target);
            doc->setSourceVolumeName(source->name());
            doc->setTargetVolumeName(target->name());
            doc->setCopyScript(MLAppSettings::sharedSettings().defaultCopyScript());
            ASSERT_TRUE(doc->writeToFile(package, MLSessionSettings::kDocumentType));
            doc->close();
        }

        Client scheduled, other;
        const auto sent = std::chrono::steady_clock::now();
        // A relative name without extension: the package in "Saved Settings".
        EXPECT_EQ(scheduled.ask("run Nightly 0", 120s), "ok");
        // The warning ran out by itself before the run started.
        EXPECT_GE(std::chrono::steady_clock::now() - sent, 10s);
        EXPECT_EQ(*controller.document()->fileName(), package);
        EXPECT_EQ(other.ask("status"), "status Busy");
        EXPECT_TRUE(runUntil(
            [&] {
                return recorder.has(N::kTranscriptCompleteNotification) ||
                       recorder.has(N::kTranscriptAbortedNotification);
            },
            120s))
            << ::testing::PrintToString(recorder.names());
        runEventLoopFor(500ms);
        EXPECT_EQ(recorder.names().back(), N::kTranscriptCompleteNotification);
        EXPECT_FALSE(recorder.has(N::kCommandFailedNotification));
        // The head reads the status the run left: a completed run.
        const std::string status = scheduled.ask("status");
        EXPECT_EQ(status, "status " + fourCharacters(controller.applicationStatus()));
        EXPECT_EQ(status, "status Done");
        EXPECT_FALSE(controller.errorOccurredDuringUnAttendedSession());
        auto recorded = platform::plist::readFile(fs::path(package) / MLScheduledJobProperties::kFileName);
        ASSERT_TRUE(recorded.has_value());
        EXPECT_EQ(recorded->getString(MLScheduledJobProperties::kExitStatus), "normal");

        const pid_t agentPid = agent.toolPID();
        agent.stopTask();
        if (agentPid > 0) ::kill(-agentPid, SIGKILL);
        scheduled.end();
        other.end();
        runUntil([] { return MLAppleScriptClientQueue::shared().isEmpty(); }, 10s);
        controller.applicationWillTerminate();
    }
    agent.setAgentPathForTesting(std::nullopt);
    ScriptingStatus::resetForTesting();
    MLAppSettings::sharedSettings().setIsRunningUnAttended(false);
    MLAppSettings::sharedSettings().setShouldSuppressUserPrompts(false);
    auto now = MLDiskVolume::initWithBsdName(dstDisk.bsdName());
    ASSERT_TRUE(now && now->mountPath());
    mltest::CompareOptions o;
    o.compareRootMetadata = false;
    auto diff = mltest::compareTrees(at / "Source", *now->mountPath(), o);
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
    if (*now->mountPath() != (at / "Target").string()) ::umount2(now->mountPath()->c_str(), MNT_DETACH);
    MLSessionSettings::setCrontabReader(nullptr);
    MLDiskManager::resetSharedInstanceForTesting();
    unsetenv("MIRRORLARK_PLATFORM");
    platform::Config::reloadForTesting();
}

}  // namespace
