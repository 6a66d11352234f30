#pragma once
// The main thread's loop in command-line programs: it runs the main queue's
// blocks (and the blocks waiting for the main queue to be idle) until stopped,
// until a condition holds or until a deadline. Runs nest: a block on the main
// queue may run the loop again, and blocks queued meanwhile run inside it.
//
// In the application the Qt event loop drives the main queue instead, through
// dispatch::setMainQueueWakeUp and dispatch::drainMainQueue.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace platform {

class RunLoop {
public:
    using Clock = std::chrono::steady_clock;

    static RunLoop& main();

    // Runs until stop().
    void run();
    // Runs until `done` returns true (checked after every round of work) or the
    // deadline passes; returns the last answer of `done`.
    bool runUntil(const std::function<bool()>& done, std::optional<Clock::time_point> deadline = std::nullopt);
    // Runs until the deadline (or stop()).
    void runUntil(Clock::time_point deadline);
    void runFor(Clock::duration d) { runUntil(Clock::now() + d); }
    // Ends the innermost run (from any thread).
    void stop();
    bool isRunning() const { return depth_.load() > 0; }

    // Wakes a waiting run so that it looks at the main queue (from any thread).
    void wakeUp();

private:
    RunLoop() = default;
    bool loop(const std::function<bool()>* done, std::optional<Clock::time_point> deadline);

    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false;
    bool stopRequested_ = false;
    std::atomic<int> depth_{0};
};

}  // namespace platform
