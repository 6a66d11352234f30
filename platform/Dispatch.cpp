/*
 * Runs blocks on serial, concurrent, global and main queues, and builds semaphores, groups, timers
 * and process-exit events around them. A block waits in its queue until the queue's rules let it
 * start, then passes to the target queue or, at the end of the chain, to a shared thread pool;
 * when it ends, the queue starts what follows. Main queue blocks wait for drainMainQueue()
 * instead, and pushing one wakes the main loop. Delayed blocks and sources go through a single
 * event thread, which passes the work on to queues. Queue locks are released before blocks run, so
 * a block may queue more work.
 */
#include "platform/Dispatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/base/Posix.h"
#include "platform/base/ScopeExit.h"

namespace platform::dispatch {

namespace {

// --- The thread pool every queue finally runs on ---
// It grows whenever work arrives and no thread is idle, so that blocks that wait
// (on a semaphore, on sync) cannot starve the others; idle threads leave after a while.
class Pool {
public:
    // Compares waiting blocks with idle threads. With one idle thread, a second block that arrives
    // before that thread has woken makes 2 > 1 and starts a new thread. At kMaxThreads there may
    // be nobody to notify; the block then stays in work_ until a busy thread comes back for it.
    void submit(Block b) {
        std::unique_lock lk(mu_);
        work_.push_back(std::move(b));
        if (work_.size() > idle_ && threads_ < kMaxThreads) {
            ++threads_;
            std::thread([this] { loop(); }).detach();
        } else {
            cv_.notify_one();
        }
    }

private:
    static constexpr std::size_t kMaxThreads = 512;

    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            while (work_.empty()) {
                ++idle_;
                bool woke = cv_.wait_for(lk, std::chrono::seconds(15), [&] { return !work_.empty(); });
                --idle_;
                // Timed out with nothing to do. Both counts change under the lock, so submit()
                // cannot count on a thread that is leaving.
                if (!woke) {
                    --threads_;
                    return;
                }
            }
            Block b = std::move(work_.front());
            work_.pop_front();
            // Released while the block runs, so that the block can submit more work and other
            // threads can take theirs.
            lk.unlock();
            b();
            b = nullptr;  // release what the block holds before waiting again
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Block> work_;
    std::size_t idle_ = 0, threads_ = 0;
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: detached threads use it until exit
    return *p;
}

// --- The main queue's wake-up and idle blocks ---
struct MainState {
    std::mutex mu;
    std::function<void()> wake;  // outer event loop's, when set
    std::vector<Block> idle;
};

MainState& mainState() {
    static MainState* m = new MainState;
    return *m;
}

// The function is copied and called outside the lock, so it may call back into this state, for
// example through setMainQueueWakeUp(), without deadlock.
void wakeMain() {
    std::function<void()> w;
    {
        std::lock_guard lk(mainState().mu);
        w = mainState().wake;
    }
    if (w)
        w();
    else
        RunLoop::main().wakeUp();
}

}  // namespace

// --- Queues ---
struct Queue::Impl : std::enable_shared_from_this<Queue::Impl> {
    struct Item {
        Block block;
        bool barrier = false;
    };

    std::string label;
    QoS qos = QoS::Unspecified;
    bool serial = true;
    bool main = false;
    bool root = false;             // a global queue: straight onto the pool
    std::shared_ptr<Impl> target;  // none: the pool

    std::mutex mu;
    std::deque<Item> items;
    // Items started and not yet finished; on a serial queue this is 0 or 1.
    std::size_t running = 0;
    // True while the running item has the queue to itself: a barrier, or an item of a serial
    // queue.
    bool barrierRunning = false;

    void push(Item it) {
        if (main) {
            {
                std::lock_guard lk(mu);
                items.push_back(std::move(it));
            }
            wakeMain();
            return;
        }
        // A global queue keeps no items and no order, so a barrier runs here like an ordinary
        // block.
        if (root) {
            auto self = shared_from_this();
            pool().submit([self, b = std::move(it.block)] { self->runAsCurrent(b); });
            return;
        }
        std::vector<Item> start;
        {
            std::lock_guard lk(mu);
            items.push_back(std::move(it));
            takeStartable(start);
        }
        // Called without mu, because pushing on the target queue takes that queue's lock.
        launch(start);
    }

    // Moves what may start now from the front of items to `start`; the caller holds mu. Only the
    // front is looked at, so a waiting barrier holds back those behind it. With a, b, barrier, c
    // on a concurrent queue, a and b may overlap, the barrier starts once both have finished, and
    // c starts after the barrier.
    void takeStartable(std::vector<Item>& start) {
        while (!items.empty()) {
            Item& f = items.front();
            if (serial) {
                if (running > 0) break;
            } else {
                if (barrierRunning) break;
                if (f.barrier && running > 0) break;
            }
            ++running;
            barrierRunning = serial || f.barrier;
            start.push_back(std::move(f));
            items.pop_front();
            if (barrierRunning) break;
        }
    }

    void launch(std::vector<Item>& start) {
        for (auto& it : start) {
            auto self = shared_from_this();
            // The wrapper keeps the queue alive until its block has run; finished() then frees the
            // place and starts the next items.
            Block wrapper = [self, b = std::move(it.block)] {
                self->runAsCurrent(b);
                self->finished();
            };
            // On the target the wrapper is an ordinary item that waits its turn, so blocks of two
            // queues with the same serial target do not overlap.
            if (target)
                target->push(Item{std::move(wrapper), false});
            else
                pool().submit(std::move(wrapper));
        }
    }

    void finished() {
        std::vector<Item> start;
        {
            std::lock_guard lk(mu);
            --running;
            barrierRunning = false;
            takeStartable(start);
        }
        launch(start);
    }

    void runAsCurrent(const Block& b);
};

namespace {

// Queues whose blocks this thread is inside, outermost first. A block on A, which targets B, runs
// with [B, A]: current() gives A, and isCurrent() is true for both. The raw pointers stay valid
// because whoever runs the block holds its queue.
thread_local std::vector<Queue::Impl*> currentQueues;

std::shared_ptr<Queue::Impl> makeImpl(std::string label, QoS qos, bool serial) {
    auto i = std::make_shared<Queue::Impl>();
    i->label = std::move(label);
    i->qos = qos;
    i->serial = serial;
    return i;
}

}  // namespace

void Queue::Impl::runAsCurrent(const Block& b) {
    currentQueues.push_back(this);
    ScopeExit leave([] { currentQueues.pop_back(); });
    b();
}

struct QueueAccess {
    static const std::shared_ptr<Queue::Impl>& impl(const Queue& q) { return q.impl_; }
    static Queue make(std::shared_ptr<Queue::Impl> i) { return Queue(std::move(i)); }
};

Queue Queue::main() {
    static const std::shared_ptr<Impl> m = [] {
        auto i = makeImpl("main-thread", QoS::UserInteractive, true);
        i->main = true;
        return i;
    }();
    return Queue(m);
}

// One shared queue for each QoS, made on first request. Setting root is what sends its blocks
// straight to the pool.
Queue Queue::global(QoS qos) {
    static std::mutex mu;
    static std::map<QoS, std::shared_ptr<Impl>> queues;
    std::lock_guard lk(mu);
    auto& q = queues[qos];
    if (!q) {
        q = makeImpl("global", qos, false);
        q->root = true;
    }
    return Queue(q);
}

Queue Queue::serial(std::string label, QoS qos, std::optional<Queue> target) {
    auto i = makeImpl(std::move(label), qos, true);
    // A global target adds no ordering, so it is dropped and the blocks go directly to the pool;
    // target() then returns an empty queue.
    if (target && target->impl_ && !target->impl_->root) i->target = target->impl_;
    return Queue(i);
}

Queue Queue::concurrent(std::string label, QoS qos, std::optional<Queue> target) {
    auto i = makeImpl(std::move(label), qos, false);
    if (target && target->impl_ && !target->impl_->root) i->target = target->impl_;
    return Queue(i);
}

Queue Queue::current() {
    if (currentQueues.empty()) return Queue();
    return Queue(currentQueues.back()->shared_from_this());
}

void Queue::async(Block block) const {
    if (impl_) impl_->push({std::move(block), false});
}

void Queue::async(const Group& group, Block block) const {
    // Entered before the block is queued, so that a wait() right after this call cannot find the
    // count still at zero.
    group.enter();
    async([group, b = std::move(block)] {
        b();
        group.leave();
    });
}

void Queue::barrierAsync(Block block) const {
    if (impl_) impl_->push({std::move(block), true});
}

namespace {
// Queues a block and sleeps until it has run. It must not be called from a block of the same
// serial queue: the new item could not start before the caller finished, and the caller would wait
// forever.
void waitFor(const Queue& q, Block block, bool barrier) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Block w = [&] {
        block();
        // mu and cv live on the waiter's stack. Holding the lock through notify_all() keeps the
        // waiter from returning and destroying cv while it is still in use.
        std::lock_guard lk(mu);
        done = true;
        cv.notify_all();
    };
    if (barrier)
        q.barrierAsync(std::move(w));
    else
        q.async(std::move(w));
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
}
}  // namespace

void Queue::sync(Block block) const {
    if (impl_) waitFor(*this, std::move(block), false);
}

void Queue::barrierSync(Block block) const {
    if (impl_) waitFor(*this, std::move(block), true);
}

const std::string& Queue::label() const {
    static const std::string none;
    return impl_ ? impl_->label : none;
}
QoS Queue::qos() const { return impl_ ? impl_->qos : QoS::Unspecified; }
bool Queue::isSerial() const { return impl_ && impl_->serial; }
bool Queue::isMain() const { return impl_ && impl_->main; }
Queue Queue::target() const { return impl_ && impl_->target ? Queue(impl_->target) : Queue(); }
bool Queue::isCurrent() const {
    return impl_ && std::find(currentQueues.begin(), currentQueues.end(), impl_.get()) != currentQueues.end();
}

// On Linux the first thread's id equals the process id.
bool isMainThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

// Runs the pending main queue blocks on the calling thread, then the idle blocks if nothing is
// left, and returns how many ran. If three blocks wait and the second queues a fourth, three run
// and the fourth stays for the next call, as do the idle blocks.
std::size_t drainMainQueue() {
    auto m = QueueAccess::impl(Queue::main());
    std::size_t ran = 0;
    std::size_t budget;
    {
        std::lock_guard lk(m->mu);
        budget = m->items.size();
    }
    // Only what is pending now: blocks that queue more blocks do not keep us here.
    while (budget-- > 0) {
        Block b;
        {
            std::lock_guard lk(m->mu);
            // A block may drain the queue itself, leaving fewer items than the budget counted.
            if (m->items.empty()) break;
            b = std::move(m->items.front().block);
            m->items.pop_front();
        }
        m->runAsCurrent(b);
        ++ran;
    }
    bool empty;
    {
        std::lock_guard lk(m->mu);
        empty = m->items.empty();
    }
    if (empty) {
        std::vector<Block> idle;
        {
            std::lock_guard lk(mainState().mu);
            // Swapped out so that the blocks run without the lock, and one that registers another
            // idle block leaves it for a later drain.
            idle.swap(mainState().idle);
        }
        for (auto& b : idle) {
            m->runAsCurrent(b);
            ++ran;
        }
    }
    return ran;
}

bool mainQueueHasWork() {
    auto m = QueueAccess::impl(Queue::main());
    {
        std::lock_guard lk(m->mu);
        if (!m->items.empty()) return true;
    }
    std::lock_guard lk(mainState().mu);
    return !mainState().idle.empty();
}

void setMainQueueWakeUp(std::function<void()> wake) {
    std::lock_guard lk(mainState().mu);
    mainState().wake = std::move(wake);
}

// The block runs once, as the drain takes it out of the list. The wake-up matters when the queue
// is already empty, since no other push may come along to cause a drain.
void whenMainQueueIdle(Block block) {
    {
        std::lock_guard lk(mainState().mu);
        mainState().idle.push_back(std::move(block));
    }
    wakeMain();
}

// --- Semaphores ---
struct Semaphore::Impl {
    std::mutex mu;
    std::condition_variable cv;
    long value;
};

Semaphore::Semaphore(long value) : impl_(std::make_unique<Impl>()) { impl_->value = value; }
Semaphore::~Semaphore() = default;

void Semaphore::signal() {
    std::lock_guard lk(impl_->mu);
    ++impl_->value;
    impl_->cv.notify_one();
}

void Semaphore::wait() {
    std::unique_lock lk(impl_->mu);
    // The value is tested before sleeping, so a signal() that came earlier is not lost, and again
    // after each wake-up, which may be spurious.
    impl_->cv.wait(lk, [&] { return impl_->value > 0; });
    --impl_->value;
}

bool Semaphore::waitUntil(Clock::time_point deadline) {
    std::unique_lock lk(impl_->mu);
    // A timeout leaves the value untouched, so nothing is used up by a failed wait.
    if (!impl_->cv.wait_until(lk, deadline, [&] { return impl_->value > 0; })) return false;
    --impl_->value;
    return true;
}

// --- Groups ---
struct Group::Impl {
    std::mutex mu;
    std::condition_variable cv;
    long count = 0;
    std::vector<std::pair<Queue, Block>> notifications;
};

Group::Group() : impl_(std::make_shared<Impl>()) {}

void Group::enter() const {
    std::lock_guard lk(impl_->mu);
    ++impl_->count;
}

void Group::leave() const {
    std::vector<std::pair<Queue, Block>> fire;
    {
        std::lock_guard lk(impl_->mu);
        // More leaves than enters is a programming error that would break every waiter.
        if (impl_->count <= 0) std::abort();
        if (--impl_->count == 0) {
            // Taken out as the count reaches zero, so a notification fires once; using the group
            // again needs a new notify().
            fire.swap(impl_->notifications);
            impl_->cv.notify_all();
        }
    }
    for (auto& [q, b] : fire) q.async(std::move(b));
}

void Group::wait() const {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->count == 0; });
}

bool Group::waitUntil(Clock::time_point deadline) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_until(lk, deadline, [&] { return impl_->count == 0; });
}

void Group::notify(const Queue& queue, Block block) const {
    {
        std::lock_guard lk(impl_->mu);
        // The count is tested and the block stored under one lock, so the last leave() cannot slip
        // in between and miss it. At zero the block is queued at once.
        if (impl_->count > 0) {
            impl_->notifications.emplace_back(queue, std::move(block));
            return;
        }
    }
    queue.async(std::move(block));
}

// --- The event thread: timers, delayed blocks and process descriptors ---
namespace {

// One detached thread sleeps in poll() until the earliest timer, a watched descriptor or the
// eventfd that other threads write after a change. An entry is removed as it fires, so a repeating
// timer has to be added again. Callbacks run on this thread and should only pass work on, as a
// slow one delays the others.
class EventThread {
public:
    using Fire = std::function<void()>;

    EventThread() {
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::thread([this] { loop(); }).detach();
    }

    std::uint64_t addTimer(Clock::time_point when, Fire f) {
        std::lock_guard lk(mu_);
        std::uint64_t id = ++nextId_;
        timers_.emplace(when, Timer{id, std::move(f)});
        poke();
        return id;
    }

    // Takes over the descriptor: the loop closes it after it fires or is removed, so the caller
    // must not close it.
    void addDescriptor(int fd, Fire f) {
        std::lock_guard lk(mu_);
        fds_[fd] = std::move(f);
        poke();
    }

    // Stops watching `fd`; true when it was still watched (its Fire will not run).
    bool removeDescriptor(int fd) {
        std::lock_guard lk(mu_);
        bool had = fds_.erase(fd) > 0;
        if (had) {
            closing_.push_back(fd);
            poke();
        }
        return had;
    }

private:
    struct Timer {
        std::uint64_t id;
        Fire fire;
    };

    // Makes poll() return, so that the loop rebuilds its descriptor list and timeout.
    void poke() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

    void loop() {
        std::vector<pollfd> p;
        for (;;) {
            int timeout = -1;
            {
                std::lock_guard lk(mu_);
                // Descriptors are closed here, once no poll of ours can still hold them.
                for (int fd : closing_) ::close(fd);
                closing_.clear();
                p.clear();
                p.push_back({wake_, POLLIN, 0});
                for (auto& [fd, f] : fds_) p.push_back({fd, POLLIN, 0});
                if (!timers_.empty()) {
                    // Rounded up so that poll() does not return just before the time and spin: 0.4
                    // ms becomes 1, not 0. An overdue timer gives 0, and a wait over a minute is
                    // cut to 60000 ms, after which the loop computes it again.
                    auto d =
                        std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now()).count();
                    timeout = static_cast<int>(std::clamp<long long>(d, 0, 60'000));
                }
            }
            int r = ::poll(p.data(), p.size(), timeout);
            std::vector<Fire> due;
            {
                std::lock_guard lk(mu_);
                if (r > 0) {
                    if (p[0].revents) {
                        std::uint64_t v;
                        // The first read resets the counter; the next fails at once because the
                        // eventfd is non-blocking, and that ends the loop.
                        while (::read(wake_, &v, sizeof v) > 0) {}
                    }
                    for (std::size_t i = 1; i < p.size(); ++i) {
                        if (!p[i].revents) continue;
                        auto it = fds_.find(p[i].fd);
                        // Removed by removeDescriptor() while poll() was running, so nothing is
                        // left to call.
                        if (it == fds_.end()) continue;
                        due.push_back(std::move(it->second));
                        fds_.erase(it);
                        // Closed at the start of the next round, after the callbacks below have
                        // run, so the number cannot be reused while a source still records it.
                        closing_.push_back(p[i].fd);
                    }
                }
                auto now = Clock::now();
                while (!timers_.empty() && timers_.begin()->first <= now) {
                    due.push_back(std::move(timers_.begin()->second.fire));
                    timers_.erase(timers_.begin());
                }
            }
            // Called without mu_. Sources call addTimer() and removeDescriptor() while holding
            // their own mutex, and these callbacks take that mutex, so holding mu_ here could
            // deadlock.
            for (auto& f : due) f();
        }
    }

    std::mutex mu_;
    int wake_ = -1;
    std::uint64_t nextId_ = 0;
    std::multimap<Clock::time_point, Timer> timers_;
    std::map<int, Fire> fds_;
    std::vector<int> closing_;
};

EventThread& events() {
    static EventThread* e = new EventThread;
    return *e;
}

}  // namespace

void Queue::afterTime(Clock::time_point when, Block block) const {
    if (!impl_) return;
    if (when <= Clock::now()) {
        async(std::move(block));
        return;
    }
    // The timer holds its own copy of the queue, which keeps the queue alive until the block is
    // passed on.
    Queue q = *this;
    events().addTimer(when, [q, b = std::move(block)]() mutable { q.async(std::move(b)); });
}

void Queue::after(Clock::duration delay, Block block) const { afterTime(Clock::now() + delay, std::move(block)); }

// --- Sources ---
struct Source::Impl : std::enable_shared_from_this<Source::Impl> {
    enum class Kind { Timer, Process } kind;
    Queue queue;
    std::mutex mu;
    Block event, cancelHandler;
    // Starts at one, so a new source delivers nothing until resume() brings this to zero.
    int suspendCount = 1;
    bool armed = false, cancelled = false, deliveryQueued = false;
    // Firings not yet handed over. They add up while the source is suspended or its queue is busy,
    // and one handler call then covers them all.
    unsigned long pending = 0;
    // The count taken for the latest handler call, which pendingCount() reports.
    unsigned long delivering = 0;
    // Timer.
    Clock::time_point first{};
    std::optional<Clock::duration> interval;
    bool timerSet = false;
    // Raised by setTimer() and cancel(). The event thread has no way to take a timer back, so each
    // timer carries the number it was scheduled with and is ignored when that is out of date.
    std::uint64_t generation = 0;
    // Process.
    pid_t pid = -1;
    int pidfd = -1;

    // Called with mu held.
    void queueDelivery() {
        if (deliveryQueued || cancelled || suspendCount > 0 || pending == 0) return;
        deliveryQueued = true;
        auto self = shared_from_this();
        queue.async([self] { self->deliver(); });
    }

    void deliver() {
        Block handler;
        {
            std::lock_guard lk(mu);
            deliveryQueued = false;
            // Things may have changed since this was queued. A suspended source keeps its pending
            // count, and resume() queues a new delivery.
            if (cancelled || suspendCount > 0 || pending == 0) return;
            delivering = pending;
            pending = 0;
            // Copied, so that cancel() or setEventHandler() can drop the stored handler while this
            // one runs.
            handler = event;
        }
        if (handler) handler();
    }

    // Called with mu held.
    void scheduleTimer(Clock::time_point when) {
        std::uint64_t gen = generation;
        // Weak, so that a waiting timer does not keep a released source alive.
        std::weak_ptr<Impl> weak = shared_from_this();
        events().addTimer(when, [weak, gen, when] {
            if (auto self = weak.lock()) self->timerFired(gen, when);
        });
    }

    void timerFired(std::uint64_t gen, Clock::time_point due) {
        std::lock_guard lk(mu);
        if (cancelled || gen != generation) return;
        ++pending;
        if (interval && *interval > Clock::duration::zero()) {
            // Counted from the due time, not from now, so that delays do not add up. With a 10 ms
            // interval, due at 100 and handled at 125, the loop passes 110 and 120, pending goes
            // from 1 to 3, and the next firing is set for 130.
            auto next = due + *interval;
            auto now = Clock::now();
            // Missed periods count as pending firings, as a busy queue would see them.
            while (next <= now) {
                next += *interval;
                ++pending;
            }
            scheduleTimer(next);
        }
        queueDelivery();
    }

    void processEnded() {
        std::lock_guard lk(mu);
        pidfd = -1;  // closed by the event thread
        if (cancelled) return;
        pending = 1;
        queueDelivery();
    }

    // Called with mu held, when first resumed.
    void arm() {
        armed = true;
        if (kind == Kind::Timer) {
            if (timerSet) scheduleTimer(first);
            return;
        }
        // release() gives up ownership, as the event thread will close the descriptor.
        pidfd = pidfdOpen(pid).release();
        if (pidfd < 0) {
            // Gone already (or not ours to watch): it has ended as far as anyone can tell.
            pending = 1;
            return;
        }
        std::weak_ptr<Impl> weak = shared_from_this();
        events().addDescriptor(pidfd, [weak] {
            if (auto self = weak.lock()) self->processEnded();
        });
    }

    // Takes effect once; later calls return early. A delivery that has already picked up its
    // handler still runs it, and on a serial queue the cancel handler comes after that.
    void cancel() {
        Block onCancel;
        {
            std::lock_guard lk(mu);
            if (cancelled) return;
            cancelled = true;
            ++generation;
            if (pidfd >= 0) {
                // If the descriptor has just fired it is no longer watched and already set down
                // for closing, so this call does not close it twice.
                events().removeDescriptor(pidfd);
                pidfd = -1;
            }
            onCancel = std::move(cancelHandler);
            event = nullptr;  // handlers that hold their own source no longer keep it alive
        }
        if (onCancel) queue.async(std::move(onCancel));
    }
};

// Shared by the copies of a Source. It is separate from Impl because queued deliveries hold the
// Impl too: when the last Source goes, this destructor cancels even if a delivery is still on its
// way.
struct Source::Handle {
    explicit Handle(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    std::shared_ptr<Impl> impl;
    ~Handle() {
        if (impl) impl->cancel();
    }
};

void Source::setEventHandler(Block handler) const {
    if (!handle_) return;
    std::lock_guard lk(handle_->impl->mu);
    if (!handle_->impl->cancelled) handle_->impl->event = std::move(handler);
}

void Source::setCancelHandler(Block handler) const {
    if (!handle_) return;
    std::lock_guard lk(handle_->impl->mu);
    if (!handle_->impl->cancelled) handle_->impl->cancelHandler = std::move(handler);
}

void Source::resume() const {
    if (!handle_) return;
    auto& i = *handle_->impl;
    std::lock_guard lk(i.mu);
    if (i.suspendCount == 0 || i.cancelled) return;
    // Calls nest: after two suspend() calls on a running source, the first resume() goes from 2 to
    // 1 and stops here.
    if (--i.suspendCount > 0) return;
    if (!i.armed) i.arm();
    // Delivers what was counted during the suspension, or the exit that arm() recorded when the
    // process could not be watched.
    i.queueDelivery();
}

void Source::suspend() const {
    if (!handle_) return;
    std::lock_guard lk(handle_->impl->mu);
    ++handle_->impl->suspendCount;
}

void Source::cancel() const {
    if (handle_) handle_->impl->cancel();
}

bool Source::isCancelled() const {
    if (!handle_) return true;
    std::lock_guard lk(handle_->impl->mu);
    return handle_->impl->cancelled;
}

TimerSource::TimerSource(const Queue& queue) {
    auto i = std::make_shared<Impl>();
    i->kind = Impl::Kind::Timer;
    i->queue = queue;
    handle_ = std::make_shared<Handle>(i);
}

void TimerSource::setTimer(Clock::duration start, std::optional<Clock::duration> interval, Clock::duration) const {
    if (!handle_) return;
    auto& i = *handle_->impl;
    std::lock_guard lk(i.mu);
    if (i.cancelled) return;
    ++i.generation;
    // Fixed at this call, so time that passes before the first resume() counts towards the delay.
    i.first = Clock::now() + start;
    i.interval = interval;
    i.timerSet = true;
    // Firings of the old schedule that were not yet delivered are dropped.
    i.pending = 0;
    // Before the first resume() the settings are only stored, and arm() schedules them.
    if (i.armed) i.scheduleTimer(i.first);
}

unsigned long TimerSource::pendingCount() const {
    if (!handle_) return 0;
    std::lock_guard lk(handle_->impl->mu);
    return handle_->impl->delivering;
}

// The process is not looked at until the first resume(), when arm() opens its descriptor.
ProcessExitSource::ProcessExitSource(pid_t pid, const Queue& queue) {
    auto i = std::make_shared<Impl>();
    i->kind = Impl::Kind::Process;
    i->queue = queue;
    i->pid = pid;
    handle_ = std::make_shared<Handle>(i);
}

pid_t ProcessExitSource::pid() const { return handle_ ? handle_->impl->pid : -1; }

}  // namespace platform::dispatch
