#pragma once
// The controller object that drives the application for the settings packages
// of one command line: it finds the application (or launches it) under the
// named semaphore, waits until the application serves it, mounts what the
// package needs, sends the run, asks for the eject of what it mounted, waits
// for the end, reads the result and tells the user; at its end it quits the
// application it launched, or reopens the settings document that was open.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/Task.h"
#include "platform/base/UniqueFd.h"
#include "scheduler/automatedcopy/ControllerNotifications.h"
#include "scheduler/automatedcopy/MirrorlarkScripting.h"

namespace sdbus {
class IConnection;
class Error;
}  // namespace sdbus

namespace automatedcopy {

class Mirrorlark;

// What a failed call of the interface comes to.
struct FailedEventDecision {
    enum class Outcome { yieldNothing, yieldBusy, fail };
    Outcome outcome = Outcome::fail;
    // A line for standard output (timed-out and unhandled calls), or empty.
    std::string printedLine;
    // The reason given in the failure notification.
    std::string message;
};

// The event code a D-Bus error stands for (-1728 no such object, -1712 time-out,
// -1708 not handled, -1701 no such descriptor, -1743 not permitted, -600 no such
// process, the application's script error numbers, else -10000).
int eventErrorCode(const std::string& dbusErrorName);
FailedEventDecision decideFailedEvent(int code, const std::string& errorString, EventCode event);

// The bridge's delegate: every call that fails comes to it.
class MLApplicationDelegate {
public:
    explicit MLApplicationDelegate(Mirrorlark* controller) : mirrorLark(controller) {}
    // The value the failed call yields (nothing, or a status code); ends the
    // process with status 1 where the controller cannot go on.
    std::optional<uint32_t> eventDidFail(Member member, const sdbus::Error& error);

    std::optional<std::filesystem::path> settingsDocumentURL;
    Mirrorlark* mirrorLark = nullptr;
};

class Mirrorlark {
public:
    static constexpr const char* kBundleIdentifier = "com.fennik.Mirrorlark";
    static constexpr std::chrono::seconds kStatusPollInterval{5};
    static constexpr std::chrono::seconds kPauseAfterRun{2};
    // How long a launched application may take to serve its interface.
    static constexpr std::chrono::seconds kLaunchWait{60};

    // The named semaphore of this user ("/mlcopycontroller-<uid>"). Every user
    // has one of their own: a name shared by all users would let anyone stall
    // every other user's scheduled copies by holding it.
    static std::string semaphoreName();

    // A ready controller, or none (after its message) when the application
    // cannot be found, launched or reached.
    static std::unique_ptr<Mirrorlark> make();
    ~Mirrorlark();
    Mirrorlark(const Mirrorlark&) = delete;
    Mirrorlark& operator=(const Mirrorlark&) = delete;

    void setSettingsDocumentURL(const std::optional<std::string>& text);
    void validateSettingsDocument();
    const std::optional<std::filesystem::path>& settingsDocumentURL() const { return settingsDocumentURL_; }
    void runScheduledCopy(const std::optional<std::string>& text);
    void sendNotification(const std::string& name, const std::string& title, const std::string& description,
                          bool forceDisplay) const;

    bool startedWithMirrorlarkRunning() const { return startedWithMirrorlarkRunning_; }

private:
    Mirrorlark();
    bool initialize();
    bool findOrLaunch(const std::filesystem::path& bundle);
    bool waitForService();
    void watchTermination();
    void result(std::optional<uint32_t> lastStatus,
                const std::optional<std::pair<ino_t, int64_t>>& jobPropertiesBefore);
    // Each call only when the application serves it; a failed one goes to the delegate.
    std::optional<uint32_t> readStatus();
    std::optional<std::string> readCurrentSettings();
    void command(Member member, const std::function<void()>& call);

    pid_t appPid_ = -1;
    std::unique_ptr<platform::Task> launched_;
    platform::UniqueFd appPidfd_;
    platform::UniqueFd stopWatch_;
    std::thread watcher_;
    std::atomic<bool> endingApplication_{false};

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<MirrorlarkApplication> mirrorLark_;
    std::unique_ptr<MLApplicationDelegate> delegate_;
    bool startedWithMirrorlarkRunning_ = false;
    std::optional<std::filesystem::path> mirrorLarkAppBundle_;
    std::optional<std::string> previousSettingsPath_;
    std::optional<std::filesystem::path> settingsDocumentURL_;
    ControllerNotifications notifications_;
};

// The running application of this user that owns the application's name on
// the session bus: its process and its bundle.
struct RunningMirrorlark {
    pid_t pid;
    std::filesystem::path bundle;
};
std::optional<RunningMirrorlark> runningMirrorlark(sdbus::IConnection& connection);

// Takes the named semaphore within `deadline` of the first try; past it (or on
// EDEADLK) the semaphore is taken to be left by a controller that died, and is
// made anew. The semaphore comes back taken, or nothing after the messages.
class NamedSemaphore {
public:
    static std::optional<NamedSemaphore> openAndTake(const std::string& name, std::chrono::milliseconds deadline);
    NamedSemaphore(NamedSemaphore&& o) noexcept;
    ~NamedSemaphore();  // posts and closes (the name stays)

private:
    explicit NamedSemaphore(void* sem) : sem_(sem) {}
    void* sem_ = nullptr;
};

}  // namespace automatedcopy
