#include "scheduler/automatedcopy/Mirrorlark.h"

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/Bundle.h"
#include "platform/Processes.h"
#include "platform/base/Posix.h"
#include "scheduler/automatedcopy/ControllerSupport.h"
#include "scheduler/automatedcopy/VolumePreparation.h"

namespace automatedcopy {

namespace fs = std::filesystem;

namespace {
constexpr const char* kDefaultSourceName = "Source Volume";
constexpr const char* kDefaultTargetName = "Destination Volume";
constexpr const char* kDefaultExitStatus = "Ombrevent";
constexpr const char* kSuccessExitStatus = "normal";
constexpr const char* kJobPropertiesFileName = ".scheduledJobProperties";

// Can be called from the watching thread while the main thread is still at work. _Exit runs no
// destructors or exit handlers, so nothing is torn down under the other thread, but it need not
// write out buffered output either; hence the flush.
[[noreturn]] void endProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

// The identity of the job-properties file (it is replaced as a whole at every
// write), so that a file older than the run is not taken for its result.
std::optional<std::pair<ino_t, int64_t>> fileIdentity(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    // The time is kept in nanoseconds, so 1 s and 5 ns give 1000000005. Together with the inode it
    // tells apart two files written within the same second.
    return std::make_pair(st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}
}  // namespace

// --- Failed calls ---------------------------------------------------------------

int eventErrorCode(const std::string& name) {
    // Several bus errors share one number, so that decideFailedEvent() has few cases to tell
    // apart: the three kinds of timeout all become -1712, for example.
    static const std::map<std::string, int> codes = {
        {"com.fennik.Mirrorlark.Error.NoSuchObject", -1728},
        {"com.fennik.Mirrorlark.Error.WrongArguments", 6},
        {"com.fennik.Mirrorlark.Error.CannotHandle", 4},
        {"com.fennik.Mirrorlark.Error.UserCanceled", 7777},
        {"com.fennik.Mirrorlark.Error.Internal", -2700},
        {"org.freedesktop.DBus.Error.NoReply", -1712},
        {"org.freedesktop.DBus.Error.Timeout", -1712},
        {"org.freedesktop.DBus.Error.TimedOut", -1712},
        {"org.freedesktop.DBus.Error.UnknownMethod", -1708},
        {"org.freedesktop.DBus.Error.UnknownProperty", -1708},
        {"org.freedesktop.DBus.Error.UnknownInterface", -1708},
        {"org.freedesktop.DBus.Error.UnknownObject", -1708},
        {"org.freedesktop.DBus.Error.NotSupported", -1708},
        {"org.freedesktop.DBus.Error.InvalidArgs", -1701},
        {"org.freedesktop.DBus.Error.InvalidSignature", -1701},
        {"org.freedesktop.DBus.Error.AccessDenied", -1743},
        {"org.freedesktop.DBus.Error.AuthFailed", -1743},
        {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", -1744},
        {"org.freedesktop.DBus.Error.ServiceUnknown", -600},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", -600},
        {"org.freedesktop.DBus.Error.Disconnected", -600},
        {"org.freedesktop.DBus.Error.NoServer", -600},
    };
    auto it = codes.find(name);
    // A name outside the table gets -10000, which decideFailedEvent() handles in its default case.
    return it == codes.end() ? -10000 : it->second;
}

// Decides only and does nothing itself: printing, notifying and ending the process are left to
// eventDidFail().
FailedEventDecision decideFailedEvent(int code, const std::string& errorString, EventCode event) {
    std::string eventClass = fourCharCodeString(event.eventClass);
    std::string eventID = fourCharCodeString(event.eventID);
    std::string where = std::to_string(code) + " in " + eventClass + ":" + eventID + ".";
    FailedEventDecision d;
    switch (code) {
        // A missing object is an answer in itself: the caller gets no value and the run goes on.
        case -1728:
            d.outcome = FailedEventDecision::Outcome::yieldNothing;
            return d;
        case -1712:
        case -1708:
        case -1701:
            d.printedLine = programName() + ": error " + where;
            // A property read that times out or is not understood counts as busy, so a polling
            // loop simply asks again. Any other call with these codes prints the line and then
            // goes on to the failure message below.
            if (eventID == "getd") {
                d.outcome = FailedEventDecision::Outcome::yieldBusy;
                return d;
            }
            break;
        case -1744:
        case -1743:
            d.message = "Unable to control Mirrorlark; authorization needed.";
            return d;
        case -600:
            d.message = "Mirrorlark is not running.";
            return d;
        default:
            break;
    }
    // The application's own text is preferred; the code and event stand in when it sent none.
    d.message = errorString.empty() ? where : errorString;
    return d;
}

// Returns only for the two yield outcomes: nothing, or the busy status. On a real failure it logs,
// notifies the user and ends the process, so code after a failed call runs only when the failure
// was tolerable.
std::optional<uint32_t> MLApplicationDelegate::eventDidFail(Member member, const sdbus::Error& error) {
    int code = eventErrorCode(error.getName());
    auto d = decideFailedEvent(code, error.getMessage(), eventCodeOf(member));
    if (!d.printedLine.empty()) {
        std::printf("%s\n", d.printedLine.c_str());
        // Flushed at once so that the line appears in step with what is written to standard error.
        std::fflush(stdout);
    }
    switch (d.outcome) {
        case FailedEventDecision::Outcome::yieldNothing:
            return std::nullopt;
        case FailedEventDecision::Outcome::yieldBusy:
            return static_cast<uint32_t>(MirrorlarkEStatus::busy);
        case FailedEventDecision::Outcome::fail:
            break;
    }
    controllerLog().error("The call " + std::string(memberName(member)) + " failed: " + error.getName() + " " +
                          error.getMessage());
    // Reads the delegate's own copy of the path, which setSettingsDocumentURL() keeps up to date.
    auto source = sessionSettingsText(settingsDocumentURL, "MLsourceVolumeName");
    auto target = sessionSettingsText(settingsDocumentURL, "MLtargetVolumeName");
    if (mirrorLark) {
        // The volumes are named only when both names are known; otherwise the message goes out
        // alone.
        if (source && target)
            mirrorLark->sendNotification("Scheduled Copy Failed", "Mirrorlark Copy Failed",
                                         "Copy of " + *source + " to " + *target + " failed. " + d.message, false);
        else
            mirrorLark->sendNotification("Scheduled Copy Failed", "Mirrorlark Copy Failed", d.message, true);
    }
    endProcess(1);
}

// --- The semaphore ------------------------------------------------------------------

std::optional<NamedSemaphore> NamedSemaphore::openAndTake(const std::string& name, std::chrono::milliseconds limit) {
    auto open = [&]() -> sem_t* {
        // Without O_EXCL this opens an existing semaphore or creates one. The starting value 1
        // applies only to a new one, so the first taker gets through and the next has to wait.
        sem_t* s = ::sem_open(name.c_str(), O_CREAT, 0600, 1);
        if (s == SEM_FAILED) {
            printSystemError(programName() + ": unable to create semaphore " + name);
            return nullptr;
        }
        return s;
    };
    sem_t* sem = open();
    if (!sem) {
        // printSystemError() preserves errno, so this second line still shows the reason sem_open
        // failed.
        printSystemError(programName() + ": couldn‘t create semaphore");
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (::sem_trywait(sem) == 0) return NamedSemaphore(sem);
        int e = errno;
        // Waiting has a limit because a holder that died without posting would leave the semaphore
        // at 0 for good.
        if (e == EDEADLK || std::chrono::steady_clock::now() > deadline) {
            // Reading the clock may have changed errno, and the message must show the error of
            // sem_trywait.
            errno = e;
            printSystemError(programName() + ": broke semaphore deadlock " + name +
                             " - errno == EDEADLK = " + (e == EDEADLK ? "true" : "false"));
            ::sem_close(sem);
            ::sem_unlink(name.c_str());
            // The old name was unlinked just before, so this creates a fresh semaphore with value
            // 1 instead of reopening the one that is stuck.
            sem = open();
            if (!sem) {
                printSystemError(programName() + ": couldn‘t create semaphore");
                return std::nullopt;
            }
            continue;
        }
        // Only a semaphore that is held is worth a pause; an interrupted call is tried again at
        // once.
        if (e == EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Empties the source, so that moving the object into the returned optional does not post the
// semaphore twice.
NamedSemaphore::NamedSemaphore(NamedSemaphore&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}

NamedSemaphore::~NamedSemaphore() {
    if (!sem_) return;
    ::sem_post(static_cast<sem_t*>(sem_));
    ::sem_close(static_cast<sem_t*>(sem_));
}

// --- Finding the application ----------------------------------------------------------

std::optional<RunningMirrorlark> runningMirrorlark(sdbus::IConnection& connection) {
    // The application this controller can drive is the one that serves its
    // interface on this session bus; an application of another session (or
    // another user) is no concern of this one.
    auto pid = MirrorlarkApplication::serviceOwnerPid(connection);
    if (!pid) return std::nullopt;
    // The bus may show a process of another user, so the owner has to match this one.
    auto uid = platform::Processes::uid(*pid);
    if (!uid || *uid != ::getuid()) return std::nullopt;
    auto exe = platform::Processes::executablePath(*pid);
    if (!exe) return std::nullopt;
    auto bundlePath = platform::Bundle::bundlePathForExecutable(*exe);
    if (!bundlePath) return std::nullopt;
    platform::Bundle bundle(*bundlePath);
    // A process that owns the bus name but does not run from a bundle with the expected identifier
    // is not accepted.
    if (!bundle.isValid() || bundle.bundleIdentifier() != Mirrorlark::kBundleIdentifier) return std::nullopt;
    std::error_code ec;
    // Compares the files themselves rather than their paths. This accepts a different spelling of
    // the path but refuses another program inside the same bundle.
    if (!fs::equivalent(bundle.executablePath(), *exe, ec)) return std::nullopt;
    return RunningMirrorlark{*pid, *bundlePath};
}

// The user id in the name gives each user a semaphore of their own, so controllers of different
// users do not wait for each other.
std::string Mirrorlark::semaphoreName() { return "/mlcopycontroller-" + std::to_string(::getuid()); }

Mirrorlark::Mirrorlark() = default;

std::unique_ptr<Mirrorlark> Mirrorlark::make() {
    std::unique_ptr<Mirrorlark> m(new Mirrorlark());
    // A failed start destroys the half-built object. The destructor copes with that: without
    // mirrorLark_ it sends no commands, and without a thread it joins nothing.
    if (!m->initialize()) return nullptr;
    return m;
}

bool Mirrorlark::initialize() {
    startedWithMirrorlarkRunning_ = false;
    try {
        connection_ = sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
        controllerLog().error("No session bus: " + e.getMessage());
        return false;
    }
    std::optional<fs::path> bundle;
    // A running application takes precedence, so its bundle is used even when this program belongs
    // to another copy.
    if (auto running = runningMirrorlark(*connection_)) bundle = running->bundle;
    if (!bundle) {
        // The application of this program's own bundle.
        platform::Bundle own = platform::Bundle::main();
        if (own.isValid() && own.bundleIdentifier() == kBundleIdentifier) bundle = own.bundlePath();
    }
    if (!bundle) return false;
    mirrorLarkAppBundle_ = bundle;

    // Held until this function returns. A second controller therefore waits while the first
    // launches the application and its service comes up, and then finds it running instead of
    // launching another.
    auto semaphore = NamedSemaphore::openAndTake(semaphoreName(), std::chrono::seconds(120));
    if (!semaphore) return false;
    if (!findOrLaunch(*bundle)) return false;
    if (!waitForService()) {
        printSystemError(programName() + ": unable to instantiate bridge");
        return false;
    }
    try {
        mirrorLark_ = std::make_unique<MirrorlarkApplication>(*connection_);
    } catch (const sdbus::Error& e) {
        controllerLog().error("The application's interface could not be read: " + e.getName() + " " + e.getMessage());
        printSystemError(programName() + ": unable to instantiate bridge");
        return false;
    }
    watchTermination();
    // Has to exist before any call that can fail, since readStatus() and command() pass their
    // errors to it without a check.
    delegate_ = std::make_unique<MLApplicationDelegate>(this);
    return true;  // the semaphore is posted and closed here
}

bool Mirrorlark::findOrLaunch(const fs::path& bundlePath) {
    // Asked again now that the semaphore is held: another controller may have launched the
    // application since the first look.
    if (auto running = runningMirrorlark(*connection_)) {
        // Remembered for the destructor, which leaves an application that was already running open
        // and quits one launched here.
        startedWithMirrorlarkRunning_ = true;
        appPid_ = running->pid;
        mirrorLarkAppBundle_ = running->bundle;
    } else {
        startedWithMirrorlarkRunning_ = false;
        platform::Bundle bundle(bundlePath);
        launched_ =
            std::make_unique<platform::Task>(bundle.executablePath().string(), std::vector<std::string>{"--scripted"});
        launched_->setStandardInput(platform::Task::Stream::Null);
        launched_->setStandardOutput(platform::Task::Stream::Null);
        launched_->setStandardError(platform::Task::Stream::Null);
        launched_->setProcessGroup(0);
        // Without a display the application runs on the offscreen platform.
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
            launched_->setEnvironmentVariable("QT_QPA_PLATFORM", "offscreen");
        if (auto r = launched_->launch(); !r) {
            // Puts the launch error where printSystemError() looks for it.
            errno = r.error().code;
            printSystemError(programName() + ": couldn‘t launch Mirrorlark");
            return false;
        }
        appPid_ = launched_->processIdentifier();
    }
    // A pidfd stays bound to this one process, even if its number is given to another later, and
    // becomes readable when the process ends.
    appPidfd_ = platform::pidfdOpen(appPid_);
    if (!appPidfd_) {
        printSystemError(programName() + ": couldn‘t launch Mirrorlark");
        return false;
    }
    return true;
}

// The application serves its interface once it owns its name on the bus; a
// launched one takes a moment. It must not end meanwhile.
bool Mirrorlark::waitForService() {
    auto deadline = std::chrono::steady_clock::now() + kLaunchWait;
    while (true) {
        auto owner = MirrorlarkApplication::serviceOwnerPid(*connection_);
        // The pid has to match as well, so a different process that owns the name does not end the
        // wait.
        if (owner && *owner == appPid_) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd p{appPidfd_.get(), POLLIN, 0};
        // Serves as the 100 ms pause between attempts and also notices at once if the application
        // ends. An interrupted poll returns -1 and merely leads to another round.
        if (::poll(&p, 1, 100) > 0) {
            // Lets the caller's error message say that there is no such process.
            errno = ESRCH;
            return false;
        }
    }
}

void Mirrorlark::watchTermination() {
    // Writing to this descriptor is how the destructor wakes the thread from its endless poll.
    stopWatch_.reset(::eventfd(0, EFD_CLOEXEC));
    // The thread works on plain copies of the descriptors, so both must stay open until it has
    // been joined.
    int pidfd = appPidfd_.get(), stop = stopWatch_.get();
    watcher_ = std::thread([this, pidfd, stop] {
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {stop, POLLIN, 0}};
        while (true) {
            int r = ::poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            // The request to stop is looked at first, so an application that ends at the same
            // moment is not reported as a failure.
            if (fds[1].revents) return;
            if (fds[0].revents) {
                // The application ended under the controller, unless the
                // controller itself asked it to quit.
                if (!endingApplication_.load()) {
                    controllerLog().error("Mirrorlark terminated while the controller was driving it");
                    endProcess(1);
                }
                return;
            }
        }
    });
}

// Order matters here: the commands need the connection and the delegate, the thread must be joined
// before its descriptors close, and the proxy goes before the connection it was built on.
Mirrorlark::~Mirrorlark() {
    if (mirrorLark_) {
        if (!startedWithMirrorlarkRunning_) {
            // Set before the quit command, or the watching thread could take the expected end for
            // a crash and exit with status 1.
            endingApplication_ = true;
            command(Member::quitSaving, [&] { mirrorLark_->quitSaving(MirrorlarkSaveOptions::no); });
        } else if (previousSettingsPath_) {
            command(Member::open, [&] { mirrorLark_->open({*previousSettingsPath_}); });
        }
    }
    if (watcher_.joinable()) {
        uint64_t one = 1;
        // If the thread has already returned because the application ended, the write has no
        // effect and join() returns at once.
        if (::write(stopWatch_.get(), &one, sizeof one) < 0) controllerLog().error("Unable to stop the watch");
        watcher_.join();
    }
    delegate_.reset();
    mirrorLark_.reset();
    connection_.reset();
}

// --- Calls ----------------------------------------------------------------------------------

std::optional<uint32_t> Mirrorlark::readStatus() {
    try {
        return mirrorLark_->status();
    } catch (const sdbus::Error& e) {
        // A tolerated failure can come back as busy here, which keeps the polling loops going.
        return delegate_->eventDidFail(Member::status, e);
    }
}

std::optional<std::string> Mirrorlark::readCurrentSettings() {
    try {
        return mirrorLark_->currentSettings();
    } catch (const sdbus::Error& e) {
        delegate_->eventDidFail(Member::currentSettings, e);
        return std::nullopt;
    }
}

void Mirrorlark::command(Member member, const std::function<void()>& call) {
    // A command the application does not offer is skipped silently instead of failing the run.
    if (!mirrorLark_->respondsTo(member)) return;
    try {
        call();
    } catch (const sdbus::Error& e) {
        delegate_->eventDidFail(member, e);
    }
}

void Mirrorlark::sendNotification(const std::string& name, const std::string& title, const std::string& description,
                                  bool forceDisplay) const {
    notifications_.sendNotification(name, title, description, forceDisplay);
}

// --- One run --------------------------------------------------------------------------------

void Mirrorlark::setSettingsDocumentURL(const std::optional<std::string>& text) {
    // Cleared first, so that text that cannot be used does not leave the previous package in
    // place.
    settingsDocumentURL_.reset();
    if (text) settingsDocumentURL_ = settingsArgumentPath(*text);
    validateSettingsDocument();
    // The delegate names the volumes in its failure message from this copy. It is passed on even
    // when empty.
    if (delegate_) delegate_->settingsDocumentURL = settingsDocumentURL_;
}

void Mirrorlark::validateSettingsDocument() {
    if (!settingsDocumentURL_) return;
    fs::path p = *settingsDocumentURL_;
    // Accepts a program inside the package in place of the package: "/x/Daily.mlsp/Run.app"
    // becomes "/x/Daily.mlsp".
    if (p.extension() == ".app") p = p.parent_path();
    std::error_code ec;
    if (p.extension() == ".mlsp" && fs::is_directory(p, ec)) {
        settingsDocumentURL_ = p;
        return;
    }
    std::fprintf(stderr, "Invalid settings: %s", p.c_str());
    std::fflush(stderr);
    settingsDocumentURL_.reset();
}

// Without text the package set earlier is used. If no valid package is left, the function returns
// without a run or a notification.
void Mirrorlark::runScheduledCopy(const std::optional<std::string>& text) {
    if (text) setSettingsDocumentURL(text);
    if (!settingsDocumentURL_) return;
    const fs::path package = *settingsDocumentURL_;

    const auto busy = static_cast<uint32_t>(MirrorlarkEStatus::busy);
    // Another client ahead in the application's queue, or a user at work in it.
    while (mirrorLark_->respondsTo(Member::status)) {
        auto s = readStatus();
        // No value also differs from busy, so a status the application cannot give ends the wait.
        if (s != busy) break;
        std::this_thread::sleep_for(kStatusPollInterval);
    }

    // Read before the run command replaces the settings, and only the first time, so a second run
    // does not remember the first one's package as the user's.
    if (!previousSettingsPath_ && mirrorLark_->respondsTo(Member::currentSettings)) {
        previousSettingsPath_ = readCurrentSettings();
        // With no settings open there is nothing to restore, so the application is treated as one
        // launched here and the destructor quits it.
        if (previousSettingsPath_ && previousSettingsPath_->empty()) startedWithMirrorlarkRunning_ = false;
    }

    auto mountByName = [&](const char* key) {
        auto name = sessionSettingsText(package, key);
        if (!name) return false;
        auto volume = localVolumeNamed(*name);
        return volume && mountIfNeeded(*volume);
    };
    // A volume that is not found or not mounted here does not stop the run. The flags only decide
    // which volumes are ejected further down.
    bool sourceMounted = mountByName("MLsourceVolumeName");
    bool targetMounted = mountByName("MLtargetVolumeName");

    // Must be taken before the run command: result() compares against it to tell a new file from
    // one left by an earlier run.
    auto jobPropertiesBefore = fileIdentity(package / kJobPropertiesFileName);
    command(Member::runUsingSettings, [&] { mirrorLark_->runUsingSettings(package.string(), false); });
    // The loop below ends at the first status that is not busy, so a status read before the
    // application has taken up the work would pass for the end of the run.
    std::this_thread::sleep_for(kPauseAfterRun);

    // The application unmounts at once a volume no open document uses, and
    // otherwise when it quits.
    if (sourceMounted) command(Member::ejectSettingsVolume, [&] { mirrorLark_->ejectSettingsVolume("sourceVolume"); });
    if (targetMounted) command(Member::ejectSettingsVolume, [&] { mirrorLark_->ejectSettingsVolume("targetVolume"); });

    std::optional<uint32_t> last;
    do {
        if (!mirrorLark_->respondsTo(Member::status)) {
            // When the status cannot be asked, success can only come from the exit status in the
            // job-properties file.
            last = static_cast<uint32_t>(MirrorlarkEStatus::error);
            break;
        }
        // Polling has no time limit of its own; if the application dies meanwhile, the watching
        // thread ends the process.
        last = readStatus();
        std::this_thread::sleep_for(kStatusPollInterval);
    } while (last == busy);

    result(last, jobPropertiesBefore);
}

// Needs settingsDocumentURL_ to be set, which runScheduledCopy() has checked.
void Mirrorlark::result(std::optional<uint32_t> lastStatus,
                        const std::optional<std::pair<ino_t, int64_t>>& jobPropertiesBefore) {
    const fs::path package = *settingsDocumentURL_;
    std::string source = sessionSettingsText(package, "MLsourceVolumeName").value_or(kDefaultSourceName);
    std::string target = sessionSettingsText(package, "MLtargetVolumeName").value_or(kDefaultTargetName);
    // Only a file written since the run command speaks for this run.
    std::string exitStatus = kDefaultExitStatus;
    fs::path jobProperties = package / kJobPropertiesFileName;
    // A file that did not exist before also counts as new, since an identity differs from none. An
    // unchanged or missing file leaves the default, which is not the success text.
    if (auto now = fileIdentity(jobProperties); now && now != jobPropertiesBefore) {
        auto v = settingsPackageValue(package, kJobPropertiesFileName, "MLExitStatus");
        if (v && v->isString()) exitStatus = v->asString();
    }
    // Either sign is enough: a final status of done, or "normal" in a file written during this
    // run. A missing status equals neither and so leaves the decision to the file.
    bool succeeded = lastStatus == static_cast<uint32_t>(MirrorlarkEStatus::done) || exitStatus == kSuccessExitStatus;
    if (succeeded)
        sendNotification("Scheduled Copy Succeeded", "Mirrorlark Copy Succeeded",
                         "Copy of " + source + " to " + target + " was successful.", false);
    else
        sendNotification(
            "Scheduled Copy Failed", "Mirrorlark Copy Failed",
            "Copy of " + source + " to " + target + " failed. See the log in the Scheduled Copies window for details.",
            false);
}

}  // namespace automatedcopy
