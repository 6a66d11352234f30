/*
 * Runs queued tasks on a fixed set of threads, with the calling threads helping out. runAll puts a
 * batch at the front of the queue and submit adds single tasks at the back; both count open work
 * in a group counter, which runOne lowers after the task, waking done_ at zero. mutex_ guards the
 * queue, the counters and stop_, and is released while a queued task runs.
 */
#include "copyengine/support/WorkPool.h"

#include <signal.h>

#include <algorithm>

namespace mlcopy {

WorkPool::WorkPool(unsigned threads) {
    // The workers never take the stop signals: those belong to their own thread.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    // New threads inherit their creator's signal mask, so blocking first leaves no moment in which
    // a worker could take one of these signals. The caller's mask is restored afterwards.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

WorkPool::~WorkPool() {
    {
        // Whatever is still queued runs before the threads go.
        std::unique_lock<std::mutex> lock(mutex_);
        while (runFront(lock)) {}
        stop_ = true;
    }
    queued_.notify_all();
    for (auto& thread : threads_) thread.join();
}

// Called and left with the lock held, but the queue may change while the task runs, so no iterator
// may be kept across this call. Erasing the item first keeps other threads from running it too.
void WorkPool::runOne(std::unique_lock<std::mutex>& lock, Queue::iterator at) {
    Item item = std::move(*at);
    queue_.erase(at);
    if (item.submitted) --queuedSubmitted_;
    lock.unlock();
    // Passed without the lock: a thread parked here with mutex_ held would block the reporter,
    // which needs it to wake the waits.
    stopIfFatal();
    item.task();
    lock.lock();
    if (--*item.group == 0) done_.notify_all();
}

bool WorkPool::runFront(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return false;
    runOne(lock, queue_.begin());
    return true;
}

void WorkPool::worker() {
    StopEnrolment enrolment;  // before the lock: it ends after the lock is given up
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        waitUnlessStopped(queued_, lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping
        runFront(lock);
    }
}

void WorkPool::runAll(std::vector<std::function<void()>>& tasks) {
    if (tasks.empty()) return;
    if (threads_.empty() || tasks.size() == 1) {
        for (auto& task : tasks) task();
        return;
    }
    // Counts the tasks left to the queue, as the caller runs tasks[0] itself. The queued items
    // point to this local variable, so runAll must not return before it is zero.
    size_t mine = tasks.size() - 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ahead of later work: the walk waits for these.
        for (size_t i = tasks.size(); i-- > 1;) queue_.push_front({std::move(tasks[i]), &mine, false});
    }
    queued_.notify_all();
    tasks[0]();
    std::unique_lock<std::mutex> lock(mutex_);
    while (mine > 0) {
        // Help only with this batch's items, which sit at the front.
        if (!queue_.empty() && queue_.front().group == &mine) {
            runFront(lock);
            continue;
        }
        waitUnlessStopped(done_, lock, [&] { return mine == 0 || (!queue_.empty() && queue_.front().group == &mine); });
    }
}

void WorkPool::submit(std::function<void()> task, size_t& group) {
    if (threads_.empty()) {
        task();
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Limits the backlog: with 4 workers, 4 * 4 + 8 = 24 submitted tasks may wait before the
    // caller runs the front item itself.
    while (queuedSubmitted_ >= 4 * threads_.size() + 8) {
        if (runFront(lock)) continue;
        done_.wait(lock);
        if (fatalStopRequested()) {
            lock.unlock();
            stopIfFatal();
            lock.lock();
        }
    }
    queue_.push_back({std::move(task), &group, true});
    // Raised under the same lock as the push, so no worker can lower the counter first.
    ++group;
    ++queuedSubmitted_;
    lock.unlock();
    queued_.notify_one();
}

void WorkPool::drain(size_t& group, const std::function<void()>& whileWaiting) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto queuedOfGroup = [&] {
        return std::find_if(queue_.begin(), queue_.end(), [&](const Item& item) { return item.group == &group; });
    };
    while (group > 0) {
        // The group's own queued work first, wherever it waits in the queue.
        if (auto at = queuedOfGroup(); at != queue_.end()) {
            runOne(lock, at);
            continue;
        }
        auto ready = [&] { return group == 0 || queuedOfGroup() != queue_.end(); };
        // With a callback the wait is cut into slices of 250 ms. A slice that passes with nothing
        // ready runs the callback without the lock, so workers can go on meanwhile.
        if (!whileWaiting) {
            waitUnlessStopped(done_, lock, ready);
        } else if (!done_.wait_for(lock, std::chrono::milliseconds(250),
                                   [&] { return fatalStopRequested() || ready(); })) {
            lock.unlock();
            whileWaiting();
            lock.lock();
        } else if (!ready()) {
            lock.unlock();
            stopIfFatal();
            lock.lock();
        }
    }
}

}  // namespace mlcopy
