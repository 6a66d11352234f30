/*
 * Keeps the registry file and the clock's alarm in step. schedule() and cancel() take the lock,
 * read the whole list, change it in memory and write it back, and that write also programs the
 * alarm. The lock has to be held from the read to the write, or two processes would lose each
 * other's changes. scheduled() reads without the lock and changes nothing on disk. The object
 * itself holds just the two paths, so a call sees what other processes wrote.
 */
#include "platform/PowerEvents.h"

#include "platform/Config.h"
#include "platform/Plist.h"
#include "platform/base/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// The registry's keys, those of the system's own power-event dictionaries.
constexpr const char* kTimeKey = "time";
constexpr const char* kScheduledByKey = "scheduledby";
constexpr const char* kTypeKey = "eventtype";

MLError errnoError(int code, const std::string& what) {
    return MLError(PowerEvents::kErrorDomain, code, what + ": " + std::strerror(code));
}

// Changes of the registry are serialised across processes through a lock file
// beside it (the registry itself is replaced by rename on every write).
class RegistryLock {
public:
    explicit RegistryLock(const std::filesystem::path& registry) {
        std::filesystem::path lock = registry;
        lock += ".lock";
        // O_NOFOLLOW makes the open fail when the lock's name is a symbolic link, so no file
        // elsewhere is created or locked through it. Close-on-exec keeps a started program from
        // inheriting the descriptor and with it the lock.
        fd_.reset(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd_) {
            while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {}
        } else {
            error_ = errno;
        }
    }
    int error() const { return error_; }

private:
    UniqueFd fd_;  // closing it releases the lock
    int error_ = 0;
};

bool sameEvent(const PowerEvent& a, const PowerEvent& b) {
    return a.date == b.date && a.identifier == b.identifier && a.type == b.type;
}

}  // namespace

bool isPowerEventType(std::string_view type) {
    return type == "wake" || type == "wakepoweron" || type == "poweron" || type == "sleep" || type == "shutdown" ||
           type == "restart";
}

bool isWakeEventType(std::string_view type) { return type == "wake" || type == "wakepoweron" || type == "poweron"; }

PowerEvents::PowerEvents() : PowerEvents(Config::shared().powerEventsFile(), Config::shared().rtcWakeAlarm()) {}

PowerEvents::PowerEvents(std::filesystem::path registry, std::filesystem::path wakeAlarm)
    : registry_(std::move(registry)), wakeAlarm_(std::move(wakeAlarm)) {}

std::expected<std::vector<PowerEvent>, MLError> PowerEvents::readAll() const {
    std::vector<PowerEvent> events;
    std::error_code ec;
    // A registry not yet written is an empty list, so the first schedule() needs no special case.
    if (!std::filesystem::exists(registry_, ec)) return events;
    auto value = plist::readFile(registry_);
    if (!value) return std::unexpected(value.error());
    if (!value->isArray())
        return std::unexpected(MLError(kErrorDomain, EINVAL, "The power event registry is not a list."));
    for (const auto& item : value->asArray()) {
        // An item that lacks a key or holds another type there is passed over instead of failing
        // the read. Since changes write back what was read here, the next one also removes it from
        // the file.
        if (!item[kTimeKey].isDate() || !item[kScheduledByKey].isString() || !item[kTypeKey].isString()) continue;
        events.push_back({static_cast<std::time_t>(item[kTimeKey].asDate().unixTime()),
                          item[kScheduledByKey].asString(), item[kTypeKey].asString()});
    }
    return events;
}

std::expected<void, MLError> PowerEvents::writeAll(const std::vector<PowerEvent>& events) const {
    plist::Array list;
    for (const auto& e : events)
        list.push_back(plist::Dict{{kTimeKey, plist::Date::fromUnix(static_cast<double>(e.date))},
                                   {kScheduledByKey, e.identifier},
                                   {kTypeKey, e.type}});
    auto written = plist::writeFile(registry_, plist::Value(std::move(list)), plist::Format::XML, 0644);
    // When the write fails the alarm is left alone, so it is not set for a list that was not
    // saved.
    if (!written) return written;
    programWakeAlarm(events);
    return {};
}

void PowerEvents::programWakeAlarm(const std::vector<PowerEvent>& events) const {
    struct stat st {};
    if (wakeAlarm_.empty() || ::stat(wakeAlarm_.c_str(), &st) != 0) return;
    const std::time_t now = std::time(nullptr);
    std::time_t earliest = 0;
    // Zero stands for none found yet. With now at 1000, wakes at 900, 1500 and 1200 and a sleep at
    // 1100, the past wake and the sleep are passed over and 1200 replaces 1500.
    for (const auto& e : events)
        if (isWakeEventType(e.type) && e.date > now && (earliest == 0 || e.date < earliest)) earliest = e.date;
    // The clock takes a new alarm only after the old one is cleared.
    auto put = [&](const std::string& text) {
        UniqueFd fd(::open(wakeAlarm_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (!fd) return;
        ssize_t ignored = ::write(fd.get(), text.data(), text.size());
        (void)ignored;
    };
    // This also disarms the clock when no wake-up is left, for example after the last one was
    // cancelled.
    put("0\n");
    if (earliest != 0) put(std::to_string(static_cast<long long>(earliest)) + "\n");
}

std::expected<void, MLError> PowerEvents::schedule(const PowerEvent& event) {
    if (!isPowerEventType(event.type))
        return std::unexpected(MLError(kErrorDomain, EINVAL, "Unknown power event type \"" + event.type + "\"."));
    const std::time_t now = std::time(nullptr);
    if (event.date <= now) return std::unexpected(MLError(kErrorDomain, EINVAL, "The power event's time has passed."));
    // The folder is made 0755 whatever the caller's umask: a setuid caller
    // chooses that mask, and a folder others may write lets them swap the registry.
    const auto folder = registry_.parent_path();
    std::error_code ec;
    std::vector<std::filesystem::path> made;
    // The missing folders are listed before they are created, since afterwards they cannot be told
    // from those that existed, whose mode must stay as it is. For /a/b/c with only /a there, made
    // holds /a/b/c and /a/b. The root is its own parent, hence the break.
    for (auto p = folder; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        made.push_back(p);
        if (p == p.parent_path()) break;
    }
    std::filesystem::create_directories(folder, ec);
    for (const auto& p : made) ::chmod(p.c_str(), 0755);
    RegistryLock lock(registry_);
    if (lock.error()) return std::unexpected(errnoError(lock.error(), "Cannot lock the power event registry"));
    auto events = readAll();
    if (!events) return std::unexpected(events.error());
    std::erase_if(*events, [&](const PowerEvent& e) { return e.date <= now || sameEvent(e, event); });
    events->push_back(event);
    std::stable_sort(events->begin(), events->end(),
                     [](const PowerEvent& a, const PowerEvent& b) { return a.date < b.date; });
    return writeAll(*events);
}

std::expected<void, MLError> PowerEvents::cancel(const PowerEvent& event) {
    std::error_code ec;
    // Checked before locking, because RegistryLock would create a lock file beside a registry that
    // does not exist.
    if (!std::filesystem::exists(registry_, ec))
        return std::unexpected(MLError(kErrorDomain, ENOENT, "No such power event is scheduled."));
    RegistryLock lock(registry_);
    if (lock.error()) return std::unexpected(errnoError(lock.error(), "Cannot lock the power event registry"));
    auto events = readAll();
    if (!events) return std::unexpected(events.error());
    std::size_t before = events->size();
    std::erase_if(*events, [&](const PowerEvent& e) { return sameEvent(e, event); });
    // Counted before expired events are dropped, as their removal would otherwise pass for a
    // match. So an event whose time has passed can still be cancelled while it is in the file.
    if (events->size() == before)
        return std::unexpected(MLError(kErrorDomain, ENOENT, "No such power event is scheduled."));
    const std::time_t now = std::time(nullptr);
    std::erase_if(*events, [&](const PowerEvent& e) { return e.date <= now; });
    return writeAll(*events);
}

std::expected<std::vector<PowerEvent>, MLError> PowerEvents::scheduled() const {
    auto events = readAll();
    if (!events) return events;
    const std::time_t now = std::time(nullptr);
    std::erase_if(*events, [&](const PowerEvent& e) { return e.date <= now; });
    std::stable_sort(events->begin(), events->end(),
                     [](const PowerEvent& a, const PowerEvent& b) { return a.date < b.date; });
    return events;
}

}  // namespace platform
