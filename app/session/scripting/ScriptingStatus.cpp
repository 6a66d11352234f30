/*
 * Makes scripting clients wait their turn, answers their status requests and ties the sleep
 * assertion to the length of the queue. An incoming client is counted and handed to
 * MLAppleScriptClientQueue, whose count observer hops to the main queue to update the log, the
 * assertion and the change notification. A quit command is stored instead of queued, and goes out
 * when the count reaches zero without an error. One non-recursive mutex guards this state, so no
 * function that locks it may be called while it is held.
 */
#include "app/session/scripting/ScriptingStatus.h"

#include "app/session/scripting/MLAppleScriptClientQueue.h"
#include "foundation/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Power.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>

namespace {
const Log& log() {
    static const Log l = LogFactory::delegate("MainController-ScriptingExtensions");
    return l;
}

constexpr uint32_t kBusy = MLFourCharCode("Busy");
constexpr uint32_t kQuit = MLFourCharCode("quit");

struct State {
    std::mutex mutex;
    bool observerInstalled = false;
    uint64_t events = 0;
    // Set when the counter leaves 0, so the rate covers the time since the first client of a
    // batch.
    std::chrono::steady_clock::time_point start;
    std::optional<platform::Power::Assertion> activity;
    std::optional<ScriptCommandDescription> deferredQuit;
};

State& state() {
    static State s;
    return s;
}

void releaseDeferredQuit() {
    // Copied under the lock and used after it, so that the service calls below run without the
    // mutex.
    std::optional<ScriptCommandDescription> quit;
    {
        std::lock_guard lk(state().mutex);
        quit = state().deferredQuit;
    }
    if (!quit) return;
    auto failed = ScheduledCopyServices::shared().errorOccurredDuringUnAttendedSession();
    // An empty answer also keeps the application open: only a definite "no error" lets the quit
    // through.
    if (!failed || *failed) return;  // stay open so that the user sees the error
    log().debug("All done, queue is empty without errors - dispatching deferred Quit command");
    platform::dispatch::Queue::main().async(
        [q = *quit] { ScheduledCopyServices::shared().handleQuitScriptCommand(q); });
}

// Runs on the main queue, one change at a time.
void countChanged(size_t n) {
    auto& s = state();
    {
        std::lock_guard lk(s.mutex);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count();
        // 6 events in 3 seconds give 2.00; the test avoids a division by zero.
        double rate = seconds > 0 ? double(s.events) / seconds : 0.0;
        auto head = MLAppleScriptClientQueue::shared().peek();
        log().debug(
            fmt::format("Queue count changed to {}, processed {} events at {:.2f} events/second. Head is now {}", n,
                        s.events, rate, head ? head->description() : ""));
        // Testing the activity too makes this act on the edges only: counts 1, 2, 1, 0 claim once
        // and release once.
        if (n >= 1 && !s.activity) {
            s.activity = platform::Power::preventIdleSleep(ScriptingStatus::kActivityReason);
            log().debug("Claimed scheduled-copies sleep assertion for active clients in queue");
        } else if (n == 0 && s.activity) {
            s.activity.reset();
            log().debug("Relinquished scheduled-copies sleep assertion because client queue is empty");
            // Zero makes the next enqueue restart the clock.
            s.events = 0;
        }
    }
    platform::Notification change;
    change.name = ScriptingStatus::kMLScheduledCopyJobChangeNotification;
    platform::NotificationCenter::defaultCenter().enqueue(std::move(change), platform::PostingStyle::AsSoonAsPossible,
                                                          platform::CoalescingOnName);
    // Called after the block above has ended, because releaseDeferredQuit locks the same mutex and
    // would deadlock inside it.
    if (n == 0) releaseDeferredQuit();
}

void installObserver() {
    {
        std::lock_guard lk(state().mutex);
        // Test and set happen under one lock, so concurrent first clients register a single
        // observer.
        if (std::exchange(state().observerInstalled, true)) return;
    }
    MLAppleScriptClientQueue::shared().addCountObserver(
        [](size_t n) { platform::dispatch::Queue::main().async([n] { countChanged(n); }); });
}
}  // namespace

void ScriptingStatus::enqueueClientWithClient(const std::shared_ptr<MLAppleScriptClient>& x) {
    if (!x) return;
    if (const auto& c = x->scriptCommandDescription(); c && c->appleEventCode == kQuit) {
        std::lock_guard lk(state().mutex);
        // The first quit is kept; later ones are dropped while it is stored.
        if (!state().deferredQuit) state().deferredQuit = *c;
        return;
    }
    installObserver();
    {
        std::lock_guard lk(state().mutex);
        if (state().events == 0) state().start = std::chrono::steady_clock::now();
        ++state().events;
    }
    MLAppleScriptClientQueue::shared().enqueueWithClient(x, [](const auto& client, size_t) {
        // The ended client arrives as an argument; capturing it would let the client own itself
        // through its handler.
        client->setTerminationHandler([](const std::shared_ptr<MLAppleScriptClient>& ended) {
            MLAppleScriptClientQueue::shared().dequeueWithClient(ended);
        });
    });
}

uint32_t ScriptingStatus::appStatus() {
    auto asker = MLAppleScriptClient::clientForCurrentAppleEvent();
    auto& queue = MLAppleScriptClientQueue::shared();
    auto head = queue.peek();
    if (asker) {
        // With process 40 at the head, a request from process 50 gets Busy.
        if (!head || head->pid() != asker->pid()) return kBusy;
    } else if (head) {
        return kBusy;
    }
    return ScheduledCopyServices::shared().applicationStatus();
}

uint32_t ScriptingStatus::readAppStatusForCurrentRequest() {
    // Must come before appStatus, which answers Busy to an asker when the queue has no head.
    enqueueClientWithClient(MLAppleScriptClient::clientForCurrentAppleScriptCommand());
    return appStatus();
}

long ScriptingStatus::statusForScheduledJobWithSettingsPath(const std::string& path) {
    auto& services = ScheduledCopyServices::shared();
    // Tested before the queue, so a job that is both current and queued reports running.
    if (services.currentDocumentPath() == path && services.commandProcessorBusy()) return MLScheduledCopyRunning;
    for (const auto& c : MLAppleScriptClientQueue::shared().clients())
        if (auto s = c->settings(); s && *s == path) return MLScheduledCopyQueued;
    return MLScheduledCopyNotQueued;
}

uint64_t ScriptingStatus::eventCount() {
    std::lock_guard lk(state().mutex);
    return state().events;
}

bool ScriptingStatus::holdsActivity() {
    std::lock_guard lk(state().mutex);
    return state().activity.has_value();
}

bool ScriptingStatus::holdsInhibitor() {
    std::lock_guard lk(state().mutex);
    return state().activity && state().activity->holdsInhibitor();
}

bool ScriptingStatus::hasDeferredQuit() {
    std::lock_guard lk(state().mutex);
    return state().deferredQuit.has_value();
}

void ScriptingStatus::resetForTesting() {
    std::lock_guard lk(state().mutex);
    // The observer flag stays set, since the observer remains registered and a second one would
    // handle each change twice.
    state().events = 0;
    state().activity.reset();
    state().deferredQuit.reset();
}
