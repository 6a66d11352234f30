// A whole copy run, as root: the bundle's Build plan prepared for a settings
// document, run by the command processor through the real agent, the erase
// stand-in and the copy engine, from an ext4 loop volume onto an xfs one.
#include "app/session/AuthTaskController.h"
#include "app/session/CommandProcessor.h"
#include "app/session/ExecutionContext.h"
#include "app/session/Logger.h"
#include "app/session/MLAppSettings.h"
#include "app/session/MLDiskManagerVolumeRegistry.h"
#include "app/session/MLSessionSettings.h"
#include "app/session/MLVolumeRegistry.h"
#include "app/session/tests/RunTestSupport.h"
#include "app/session/tests/SessionTestSupport.h"
#include "foundation/FileURL.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskManager.h"
#include "foundation/MLDiskVolume.h"
#include "platform/Bundle.h"
#include "platform/Config.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"

#include <signal.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

namespace mlsessiontest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using N = CommandProcessor;

// The parameter is the copy mode: 0 erases the target before copying, 1 is a Smart Update. The
// fixture points the platform settings, user defaults and shared objects at temporary folders and
// starts a real agent process for each test, so nothing may be carried over from one test to the
// next.
class CopyRunEndToEnd : public ::testing::TestWithParam<long> {
protected:
    // The order matters: the platform file is written, named in the environment and loaded before
    // the shared objects are reset, and the agent starts last so that it finds all of this in
    // place. A skip or a failed assertion returns early from here, yet TearDown still runs.
    void SetUp() override
    {
        if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
        fs::create_directories(at.path() / "Volumes");
        // The copy engine accepts this test as the application that started it.
        std::string self = fs::read_symlink("/proc/self/exe").string();
        // VolumesRoot keeps the platform's volume folder inside the temporary directory, and
        // TrustedParents holds the resolved path of the running test binary.
        mltest::writeFile(at.path() / "platform.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>VolumesRoot</key><string>" + (at.path() / "Volumes").string() + "</string>"
                          "<key>TrustedParents</key><array><string>" + self + "</string></array>"
                          "</dict></plist>\n");
        setenv("MIRRORLARK_PLATFORM", (at.path() / "platform.plist").c_str(), 1);
        platform::Config::reloadForTesting();
        auto f = platform::UserDefaults::fileForDomain(MLDiskManager::kApplicationDomain);
        fs::create_directories(f.parent_path());
        // An empty dictionary becomes the application's defaults domain before the shared defaults
        // are reset, so no setting from an earlier test shows through.
        ASSERT_TRUE(platform::plist::writeFile(f.string(), platform::plist::Value(platform::plist::Dict{})).has_value());
        platform::UserDefaults::resetStandardForTesting();
        MLAppSettings::resetSharedForTesting();
        MLDiskManager::resetSharedInstanceForTesting();
        MLDiskManagerVolumeRegistry::install();
        ExecutionContext::installAsFactory();
        Logger::sharedInstance().newLogInFolder(logs.path().string());
        ASSERT_TRUE(AuthTaskController::sharedTask().startAuthorizedTask());
        // Kept in the fixture because TearDown still has to signal the process group after the
        // controller was told to stop its task.
        agentPid = AuthTaskController::sharedTask().toolPID();
    }
    // This also runs after a skip or a SetUp that stopped halfway, so each step has to cope with
    // things that were never started or installed.
    void TearDown() override
    {
        AuthTaskController::sharedTask().stopTask();
        // The negated pid addresses the agent's whole process group, children included. The guard
        // is vital: the initial -1 would become kill(1, SIGKILL), aimed at process 1, and 0 would
        // hit the test's own group.
        if (agentPid > 0) ::kill(-agentPid, SIGKILL);
        // Tests leave their last document attached, also when an assertion ends them early, so it
        // is detached here.
        if (auto d = shell.mainWindowController().document()) d->removeWindowController(&shell.mainWindowController());
        // Blocks still waiting on the main queue run now, while the registry and the shared
        // objects they may use are still there.
        platform::dispatch::drainMainQueue();
        MLPlaceholderResolver::setFactory(nullptr);
        MLVolumeRegistry::setShared(nullptr);
        MLDiskManager::resetSharedInstanceForTesting();
        MLAppSettings::resetSharedForTesting();
        platform::UserDefaults::resetStandardForTesting();
        // The variable has to go before the reload, or the configuration would again be read from
        // a file in this test's temporary folder.
        unsetenv("MIRRORLARK_PLATFORM");
        platform::Config::reloadForTesting();
    }
    // Answers null when no volume can be made for the mount, so callers must assert on the result.
    // A volume without a GUID is recorded as a failure but still returned.
    MLDiskVolume::Ptr registered(const fs::path& mount)
    {
        auto v = MLDiskVolume::initWithVolumePath(FileURL::directory(mount.string()));
        if (v) EXPECT_TRUE(MLVolumeRegistry::shared().GUIDForVolume(*v, true));
        return v;
    }

    // Members are built in this order before SetUp runs and destroyed in reverse, so the private
    // home is there before the shell and outlives everything below it.
    PrivateHome home;
    FakeMainController shell;
    // Holds the platform file, the mount points, the copy script and the image file, so volumes
    // mounted below it should be unmounted before the fixture goes.
    mltest::TempDir at{"mlrun-e2e"};
    mltest::TempDir logs{"mlrun-e2e-logs"};
    RunRecorder recorder;
    // -1 means that no agent was started.
    pid_t agentPid = -1;
};

// One body serves both modes; only the expectation about erasing and the remount message in the
// log differ. The final tree comparison is the same for both.
TEST_P(CopyRunEndToEnd, BuildPlanCopiesTheVolume)
{
    const long copyMode = GetParam();
    mltest::LoopVolume srcDisk("ext4", 64, "E2ESrc");
    mltest::LoopVolume dstDisk("xfs", 300, "E2EDst");
    // The blanks here and the single quotes in the target's path travel through the plan's
    // commands, so a step that splits or misquotes a path makes the run or the comparison fail.
    fs::path srcMount = at.path() / "Source Disk";
    fs::path dstMount = at.path() / "Target 'Disk'";
    fs::create_directories(srcMount);
    fs::create_directories(dstMount);
    srcDisk.mount(false, srcMount);
    dstDisk.mount(false, dstMount);
    mltest::TreeBuilder src(srcMount);
    src.dir("Users");
    src.dir("Users/me");
    src.dir("Users/me/Documents");
    src.file("Users/me/Documents/letter.txt", "Dear reader");
    // 2 << 20 is 2,097,152, which makes this far larger than the few bytes of the text files.
    src.patternFile("Users/me/big.bin", 2 << 20, 3);
    // The link text is relative to Users/me, so it leads to the copied letter on the target as
    // well as to the original on the source.
    src.symlink("Users/me/link", "Documents/letter.txt");
    // Quotes, blanks and a dollar sign in a file name would be altered by any step that let a
    // shell expand it.
    src.file("top level 'quoted' $name.txt", "x");
    // What only the target has goes with a Smart Update and with an erase.
    mltest::TreeBuilder(dstMount).file("stale.txt", "old");

    auto source = registered(srcMount);
    auto target = registered(dstMount);
    ASSERT_TRUE(source && target);
    auto d = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    // The processor is never handed the document; the run finds it through the main window
    // controller, so it must be attached before the run starts.
    d->addWindowController(&shell.mainWindowController());
    d->setSourceVolume(source);
    d->setTargetVolume(target);
    d->setSourceVolumeName(source->name());
    d->setTargetVolumeName(target->name());
    // Both directive lists are empty, so no rule leaves anything out and the whole source is
    // expected on the target.
    fs::path script = at.path() / "All files.dset";
    mltest::writeFile(script, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                              "<key>Description</key><string>Every file</string><key>Include Directives</key>"
                              "<array/><key>Directives</key><array/></dict></plist>\n");
    d->setCopyScript(script.string());
    d->setCopyMode(copyMode);
    // Mode 0 must answer true and mode 1 false; checking it first keeps a wrong mode from showing
    // up only as a puzzling copy result.
    ASSERT_EQ(d->shouldEraseTarget(), copyMode == 0);

    auto& processor = CommandProcessor::sharedProcessor();
    auto plan = platform::Bundle::main().pathForResource("Build", "plist", "Transcripts");
    ASSERT_TRUE(plan);
    ASSERT_TRUE(processor.setTranscriptFile(plan->string()));
    // An empty optional means the check has no objection to the plan and the document's settings.
    ASSERT_EQ(processor.preFlightCheck(), std::nullopt);
    processor.setRunModeForTesting(1);
    processor.start();
    // The main run loop has to turn here for the run to progress. Waiting for either ending lets
    // an aborted run stop the wait at once instead of using up the 60 seconds.
    ASSERT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return recorder.has(N::kTranscriptCompleteNotification) || recorder.has(N::kTranscriptAbortedNotification); },
        std::chrono::steady_clock::now() + 60s))
        << ::testing::PrintToString(recorder.names());
    // Gives late notifications time to arrive, so that the later check that completion came last
    // means something.
    platform::RunLoop::main().runFor(300ms);
    processor.setRunModeForTesting(std::nullopt);
    // The log is written out before its file is read back, or the text could lack the end of the
    // run.
    Logger::sharedInstance().saveLog();
    std::string logText = mltest::readFile(*Logger::sharedInstance().logFilePath());
    if (fs::exists(*Logger::sharedInstance().logFilePath() + ".diagnostics"))
        logText += mltest::readFile(*Logger::sharedInstance().logFilePath() + ".diagnostics");
    // Notifications are added to the text so that a failed assertion prints the whole story. The
    // searches below therefore look through log, diagnostics and notifications together.
    for (const auto& n : recorder.seen) logText += "\n" + n.name + " " + platform::plist::toXML(n.info);
    ASSERT_TRUE(recorder.has(N::kTranscriptCompleteNotification)) << logText;
    EXPECT_FALSE(recorder.has(N::kCommandFailedNotification));
    EXPECT_EQ(recorder.names().back(), N::kTranscriptCompleteNotification);
    // The run log is in the folder the run was given, and tells the copy.
    ASSERT_TRUE(Logger::sharedInstance().logFilePath());
    EXPECT_EQ(fs::path(*Logger::sharedInstance().logFilePath()).parent_path(), logs.path());
    EXPECT_EQ(fs::path(*Logger::sharedInstance().logFilePath()).extension(), ".mllog");
    EXPECT_NE(logText.find("COMMAND => Copying E2ESrc to E2EDst"), std::string::npos);
    // Only the erasing mode has to report a remount; for a Smart Update nothing is asserted about
    // it.
    if (copyMode == 0) EXPECT_NE(logText.find("Remounted at "), std::string::npos);

    // The target may have come back elsewhere after an erase.
    auto now = MLDiskVolume::initWithBsdName(dstDisk.bsdName());
    // Stops on a missing volume as well as on one that is not mounted, because the mount path is
    // dereferenced from here on.
    ASSERT_TRUE(now && now->mountPath());
    mltest::CompareOptions o;
    // The two root folders' own metadata is left out; the entries below them are compared.
    o.compareRootMetadata = false;
    auto diff = mltest::compareTrees(srcMount, *now->mountPath(), o);
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
    EXPECT_FALSE(fs::exists(fs::path(*now->mountPath()) / "stale.txt"));
    // With -p, blkid probes the device itself instead of its cache. The UUID has to match in both
    // modes, so also after an erase; the added newline is the one blkid prints.
    EXPECT_EQ(mltest::run({"blkid", "-p", "-s", "UUID", "-o", "value", dstDisk.device()}).out, dstDisk.uuid() + "\n");
    ::umount2(now->mountPath()->c_str(), MNT_DETACH);
    // The source is still where the test mounted it, while the target had to be detached by its
    // current path, which may no longer be dstMount.
    srcDisk.unmount();
}

// The second argument turns the mode into a test name suffix, so 0 runs as EraseThenCopy and 1 as
// SmartUpdate.
INSTANTIATE_TEST_SUITE_P(CopyModes, CopyRunEndToEnd, ::testing::Values(0L, 1L),
                         [](const auto& info) { return info.param == 0 ? std::string("EraseThenCopy") : std::string("SmartUpdate"); });

}  // namespace
}  // namespace mlsessiontest

namespace mlsessiontest {
namespace {

// Used with TEST_F, so these tests have no parameter: GetParam() must not be called in them, nor
// in the inherited SetUp and TearDown.
class ImageRunEndToEnd : public CopyRunEndToEnd {};

// Runs the bundle's plan of `type` for the current document; answers the run log.
std::string runPlan(RunRecorder& recorder, const std::string& type, int mode)
{
    auto& processor = CommandProcessor::sharedProcessor();
    auto plan = platform::Bundle::main().pathForResource(type, "plist", "Transcripts");
    // An ASSERT macro needs a function returning void, so failures are recorded with EXPECT and
    // the function returns by hand.
    EXPECT_TRUE(plan);
    if (!plan || !processor.setTranscriptFile(plan->string())) return "no plan";
    EXPECT_EQ(processor.preFlightCheck(), std::nullopt);
    processor.setRunModeForTesting(mode);
    // The recorder lives through both runs of a test. Without clearing it, the first run's
    // completion would end the second run's wait immediately.
    recorder.seen.clear();
    processor.start();
    // The result is not checked here: after a timeout neither ending is recorded, and the caller's
    // assertion on completion fails with the returned log.
    platform::RunLoop::main().runUntil(
        [&] { return recorder.has(N::kTranscriptCompleteNotification) || recorder.has(N::kTranscriptAbortedNotification); },
        std::chrono::steady_clock::now() + 60s);
    platform::RunLoop::main().runFor(300ms);
    processor.setRunModeForTesting(std::nullopt);
    Logger::sharedInstance().saveLog();
    return mltest::readFile(*Logger::sharedInstance().logFilePath());
}

// Copies a volume into an image and the image onto another volume, then compares that volume with
// the first source, so one comparison covers both trips.
TEST_F(ImageRunEndToEnd, ImageThenRestoreOntoAThirdVolume)
{
    mltest::LoopVolume srcDisk("ext4", 64, "ImgSrc");
    mltest::LoopVolume thirdDisk("ext4", 64, "Third");
    fs::path srcMount = at.path() / "Source";
    fs::path thirdMount = at.path() / "Third";
    fs::create_directories(srcMount);
    fs::create_directories(thirdMount);
    srcDisk.mount(false, srcMount);
    thirdDisk.mount(false, thirdMount);
    mltest::TreeBuilder src(srcMount);
    src.dir("Data");
    src.file("Data/a.txt", "alpha");
    src.patternFile("Data/b.bin", 1 << 20, 7);
    fs::path script = at.path() / "All files.dset";
    mltest::writeFile(script, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                              "<key>Description</key><string>Every file</string><key>Include Directives</key>"
                              "<array/><key>Directives</key><array/></dict></plist>\n");
    auto source = registered(srcMount);
    ASSERT_TRUE(source);
    // Nothing exists at this path yet; the first run has to create the file.
    const fs::path imageFile = at.path() / "Saved Copy.sparseimage";
    auto image = std::make_shared<MLDiskImageFile>(FileURL(imageFile.string()));

    auto d = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    d->addWindowController(&shell.mainWindowController());
    d->setSourceVolume(source);
    d->setTargetVolume(image);
    d->setSourceVolumeName(source->name());
    d->setTargetVolumeName("Saved Copy");
    d->setCopyScript(script.string());
    std::string log = runPlan(recorder, "Image", 2);
    ASSERT_TRUE(recorder.has(N::kTranscriptCompleteNotification)) << log;
    ASSERT_TRUE(fs::exists(imageFile));
    // losetup -j lists the loop devices backed by a file, so empty output proves that the run left
    // none attached.
    EXPECT_EQ(mltest::run({"losetup", "-j", imageFile.string()}).out, "") << "detached at the end";

    // From the image onto the third volume.
    auto third = registered(thirdMount);
    ASSERT_TRUE(third);
    // The first document makes way before the second is attached, so the restore works with the
    // second one's settings.
    d->removeWindowController(&shell.mainWindowController());
    auto r = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    r->addWindowController(&shell.mainWindowController());
    r->setSourceVolume(std::make_shared<MLDiskImageFile>(FileURL(imageFile.string())));
    r->setTargetVolume(third);
    r->setSourceVolumeName("Saved Copy");
    r->setTargetVolumeName(third->name());
    r->setCopyScript(script.string());
    // The image is attached when it is chosen as a source.
    auto attach = mltest::run({std::string(ML_BUNDLE_DIR) + "/Contents/Platform/bin/hdiutil", "attach", imageFile.string(),
                               "-readonly", "-nobrowse"});
    // The test attaches the image itself, outside the plan, and so must also detach it after the
    // run.
    ASSERT_EQ(attach.status, 0) << attach.err;
    log = runPlan(recorder, "Restore", 3);
    ASSERT_TRUE(recorder.has(N::kTranscriptCompleteNotification)) << log;
    auto now = MLDiskVolume::initWithBsdName(thirdDisk.bsdName());
    ASSERT_TRUE(now && now->mountPath());
    mltest::CompareOptions o;
    o.compareRootMetadata = false;
    // Compared with the original source rather than the image, so a loss in either run shows up.
    auto diff = mltest::compareTrees(srcMount, *now->mountPath(), o);
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
    // Every command resolves the source, so the chosen image stays attached to the end.
    std::string loop = mltest::run({"losetup", "-j", imageFile.string()}).out;
    ASSERT_FALSE(loop.empty());
    // losetup prints lines such as "/dev/loop7: []: (file)", and the text before the first colon,
    // here /dev/loop7, is the device to detach. The assertion above keeps an empty name from being
    // passed on.
    auto detach = mltest::run({std::string(ML_BUNDLE_DIR) + "/Contents/Platform/bin/hdiutil", "detach", loop.substr(0, loop.find(':'))});
    EXPECT_EQ(detach.status, 0) << detach.err;
    ::umount2(now->mountPath()->c_str(), MNT_DETACH);
    srcDisk.unmount();
}

}  // namespace
}  // namespace mlsessiontest
