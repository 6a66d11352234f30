// Whole copy runs, as root, from saved settings packages: a package is written
// through the settings document, opened again through the document controller
// (which binds it to the main window), and run by the main controller's run
// duties and the command processor through the real agent, the disk-image and
// erase stand-ins and the copy engine, on loop volumes. Each run leaves its log
// and diagnostics text in the package's "Logs" folder.
#include "app/session/headless/DiskManagerVolumeRegistry.h"
#include "app/session/logs/Logger.h"
#include "app/session/ports/VolumeRegistry.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/runs/CopyRun.h"
#include "app/session/runs/ExecutionContext.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLDocumentController.h"
#include "app/session/settings/MLSessionSettings.h"
#include "foundation/FileURL.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskManager.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLPathUtilities.h"
#include "platform/Bundle.h"
#include "platform/Config.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/disks/Disks.h"
#include "tests/support/CopyEngineRunner.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"
#include "tests/support/session/RunTestSupport.h"
#include "tests/support/session/SessionTestSupport.h"

#include <signal.h>
#include <sys/mount.h>
#include <sstream>

#include <gtest/gtest.h>

namespace mlsessiontest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using N = CommandProcessor;

// The disk-image tool that ships in the bundle. Tests call it directly to attach or detach an
// image outside a run, for instance to look into a finished one.
const std::string kHdiutil = std::string(ML_BUNDLE_DIR) + "/Contents/Platform/bin/hdiutil";

// What one run left: its log text, the saved log file and the diagnostics text.
struct RunResult {
    // `logFile` is a path, while `log` and `diagnostics` hold text. All of them stay empty when
    // the run could not be prepared, so checks look for an empty `logFile` before they use it.
    std::string log, logFile, diagnostics;
    std::vector<std::string> logsFolder;  // names in the package's "Logs"
};

// Fixture for whole runs. A test mounts its volumes and registers them, then usually calls
// savePackage(), openPackage(), run() and expectCompletedRunInPackage() in that order: the run
// takes the document bound to the main window, and the checks read what the recorder saw last.
// SetUp() replaces process-wide shared objects and TearDown() puts them back, so two of these
// tests cannot overlap in one process.
class CopyRunEndToEnd : public ::testing::Test {
protected:
    // The configuration and the defaults file are written first, then shared objects are dropped,
    // then the registry and the factory go in. GoogleTest calls TearDown() even after a skip or a
    // failed assertion here, so the clean-up has to cope with a fixture that is only partly set
    // up; `dc`, for one, may still be null.
    void SetUp() override {
        if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
        fs::create_directories(at.path() / "Volumes");
        // The copy engine accepts this test as the application that started it.
        mlcopytest::writePlatformConfig(at.path() / "platform.plist",
                                        platform::plist::Dict{{"VolumesRoot", (at.path() / "Volumes").string()}});
        // The variable has to name the new file before the configuration is reloaded, and child
        // processes inherit it unless their environment is replaced.
        setenv("MIRRORLARK_PLATFORM", (at.path() / "platform.plist").c_str(), 1);
        platform::Config::reloadForTesting();
        auto f = platform::UserDefaults::fileForDomain(MLDiskManager::kApplicationDomain);
        fs::create_directories(f.parent_path());
        // An empty dictionary gives the application's defaults a known start. The file must be in
        // place before the shared defaults and settings are reset below, or they could be filled
        // from older values. A failed write ends SetUp() and the test body does not run.
        ASSERT_TRUE(
            platform::plist::writeFile(f.string(), platform::plist::Value(platform::plist::Dict{})).has_value());
        platform::UserDefaults::resetStandardForTesting();
        MLAppSettings::resetSharedForTesting();
        MLDiskManager::resetSharedInstanceForTesting();
        // Installed after the disk manager was reset, so that the registry does not start from
        // volumes an earlier test left behind. TearDown() clears the shared registry and the
        // placeholder factory again.
        DiskManagerVolumeRegistry::install();
        ExecutionContext::installAsFactory();
        // The optional is engaged and its list empty, which says that there are no cron jobs
        // rather than that none could be read. It also keeps the machine's own crontab out of the
        // test.
        MLSessionSettings::setCrontabReader([] { return std::optional(std::vector<MLCronJob>{}); });
        dc = std::make_unique<MLDocumentController>();
        copyRun.observeRunNotifications();
        // A copy script with no directives. savePackage() names it in each document, and the build
        // test looks for its file name in the log.
        mltest::writeFile(script,
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>Description</key><string>Every file</string><key>Include Directives</key>"
                          "<array/><key>Directives</key><array/></dict></plist>\n");
    }
    // Works from the outside in: the agents go first because they may still use the volumes, then
    // mounts and loop devices, then the document, and last the shared objects the document may
    // need while it closes.
    void TearDown() override {
        copyRun.stopObservingRunNotifications();
        AuthTaskController::sharedTask().stopTask();
        // A negative number makes kill() signal a whole process group, so the agent's children end
        // with it. The test for a positive value matters: 0 would signal this test's own group,
        // and -1 would turn into process 1.
        if (pid_t agent = AuthTaskController::sharedTask().toolPID(); agent > 0) ::kill(-agent, SIGKILL);
        // A test with two runs may have had more than one agent, and the shared task names just
        // one of them. Signalling a group that has already gone merely fails.
        for (pid_t agent : agents)
            if (agent > 0) ::kill(-agent, SIGKILL);
        // Images a failed run left attached under this test's volumes folder.
        auto mounts = mltest::run({"findmnt", "-rn", "-o", "SOURCE,TARGET"}).out;
        // Raw findmnt output escapes blanks within a field, so the first blank divides source from
        // target. The target must begin right behind it: in "/dev/loop7 /tmp/x/Volumes/A" the
        // blank is at 10, so the folder has to be found at 11. A path that merely contains the
        // folder further on is passed over.
        const std::string volumes = (at.path() / "Volumes").string();
        std::istringstream lines(mounts);
        for (std::string line; std::getline(lines, line);) {
            auto blank = line.find(' ');
            if (blank == std::string::npos || line.find(volumes, blank) != blank + 1) continue;
            std::string where = line.substr(blank + 1);
            // findmnt writes a blank in a path as \x20, and printf's %b turns it back without
            // adding a newline. The lazy unmount succeeds on a busy volume too, and it comes
            // before the loop device is released.
            mltest::run({"umount", "-l", mltest::run({"printf", "%b", where}).out});
            mltest::run({"losetup", "-d", line.substr(0, blank)});
        }
        // Images of this test's folder still attached, mounted or not.
        std::istringstream loops(mltest::run({"losetup", "-n", "-l", "-O", "NAME,BACK-FILE"}).out);
        // losetup pads its columns, so the backing file may start several blanks after the name.
        // That is why the folder is searched for anywhere behind the first blank here, not just at
        // the next position as in the loop above.
        for (std::string line; std::getline(loops, line);) {
            auto blank = line.find(' ');
            if (blank == std::string::npos || line.find(at.path().string(), blank) == std::string::npos) continue;
            std::string device = line.substr(0, blank);
            // Unmounting by device needs no mount path, and fails without harm when the device is
            // not mounted.
            mltest::run({"umount", "-l", device});
            mltest::run({"losetup", "-d", device});
        }
        // The window controller belongs to the fixture's `shell`, so the document has to let go of
        // it before either is destroyed.
        if (auto d = shell.mainWindowController().document()) d->removeWindowController(&shell.mainWindowController());
        // Blocks still queued run now, while the document controller and the shared objects they
        // may use exist.
        platform::dispatch::drainMainQueue();
        dc.reset();
        MLSessionSettings::setCrontabReader(nullptr);
        PlaceholderResolver::setFactory(nullptr);
        VolumeRegistry::setShared(nullptr);
        MLDiskManager::resetSharedInstanceForTesting();
        MLAppSettings::resetSharedForTesting();
        platform::UserDefaults::resetStandardForTesting();
        // Unset before the reload, so that the configuration is no longer taken from a file in a
        // folder about to be deleted.
        unsetenv("MIRRORLARK_PLATFORM");
        platform::Config::reloadForTesting();
    }
    // Mounts the loop volume at a new folder `name` of the test's folder.
    fs::path mounted(mltest::LoopVolume& disk, const std::string& name) {
        // The folder lies beside "Volumes", not in it, so the first clean-up loop of TearDown()
        // does not touch these mounts. Tests that get to their end unmount the source themselves.
        fs::path p = at.path() / name;
        fs::create_directories(p);
        disk.mount(false, p);
        return p;
    }
    // Answers null when no volume is found at the path, and callers assert on that. The check
    // inside is non-fatal because GoogleTest's fatal assertions cannot be used in a function that
    // returns a value. Tests register their volumes before a package is saved with them.
    MLDiskVolume::Ptr registered(const fs::path& mount) {
        auto v = MLDiskVolume::initWithVolumePath(FileURL::directory(mount.string()));
        if (v) EXPECT_TRUE(VolumeRegistry::shared().GUIDForVolume(*v, true));
        return v;
    }
    // A new settings document for the copy, written as the package `name` in
    // "Saved Settings" and closed; answers the package's path.
    std::string savePackage(const std::string& name, const MLSessionSettings::Disk& source,
                            const MLSessionSettings::Disk& target,
                            const std::function<void(MLSessionSettings&)>& more = {}) {
        // Both disks must be non-null, since their names are read here. The document is local to
        // this method, so openPackage() later has to read everything back from the file.
        auto d = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
        d->setSourceVolume(source);
        d->setTargetVolume(target);
        d->setSourceVolumeName(source->name());
        d->setTargetVolumeName(target->name());
        d->setCopyScript(script.string());
        // Runs after the common settings and before the write, so a test can override any of them
        // and the change is saved.
        if (more) more(*d);
        // The package is a folder: "Image" becomes "Image.mlsp", with the settings as a regular
        // file inside it. Only its parent is created here; the package itself is left to the
        // document's own write.
        fs::path p = fs::path(MLAppSettings::sharedSettings().pathToSavedSettings()) / (name + ".mlsp");
        fs::create_directories(p.parent_path());
        EXPECT_TRUE(d->writeToFile(p.string(), MLSessionSettings::kDocumentType));
        EXPECT_TRUE(fs::is_regular_file(p / MLSessionSettings::kSessionSettingsFileName));
        return p.string();
    }
    // Opens the package for the main window, as the application does, and
    // resolves its volumes as the main window does when it is bound.
    MLSessionSettings::Ptr openPackage(const std::string& path) {
        // The controller answers a general document, and the cast gives null both for a failed
        // open and for another kind of document. Callers get that null and have to assert on it.
        auto d = std::dynamic_pointer_cast<MLSessionSettings>(dc->openDocumentWithContentsOfFile(path, true));
        EXPECT_TRUE(d);
        if (!d) return nullptr;
        // Main-queue work caused by the open is finished before the window's document is compared.
        platform::dispatch::drainMainQueue();
        EXPECT_EQ(shell.document(), d);
        // Loading reports back through a callback, so the main run loop is turned until the flag
        // is set, for ten seconds at most. Without this wait a test could see a document whose
        // volumes are still missing.
        bool loaded = false;
        d->loadVolumes([&] { loaded = true; });
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return loaded; }, std::chrono::steady_clock::now() + 10s));
        return d;
    }
    // Prepares and runs the current document's copy as Copy Now does, until
    // the run ends.
    RunResult run() {
        // Every early way out answers what was collected so far, and the checks that follow in the
        // test then fail on the empty parts.
        RunResult r;
        // Checks ask for the last notification, and a test may run twice. Without clearing, the
        // first run's completion would end the second run's wait at once.
        recorder.seen.clear();
        auto prepared = copyRun._prepareToRunTranscript();
        EXPECT_TRUE(prepared) << prepared.error();
        if (!prepared) return r;
        // Noted as soon as the run is prepared, so TearDown() can end this agent even if the run
        // hangs or a later one takes its place in the shared task.
        agents.push_back(AuthTaskController::sharedTask().toolPID());
        copyRun._runTranscript();
        // Either outcome ends the wait, so an aborted run does not use up the 90 seconds. A
        // timeout is reported with the notifications seen, and the log is still collected for the
        // messages of later checks.
        EXPECT_TRUE(platform::RunLoop::main().runUntil(
            [&] {
                return recorder.has(N::kTranscriptCompleteNotification) ||
                       recorder.has(N::kTranscriptAbortedNotification);
            },
            std::chrono::steady_clock::now() + 90s))
            << ::testing::PrintToString(recorder.names());
        // The final notification need not be the last thing that happens. Turning the loop a
        // little longer lets work queued behind it finish before the files are read.
        platform::RunLoop::main().runFor(300ms);
        auto& logger = Logger::sharedInstance();
        if (logger.currentLog()) r.log = logger.currentLog()->text().string();
        // The diagnostics file's name is the log's with a suffix added, so "a.mllog" goes with
        // "a.mllog.diagnostics". Its absence leaves the text empty instead of failing here.
        if (auto p = logger.logFilePath()) {
            r.logFile = *p;
            if (fs::exists(*p + ".diagnostics")) r.diagnostics = mltest::readFile(*p + ".diagnostics");
            for (const auto& e : fs::directory_iterator(fs::path(*p).parent_path()))
                r.logsFolder.push_back(e.path().filename());
            // Directory iteration has no fixed order, and the caller compares against a fixed
            // list. A name sorts before the same name with a suffix, so the log comes before its
            // diagnostics.
            std::sort(r.logsFolder.begin(), r.logsFolder.end());
        }
        return r;
    }
    // The run's log and diagnostics lie in the package, with their start and
    // end blocks, and the run completed.
    void expectCompletedRunInPackage(const RunResult& r, const std::string& package, const std::string& planFile) {
        // Gathered for failure messages: both texts and each notification with its contents as
        // XML. A fatal assertion in this helper ends the helper alone, so the calling test goes on
        // with its own checks.
        std::string trail = r.log + "\n" + r.diagnostics;
        for (const auto& n : recorder.seen) trail += "\n" + n.name + " " + platform::plist::toXML(n.info);
        ASSERT_FALSE(recorder.seen.empty());
        // Being the last one matters, not just being there: an abort that followed the completion
        // would fail this.
        EXPECT_EQ(recorder.names().back(), N::kTranscriptCompleteNotification) << trail;
        EXPECT_FALSE(recorder.has(N::kCommandFailedNotification)) << trail;
        ASSERT_FALSE(r.logFile.empty());
        EXPECT_EQ(fs::path(r.logFile).parent_path(), fs::path(package) / "Logs");
        EXPECT_EQ(fs::path(r.logFile).extension(), ".mllog");
        std::string stem = fs::path(r.logFile).filename();
        // An exact match, so any further file in the folder fails. Each package in these tests is
        // therefore run once.
        EXPECT_EQ(r.logsFolder, (std::vector<std::string>{stem, stem + ".diagnostics"}));
        // The saved log is the run's whole log, ending with the completion.
        EXPECT_NE(mltest::readFile(r.logFile).find("Copy complete."), std::string::npos);
        EXPECT_NE(r.log.find("Transcript  : " + planFile + "\n"), std::string::npos) << r.log;
        EXPECT_TRUE(r.log.ends_with("| Info | Copy complete.\n")) << r.log;
        // The start block must open the text, so nothing left from an earlier log may come before
        // it.
        EXPECT_TRUE(r.diagnostics.starts_with("\n*** Volume state at transcript start ")) << r.diagnostics;
        size_t end = r.diagnostics.find("\n*** Volume state at transcript end ");
        size_t map = r.diagnostics.find("\n*** GUID Map at transcript end ");
        // Both positions are asserted before they are compared. A failed search gives npos, the
        // largest size_t, so with the map block missing `end < map` would hold all the same.
        ASSERT_NE(end, std::string::npos) << r.diagnostics;
        ASSERT_NE(map, std::string::npos) << r.diagnostics;
        EXPECT_LT(end, map);
        EXPECT_EQ(r.diagnostics.find("*** Offending command"), std::string::npos) << r.diagnostics;
        // The registry's map names the volumes of the run.
        auto doc = shell.document();
        ASSERT_TRUE(doc);
        // A volume saved as a string is looked up in the text from the map block onward, since a
        // match in an earlier block would prove nothing about the map. An entry that is not a
        // string, such as the data saved for an existing image file, is passed over.
        for (const char* key : {"MLSourceVolume", "MLTargetVolume"})
            if (const auto& v = doc->sessionSettings()[key]; v.isString())
                EXPECT_NE(r.diagnostics.find(v.asString(), map), std::string::npos) << key << "\n" << r.diagnostics;
    }

    // Members are built in the order written and destroyed in reverse, so the home is there before
    // the others and goes last.
    PrivateHome home;
    ScriptedAlertPresenter presenter;
    FakeMainController shell;
    // Holds on to `shell`, which therefore has to be declared above it.
    CopyRun copyRun{shell};
    // Made in SetUp() rather than with the other members, because the shared settings and registry
    // have to be replaced first. TearDown() releases it while they still exist.
    std::unique_ptr<MLDocumentController> dc;
    mltest::TempDir at{"mlrun-e2e"};
    // The initializer reads `at`, so moving this line above that member would use a folder that
    // does not exist yet. SetUp() writes the file.
    fs::path script = at.path() / "All files.dset";
    RunRecorder recorder{false};
    // Process IDs of the agents started during the test. Each serves as a process group number in
    // TearDown().
    std::vector<pid_t> agents;
};

// One way of copying: mode 0 erases the target first, mode 1 updates it in place. `modeLine` is
// the text the log must show behind "Copy Mode   : ", and `name` serves both as the test's suffix
// and as the package's name.
struct BuildCase {
    const char* name;
    long copyMode;
    const char* modeLine;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class BuildRunEndToEnd : public CopyRunEndToEnd, public ::testing::WithParamInterface<BuildCase> {};

// Both modes must give the same result on the target, so most checks are shared. Just the erase
// setting and the remount line depend on the mode.
TEST_P(BuildRunEndToEnd, SavedPackageCopiesTheVolume) {
    const BuildCase c = GetParam();
    mltest::LoopVolume srcDisk("ext4", 64, "E2ESrc");
    mltest::LoopVolume dstDisk("xfs", 300, "E2EDst");
    fs::path srcMount = mounted(srcDisk, "Source Disk");
    // Blanks and quotes in the mount folders, and a dollar sign in a file name below, make the run
    // fail or miss files wherever a path reaches a shell unquoted.
    fs::path dstMount = mounted(dstDisk, "Target 'Disk'");
    mltest::TreeBuilder src(srcMount);
    src.dir("Users");
    src.dir("Users/me");
    src.dir("Users/me/Documents");
    src.file("Users/me/Documents/letter.txt", "Dear reader");
    src.patternFile("Users/me/big.bin", 2 << 20, 3);
    // The link's target is relative to Users/me, so it resolves inside whichever volume the tree
    // lies on.
    src.symlink("Users/me/link", "Documents/letter.txt");
    src.file("top level 'quoted' $name.txt", "x");
    // What only the target has goes with a Smart Update and with an erase.
    mltest::TreeBuilder(dstMount).file("stale.txt", "old");

    auto source = registered(srcMount);
    auto target = registered(dstMount);
    ASSERT_TRUE(source && target);
    std::string package = savePackage(c.name, source, target, [&](MLSessionSettings& d) { d.setCopyMode(c.copyMode); });
    auto d = openPackage(package);
    ASSERT_TRUE(d && d->sourceVolume() && d->targetVolume());
    EXPECT_EQ(d->copyMode(), c.copyMode);
    EXPECT_EQ(d->shouldEraseTarget(), c.copyMode == 0);

    RunResult r = run();
    // Both modes run the same plan, so the erase is a choice within it and not a plan of its own.
    expectCompletedRunInPackage(r, package, "Build.plist");
    EXPECT_NE(r.log.find("| Info | Source " + source->description() + "\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(std::string("| Info | Copy Mode   : ") + c.modeLine + "\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("| Info | Copy Script : All files.dset\n"), std::string::npos) << r.log;
    // The command names the volumes by their labels, which differ here from the folders they are
    // mounted on.
    EXPECT_NE(r.log.find("COMMAND => Copying E2ESrc to E2EDst"), std::string::npos);
    if (c.copyMode == 0) EXPECT_NE(r.log.find("Remounted at "), std::string::npos);
    // The volume tables mark the source and the target.
    EXPECT_NE(r.diagnostics.find("(S) " + source->description() + "\n"), std::string::npos) << r.diagnostics;
    EXPECT_NE(r.diagnostics.find("(T) "), std::string::npos) << r.diagnostics;

    // The target may have come back elsewhere after an erase.
    auto now = MLDiskVolume::initWithBsdName(dstDisk.bsdName());
    // The volume is looked up by device name, which stays the same when the mount folder changes.
    // The comparison then uses the path it has now.
    ASSERT_TRUE(now && now->mountPath());
    mltest::CompareOptions o;
    // Leaves the top folder's own metadata out of the comparison; what lies below it is compared.
    o.compareRootMetadata = false;
    auto diff = mltest::compareTrees(srcMount, *now->mountPath(), o);
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
    EXPECT_FALSE(fs::exists(fs::path(*now->mountPath()) / "stale.txt"));
    // With -p, blkid probes the device itself instead of answering from its cache. Its output ends
    // in a newline, hence the one added to the expected value.
    EXPECT_EQ(mltest::run({"blkid", "-p", "-s", "UUID", "-o", "value", dstDisk.device()}).out, dstDisk.uuid() + "\n");
    ::umount2(now->mountPath()->c_str(), MNT_DETACH);
    // The source never moved, so its own helper unmounts it, while the target was released above
    // by the path it has now.
    srcDisk.unmount();
}

// The last argument makes the suffix of each test's name, as in
// CopyModes/BuildRunEndToEnd.SavedPackageCopiesTheVolume/SmartUpdate. GoogleTest accepts just
// letters, digits and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(CopyModes, BuildRunEndToEnd,
                         ::testing::Values(BuildCase{"EraseThenCopy", 0, "Erase, then copy files"},
                                           BuildCase{"SmartUpdate", 1, "Smart Update"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A target's label is anyone's to write. Erasing and copying onto a btrfs
// volume whose label holds command substitutions and a run-time placeholder
// between quotes runs none of them: the erase gets the label as its name, word
// for word, and the copy completes.
TEST_F(CopyRunEndToEnd, EraseThenCopyOntoATargetWithAHostileLabelRunsNoPayload) {
    const fs::path payload = at.path() / "payload ran";
    // The opening quote would end a single-quoted shell word if the label were put into one
    // unescaped, and the substitution behind it would then run touch. The backquotes try the same
    // in the older form, and the two placeholders would be replaced if the label were expanded as
    // part of a command.
    const std::string label =
        "'$(touch '" + payload.string() + "')'\\(target.name) `touch '" + payload.string() + "'` \\(target.mountPath)";
    // A btrfs label holds at most 255 bytes. The payload's path is in the label twice, so a long
    // temporary folder could go past that.
    ASSERT_LE(label.size(), 255u);
    mltest::LoopVolume srcDisk("ext4", 64, "HostileSrc");
    // btrfs is needed for the length: an ext4 label ends at 16 bytes and an XFS label at 12, too
    // short for the commands.
    mltest::LoopVolume dstDisk("btrfs", 128, label);
    fs::path srcMount = mounted(srcDisk, "Source");
    fs::path dstMount = mounted(dstDisk, "Target");
    mltest::TreeBuilder(srcMount).file("kept.txt", "k");
    mltest::TreeBuilder(dstMount).file("stale.txt", "old");
    auto source = registered(srcMount);
    auto target = registered(dstMount);
    ASSERT_TRUE(source && target);
    // Were the label cut or changed before the run, the test would pass without having tried
    // anything.
    ASSERT_EQ(target->name(), label);
    std::string package = savePackage("Hostile label", source, target, [&](MLSessionSettings& d) { d.setCopyMode(0); });
    auto d = openPackage(package);
    ASSERT_TRUE(d && d->shouldEraseTarget());

    RunResult r = run();
    // The file appears only if a shell ran one of the two touch commands, so its absence is the
    // proof. The check comes before those for completion because it counts even when the run
    // fails.
    EXPECT_FALSE(fs::exists(payload)) << r.log;
    expectCompletedRunInPackage(r, package, "Build.plist");
    // The erase makes a new file system, so the label can be there only if it was passed on
    // unchanged. The value is read from the device, not from the volume object.
    EXPECT_EQ(mltest::run({"blkid", "-p", "-s", "LABEL", "-o", "value", dstDisk.device()}).out, label + "\n");
    auto now = MLDiskVolume::initWithBsdName(dstDisk.bsdName());
    ASSERT_TRUE(now && now->mountPath());
    EXPECT_TRUE(fs::exists(fs::path(*now->mountPath()) / "kept.txt"));
    EXPECT_FALSE(fs::exists(fs::path(*now->mountPath()) / "stale.txt"));
    ::umount2(now->mountPath()->c_str(), MNT_DETACH);
    srcDisk.unmount();
}

// A command that writes to standard error fails the run: its block lands in
// the diagnostics text between the start and end blocks, and the run ends aborted.
TEST_F(CopyRunEndToEnd, FailingCommandLeavesItsBlockInTheDiagnostics) {
    mltest::LoopVolume srcDisk("ext4", 32, "FailSrc");
    mltest::LoopVolume dstDisk("ext4", 32, "FailDst");
    fs::path srcMount = mounted(srcDisk, "Src");
    fs::path dstMount = mounted(dstDisk, "Dst");
    mltest::TreeBuilder(srcMount).file("kept.txt", "k");
    mltest::TreeBuilder(dstMount).file("untouched.txt", "u");
    fs::path before = at.path() / "before copy.sh";
    mltest::writeFile(before, "echo 'the before-copy check failed' >&2\nexit 3\n");
    auto source = registered(srcMount);
    auto target = registered(dstMount);
    ASSERT_TRUE(source && target);
    // The script needs both its switch and its path.
    std::string package = savePackage("Failing", source, target, [&](MLSessionSettings& d) {
        d.setCopyMode(1);
        d.setShouldInvokeBeforeCopyScript(true);
        d.setBeforeCopyScript(before.string());
    });
    ASSERT_TRUE(openPackage(package));

    RunResult r = run();
    // Asserted first, since the checks below read a block that exists only when a command failed.
    ASSERT_TRUE(recorder.has(N::kCommandFailedNotification)) << r.log;
    EXPECT_FALSE(recorder.has(N::kTranscriptCompleteNotification));
    EXPECT_EQ(recorder.names().back(), N::kTranscriptAbortedNotification);
    // The abort leaves the shared processor halted, not merely idle.
    EXPECT_EQ(CommandProcessor::sharedProcessor().status(), CommandProcessor::Halted);
    ASSERT_EQ(fs::path(r.logFile).parent_path(), fs::path(package) / "Logs");
    const std::string& t = r.diagnostics;
    size_t start = t.find("*** Volume state at transcript start ");
    size_t offending = t.find("\n*** Offending command & log error message ***\n\n    COMMAND: . ");
    size_t end = t.find("\n*** Volume state at transcript end ");
    size_t map = t.find("\n*** GUID Map at transcript end ");
    // Asserted because the searches below start from this position. For the others the comparisons
    // suffice: npos is the largest size_t, so a missing start or end block fails one of them, and
    // a missing map block leaves the later searches from `map` without a match.
    ASSERT_NE(offending, std::string::npos) << t;
    EXPECT_LT(start, offending);
    EXPECT_LT(offending, end);
    // The search starts at the failed command's block, so the same text elsewhere in the
    // diagnostics does not count. Here the two placeholders still stand as written.
    EXPECT_LT(end, map);
    // Once as prepared and once as sent, with the placeholders filled.
    EXPECT_NE(t.find("; ml_run_script " + MLPathUtilities::stringByEscapingAsSingleQuotedCharacters(before.string()) +
                         " \\(source.mountPath) \\(target.mountPath)\n    ERROR  : the before-copy check failed\n",
                     offending),
              std::string::npos)
        << t;
    // The same command with each mount path filled in as a single-quoted word of its own.
    EXPECT_NE(t.find("; ml_run_script " + MLPathUtilities::stringByEscapingAsSingleQuotedCharacters(before.string()) +
                         " " + MLPathUtilities::stringByEscapingAsSingleQuotedCharacters(srcMount.string()) + " " +
                         MLPathUtilities::stringByEscapingAsSingleQuotedCharacters(dstMount.string()) +
                         "\n    ERROR  : the before-copy check failed\n",
                     offending),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("    MUTABLE SYMBOL CONTEXT: \n- source reference: ", offending), std::string::npos) << t;
    // An aborted run closes with the volumes' information and the session symbols.
    EXPECT_NE(t.find("\n***Execution Context (symbols)***\n\n", map), std::string::npos) << t;
    // The symbol holds the last part of the script's path, not the whole path.
    EXPECT_NE(t.find("   MLBeforeCopyScript.Name = before copy.sh\n", map), std::string::npos) << t;
    EXPECT_NE(r.log.find("| Error | ***ERROR OCCURRED: the before-copy check failed\n"), std::string::npos) << r.log;
    EXPECT_TRUE(fs::exists(r.logFile));
    // Nothing was copied.
    EXPECT_FALSE(fs::exists(dstMount / "kept.txt"));
    // A finished Smart Update removes what only the target has, as the build test shows with
    // stale.txt. This file's survival therefore means the copy did not get that far.
    EXPECT_TRUE(fs::exists(dstMount / "untouched.txt"));
    dstDisk.unmount();
    srcDisk.unmount();
}

// The loop device a file is attached to ("/dev/loopN"), "" when none.
std::string loopOf(const fs::path& file) {
    // A line of output looks like "/dev/loop7: ... (file)", and the part before the first colon is
    // kept. Empty output has no colon, so find() gives npos and the whole, empty string comes
    // back. For a file attached twice the first device is answered.
    std::string out = mltest::run({"losetup", "-j", file.string()}).out;
    return out.substr(0, out.find(':'));
}

// Two runs with two packages: the first turns the source into an image, the second puts that image
// onto another volume. The image stays attached from the check of the first run until after the
// second, and the source stays mounted because both results are compared with it.
TEST_F(CopyRunEndToEnd, ImageOntoANewReadOnlyImageThenRestoreOntoAThirdVolume) {
    mltest::LoopVolume srcDisk("ext4", 64, "ImgSrc");
    mltest::LoopVolume thirdDisk("ext4", 64, "Third");
    fs::path srcMount = mounted(srcDisk, "Source");
    fs::path thirdMount = mounted(thirdDisk, "Third");
    mltest::TreeBuilder src(srcMount);
    src.dir("Data");
    src.dir("Data/deeper");
    src.file("Data/a.txt", "alpha");
    src.file("Data/deeper/it's here.txt", "quoted name");
    src.patternFile("Data/b.bin", 1 << 20, 7);
    src.symlink("Data/to-a", "a.txt");
    // The read-only image keeps times in whole seconds.
    auto touched = mltest::run({"find", srcMount.string(), "-exec", "touch", "-h", "-d", "@1700000000", "{}", "+"});
    // The stamp comes after the tree is complete, since later writes would set new times. With -h,
    // touch marks the link itself and not the file it points to.
    ASSERT_EQ(touched.status, 0) << touched.err;
    mltest::TreeBuilder(thirdMount).file("stale.txt", "old");
    auto source = registered(srcMount);
    ASSERT_TRUE(source);

    // (3) A new compressed read-only image. A file that does not exist yet
    // has no bookmark, so the reopened package is given its image as the
    // window gives a newly named one.
    const fs::path imageFile = at.path() / "Saved Copy.dmg";
    auto image = std::make_shared<MLDiskImageFile>(FileURL(imageFile.string()));
    // The format is saved with the package, so the run has to take it from the reopened document.
    std::string imagePackage = savePackage(
        "Image", source, image, [](MLSessionSettings& d) { d.setASRimageFileFormat("UDZO -imagekey zlib-level=9"); });
    auto d = openPackage(imagePackage);
    ASSERT_TRUE(d && d->sourceVolume());
    if (!d->targetVolume()) d->setTargetVolume(image);
    d->setTargetVolumeName("Saved Copy");
    // Mode 2 goes with the Image plan checked below, and mode 3 with the Restore plan further
    // down.
    EXPECT_EQ(MLAppSettings::sharedSettings().runMode(), 2);
    // A compressed image cannot take the copy itself. The files go into a writable scratch image
    // in the session's temporary folder first, which is why its clean-up is checked after the run.
    EXPECT_FALSE(d->shouldMountTargetImage());
    RunResult r = run();
    expectCompletedRunInPackage(r, imagePackage, "Image.plist");
    EXPECT_NE(r.log.find("| Info | Copy Mode   : Copy all files.\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("created: "), std::string::npos) << r.log;
    ASSERT_TRUE(fs::is_regular_file(imageFile)) << r.log;
    // These four bytes open a little-endian squashfs file, whatever the file's extension or the
    // format asked for.
    EXPECT_EQ(mltest::readFile(imageFile).substr(0, 4), "hsqs") << "a squashfs image";
    EXPECT_EQ(loopOf(imageFile), "") << "nothing stays attached";
    // losetup -a lists the backing file of each loop device, so the folder's name in its output
    // would reveal a scratch image still attached. That the scratch file itself is gone is checked
    // separately.
    const std::string sessionTemp = d->symbolTable().at("MLSessionTempDir");
    EXPECT_EQ(mltest::run({"losetup", "-a"}).out.find(sessionTemp), std::string::npos)
        << "the writable image is detached";
    EXPECT_FALSE(fs::exists(fs::path(d->symbolTable().at("MLSessionTempDir")) / "Scratch.sparseimage"));
    // The finished image holds the source's tree.
    auto attach = mltest::run({kHdiutil, "attach", imageFile.string(), "-readonly", "-nobrowse"});
    // The test attaches the image itself, as the run left it detached. This attachment also serves
    // the restore below.
    ASSERT_EQ(attach.status, 0) << attach.err;
    auto attached = MLDiskVolume::initWithImagePath(FileURL(imageFile.string()));
    ASSERT_TRUE(attached && attached->mountPath());
    mltest::CompareOptions o;
    o.compareRootMetadata = false;
    o.compareFlags = false;  // the read-only image has no inode flags
    auto diff = mltest::compareTrees(srcMount, *attached->mountPath(), o);
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
    // Now that the image exists, the package keeps it.
    ASSERT_TRUE(d->writeToFile(imagePackage, MLSessionSettings::kDocumentType));
    // Read into a new document, so the value comes from the file and not from memory. An image is
    // kept as data, while a mounted volume is kept as a string.
    EXPECT_TRUE(MLSessionSettings::initWithContentsOfFile(imagePackage, MLSessionSettings::kDocumentType)
                    ->sessionSettings()["MLTargetVolume"]
                    .isData());

    // (4) From that image onto the third volume; the image is attached, as
    // it is when it is chosen as a source.
    auto third = registered(thirdMount);
    ASSERT_TRUE(third);
    std::string restorePackage =
        savePackage("Restore", std::make_shared<MLDiskImageFile>(FileURL(imageFile.string())), third);
    // The image package was saved above: its close question is answered "Don't Save".
    presenter.script({kAlertSecondButtonReturn, 0, {}});
    // Opening a second package closes the first in the window, which raises the question scripted
    // above.
    auto rd = openPackage(restorePackage);
    ASSERT_TRUE(rd && rd->sourceVolume() && rd->targetVolume());
    EXPECT_EQ(MLAppSettings::sharedSettings().runMode(), 3);
    r = run();
    expectCompletedRunInPackage(r, restorePackage, "Restore.plist");
    EXPECT_EQ(r.log.find("Copy Script"), std::string::npos) << "no copy-script line when restoring";
    auto now = MLDiskVolume::initWithBsdName(thirdDisk.bsdName());
    ASSERT_TRUE(now && now->mountPath());
    // Uses the same options as before, with inode flags still left out: the files passed through
    // the read-only image, which could not hold them.
    diff = mltest::compareTrees(srcMount, *now->mountPath(), o);
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
    EXPECT_FALSE(fs::exists(fs::path(*now->mountPath()) / "stale.txt"));
    // The restore must leave the image attached, since it was attached before the run began.
    std::string loop = loopOf(imageFile);
    ASSERT_FALSE(loop.empty());
    auto detach = mltest::run({kHdiutil, "detach", loop});
    EXPECT_EQ(detach.status, 0) << detach.err;
    // One detach was enough. Had the restore attached the image a second time, another loop device
    // would still be listed here.
    EXPECT_EQ(loopOf(imageFile), "") << "the image was attached once";
    ::umount2(now->mountPath()->c_str(), MNT_DETACH);
    srcDisk.unmount();
}

// A writable image target takes the copy itself: the Image plan makes and
// attaches it, copies into it and detaches it, with nothing staged.
TEST_F(CopyRunEndToEnd, ImagePlanOntoANewWritableImage) {
    mltest::LoopVolume srcDisk("ext4", 64, "SparseSrc");
    fs::path srcMount = mounted(srcDisk, "Source");
    mltest::TreeBuilder src(srcMount);
    src.dir("Data");
    src.file("Data/a.txt", "alpha");
    src.patternFile("Data/b.bin", 1 << 20, 7);
    auto source = registered(srcMount);
    ASSERT_TRUE(source);
    const fs::path imageFile = at.path() / "Saved Copy.sparseimage";
    auto image = std::make_shared<MLDiskImageFile>(FileURL(imageFile.string()));
    // This document is neither saved nor reopened; it is bound to the window by hand. TearDown()
    // undoes that binding as it does for an opened package.
    auto d = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    d->addWindowController(&shell.mainWindowController());
    d->setSourceVolume(source);
    d->setTargetVolume(image);
    d->setSourceVolumeName(source->name());
    d->setTargetVolumeName("Saved Copy");
    d->setCopyScript(script.string());
    // The opposite of the compressed image: this target is mounted and written to directly.
    ASSERT_TRUE(d->shouldMountTargetImage());
    // A writable image is a volume-to-volume target; the Image plan is given here directly.
    auto& processor = CommandProcessor::sharedProcessor();
    // From here to start() the test does by hand what run() leaves to the main controller's run
    // duties: choose the plan, start the agent, open a log, announce the start. The plan has to be
    // set and the agent running before the processor starts.
    auto plan = platform::Bundle::main().pathForResource("Image", "plist", "Transcripts");
    ASSERT_TRUE(plan && processor.setTranscriptFile(plan->string()));
    ASSERT_TRUE(AuthTaskController::sharedTask().startAuthorizedTask());
    agents.push_back(AuthTaskController::sharedTask().toolPID());
    fs::path logs = at.path() / "Logs";
    Logger::sharedInstance().newLogInFolder(logs.string());
    copyRun.transcriptStarted();
    // Mode 2 is the one the application settings give for an image target, as the test before this
    // one shows.
    processor.setRunModeForTesting(2);
    processor.start();
    EXPECT_TRUE(platform::RunLoop::main().runUntil(
        [&] {
            return recorder.has(N::kTranscriptCompleteNotification) || recorder.has(N::kTranscriptAbortedNotification);
        },
        std::chrono::steady_clock::now() + 60s));
    platform::RunLoop::main().runFor(300ms);
    // The processor is shared, so the forced mode would carry over into later tests. No fatal
    // assertion stands between setting and clearing it, so this line is reached even when the run
    // fails.
    processor.setRunModeForTesting(std::nullopt);
    std::string log = Logger::sharedInstance().currentLog()->text().string();
    // Asking an empty list for its last element is undefined, so a run that sent nothing has to
    // stop the test here.
    ASSERT_FALSE(recorder.seen.empty());
    EXPECT_EQ(recorder.names().back(), N::kTranscriptCompleteNotification) << log;
    ASSERT_TRUE(fs::is_regular_file(imageFile)) << log;
    EXPECT_EQ(loopOf(imageFile), "") << "detached at the end";
    // Nothing was staged, so there must be no scratch image either.
    EXPECT_FALSE(fs::exists(fs::path(d->symbolTable().at("MLSessionTempDir")) / "Scratch.sparseimage"));
    auto attach = mltest::run({kHdiutil, "attach", imageFile.string(), "-readonly", "-nobrowse"});
    ASSERT_EQ(attach.status, 0) << attach.err;
    auto attached = MLDiskVolume::initWithImagePath(FileURL(imageFile.string()));
    ASSERT_TRUE(attached && attached->mountPath());
    EXPECT_EQ(attached->volumeKind(), "ext4");
    mltest::CompareOptions o;
    // Inode flags keep their default treatment here, since this image holds ext4 and not the
    // read-only format.
    o.compareRootMetadata = false;
    auto diff = mltest::compareTrees(srcMount, *attached->mountPath(), o);
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
    auto detach = mltest::run({kHdiutil, "detach", loopOf(imageFile)});
    EXPECT_EQ(detach.status, 0) << detach.err;
    srcDisk.unmount();
}

// After the copy a restorable image of the target is made and scanned, and a
// block-level restore of it onto a third volume gives the source's files.
TEST_F(CopyRunEndToEnd, BuildMakesARestorableImageOfTheTarget) {
    mltest::LoopVolume srcDisk("ext4", 64, "ASRSrc");
    mltest::LoopVolume dstDisk("ext4", 64, "ASRDst");
    mltest::LoopVolume thirdDisk("xfs", 300, "ASRThird");
    fs::path srcMount = mounted(srcDisk, "Source");
    mounted(dstDisk, "Target");
    mltest::TreeBuilder src(srcMount);
    src.dir("Data");
    src.file("Data/a.txt", "alpha");
    src.patternFile("Data/b.bin", 1 << 20, 4);
    auto source = registered(srcMount);
    auto target = registered(dstDisk.mountPoint());
    ASSERT_TRUE(source && target);
    const fs::path image = at.path() / "Restorable 'copy'.dmg";
    // Puts a file in the way of the new image. The check of the first four bytes after the run
    // shows that it was replaced, and the quotes in its name test the quoting of the image
    // commands.
    mltest::writeFile(image, "an earlier image");
    std::string package = savePackage("Restorable", source, target, [&](MLSessionSettings& d) {
        d.setCopyMode(1);
        d.setShouldCreateASRimage(true);
        d.setASRimageFile(image.string());
        d.setASRimageFileFormat("UDZO");
    });
    auto d = openPackage(package);
    ASSERT_TRUE(d && d->shouldCreateASRimage());
    RunResult r = run();
    expectCompletedRunInPackage(r, package, "Build.plist");
    // The scan comes after the image is made, so this line shows that both steps were reached.
    EXPECT_NE(r.log.find("Successfully scanned image"), std::string::npos) << r.log;
    EXPECT_EQ(mltest::readFile(image).substr(0, 4), "hsqs") << "the earlier image is replaced";
    // getfattr exits with 0 only if the attribute is there. The checksum's value is not compared.
    EXPECT_EQ(mltest::run({"getfattr", "--only-values", "-n", "user.com.fennik.asr.checksum", image.string()}).status,
              0);

    // The target is given as a device because this test never mounts the third volume. --noprompt
    // keeps the tool from waiting for an answer.
    auto restore = mltest::run({std::string(ML_BUNDLE_DIR) + "/Contents/Platform/bin/asr", "restore", "--source",
                                image.string(), "--target", thirdDisk.device(), "--erase", "--noprompt"});
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    // The restore has to leave the volume mounted, since the test reads the files through the path
    // found here.
    auto now = MLDiskVolume::initWithBsdName(thirdDisk.bsdName());
    ASSERT_TRUE(now && now->mountPath());
    // The image keeps times to the second; the contents are the source's.
    EXPECT_EQ(mltest::readFile(fs::path(*now->mountPath()) / "Data/a.txt"), "alpha");
    EXPECT_EQ(mltest::readFile(fs::path(*now->mountPath()) / "Data/b.bin"), mltest::readFile(srcMount / "Data/b.bin"));
    ::umount2(now->mountPath()->c_str(), MNT_DETACH);
    srcDisk.unmount();
}

// An erase-then-copy of a system volume group replicates the group: the
// Replicate plan, with the placeholders of the group's members, through asr
// on fixture disks whose volumes are folders.
TEST_F(CopyRunEndToEnd, ReplicatePlanCopiesAVolumeGroup) {
    // Plain folders serve as the volumes: two members of a group as the source, and a single
    // volume as the target.
    const fs::path sys = at.path() / "System", data = at.path() / "Data", copy = at.path() / "Copy";
    for (const auto& p : {sys, data, copy}) fs::create_directories(p);
    mltest::TreeBuilder system(sys), user(data);
    system.dir("etc");
    // Gives the source an operating system to report; the test requires one, together with a group
    // UUID, before it runs.
    system.file("etc/os-release", "NAME=\"Test OS\"\nVERSION_ID=\"12.1\"\n");
    system.patternFile("kernel", 1 << 20, 2);
    user.dir("Users");
    user.dir("Users/me");
    user.file("Users/me/letter.txt", "Dear reader");
    mltest::writeFile(copy / "stale.txt", "old");
    // Builds one volume's entry for the fixture. With a role the volume joins the group, whose
    // UUID is the same for each member; with an empty role the media dictionary stays empty and
    // the volume stands alone, as the target does.
    auto entry = [](const std::string& bsd, const std::string& name, const std::string& uuid, const fs::path& dir,
                    const std::string& role) {
        std::string media = role.empty()
                                ? std::string()
                                : "<key>Role</key><array><string>" + role +
                                      "</string></array>"
                                      "<key>VolGroupUUID</key><string>6C1B9A2E-0F4D-4C5B-9E1A-3D2F1B0A9C8E</string>";
        return "<dict><key>BSDName</key><string>" + bsd +
               "</string><key>Description</key><dict>"
               "<key>DAVolumeKind</key><string>apfs</string><key>DAVolumeName</key><string>" +
               name +
               "</string>"
               "<key>DAVolumeUUID</key><string>" +
               uuid +
               "</string><key>DAVolumeMountable</key><true/>"
               "<key>DAMediaWritable</key><true/><key>DAVolumePath</key><string>" +
               dir.string() +
               "</string></dict>"
               "<key>Media</key><dict>" +
               media + "</dict><key>Volume</key><dict><key>Directory</key><string>" + dir.string() +
               "</string></dict></dict>";
    };
    // Left open on purpose: each use adds the disk's name and the closing tags, as in `whole +
    // "disk3</string></dict>"`.
    const std::string whole =
        "<dict><key>Description</key><dict><key>DAMediaWhole</key><true/></dict><key>BSDName</key><string>";
    const fs::path fixture = at.path() / "disks.plist";
    mltest::writeFile(
        fixture, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Disks</key><array>" +
                     whole + "disk3</string></dict>" +
                     entry("disk3s1", "Test HD", "11111111-2222-3333-4444-555555555555", sys, "System") +
                     entry("disk3s5", "Test HD - Data", "0B9E6F7A-1C2D-4E5F-8A9B-0C1D2E3F4A5B", data, "Data") + whole +
                     "disk4</string></dict>" +
                     entry("disk4s1", "Copy", "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", copy, "") +
                     "</array></dict></plist>\n");
    // This process and the tools of the run see the fixture's disks.
    mlcopytest::writePlatformConfig(
        at.path() / "platform.plist",
        platform::plist::Dict{{"VolumesRoot", (at.path() / "Volumes").string()}, {"DiskBackend", fixture.string()}});
    // SetUp() loaded the earlier contents of this file, so the added disk backend takes effect in
    // this process after a reload.
    platform::Config::reloadForTesting();
    auto backend = platform::disks::makeFixtureBackend(fixture.string());
    ASSERT_TRUE(backend.has_value());
    // Puts the former backend back on every way out, including a failed assertion, and does so
    // before TearDown() runs. The manager is reset first, so that it is not left holding on to the
    // fixture's backend.
    struct Restore {
        std::unique_ptr<platform::disks::Backend> previous;
        ~Restore() {
            MLDiskManager::resetSharedInstanceForTesting();
            platform::disks::setBackend(std::move(previous));
        }
    } restore{platform::disks::setBackend(std::move(*backend))};
    // The manager and the registry from SetUp() were made for the former backend, so both are
    // renewed before any volume is looked up.
    MLDiskManager::resetSharedInstanceForTesting();
    DiskManagerVolumeRegistry::install();

    auto source = registered(sys);
    auto target = registered(copy);
    ASSERT_TRUE(source && target);
    ASSERT_TRUE(source->volumeOperatingSystemString() && source->volumeGroupUUID());
    std::string package = savePackage("Replicate", source, target, [&](MLSessionSettings& d) { d.setCopyMode(0); });
    auto d = openPackage(package);
    ASSERT_TRUE(d && d->sourceVolume() && d->targetVolume());
    // Checked before the run, so that a wrong choice of plan is reported as such and not as a
    // failed copy. Mode 0 alone does not lead here: with an ordinary source it gives the Build
    // plan.
    auto plan = MLAppSettings::sharedSettings().transcriptPath();
    ASSERT_TRUE(plan);
    EXPECT_EQ(fs::path(*plan).filename(), "Replicate.plist");
    RunResult r = run();
    expectCompletedRunInPackage(r, package, "Replicate.plist");
    EXPECT_NE(r.log.find("Replicating System Volume"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Completed Data Volume replication."), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Finalizing"), std::string::npos) << r.log;

    // The copy is a group of its own: its system volume holds the system, the new data volume the data.
    auto copyData = MLDiskVolume::initWithBsdName("disk4s2");
    ASSERT_TRUE(copyData && copyData->mountPath());
    mltest::CompareOptions o;
    o.compareRootMetadata = false;
    // Each member is compared with its own counterpart, so files that landed on the wrong volume
    // of the new group would show up.
    auto diff = mltest::compareTrees(sys, copy, o);
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
    diff = mltest::compareTrees(data, *copyData->mountPath(), o);
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
}

}  // namespace
}  // namespace mlsessiontest
