/*
 * Works in rounds: drain the main queue, test the end conditions, sleep until woken. run() and
 * both runUntil() share loop(), while wakeUp() and stop() set flags under the mutex and signal the
 * waiting thread.
 */
#include "platform/RunLoop.h"

#include "platform/Dispatch.h"

namespace platform {

RunLoop& RunLoop::main() {
    static RunLoop* loop = new RunLoop;  // used by threads until the process ends
    return *loop;
}

void RunLoop::wakeUp() {
    std::lock_guard lk(mu_);
    woken_ = true;
    cv_.notify_all();
}

void RunLoop::stop() {
    std::lock_guard lk(mu_);
    stopRequested_ = true;
    woken_ = true;
    cv_.notify_all();
}

bool RunLoop::loop(const std::function<bool()>* done, std::optional<Clock::time_point> deadline) {
    ++depth_;
    bool result = false;
    for (;;) {
        // Called without the mutex, since blocks may call stop() or wakeUp(), which lock it. A
        // wake-up that arrives before the wait below stays in woken_, so the wait is skipped and
        // the wake-up is not lost.
        dispatch::drainMainQueue();
        if (done && (result = (*done)())) break;
        std::unique_lock lk(mu_);
        if (stopRequested_) {
            // Clearing the request here ends just this run; an outer run goes on.
            stopRequested_ = false;
            break;
        }
        if (deadline && Clock::now() >= *deadline) break;
        if (!woken_ && !dispatch::mainQueueHasWork()) {
            // A condition may change on other threads without waking us: look again now and then.
            std::optional<Clock::time_point> until = deadline;
            if (done) {
                auto soon = Clock::now() + std::chrono::milliseconds(10);
                if (!until || soon < *until) until = soon;
            }
            if (until)
                cv_.wait_until(lk, *until, [&] { return woken_; });
            else
                cv_.wait(lk, [&] { return woken_; });
        }
        woken_ = false;
    }
    --depth_;
    return result;
}

void RunLoop::run() { loop(nullptr, std::nullopt); }

bool RunLoop::runUntil(const std::function<bool()>& done, std::optional<Clock::time_point> deadline) {
    return loop(&done, deadline);
}

void RunLoop::runUntil(Clock::time_point deadline) { loop(nullptr, deadline); }

}  // namespace platform
