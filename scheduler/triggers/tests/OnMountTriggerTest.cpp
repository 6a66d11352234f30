// The copy-on-mount trigger as a program of a bundle of the test's own, whose
// controller is a fake that records how it was started: a real loop volume
// mounted (or renamed) into view starts exactly one controller for the
// package that names it as its target, none while one runs for the package,
// and SIGTERM ends the program after its pending scans.
#include "platform/Plist.h"
#include "platform/Task.h"
#include "platform/base/Posix.h"
#include "scheduler/triggers/TriggerSupport.h"
#include "scheduler/triggers/tests/TriggerTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

namespace {

namespace fs = std::filesystem;
using platform::plist::Dict;
using platform::plist::Value;
using triggertest::waitFor;

class OnMountTrigger_ : public ::testing::Test {
protected:
    mltest::TempDir dir{"mltrig-onmount"};
    fs::path bundle = dir / "Mirrorlark.app";
    fs::path helpers = bundle / "Contents/Helpers";
    fs::path folder = dir / "data/Mirrorlark/Scheduled Copies";
    fs::path records = dir / "records";
    fs::path logFile = dir / "trigger.log";
    std::string label;
    std::unique_ptr<platform::Task> trigger;
    std::vector<std::unique_ptr<platform::Task>> ownControllers;

    void SetUp() override {
        std::random_device rd;
        label = "mlt" + std::to_string(::getpid() % 100000) + "x" + std::to_string(rd() % 10000);
        fs::create_directories(helpers);
        fs::create_directories(folder);
        fs::create_directories(records);
        mltest::writeFile(bundle / "Contents/Info.plist",
                          platform::plist::toXML(Dict{{"CFBundleIdentifier", "com.fennik.Mirrorlark"}}));
        // A copy, not a link: the trigger finds its bundle from its own executable.
        fs::copy_file(ML_ONMOUNT_TRIGGER, helpers / "mlbackuponmount");
        fs::permissions(helpers / "mlbackuponmount", fs::perms(0755));
        fs::create_symlink(ML_FAKE_CONTROLLER, helpers / "mlautomatedcopycontroller");
        Value cfg;
        cfg.set("LogFile", logFile.string());
        cfg.set("VolumesRoot", (dir / "Volumes").string());
        ASSERT_TRUE(platform::plist::writeFile(dir / "platform.plist", cfg).has_value());
    }
    void TearDown() override {
        if (trigger && trigger->isRunning()) {
            trigger->sendSignal(SIGKILL);
            trigger->waitUntilExit();
        }
        for (const auto& [pid, args] : started()) ::kill(pid, SIGTERM);
        for (auto& c : ownControllers) c->terminate();
    }

    void package(const std::string& name, Value settings) {
        fs::create_directories(folder / name);
        ASSERT_TRUE(platform::plist::writeFile(folder / name / "Session Settings.mlss", settings).has_value());
    }
    static Value onMount(Value runOnMount, const std::string& target) {
        Value v = Dict{};
        v.set("MLRunOnMount", std::move(runOnMount));
        v.set("MLtargetVolumeName", target);
        return v;
    }
    std::string urlOf(const std::string& name) const {
        return triggers::fileURLText((folder / name).string(), /*isDirectory=*/true);
    }

    std::map<std::string, std::string> environment() const {
        return {{"XDG_DATA_HOME", (dir / "data").string()},
                {"HOME", (dir / "home").string()},
                {"MIRRORLARK_PLATFORM", (dir / "platform.plist").string()},
                {"ML_FAKE_CONTROLLER_RECORDS", records.string()},
                {"ML_FAKE_CONTROLLER_SECONDS", "120"}};
    }
    void startTrigger() {
        trigger = std::make_unique<platform::Task>((helpers / "mlbackuponmount").string());
        for (const auto& [k, v] : environment()) trigger->setEnvironmentVariable(k, v);
        trigger->setStandardError(platform::Task::Stream::Inherit);
        ASSERT_TRUE(trigger->launch().has_value());
        // Watching once the program holds its descriptor for device events.
        const pid_t pid = trigger->processIdentifier();
        ASSERT_TRUE(waitFor([pid] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
                if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") return true;
            return false;
        })) << "the trigger never watched for volumes";
    }
    // A controller the test starts itself, named like the real one.
    void runController(const std::string& argument) {
        auto t = std::make_unique<platform::Task>((helpers / "mlautomatedcopycontroller").string(),
                                                  std::vector<std::string>{argument});
        for (const auto& [k, v] : environment()) t->setEnvironmentVariable(k, v);
        ASSERT_TRUE(t->launch().has_value());
        const pid_t pid = t->processIdentifier();
        ownControllers.push_back(std::move(t));
        ASSERT_TRUE(waitFor([&] { return started().count(pid) == 1; }));
    }

    std::map<pid_t, std::vector<std::string>> started() const { return triggertest::fakeControllerRecords(records); }
    // Arguments of the controllers that the trigger started (not the test's own).
    std::vector<std::vector<std::string>> startedByTrigger() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& [pid, args] : started()) {
            bool own = std::any_of(ownControllers.begin(), ownControllers.end(),
                                   [pid](const auto& t) { return t->processIdentifier() == pid; });
            if (!own) out.push_back(args);
        }
        return out;
    }
    size_t logged(const std::string& message) const {
        std::error_code ec;
        if (!fs::exists(logFile, ec)) return 0;
        size_t n = 0;
        for (const auto& l : platform::splitLines(mltest::readFile(logFile)))
            if (l.ends_with("[com.fennik.Mirrorlark.Helpers:mlbackuponmount] " + message)) ++n;
        return n;
    }
    // Unmounts and lets the disk layer's next scan see the volume gone: a
    // mount right after would look to it like no change at all.
    static void unmountAndSettle(mltest::LoopVolume& volume) {
        volume.unmount();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Mounts the volume until the trigger has seen a mount of it once more
    // than before (a mount the watch missed while it started is tried again).
    void mountUntilSeen(mltest::LoopVolume& volume, const std::string& name) {
        const std::string event = "mount event - volume is " + name;
        const size_t before = logged(event);
        for (int attempt = 0; attempt < 3; ++attempt) {
            volume.mount();
            if (waitFor([&] { return logged(event) > before; }, std::chrono::seconds(10))) return;
            unmountAndSettle(volume);
        }
        std::error_code ec;
        FAIL() << "the trigger saw no mount of " << name << "; its log:\n"
               << (fs::exists(logFile, ec) ? mltest::readFile(logFile) : std::string("(none)"));
    }
};

TEST_F(OnMountTrigger_, AMountStartsOneControllerAndNoneWhileItRuns) {
    ML_REQUIRE_ROOT();
    package("Nightly.mlsp", onMount(true, label));
    package("Off.mlsp", onMount(false, label));
    package("Text.mlsp", onMount("YES", label));
    package("Other.mlsp", onMount(true, label + "b"));
    package("Notes", onMount(true, label));  // no package
    package("NoFlag.mlsp", Dict{{"MLtargetVolumeName", label}});
    fs::create_directories(folder / "Broken.mlsp");
    mltest::writeFile(folder / "Broken.mlsp" / "Session Settings.mlss", "not a property list");
    startTrigger();
    mltest::LoopVolume volume("ext4", 16, label);

    mountUntilSeen(volume, label);
    ASSERT_TRUE(waitFor([&] { return started().size() == 1; }));
    EXPECT_EQ(startedByTrigger(), (std::vector<std::vector<std::string>>{{urlOf("Nightly.mlsp")}}));

    // Mounted again while that controller runs: it is recognised, none is added.
    unmountAndSettle(volume);
    mountUntilSeen(volume, label);
    ASSERT_TRUE(waitFor([&] { return logged("file IDs match") == 1; }));
    EXPECT_EQ(started().size(), 1u);

    ASSERT_TRUE(trigger->sendSignal(SIGTERM));
    const auto& result = trigger->waitUntilExit();
    EXPECT_TRUE(result.status.succeeded()) << result.status.terminationStatus();
    EXPECT_EQ(result.out, "mlbackuponmount received termination request; completing pending transactions\n");
}

TEST_F(OnMountTrigger_, ARunningControllerCountsOnlyForItsOwnPackage) {
    ML_REQUIRE_ROOT();
    package("Nightly.mlsp", onMount(true, label));
    package("Second.mlsp", onMount(true, label));
    package("Elsewhere.mlsp", onMount(true, "Elsewhere"));
    // Nightly already runs, named by its plain path; a controller of another
    // package runs too.
    runController((folder / "Nightly.mlsp").string());
    runController(urlOf("Elsewhere.mlsp"));
    startTrigger();
    mltest::LoopVolume volume("ext4", 16, label);

    mountUntilSeen(volume, label);
    ASSERT_TRUE(waitFor([&] { return startedByTrigger().size() == 1; }));
    EXPECT_EQ(startedByTrigger(), (std::vector<std::vector<std::string>>{{urlOf("Second.mlsp")}}));
    EXPECT_EQ(logged("file IDs match"), 1u);
}

TEST_F(OnMountTrigger_, AVolumeRenamedToTheTargetStartsTheCopy) {
    ML_REQUIRE_ROOT();
    if (!mltest::haveTool("e2label")) GTEST_SKIP() << "needs e2label";
    package("Nightly.mlsp", onMount(true, label));
    startTrigger();
    mltest::LoopVolume volume("ext4", 16, label + "o");
    mountUntilSeen(volume, label + "o");
    EXPECT_TRUE(started().empty());

    ASSERT_EQ(mltest::run({"e2label", volume.device(), label}).status, 0);
    ASSERT_TRUE(waitFor([&] { return started().size() == 1; }));
    EXPECT_EQ(startedByTrigger(), (std::vector<std::vector<std::string>>{{urlOf("Nightly.mlsp")}}));
}

TEST(OnMountTriggerProgram, OutsideTheApplicationBundleBothTriggersEndWithStatusOne) {
    mltest::TempDir dir("mltrig-nobundle");
    for (const char* program : {ML_ONMOUNT_TRIGGER, ML_BYTIME_TRIGGER}) {
        const fs::path copy = dir / fs::path(program).filename().string();
        fs::copy_file(program, copy);
        fs::permissions(copy, fs::perms(0755));
        auto r = mltest::run({copy.string()});
        EXPECT_EQ(r.status, 1) << program;
        EXPECT_EQ(r.out, "") << program;
    }
}

}  // namespace
