/*
 * Represents a scripting sender by its process id, works out its settings path and name on first
 * use, and reports its exit. While a CurrentRequest lives, its sender and command sit in
 * process-wide variables from which the two clientForCurrent functions build a client. An exit
 * travels from the process source on a global queue to the serial completion queue, where the
 * handler runs. The handler and the cached values are guarded by the client's own mutex.
 */
#include "app/session/scripting/MLAppleScriptClient.h"

#include "app/session/settings/MLAppSettings.h"
#include "foundation/Log.h"
#include "foundation/MLPathUtilities.h"
#include "platform/Processes.h"

#include <fmt/format.h>

#include <cctype>

namespace {
const Log& log() {
    static const Log l = LogFactory::utility("MLAppleScriptClient");
    return l;
}

// Guards the sender and the command together, so a reader never gets one request's sender with
// another's command.
std::mutex gCurrentMutex;
std::optional<pid_t> gCurrentSender;
std::optional<ScriptCommandDescription> gCurrentCommand;

// A lone "/" is kept, because the root has no shorter form.
std::string withoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}
}  // namespace

MLAppleScriptClient::CurrentRequest::CurrentRequest(pid_t sender, std::optional<ScriptCommandDescription> command) {
    std::lock_guard lk(gCurrentMutex);
    // The previous values are kept for the destructor to put back, so requests can nest as long as
    // they end in reverse order.
    oldSender_ = std::exchange(gCurrentSender, sender);
    oldCommand_ = std::exchange(gCurrentCommand, std::move(command));
}

MLAppleScriptClient::CurrentRequest::~CurrentRequest() {
    std::lock_guard lk(gCurrentMutex);
    gCurrentSender = oldSender_;
    gCurrentCommand = std::move(oldCommand_);
}

std::shared_ptr<MLAppleScriptClient> MLAppleScriptClient::clientForSender(
    pid_t pid, std::optional<ScriptCommandDescription> command) {
    if (pid <= 0) return nullptr;
    // The constructor is private, which rules out std::make_shared. Each call makes a separate
    // object, and clients of one process compare equal by pid.
    return std::shared_ptr<MLAppleScriptClient>(new MLAppleScriptClient(pid, std::move(command)));
}

std::shared_ptr<MLAppleScriptClient> MLAppleScriptClient::clientForCurrentAppleScriptCommand() {
    std::optional<pid_t> sender;
    std::optional<ScriptCommandDescription> command;
    {
        std::lock_guard lk(gCurrentMutex);
        sender = gCurrentSender;
        command = gCurrentCommand;
    }
    // A plain request carries no command and gives none here; clientForCurrentAppleEvent needs
    // just the sender.
    if (!sender || !command) return nullptr;
    return clientForSender(*sender, std::move(command));
}

std::shared_ptr<MLAppleScriptClient> MLAppleScriptClient::clientForCurrentAppleEvent() {
    std::optional<pid_t> sender;
    {
        std::lock_guard lk(gCurrentMutex);
        sender = gCurrentSender;
    }
    if (!sender) return nullptr;
    return clientForSender(*sender);
}

const platform::dispatch::Queue& MLAppleScriptClient::completionQueue() {
    static const platform::dispatch::Queue q =
        platform::dispatch::Queue::serial("com.fennik.mirrorlark.asclient.completionqueue");
    return q;
}

MLAppleScriptClient::~MLAppleScriptClient() {
    if (clientProcessSource_) clientProcessSource_.cancel();
}

void MLAppleScriptClient::setTerminationHandler(TerminationHandler handler) {
    platform::dispatch::ProcessExitSource old;
    platform::dispatch::ProcessExitSource source(pid_, platform::dispatch::Queue::global());
    {
        std::lock_guard lk(mutex_);
        terminationHandler_ = std::move(handler);
        // The handler and its watcher change under one lock; the old watcher is cancelled after
        // the lock is released.
        old = std::exchange(clientProcessSource_, source);
    }
    if (old) old.cancel();
    // A strong reference in the watcher's handler would keep the client alive, and the destructor
    // that cancels the watcher would not run.
    std::weak_ptr<MLAppleScriptClient> weak = weak_from_this();
    pid_t pid = pid_;
    source.setEventHandler([weak, pid] {
        auto client = weak.lock();
        if (!client) return;
        // From here the client is held strongly, so it lives until its handler has run.
        completionQueue().async([client, pid] {
            log().debug(fmt::format("Witnessed termination for client {}", pid));
            // The handler is looked up at this moment, so a replacement set meanwhile is the one
            // called. It runs on a copy with the mutex free and can use the client's setters.
            if (auto h = client->terminationHandler()) h(client);
        });
    });
    // Started last, once there is a handler to receive the exit.
    source.resume();
}

MLAppleScriptClient::TerminationHandler MLAppleScriptClient::terminationHandler() const {
    std::lock_guard lk(mutex_);
    return terminationHandler_;
}

std::optional<std::string> MLAppleScriptClient::settingsPathForArgument(const std::string& a,
                                                                        const std::string& scheduledCopies) {
    if (a.starts_with("file:")) {
        std::string rest = a.substr(5);
        if (rest.starts_with("//")) {
            auto slash = rest.find('/', 2);
            std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
            if (slash == std::string::npos || !(host.empty() || host == "localhost")) return std::nullopt;
            rest = rest.substr(slash);
        }
        if (!rest.starts_with("/")) return std::nullopt;
        // A URL holds no raw blank or control character, and its escapes are whole.
        for (unsigned char c : rest)
            if (c <= 0x20 || c == 0x7f) return std::nullopt;
        // The length test comes before the two digits are read, so a "%4" at the end is refused
        // without reading past it.
        for (size_t i = 0; i < rest.size(); ++i)
            if (rest[i] == '%' && (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
                                   !std::isxdigit(static_cast<unsigned char>(rest[i + 2]))))
                return std::nullopt;
        return withoutTrailingSlash(MLPathUtilities::stringByRemovingPercentEscapes(rest));
    }
    if (a.starts_with("/")) return withoutTrailingSlash(a);
    return withoutTrailingSlash(scheduledCopies + "/" + a);
}

std::optional<std::string> MLAppleScriptClient::settings() const {
    std::lock_guard lk(mutex_);
    // The outer optional tells whether the path was worked out, the inner one whether there is a
    // path. A failed lookup is thus remembered too, and so is a none given to setSettings.
    if (settings_) return *settings_;
    std::optional<std::string> result;
    auto args = platform::Processes::arguments(pid_);
    // The first entry is the program itself, so an argument exists only from two entries on.
    if (args && args->size() >= 2)
        result = settingsPathForArgument((*args)[1], MLAppSettings::sharedSettings().pathToScheduledCopies());
    settings_ = result;
    return result;
}

void MLAppleScriptClient::setSettings(std::optional<std::string> path) {
    std::lock_guard lk(mutex_);
    settings_ = std::move(path);
}

std::string MLAppleScriptClient::name() const {
    {
        std::lock_guard lk(mutex_);
        if (name_) return *name_;
    }
    // Called with the mutex released, because settings() locks the same non-recursive mutex.
    auto s = settings();
    std::string n;
    if (s) {
        auto slash = s->rfind('/');
        n = slash == std::string::npos ? *s : s->substr(slash + 1);
        auto dot = n.rfind('.');
        // Only the last extension goes, so "Daily.tar.x" gives "Daily.tar"; a leading dot is part
        // of the name.
        if (dot != std::string::npos && dot != 0) n.resize(dot);
    }
    std::lock_guard lk(mutex_);
    // Another thread may have set a name while the lock was free, and that name stays.
    if (!name_) name_ = n;
    return *name_;
}

void MLAppleScriptClient::setName(std::string name) {
    std::lock_guard lk(mutex_);
    name_ = std::move(name);
}

std::string MLAppleScriptClient::description() const {
    return fmt::format("client pid={}, command={}, suite={}", pid_, command_ ? command_->commandName : "",
                       command_ ? command_->suiteName : "");
}
