// Scheduled copies as they run on a user's machine, as root on loop volumes:
// the real controller of the build's bundle drives the real application
// (offscreen) over a private session bus with a notification server on it;
// the time trigger starts the controller from the user's crontab. The
// packages are written by the clone job's tool, as the window writes them.
#include "app/session/cron/MLCronJob.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "platform/Config.h"
#include "platform/Plist.h"
#include "platform/Task.h"
#include "platform/UserDefaults.h"
#include "platform/base/Posix.h"
#include "scheduler/automatedcopy/tests/ControllerTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace plist = platform::plist;
using namespace std::chrono_literals;

const fs::path kBundle = ML_BUNDLE_DIR;
const fs::path kController = kBundle / "Contents/Helpers/mlautomatedcopycontroller";
const fs::path kApplication = kBundle / "Contents/MacOS/Mirrorlark";
const fs::path kTimeTrigger = kBundle / "Contents/Helpers/mlbackupbytime";

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// A label no other test's volume has (ext4 takes 16 bytes).
std::string uniqueLabel(const std::string& stem) {
    static int serial = 0;
    return stem + std::to_string(::getpid() % 100000) + char('a' + serial++ % 26);
}

// Where a device is mounted now, empty when nowhere.
std::string mountOf(const std::string& device) {
    auto r = mltest::run({"findmnt", "-n", "-o", "TARGET", "--source", device});
    auto lines = platform::splitLines(r.out);
    return lines.empty() ? std::string() : lines.front();
}

// One request to the application over the bus through the scripting client.
std::string ask(const std::string& request) {
    auto r = mltest::run({ML_SCRIPTING_CLIENT}, request + "\n");
    auto lines = platform::splitLines(r.out);
    return lines.empty() ? std::string("(no answer)") : lines.front();
}

bool applicationOnBus() {
    auto r =
        mltest::run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus.NameHasOwner", "string:com.fennik.Mirrorlark"});
    return r.out.find("boolean true") != std::string::npos;
}

// The run recorded in a package's job properties.
struct JobRecord {
    std::string exitStatus;
    double start = 0, stop = 0;
};
std::optional<JobRecord> jobRecord(const fs::path& package) {
    auto v = plist::readFile(package / ".scheduledJobProperties");
    if (!v || !v->isDict()) return std::nullopt;
    JobRecord r;
    r.exitStatus = v->getString("MLExitStatus");
    if (auto s = (*v)["MLScheduleStartTimestamp"]; s.isDate()) r.start = s.asDate().unixTime();
    if (auto s = (*v)["MLScheduleStopTimestamp"]; s.isDate()) r.stop = s.asDate().unixTime();
    return r;
}

// A source volume holding every kind of item and an empty target, both mounted.
struct CopyVolumes {
    std::string sourceName = uniqueLabel("SchSrc"), targetName = uniqueLabel("SchTgt");
    mltest::LoopVolume source{"ext4", 64, sourceName};
    mltest::LoopVolume target{"ext4", 96, targetName};
    CopyVolumes() {
        source.mount();
        target.mount();
        mltest::TreeBuilder(source.mountPoint()).buildFullTree();
    }
};

// A notification line of a successful copy of `source` onto `target`.
std::string successLine(const std::string& source, const std::string& target) {
    return "Mirrorlark Copy Succeeded\tCopy of " + source + " to " + target + " was successful.";
}
int countContaining(const std::vector<std::string>& lines, const std::string& text) {
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

class ScheduledCopyEndToEnd : public ::testing::Test {
protected:
    mltest::TempDir dir{"mlsched-e2e"};
    fs::path home = dir / "home";
    std::optional<controllertest::PrivateSessionBus> bus;
    fs::path notifications;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment;
    bool unlockedAgent = false;

    void SetUp() override {
        ML_REQUIRE_ROOT();
        for (const char* tool : {"dbus-daemon", "dbus-send", "findmnt"})
            if (!mltest::haveTool(tool)) GTEST_SKIP() << "needs " << tool;
        fs::create_directories(home);
        fs::create_directories(dir / "Volumes");
        // A home and a platform of the test's own: its settings, known
        // volumes and mounts are no one else's.
        setEnvironment("HOME", home.string());
        for (const char* v :
             {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "DISPLAY", "WAYLAND_DISPLAY"})
            setEnvironment(v, std::nullopt);
        setEnvironment("QT_QPA_PLATFORM", "offscreen");
        setEnvironment("MIRRORLARK_BUNDLE", kBundle.string());
        plist::Value cfg = plist::Dict{};
        cfg.set("VolumesRoot", (dir / "Volumes").string());
        cfg.set("LogFile", (dir / "log.txt").string());
        // The time trigger leaves its wake-up event here, not in the machine's registry.
        cfg.set("PowerEventsFile", (dir / "power-events.plist").string());
        cfg.set("RTCWakeAlarm", (dir / "wakealarm").string());
        // Unlocking the agent for the unattended runs puts the user on this
        // test's own allow list, not on the machine's, which other tests read.
        cfg.set("AllowedUsersFile", (dir / "allowed-users").string());
        ASSERT_TRUE(plist::writeFile(dir / "platform.plist", cfg).has_value());
        setEnvironment("MIRRORLARK_PLATFORM", (dir / "platform.plist").string());
        platform::Config::reloadForTesting();
        platform::UserDefaults::resetStandardForTesting();
        MLAppSettings::resetSharedForTesting();
        bus.emplace();
        ASSERT_TRUE(bus->ready());
        notifications = bus->startNotificationServer();
        auto unlock = mltest::run({ML_CLONEJOB, "unlock"});
        ASSERT_EQ(unlock.status, 0) << unlock.err;
        unlockedAgent = unlock.out.find("unlocked") != std::string::npos;
    }
    void TearDown() override {
        // Whatever a failed run left on the bus goes first.
        if (bus && applicationOnBus()) ask("quit");
        if (unlockedAgent) mltest::run({ML_CLONEJOB, "lock"});
        bus.reset();
        for (auto it = savedEnvironment.rbegin(); it != savedEnvironment.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
        platform::Config::reloadForTesting();
        platform::UserDefaults::resetStandardForTesting();
        MLAppSettings::resetSharedForTesting();
    }
    void setEnvironment(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        savedEnvironment.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }

    // A package for a Smart Update of the volume at `source` onto the one at `target`.
    void writePackage(const fs::path& package, const mltest::LoopVolume& source, const mltest::LoopVolume& target) {
        auto r = mltest::run({ML_CLONEJOB, "package", package.string(), source.mountPoint().string(),
                              target.mountPoint().string(), "smart-update"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(fs::is_directory(package));
    }
    std::vector<std::string> notificationLines() const { return controllertest::lines(notifications); }
    std::string log() const { return fs::exists(dir / "log.txt") ? mltest::readFile(dir / "log.txt") : ""; }

    // Two controllers, the second started once `secondMayStart` holds: both
    // end well, each run succeeds, the second began only once the first had
    // ended, and the user was told of each.
    void runOneAfterTheOther(const fs::path& first, const fs::path& second, const std::function<bool()>& secondMayStart,
                             const std::string& success) {
        platform::Task one(kController.string(), {first.string()});
        platform::Task two(kController.string(), {second.string()});
        for (auto* c : {&one, &two}) c->setStandardOutput(platform::Task::Stream::Null);
        ASSERT_TRUE(one.launch());
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(waitFor(secondMayStart, 60s));
        ASSERT_TRUE(two.launch());
        const int statusOne = one.waitUntilExit().status.shellStatus();
        const int statusTwo = two.waitUntilExit().status.shellStatus();
        EXPECT_EQ(statusOne, 0) << log();
        EXPECT_EQ(statusTwo, 0) << log();
        auto a = jobRecord(first), b = jobRecord(second);
        ASSERT_TRUE(a && b) << log();
        EXPECT_EQ(a->exitStatus, "normal");
        EXPECT_EQ(b->exitStatus, "normal");
        EXPECT_LE(a->stop, b->start) << "the runs overlapped";
        EXPECT_EQ(countContaining(notificationLines(), success), 2) << log();
    }

    void expectEqualTrees(const fs::path& source, const fs::path& target) {
        mltest::CompareOptions o;
        o.compareRootMetadata = false;
        auto d = mltest::compareTrees(source, target, o);
        EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
    }
};

// Nothing running: the controller mounts the unmounted target, launches the
// application, runs the package unattended, has the target unmounted again,
// tells the user, and the application it launched quits.
TEST_F(ScheduledCopyEndToEnd, LaunchedApplicationRunsPackageAndQuits) {
    CopyVolumes volumes;
    auto &source = volumes.source, &target = volumes.target;
    const std::string &sourceName = volumes.sourceName, &targetName = volumes.targetName;
    const fs::path package = fs::path(MLAppSettings::sharedSettings().pathToSavedSettings()) / "Nightly.mlsp";
    writePackage(package, source, target);
    target.unmount();
    ASSERT_EQ(mountOf(target.device()), "");
    ASSERT_FALSE(applicationOnBus());

    // While the run goes, the target is mounted by the controller.
    std::string mountedDuringRun;
    platform::Task controller(kController.string(), {package.string()});
    controller.setStandardOutput(platform::Task::Stream::Null);
    ASSERT_TRUE(controller.launch());
    while (controller.isRunning()) {
        if (auto m = mountOf(target.device()); !m.empty()) mountedDuringRun = m;
        std::this_thread::sleep_for(200ms);
    }
    const int status = controller.waitUntilExit().status.shellStatus();
    EXPECT_EQ(status, 0) << log();
    EXPECT_FALSE(mountedDuringRun.empty()) << "the controller never mounted the target";
    EXPECT_TRUE(fs::path(mountedDuringRun).string().starts_with((dir / "Volumes").string())) << mountedDuringRun;
    auto record = jobRecord(package);
    ASSERT_TRUE(record) << log();
    EXPECT_EQ(record->exitStatus, "normal");
    EXPECT_EQ(countContaining(notificationLines(), successLine(sourceName, targetName)), 1) << log();
    EXPECT_EQ(countContaining(notificationLines(), "Failed"), 0);
    EXPECT_TRUE(waitFor([] { return !applicationOnBus(); }, 30s)) << "the launched application is still running";
    // The run's own document uses the target, so the application lets it go
    // as it quits, which can come after the controller has left.
    EXPECT_TRUE(waitFor([&] { return mountOf(target.device()).empty(); }, 30s)) << "the target was left mounted";

    target.mount();
    expectEqualTrees(source.mountPoint(), target.mountPoint());
}

// Two packages due together with no application running (two schedules of
// the same minute): the first controller launches the application, the
// second finds it and waits; both copies are made and the application goes
// once the last run is over.
TEST_F(ScheduledCopyEndToEnd, TwoControllersShareTheLaunchedApplication) {
    CopyVolumes volumes;
    auto &source = volumes.source, &target = volumes.target;
    const fs::path saved = MLAppSettings::sharedSettings().pathToSavedSettings();
    const fs::path first = saved / "First.mlsp", second = saved / "Second.mlsp";
    writePackage(first, source, target);
    writePackage(second, source, target);
    target.unmount();
    runOneAfterTheOther(first, second, applicationOnBus, successLine(volumes.sourceName, volumes.targetName));
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitFor([] { return !applicationOnBus(); }, 30s)) << "the launched application is still running";
    EXPECT_TRUE(waitFor([&] { return mountOf(target.device()).empty(); }, 30s)) << "the target was left mounted";
}

// The application the user already had open, with its document: two
// controllers started close together run one after the other; the
// application keeps running and shows the user's document again.
TEST_F(ScheduledCopyEndToEnd, RunningApplicationKeepsItsDocumentAndSecondControllerWaits) {
    CopyVolumes volumes;
    auto &source = volumes.source, &target = volumes.target;
    const std::string &sourceName = volumes.sourceName, &targetName = volumes.targetName;
    const fs::path saved = MLAppSettings::sharedSettings().pathToSavedSettings();
    const fs::path first = saved / "First.mlsp", second = saved / "Second.mlsp";
    writePackage(first, source, target);
    writePackage(second, source, target);

    auto app = std::make_unique<platform::Task>(kApplication.string());
    app->setStandardOutput(platform::Task::Stream::Null);
    app->setStandardError(platform::Task::Stream::Null);
    ASSERT_TRUE(app->launch());
    platform::Task* application = app.get();
    bus->adopt(std::move(app));
    // The user opened a document of theirs (a new window's default settings
    // have no file, so nothing would be shown again). It names another
    // target: a volume an open document uses stays mounted.
    mltest::LoopVolume other("ext4", 32, uniqueLabel("SchOth"));
    other.mount();
    const fs::path mine = saved / "Mine.mlsp";
    writePackage(mine, source, other);
    ASSERT_TRUE(waitFor([] { return ask("status").starts_with("status "); }, 60s)) << "the application never answered";
    auto opened = mltest::run({"dbus-send", "--session", "--print-reply", "--dest=com.fennik.Mirrorlark",
                               "/com/fennik/Mirrorlark", "com.fennik.Mirrorlark.Application.Open",
                               "array:string:" + mine.string()});
    ASSERT_EQ(opened.status, 0) << opened.err;
    const std::string document = "document " + mine.string();
    ASSERT_TRUE(waitFor([&] { return ask("document") == document; }, 30s)) << ask("document");
    target.unmount();

    runOneAfterTheOther(
        first, second, [] { return true; }, successLine(sourceName, targetName));
    if (HasFatalFailure()) return;

    EXPECT_TRUE(application->isRunning()) << "the user's application quit";
    EXPECT_TRUE(applicationOnBus());
    EXPECT_TRUE(waitFor([&] { return ask("document") == document; }, 30s))
        << "the application shows " << ask("document") << ", not " << document;

    // The target was in use by the run's document when the controller had it
    // ejected: it goes when the user quits the application.
    EXPECT_EQ(ask("quit"), "ok");
    EXPECT_TRUE(waitFor([&] { return !application->isRunning(); }, 60s)) << "the application did not quit";
    EXPECT_EQ(mountOf(target.device()), "") << "the target was left mounted";

    target.mount();
    expectEqualTrees(source.mountPoint(), target.mountPoint());
}

// The user's crontab as it was before the test, put back afterwards.
class SavedCrontab {
public:
    SavedCrontab() {
        auto r = mltest::run({"crontab", "-l"});
        if (r.status == 0) text_ = r.out;
    }
    ~SavedCrontab() {
        if (text_)
            mltest::run({"crontab", "-"}, *text_);
        else
            mltest::run({"crontab", "-r"});
    }
    const std::string& text() const {
        static const std::string none;
        return text_ ? *text_ : none;
    }

private:
    std::optional<std::string> text_;
};

std::tm localFields(std::chrono::system_clock::time_point t) {
    std::time_t c = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&c, &tm);
    return tm;
}

// A package scheduled for the next minute in the user's crontab, the line
// written as the application writes it: the time trigger, started in the
// last seconds before that minute, starts the controller, which launches the
// application; the copy is made, the target unmounted again and the user told.
TEST_F(ScheduledCopyEndToEnd, TimeTriggerRunsThePackageDueNextMinute) {
    if (!mltest::haveTool("crontab")) GTEST_SKIP() << "needs crontab";
    SavedCrontab saved;
    CopyVolumes volumes;
    auto &source = volumes.source, &target = volumes.target;
    const fs::path package = fs::path(MLAppSettings::sharedSettings().pathToScheduledCopies()) / "Timed.mlsp";
    writePackage(package, source, target);
    target.unmount();

    // Enough of this minute left to write the line before the next begins.
    auto now = std::chrono::system_clock::now();
    if (localFields(now).tm_sec > 50) {
        std::this_thread::sleep_for(std::chrono::seconds(61 - localFields(now).tm_sec));
        now = std::chrono::system_clock::now();
    }
    const auto due = std::chrono::floor<std::chrono::minutes>(now) + std::chrono::minutes(1);
    const std::tm at = localFields(due);
    MLCronJob job = MLCronJob::initWithCommand(MLSessionSettings::scheduledJobCommandForSettings(package.string()));
    job.setMinute(std::to_string(at.tm_min));
    job.setHour(std::to_string(at.tm_hour));
    job.setDayOfMonth(std::nullopt);
    job.setMonth("*");
    job.setDayOfWeek(std::nullopt);
    std::string table = saved.text();
    if (!table.empty() && table.back() != '\n') table += '\n';
    auto installed = mltest::run({"crontab", "-"}, table + job.cronEntryRepresentation() + "\n");
    ASSERT_EQ(installed.status, 0) << installed.err;

    std::this_thread::sleep_until(due - 3s);
    platform::Task trigger(kTimeTrigger.string());
    trigger.setStandardOutput(platform::Task::Stream::Null);
    ASSERT_TRUE(trigger.launch());
    // The controller the trigger started runs on after the trigger is gone.
    ASSERT_TRUE(waitFor(
        [&] {
            auto r = jobRecord(package);
            return r && r->exitStatus != "running" && !applicationOnBus() &&
                   countContaining(notificationLines(), "Mirrorlark Copy") > 0;
        },
        180s))
        << log();
    const int status = trigger.waitUntilExit().status.shellStatus();
    EXPECT_EQ(status, 0) << log();
    auto record = jobRecord(package);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->exitStatus, "normal");
    EXPECT_GE(record->start, std::chrono::duration<double>(due.time_since_epoch()).count());
    EXPECT_EQ(countContaining(notificationLines(), successLine(volumes.sourceName, volumes.targetName)), 1) << log();
    EXPECT_TRUE(waitFor([&] { return mountOf(target.device()).empty(); }, 30s)) << "the target was left mounted";

    target.mount();
    expectEqualTrees(source.mountPoint(), target.mountPoint());
}

}  // namespace
