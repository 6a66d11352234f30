/*
 * Keeps scripting clients in order of arrival, with the process id deciding whether two are the
 * same. Adding and removing each check, change, count and announce under one change lock, then
 * call the completion after releasing it. Observers sit under a second lock, held just long enough
 * to copy or edit their list.
 */
#include "app/session/scripting/MLAppleScriptClientQueue.h"

#include "foundation/Log.h"

#include <fmt/format.h>

namespace {
const Log& log() {
    static const Log l = LogFactory::utility("MLAppleScriptClientQueue");
    return l;
}
}  // namespace

MLAppleScriptClientQueue& MLAppleScriptClientQueue::shared() {
    static MLAppleScriptClientQueue q;  // thread-safe initialisation
    return q;
}

MLAppleScriptClientQueue::MLAppleScriptClientQueue() : queue_("com.fennik.mirrorlark.clientqueue.accessmutex") {}

bool MLAppleScriptClientQueue::containsClient(const Client& client) const {
    if (!client) return false;
    pid_t pid = client->pid();
    return queue_.contains([pid](const Client& c) { return c->pid() == pid; });
}

void MLAppleScriptClientQueue::enqueueWithClient(const Client& x, const Completion& completion) {
    if (!x) return;
    pid_t pid = x->pid();
    auto match = [pid](const Client& c) { return c->pid() == pid; };
    size_t n = 0;
    {
        // Changes and their announcements keep one order, so the last count
        // an observer hears is the queue's.
        std::lock_guard lk(changeMutex_);
        // The test and the append share the lock, so two threads cannot both add the same process.
        if (queue_.contains(match)) return;
        queue_.append(x);
        auto index = queue_.firstIndex(match);
        n = queue_.count();
        log().debug(fmt::format("added {} to queue at position {}. Total clients = {}", x->description(),
                                index ? long(*index) : -1L, n));
        countDidChange(n);
    }
    // The completion arms the exit watcher: a process that has already ended
    // is then removed after its arrival was announced.
    if (completion) completion(x, n);
}

void MLAppleScriptClientQueue::dequeueWithClient(const Client& x, const Completion& completion) {
    if (!x) return;
    pid_t pid = x->pid();
    auto match = [pid](const Client& c) { return c->pid() == pid; };
    size_t n = 0;
    {
        std::lock_guard lk(changeMutex_);
        // The match is by pid, so a different client object for the same process also removes the
        // queued one.
        auto index = queue_.firstIndex(match);
        if (!index) return;
        log().debug(fmt::format("removing {} from queue at position {} of {} clients.", x->description(), *index,
                                queue_.count()));
        queue_.removeFirst(match);
        n = queue_.count();
        countDidChange(n);
    }
    // The change lock is free again, so a completion can itself add or remove clients. It receives
    // the caller's object, not the one that was queued.
    if (completion) completion(x, n);
}

// Gives null for an empty queue and leaves the client queued.
MLAppleScriptClientQueue::Client MLAppleScriptClientQueue::peek() const { return queue_.first().value_or(nullptr); }

MLAppleScriptClientQueue::ObserverToken MLAppleScriptClientQueue::addCountObserver(CountObserver observer) {
    std::lock_guard lk(observersMutex_);
    // Tokens start at 1, so 0 is not handed out.
    observers_[++nextToken_] = std::move(observer);
    return nextToken_;
}

void MLAppleScriptClientQueue::removeCountObserver(ObserverToken token) {
    std::lock_guard lk(observersMutex_);
    observers_.erase(token);
}

void MLAppleScriptClientQueue::countDidChange(size_t n) {
    // Calling from a copy lets an observer add or remove observers without a deadlock; one removed
    // meanwhile can still hear this count.
    std::vector<CountObserver> observers;
    {
        std::lock_guard lk(observersMutex_);
        for (auto& [t, o] : observers_) observers.push_back(o);
    }
    for (auto& o : observers) o(n);
}
