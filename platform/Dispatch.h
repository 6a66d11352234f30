#pragma once
// Work queues in the manner the system's code expects of its platform: a main
// queue, serial queues (with labels and target queues), concurrent queues with
// barrier blocks, semaphores, groups, timers, process-exit sources and delayed
// work. Blocks run on a pool of threads that grows when blocks wait.
//
//   auto q = platform::dispatch::Queue::serial("com.fennik.mirrorlark.example");
//   q.async([] { ... });
//   q.sync([] { ... });                // waits until the block has run
//
// A serial queue runs one block at a time, in order. A queue whose target is a
// serial queue runs its blocks as blocks of that target, so two serial queues
// sharing one serial target never run at the same time, nor with the target's
// own blocks. A concurrent queue runs blocks side by side, except a barrier
// block, which waits for those before it and runs alone.
//
// The main queue is drained by the main thread: by RunLoop in command-line
// programs, or by an outer event loop through drainMainQueue() and the wake-up
// hook (see below).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::dispatch {

using Block = std::function<void()>;
using Clock = std::chrono::steady_clock;

enum class QoS { Unspecified, Background, Utility, Default, UserInitiated, UserInteractive };

class Group;

class Queue {
public:
    struct Impl;

    Queue() = default;  // no queue
    static Queue main();
    // The shared concurrent queue that every queue without a target runs on.
    static Queue global(QoS qos = QoS::Default);
    static Queue serial(std::string label, QoS qos = QoS::Unspecified, std::optional<Queue> target = std::nullopt);
    static Queue concurrent(std::string label, QoS qos = QoS::Unspecified, std::optional<Queue> target = std::nullopt);
    // The innermost queue whose block is running on this thread (none outside blocks).
    static Queue current();

    void async(Block block) const;
    void async(const Group& group, Block block) const;
    // Runs the block and waits for it. Waiting on the queue one is running on (or
    // on a queue that must run through it) never ends, as with any serial queue.
    void sync(Block block) const;
    // On a concurrent queue: waits for the blocks before it, runs alone, and the
    // blocks after it wait for it. On a serial queue the same as async/sync.
    void barrierAsync(Block block) const;
    void barrierSync(Block block) const;
    // Runs the block on this queue once `delay` has passed.
    void after(Clock::duration delay, Block block) const;
    void afterTime(Clock::time_point when, Block block) const;

    const std::string& label() const;
    QoS qos() const;
    bool isSerial() const;
    bool isMain() const;
    Queue target() const;  // none for the main queue and the global queues
    // True while a block of this queue runs on the calling thread (also when the
    // block runs through a child queue that targets it).
    bool isCurrent() const;

    explicit operator bool() const { return static_cast<bool>(impl_); }
    bool operator==(const Queue& o) const { return impl_ == o.impl_; }

private:
    explicit Queue(std::shared_ptr<Impl> i) : impl_(std::move(i)) {}
    std::shared_ptr<Impl> impl_;
    friend struct QueueAccess;
};

// True on the process's main thread (the one that started the process).
bool isMainThread();

// --- Driving the main queue ---
// Runs every block pending on the main queue now, then the idle blocks when the
// queue is empty; returns how many blocks ran. Call it on the main thread only.
std::size_t drainMainQueue();
// True when blocks wait on the main queue.
bool mainQueueHasWork();
// Called from any thread when the main queue gets work (or an idle block), so that
// an outer event loop can schedule drainMainQueue(). Replaces RunLoop's own
// wake-up; passing an empty function restores it.
void setMainQueueWakeUp(std::function<void()> wake);
// Runs `block` once, on the main thread, the next time the main queue has nothing
// else to do.
void whenMainQueueIdle(Block block);

// --- Semaphores ---
class Semaphore {
public:
    explicit Semaphore(long value = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    void signal();
    void wait();
    bool waitUntil(Clock::time_point deadline);  // false when the deadline came first
    bool waitFor(Clock::duration timeout) { return waitUntil(Clock::now() + timeout); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// --- Groups --- (a shared handle: copies name the same group)
class Group {
public:
    Group();
    void enter() const;
    void leave() const;
    void wait() const;
    bool waitUntil(Clock::time_point deadline) const;
    bool waitFor(Clock::duration timeout) const { return waitUntil(Clock::now() + timeout); }
    // Runs `block` on `queue` once every entered piece of work has left (at once
    // when the group is empty now).
    void notify(const Queue& queue, Block block) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// --- Sources --- (shared handles; a source lives while a handle to it exists or
// until it is cancelled. Dropping the last handle cancels it.)
class Source {
public:
    struct Impl;

    Source() = default;
    void setEventHandler(Block handler) const;
    void setCancelHandler(Block handler) const;
    // Sources start suspended: resume() arms them.
    void resume() const;
    void suspend() const;
    // No event is delivered after cancel() returns... unless a handler is already
    // running; the cancel handler runs on the source's queue afterwards.
    void cancel() const;
    bool isCancelled() const;
    explicit operator bool() const { return static_cast<bool>(handle_); }

protected:
    struct Handle;
    std::shared_ptr<Handle> handle_;
};

// Fires first at `start` after resume, then every `interval` (once when no
// interval is given), on `queue`.
class TimerSource : public Source {
public:
    TimerSource() = default;
    explicit TimerSource(const Queue& queue);
    void setTimer(Clock::duration start, std::optional<Clock::duration> interval = std::nullopt,
                  Clock::duration leeway = Clock::duration::zero()) const;
    // How many times the timer came due since the handler last ran (at least 1 in the handler).
    unsigned long pendingCount() const;
};

// Fires once on `queue` when process `pid` ends; also when it had already ended
// before the source was armed.
class ProcessExitSource : public Source {
public:
    ProcessExitSource() = default;
    ProcessExitSource(pid_t pid, const Queue& queue);
    pid_t pid() const;
};

}  // namespace platform::dispatch
