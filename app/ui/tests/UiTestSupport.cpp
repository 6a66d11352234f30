/*
 * Runs the application's tests on one application object and puts shared state back between them.
 * A global test environment makes the application, the main queue's pump and the ports before the
 * first test; the event loop helpers then let queued work and timers run. The other classes are
 * scopes: each constructor changes process-wide state such as environment variables, shared
 * instances or factories, and its destructor undoes that. Because this state is shared by the
 * whole process, two scopes of one class should not overlap.
 */
#include "app/ui/tests/UiTestSupport.h"

#include "app/session/logs/Logger.h"
#include "app/session/ports/PlaceholderResolver.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/ui/controllers/ApplicationPorts.h"
#include "app/ui/controllers/MainQueuePump.h"
#include "app/ui/widgets/QtAlertPresenter.h"
#include "foundation/FileURL.h"
#include "foundation/MLDiskManager.h"
#include "foundation/MLDiskVolume.h"
#include "platform/Bundle.h"
#include "platform/Plist.h"
#include "tests/support/session/RunTestSupport.h"

#include <QComboBox>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace mluitest {

// Compares whole paths, so a trailing slash makes a difference: "/Volumes/A/" does not match
// "/Volumes/A".
int indexOfMount(QComboBox* popup, const std::filesystem::path& mount) {
    for (int i = 0; i < popup->count(); ++i)
        if (std::filesystem::path(popup->itemData(i).toString().toStdString()) == mount) return i;
    return -1;
}

namespace {
// Qt's application object keeps referring to argc and argv, so they must live as long as the
// program.
int gArgc = 1;
char gName[] = "mlui_tests";
char* gArgv[] = {gName, nullptr};

class ApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        platform::Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR);
        // Set before the application object is made, since Qt chooses its platform plugin then. A
        // value already in the environment wins.
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = new MirrorlarkApplication(gArgc, gArgv);
        pump_ = new MainQueuePump;
        installApplicationPorts(presenter_);
    }
    void TearDown() override {
        MLDiskManager::stopSession();
        // The pump goes before the application it was made after.
        delete pump_;
        delete app_;
    }
    MirrorlarkApplication* app_ = nullptr;
    MainQueuePump* pump_ = nullptr;
    QtAlertPresenter presenter_;
};
// Registered while statics are initialised; the test framework owns the environment and calls
// SetUp before the first test. Until then application() has no object to return.
ApplicationEnvironment* const gEnv =
    static_cast<ApplicationEnvironment*>(::testing::AddGlobalTestEnvironment(new ApplicationEnvironment));
}  // namespace

MirrorlarkApplication& application() { return *gEnv->app_; }

void runEventLoopFor(std::chrono::milliseconds duration) {
    QEventLoop loop;
    // With the loop as its context, the timer cannot fire on a loop that is gone.
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// `done` is asked before the time, so a condition already true returns without turning the loop,
// and one met in the last 10 ms turn still counts.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        runEventLoopFor(std::chrono::milliseconds(10));
    }
    return true;
}

FreshApplication::FreshApplication() {
    platform::UserDefaults::resetStandardForTesting();
    MLAppSettings::resetSharedForTesting();
    applicationState() = ApplicationState{};
    // A launch checks for a new version on the maker's host; tests reach no
    // outside host (the update tests turn it on against their own server).
    MLAppSettings::sharedSettings().setShouldAutomaticallyCheckForNewVersions(false);
}

FreshApplication::~FreshApplication() {
    // Blocks the test left queued run now, while its settings and folders still exist, and not
    // during the next test.
    platform::dispatch::drainMainQueue();
    // A log written to is closed only once saved.
    if (Logger::sharedInstance().logIsOpen()) Logger::sharedInstance().saveLog();
    Logger::sharedInstance().closeLog();
    MLAppSettings::resetSharedForTesting();
    platform::UserDefaults::resetStandardForTesting();
    applicationState() = ApplicationState{};
}

// The server's files lie in dir_, which is therefore declared before session_.
PrivateNotificationBus::PrivateNotificationBus(int count, int seconds)
    : session_("dbus-run-session", {"--", ML_FAKE_NOTIFICATION_SERVER, (dir_ / "record").string(),
                                    (dir_ / "ready").string(), std::to_string(count), std::to_string(seconds)}) {
    namespace fs = std::filesystem;
    session_.setStandardOutput(platform::Task::Stream::Null);
    session_.setStandardError(platform::Task::Stream::Null);
    // Kept before it is replaced; an unset variable stays distinct from an empty one, so the
    // destructor can restore either.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
    const bool started = session_.launch().has_value();
    // Waits at most 500 times 10 ms, five seconds, and not at all when the launch failed.
    for (int i = 0; started && i < 500 && !fs::exists(dir_ / "ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The "ready" file holds the new bus address. Without it the environment stays as it was, so a
    // test should ask ready() first.
    if (fs::exists(dir_ / "ready")) setenv("DBUS_SESSION_BUS_ADDRESS", mltest::readFile(dir_ / "ready").c_str(), 1);
}

PrivateNotificationBus::~PrivateNotificationBus() {
    if (old_)
        setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (session_.isRunning()) session_.sendSignal(SIGTERM);
    session_.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

bool PrivateNotificationBus::ready() const { return std::filesystem::exists(dir_ / "ready"); }

std::vector<std::string> PrivateNotificationBus::received() const {
    if (!std::filesystem::exists(dir_ / "record")) return {};
    return platform::Task::lines(mltest::readFile(dir_ / "record"), true);
}

RootRunPlatform::RootRunPlatform() {
    namespace fs = std::filesystem;
    fs::create_directories(at / "Volumes");
    platform::plist::Value cfg(platform::plist::Dict{});
    cfg.set("VolumesRoot", (at / "Volumes").string());
    // On Linux this link leads to the running executable, here the test program.
    cfg.set("TrustedParents", platform::plist::Array{fs::read_symlink("/proc/self/exe").string()});
    if (!platform::plist::writeFile((at / "platform.plist").string(), cfg))
        throw std::runtime_error("cannot write the platform configuration");
    // The order matters: the variable names the file, the reload follows it, and the disk manager
    // is reset only under the new configuration.
    setenv("MIRRORLARK_PLATFORM", (at / "platform.plist").c_str(), 1);
    platform::Config::reloadForTesting();
    MLDiskManager::resetSharedInstanceForTesting();
    // An empty list of jobs, so the machine's own crontab plays no part.
    MLSessionSettings::setCrontabReader([] { return std::optional(std::vector<MLCronJob>{}); });
}

bool RootRunPlatform::chooseVolumes(MLSessionSettings& d) const {
    auto source = MLDiskVolume::initWithVolumePath(FileURL::directory((at / "Source").string()));
    auto target = MLDiskVolume::initWithVolumePath(FileURL::directory((at / "Target").string()));
    // Both volumes are checked before the document is touched, so false leaves it unchanged.
    if (!source || !target) return false;
    d.setSourceVolume(source);
    d.setTargetVolume(target);
    d.setSourceVolumeName(source->name());
    d.setTargetVolumeName(target->name());
    return true;
}

RootRunPlatform::~RootRunPlatform() {
    MLSessionSettings::setCrontabReader(nullptr);
    MLDiskManager::resetSharedInstanceForTesting();
    unsetenv("MIRRORLARK_PLATFORM");
    platform::Config::reloadForTesting();
}

void stopAgent() {
    // Read before the stop, after which the task may no longer know it.
    const pid_t agent = AuthTaskController::sharedTask().toolPID();
    AuthTaskController::sharedTask().stopTask();
    // A negative number signals the whole process group, which reaches the agent's children. The
    // check matters: with 0 the signal would go to the test program's own group.
    if (agent > 0) ::kill(-agent, SIGKILL);
}

DirectPlanRun::DirectPlanRun(const std::string& logsName) : logs_(logsName) {
    // One resolver with an empty table serves each request made to the factory.
    auto resolver = std::make_shared<mlsessiontest::TableResolver>(std::map<std::string, std::string>{});
    PlaceholderResolver::setFactory([resolver](const auto&) { return resolver; });
    CommandProcessor::sharedProcessor().setRunModeForTesting(1);
    Logger::sharedInstance().newLogInFolder(logs_.path().string());
    agentStarted = AuthTaskController::sharedTask().startAuthorizedTask();
}

DirectPlanRun::~DirectPlanRun() {
    CommandProcessor::sharedProcessor().setRunModeForTesting(std::nullopt);
    PlaceholderResolver::setFactory(nullptr);
    stopAgent();
}

}  // namespace mluitest
