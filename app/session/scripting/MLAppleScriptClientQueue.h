#pragma once
// The ordered queue of scripting clients: never two clients of the same
// process; its count is observable (observers are told on the thread that
// changed the queue, after the change).
#include "app/session/scripting/MLAppleScriptClient.h"
#include "app/session/scripting/ThreadSafeArray.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class MLAppleScriptClientQueue {
public:
    using Client = std::shared_ptr<MLAppleScriptClient>;
    using Completion = std::function<void(const Client&, size_t count)>;
    using CountObserver = std::function<void(size_t newCount)>;
    using ObserverToken = uint64_t;

    static MLAppleScriptClientQueue& shared();
    MLAppleScriptClientQueue();

    // Appends the client unless one of the same process is queued (then the
    // completion is not called either).
    void enqueueWithClient(const Client& client, const Completion& completion = {});
    // Removes the client of the same process; nothing when none is queued.
    void dequeueWithClient(const Client& client, const Completion& completion = {});
    Client peek() const;
    bool isEmpty() const { return queue_.isEmpty(); }
    size_t count() const { return queue_.count(); }
    std::vector<Client> clients() const { return queue_.all(); }
    bool containsClient(const Client& client) const;

    // Observers are told with the queue's change lock held: they hand the count
    // on (to a queue) and never call back into the queue.
    ObserverToken addCountObserver(CountObserver observer);
    void removeCountObserver(ObserverToken token);

private:
    void countDidChange(size_t n);

    ThreadSafeArray<Client> queue_;
    std::mutex changeMutex_;
    mutable std::mutex observersMutex_;
    std::map<ObserverToken, CountObserver> observers_;
    ObserverToken nextToken_ = 0;
};
