#pragma once
// A few threads that read folders ahead of the walk and copy files of their
// own while the walk goes on, so that the walk overlaps the file systems'
// latencies instead of waiting on one item after the other.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "copyengine/support/FatalStop.h"

namespace mlcopy {

class WorkPool {
public:
    explicit WorkPool(unsigned threads);
    // Runs what is still queued, then ends the threads.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Runs every task and returns when all are done; the caller takes part.
    void runAll(std::vector<std::function<void()>>& tasks);

    // Work that may finish later, counted in `group` (guarded by the pool);
    // drain(group) waits until that group's work is done, calling
    // `whileWaiting` now and then as it waits. When much is waiting already,
    // the caller does some of it itself.
    void submit(std::function<void()> task, size_t& group);
    void drain(size_t& group, const std::function<void()>& whileWaiting = {});
    bool hasWorkers() const { return !threads_.empty(); }
    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

private:
    struct Item {
        std::function<void()> task;
        size_t* group;   // counts the item until it has run
        bool submitted;  // from submit(), counted in queuedSubmitted_
    };
    using Queue = std::deque<Item>;
    void worker();
    // Runs the queued item at `at` with the lock released.
    void runOne(std::unique_lock<std::mutex>& lock, Queue::iterator at);
    // Runs the first queued item; false when none.
    bool runFront(std::unique_lock<std::mutex>& lock);
    std::mutex mutex_;
    std::condition_variable queued_, done_;
    Queue queue_;
    size_t queuedSubmitted_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
    // A fatal error elsewhere ends every wait of the pool.
    StopWaker wakeQueued_{mutex_, queued_}, wakeDone_{mutex_, done_};
};

}  // namespace mlcopy
