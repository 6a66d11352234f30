#include "copyengine/WorkPool.h"

#include <signal.h>

#include <algorithm>

namespace mlcopy {

WorkPool::WorkPool(unsigned n) {
    // The workers never take the stop signals: those belong to their own thread.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { worker(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

WorkPool::~WorkPool() {
    {
        // Whatever is still queued runs before the threads go.
        std::unique_lock<std::mutex> l(m_);
        while (runOne(l)) {}
    }
    {
        std::lock_guard<std::mutex> l(m_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

// Runs the first queued item with the lock released; false when none.
bool WorkPool::runOne(std::unique_lock<std::mutex>& l) {
    if (queue_.empty()) return false;
    Item it = queue_.front();
    queue_.pop_front();
    if (it.owned) --queuedAsync_;
    l.unlock();
    (*it.fn)();
    if (it.owned) delete it.fn;
    l.lock();
    if (--*it.counter == 0) done_.notify_all();
    return true;
}

void WorkPool::worker() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
        cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping
        runOne(l);
    }
}

void WorkPool::runAll(std::vector<std::function<void()>>& tasks) {
    if (tasks.empty()) return;
    if (threads_.empty() || tasks.size() == 1) {
        for (auto& t : tasks) t();
        return;
    }
    size_t mine = tasks.size() - 1;
    {
        std::lock_guard<std::mutex> l(m_);
        // Ahead of later work: the walk waits for these.
        for (size_t i = tasks.size(); i-- > 1;) queue_.push_front({&tasks[i], false, &mine});
    }
    cv_.notify_all();
    tasks[0]();
    std::unique_lock<std::mutex> l(m_);
    while (mine > 0) {
        // Help only with this batch's items, which sit at the front.
        if (!queue_.empty() && queue_.front().counter == &mine) {
            runOne(l);
            continue;
        }
        done_.wait(l, [&] { return mine == 0 || (!queue_.empty() && queue_.front().counter == &mine); });
    }
}

void WorkPool::submit(std::function<void()> task, size_t& group) {
    if (threads_.empty()) {
        task();
        return;
    }
    std::unique_lock<std::mutex> l(m_);
    while (queuedAsync_ >= 4 * threads_.size() + 8) {
        if (!runOne(l)) done_.wait(l);
    }
    queue_.push_back({new std::function<void()>(std::move(task)), true, &group});
    ++group;
    ++queuedAsync_;
    l.unlock();
    cv_.notify_one();
}

void WorkPool::drain(size_t& group, const std::function<void()>& whileWaiting) {
    std::unique_lock<std::mutex> l(m_);
    while (group > 0) {
        // The group's own queued work first, wherever it waits in the queue.
        auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Item& i) { return i.counter == &group; });
        if (it != queue_.end()) {
            Item item = *it;
            queue_.erase(it);
            if (item.owned) --queuedAsync_;
            l.unlock();
            (*item.fn)();
            if (item.owned) delete item.fn;
            l.lock();
            if (--group == 0) done_.notify_all();
            continue;
        }
        auto ready = [&] {
            return group == 0 || std::any_of(queue_.begin(), queue_.end(), [&](const Item& i) { return i.counter == &group; });
        };
        if (!whileWaiting) {
            done_.wait(l, ready);
        } else if (!done_.wait_for(l, std::chrono::milliseconds(250), ready)) {
            l.unlock();
            whileWaiting();
            l.lock();
        }
    }
}

}  // namespace mlcopy
