#include "copyengine/WorkPool.h"

#include <signal.h>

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
        std::lock_guard<std::mutex> l(m_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkPool::worker() {
    for (;;) {
        std::function<void()>* task;
        {
            std::unique_lock<std::mutex> l(m_);
            cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
            if (stop_ && queue_.empty()) return;
            task = queue_.front();
            queue_.pop_front();
        }
        (*task)();
        {
            std::lock_guard<std::mutex> l(m_);
            if (--pending_ == 0) done_.notify_all();
        }
    }
}

void WorkPool::runAll(std::vector<std::function<void()>>& tasks) {
    if (tasks.empty()) return;
    if (threads_.empty() || tasks.size() == 1) {
        for (auto& t : tasks) t();
        return;
    }
    {
        std::lock_guard<std::mutex> l(m_);
        for (size_t i = 1; i < tasks.size(); ++i) queue_.push_back(&tasks[i]);
        pending_ += tasks.size() - 1;
    }
    cv_.notify_all();
    tasks[0]();
    // Help with what is left, then wait for the rest.
    for (;;) {
        std::function<void()>* task = nullptr;
        {
            std::lock_guard<std::mutex> l(m_);
            if (!queue_.empty()) {
                task = queue_.front();
                queue_.pop_front();
            }
        }
        if (!task) break;
        (*task)();
        std::lock_guard<std::mutex> l(m_);
        if (--pending_ == 0) done_.notify_all();
    }
    std::unique_lock<std::mutex> l(m_);
    done_.wait(l, [this] { return pending_ == 0; });
}

}  // namespace mlcopy
