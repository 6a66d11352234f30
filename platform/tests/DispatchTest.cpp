/*
 * Exercises queues, groups, semaphores, timers, process exit sources and the main queue with real
 * threads and child processes. Blocks record what they saw in locals of the test, so each test
 * waits for its blocks, by a semaphore, a group, polling or an empty sync, before it judges the
 * result. Long limits keep a failure from hanging the run, while short waits check that something
 * does not happen. Blocks on the main queue run only while the test turns the run loop or drains
 * the queue itself.
 */
#include "platform/Dispatch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/RunLoop.h"
#include "platform/Task.h"

// POSIX leaves this declaration to the program; posix_spawn below needs it to hand on the
// environment.
extern char** environ;

using namespace platform::dispatch;
using platform::RunLoop;
using namespace std::chrono_literals;

namespace {

// Counts how many blocks are inside at once and remembers the most ever seen.
struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    // The count comes from the increment itself, so two threads entering together get different
    // numbers.
    void enter() {
        int now = ++inside;
        int m = most.load();
        // A failed exchange loads the current maximum into m and the test is made again. With now
        // at 3 and m at 2, if another thread stores 4 first, m becomes 4 and the loop ends without
        // lowering it.
        while (now > m && !most.compare_exchange_weak(m, now)) {}
        // Keeps the block inside for a moment, so that an overlap has time to show.
        std::this_thread::sleep_for(200us);
    }
    void leave() { --inside; }
};

// Polls every millisecond. The last call after the limit catches a condition that came true during
// the final sleep.
bool waitUntilTrue(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return f();
}

}  // namespace

TEST(Dispatch, SerialQueueRunsInOrderOneAtATime) {
    auto q = Queue::serial("com.fennik.test.serial");
    std::vector<int> seen;  // no lock: the queue is the lock
    Overlap o;
    for (int i = 0; i < 500; ++i)
        q.async([&, i] {
            o.enter();
            seen.push_back(i);
            o.leave();
        });
    // On a serial queue this returns only after the 500 blocks before it, so seen can be read here
    // without a lock.
    q.sync([] {});
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(o.most.load(), 1);
    EXPECT_EQ(q.label(), "com.fennik.test.serial");
    EXPECT_TRUE(q.isSerial());
}

// Each child queue is serial by itself, but that would not stop a block of one running beside a
// block of the other. Only the common target does, and blocks put straight on the target take part
// as well.
TEST(Dispatch, ChildQueuesOfOneSerialTargetNeverOverlap) {
    auto shared = Queue::serial("com.fennik.test.EQ");
    auto a = Queue::serial("com.fennik.test.commandQueue", QoS::Utility, shared);
    auto b = Queue::serial("com.fennik.test.daqueue", QoS::UserInitiated, shared);
    EXPECT_TRUE(a.target() == shared);
    Overlap o;
    std::atomic<int> done{0};
    std::atomic<bool> sawBoth{false};
    // The self queue is the one whose isCurrent is checked; the thread feeding the shared queue
    // passes an empty one to skip that check. Blocks copy self, since they can outlive the
    // temporary passed there.
    auto work = [&](const Queue& q, const Queue& self) {
        for (int i = 0; i < 100; ++i)
            q.async([&, self] {
                o.enter();
                // Inside a child's block both the child and its target count as current.
                if (self && self.isCurrent() && shared.isCurrent()) sawBoth = true;
                o.leave();
                ++done;
            });
    };
    // Submitted at the same time from three threads.
    std::thread t1([&] { work(a, a); });
    std::thread t2([&] { work(b, b); });
    std::thread t3([&] { work(shared, Queue()); });
    t1.join();
    t2.join();
    t3.join();
    // Three threads submit 100 blocks each. The count goes up last in a block, so at 300 the other
    // results are complete.
    ASSERT_TRUE(waitUntilTrue([&] { return done.load() == 300; }));
    EXPECT_EQ(o.most.load(), 1) << "blocks of queues sharing one serial target overlapped";
    EXPECT_TRUE(sawBoth);
}

TEST(Dispatch, ConcurrentQueueRunsSideBySideButBarriersAlone) {
    auto q = Queue::concurrent("com.fennik.test.concurrent");
    std::mutex mu;
    std::vector<std::string> events;
    auto log = [&](std::string e) {
        std::lock_guard lk(mu);
        events.push_back(std::move(e));
    };
    Overlap readers;
    std::atomic<bool> writerInside{false};
    std::atomic<int> readersDuringWriter{0}, writerDuringReaders{0};
    // Looks for the writer both before and after its sleep, to catch a barrier that starts while
    // the reader is already inside.
    auto reader = [&](int i) {
        return [&, i] {
            if (writerInside) ++readersDuringWriter;
            readers.enter();
            std::this_thread::sleep_for(5ms);
            if (writerInside) ++readersDuringWriter;
            readers.leave();
            log("r" + std::to_string(i));
        };
    };
    for (int i = 0; i < 8; ++i) q.async(reader(i));
    q.barrierAsync([&] {
        writerInside = true;
        // Checked at both ends of the barrier: here for readers that have not left, and after the
        // sleep for later ones let in too early.
        if (readers.inside.load() != 0) ++writerDuringReaders;
        log("barrier-start");
        std::this_thread::sleep_for(20ms);
        if (readers.inside.load() != 0) ++writerDuringReaders;
        log("barrier-end");
        writerInside = false;
    });
    for (int i = 8; i < 16; ++i) q.async(reader(i));
    // Waits for every reader queued before it, so events can be read below without the mutex.
    q.barrierSync([] {});
    EXPECT_GT(readers.most.load(), 1) << "a concurrent queue ran its blocks one at a time";
    EXPECT_EQ(readersDuringWriter.load(), 0);
    EXPECT_EQ(writerDuringReaders.load(), 0);
    // Sixteen readers and the two barrier marks. With the size confirmed, the searches below
    // compare positions only between readers and the barrier, as readers may finish in any order.
    ASSERT_EQ(events.size(), 18u);
    auto pos = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    for (int i = 0; i < 8; ++i) EXPECT_LT(pos("r" + std::to_string(i)), pos("barrier-start"));
    for (int i = 8; i < 16; ++i) EXPECT_GT(pos("r" + std::to_string(i)), pos("barrier-end"));
}

TEST(Dispatch, SyncWaitsForTheBlockAndManyWaitersDoNotStarve) {
    auto q = Queue::concurrent("com.fennik.test.waiters");
    // Far more blocked blocks than cores: the pool must grow for the releasing one to run.
    Semaphore gate(0);
    Group g;
    for (int i = 0; i < 64; ++i) q.async(g, [&] { gate.wait(); });
    // The signals come from another queue, yet they still need a pool thread. In a pool of fixed
    // size the 64 waiters could hold every thread and this block would never start.
    Queue::global().async([&] {
        for (int i = 0; i < 64; ++i) gate.signal();
    });
    EXPECT_TRUE(g.waitFor(20s));
    int value = 0;
    Queue::serial("com.fennik.test.sync").sync([&] { value = 42; });
    EXPECT_EQ(value, 42);
}

TEST(Dispatch, Semaphore) {
    Semaphore s(0);
    EXPECT_FALSE(s.waitFor(20ms));
    // No one is waiting at this point, so the signal must be kept for the next wait.
    s.signal();
    EXPECT_TRUE(s.waitFor(0ms));
    // A starting count of 2 lets two waits through at once, and the third times out.
    Semaphore two(2);
    EXPECT_TRUE(two.waitFor(0ms));
    EXPECT_TRUE(two.waitFor(0ms));
    EXPECT_FALSE(two.waitFor(0ms));
    Queue::global().after(30ms, [&] { s.signal(); });
    auto start = Clock::now();
    s.wait();
    // The clock is read after the delayed block was submitted, so the wait can measure slightly
    // under 30 ms. The bound of 25 allows for that.
    EXPECT_GE(Clock::now() - start, 25ms);
}

TEST(Dispatch, Groups) {
    Group g;
    std::atomic<int> ran{0};
    std::atomic<int> atNotify{-1};
    auto q = Queue::concurrent("com.fennik.test.group");
    for (int i = 0; i < 20; ++i)
        q.async(g, [&] {
            std::this_thread::sleep_for(2ms);
            ++ran;
        });
    Semaphore notified;
    // Registered while blocks may still be running. The handler must see all 20 finished, not the
    // number done at this moment.
    g.notify(Queue::global(), [&] {
        atNotify = ran.load();
        notified.signal();
    });
    g.wait();
    EXPECT_EQ(ran.load(), 20);
    EXPECT_TRUE(notified.waitFor(5s));
    EXPECT_EQ(atNotify.load(), 20);

    Group pending;
    // Entered by hand, with no block behind it, so the group stays busy until the matching leave.
    pending.enter();
    EXPECT_FALSE(pending.waitFor(20ms));
    Semaphore late;
    pending.notify(Queue::global(), [&] { late.signal(); });
    EXPECT_FALSE(late.waitFor(20ms));
    pending.leave();
    EXPECT_TRUE(late.waitFor(5s));
    EXPECT_TRUE(pending.waitFor(0ms));

    Semaphore now;
    Group empty;
    // With nothing to wait for, the block must be delivered straight away and not held until some
    // later leave.
    empty.notify(Queue::global(), [&] { now.signal(); });
    EXPECT_TRUE(now.waitFor(5s));
}

TEST(Dispatch, AfterDelay) {
    auto q = Queue::serial("com.fennik.test.after");
    Semaphore s;
    auto start = Clock::now();
    Clock::time_point ranAt;
    std::vector<int> order;
    q.after(60ms, [&] {
        order.push_back(2);
        ranAt = Clock::now();
        s.signal();
    });
    // Submitted second but due first, so the order becomes 1, 2. Both blocks run on one serial
    // queue and the later one signals, so the plain vector needs no lock.
    q.after(20ms, [&] { order.push_back(1); });
    ASSERT_TRUE(s.waitFor(5s));
    EXPECT_GE(ranAt - start, 60ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Dispatch, OneShotAndRepeatingTimers) {
    auto q = Queue::serial("com.fennik.test.timer");
    std::atomic<int> oneShot{0};
    TimerSource once(q);
    auto start = Clock::now();
    std::atomic<long long> firedAfterMs{-1};
    once.setTimer(40ms);
    once.setEventHandler([&] {
        ++oneShot;
        firedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    });
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(oneShot.load(), 0) << "a timer fired before it was resumed";
    // The timer is not running yet, so its handler cannot be reading start while it is written.
    start = Clock::now();
    // Set again so that the 40 ms count from now; the time given above has already passed.
    once.setTimer(40ms);
    once.resume();
    ASSERT_TRUE(waitUntilTrue([&] { return oneShot.load() == 1; }));
    // The cast to milliseconds drops the fraction, and 39 leaves one millisecond of slack.
    EXPECT_GE(firedAfterMs.load(), 39);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(oneShot.load(), 1);

    std::atomic<int> ticks{0};
    Semaphore cancelled;
    TimerSource repeat(q);
    repeat.setTimer(10ms, 10ms);
    // Adds the number of periods in the delivery, not one per call, so periods merged into one
    // delivery still count.
    repeat.setEventHandler([&] { ticks += static_cast<int>(repeat.pendingCount()); });
    repeat.setCancelHandler([&] { cancelled.signal(); });
    repeat.resume();
    ASSERT_TRUE(waitUntilTrue([&] { return ticks.load() >= 4; }));
    repeat.suspend();
    // A handler may already be queued or running when suspend is called. The empty sync lets it
    // finish before the count is taken.
    q.sync([] {});
    int atSuspend = ticks.load();
    // About six periods of 10 ms pass here, and none may be delivered.
    std::this_thread::sleep_for(60ms);
    q.sync([] {});
    EXPECT_EQ(ticks.load(), atSuspend) << "a suspended timer delivered";
    repeat.resume();  // periods that passed while suspended arrive as one delivery
    ASSERT_TRUE(waitUntilTrue([&] { return ticks.load() >= atSuspend + 5; }));
    repeat.cancel();
    EXPECT_TRUE(cancelled.waitFor(5s));
    // Same step as after the suspend: any handler still on the queue finishes before the final
    // count is read.
    q.sync([] {});
    int atCancel = ticks.load();
    std::this_thread::sleep_for(50ms);
    q.sync([] {});
    EXPECT_EQ(ticks.load(), atCancel);
    EXPECT_TRUE(repeat.isCancelled());
}

TEST(Dispatch, DroppingTheLastHandleCancelsATimer) {
    auto q = Queue::serial("com.fennik.test.timer-drop");
    std::atomic<int> ticks{0};
    {
        TimerSource t(q);
        t.setTimer(5ms, 5ms);
        t.setEventHandler([&] { ++ticks; });
        t.resume();
        ASSERT_TRUE(waitUntilTrue([&] { return ticks.load() >= 2; }));
    }
    // The timer's only handle went with the scope above. This flushes a tick already on the queue,
    // after which the count must stand still.
    q.sync([] {});
    int at = ticks.load();
    std::this_thread::sleep_for(40ms);
    q.sync([] {});
    EXPECT_EQ(ticks.load(), at);
}

TEST(Dispatch, ProcessExitSourceOnARealChild) {
    platform::Task child("sleep", {"30"});
    ASSERT_TRUE(child.launch());
    auto q = Queue::serial("com.fennik.test.proc");
    std::atomic<int> fired{0};
    ProcessExitSource src(child.processIdentifier(), q);
    EXPECT_EQ(src.pid(), child.processIdentifier());
    src.setEventHandler([&] { ++fired; });
    src.resume();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fired.load(), 0) << "fired while the child still runs";
    child.terminate();
    // Waits on the source before the task is asked to wait, so the source has to notice the exit
    // without that call.
    ASSERT_TRUE(waitUntilTrue([&] { return fired.load() == 1; }));
    child.waitUntilExit();
    // Leaves time for a wrong second delivery, which the exact count of 1 would reveal.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fired.load(), 1);
}

TEST(Dispatch, ProcessExitSourceForAProcessThatEndedBeforeArming) {
    auto q = Queue::serial("com.fennik.test.proc-ended");
    // Ended but not yet reaped (a zombie of ours).
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    pid_t zombie = -1;
    ASSERT_EQ(posix_spawn(&zombie, "/bin/true", nullptr, nullptr, argv, environ), 0);
    siginfo_t si{};
    // Blocks until the child has ended, while WNOWAIT leaves it unreaped, so the pid still exists
    // when the source is armed.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &si, WEXITED | WNOWAIT), 0);
    std::atomic<int> fired{0};
    ProcessExitSource z(zombie, q);
    z.setEventHandler([&] { ++fired; });
    z.resume();
    ASSERT_TRUE(waitUntilTrue([&] { return fired.load() == 1; }));
    // Ended and reaped: the pid is gone.
    waitpid(zombie, nullptr, 0);
    // The pid no longer names our child, yet the source must still fire, taking the shared count
    // from 1 to 2. Otherwise a caller arming too late would wait forever.
    ProcessExitSource gone(zombie, q);
    gone.setEventHandler([&] { ++fired; });
    gone.resume();
    ASSERT_TRUE(waitUntilTrue([&] { return fired.load() == 2; }));
}

TEST(Dispatch, CancelledProcessExitSourceStaysQuiet) {
    platform::Task child("sleep", {"30"});
    ASSERT_TRUE(child.launch());
    auto q = Queue::serial("com.fennik.test.proc-cancel");
    std::atomic<int> fired{0};
    Semaphore cancelled;
    ProcessExitSource src(child.processIdentifier(), q);
    src.setEventHandler([&] { ++fired; });
    src.setCancelHandler([&] { cancelled.signal(); });
    src.resume();
    src.cancel();
    // The child is ended only once the cancel handler has run, so its exit falls clearly after the
    // cancellation.
    EXPECT_TRUE(cancelled.waitFor(5s));
    child.terminate();
    child.waitUntilExit();
    std::this_thread::sleep_for(50ms);
    q.sync([] {});
    EXPECT_EQ(fired.load(), 0);
}

TEST(Dispatch, MainQueueRunsOnTheMainThreadThroughTheRunLoop) {
    ASSERT_TRUE(isMainThread());
    // Starts as true, so that finding false later proves the pool block ran.
    std::atomic<bool> poolIsMain{true};
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> mainIsCurrent{false};
    Queue::global().async([&] {
        poolIsMain = isMainThread();
        Queue::main().async([&] {
            ranOnMain = isMainThread();
            mainIsCurrent = Queue::main().isCurrent();
        });
    });
    // The main queue's block runs on this very thread from within the loop. It has therefore
    // finished, with mainIsCurrent set too, by the time the condition is tested again.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return ranOnMain.load(); }, Clock::now() + 10s));
    EXPECT_FALSE(poolIsMain.load());
    EXPECT_TRUE(mainIsCurrent.load());
    // Being on the main thread is not enough: outside a block, the main queue is not current.
    EXPECT_FALSE(Queue::main().isCurrent());

    // stop() from another thread ends run().
    Queue::global().after(30ms, [] { RunLoop::main().stop(); });
    auto start = Clock::now();
    // This run has no condition or time limit, so the delayed stop is what lets it return.
    RunLoop::main().run();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(RunLoop::main().isRunning());
}

TEST(Dispatch, NestedRunsServeTheMainQueueAndIdleBlocksComeLast) {
    std::vector<std::string> order;
    bool innerDone = false;
    Queue::main().async([&] {
        order.push_back("outer-start");
        Queue::main().async([&] { order.push_back("queued-inside"); });
        // Registered before "queued-inside-2" but expected after it: idle blocks wait until the
        // queue is empty, whatever the order of submission.
        whenMainQueueIdle([&] {
            order.push_back("idle");
            innerDone = true;
        });
        Queue::main().async([&] { order.push_back("queued-inside-2"); });
        // The outer block is still on the stack here. The nested run has to serve the queue
        // meanwhile, or innerDone would stay false until the time limit.
        RunLoop::main().runUntil([&] { return innerDone; }, Clock::now() + 5s);
        order.push_back("outer-end");
    });
    bool outer =
        RunLoop::main().runUntil([&] { return !order.empty() && order.back() == "outer-end"; }, Clock::now() + 10s);
    ASSERT_TRUE(outer);
    EXPECT_EQ(order,
              (std::vector<std::string>{"outer-start", "queued-inside", "queued-inside-2", "idle", "outer-end"}));
}

TEST(Dispatch, MainQueueWakeUpHookForAnOuterEventLoop) {
    std::atomic<int> wakes{0};
    setMainQueueWakeUp([&] { ++wakes; });
    int ran = 0;
    // The sync ensures the block is on the main queue before the checks below. It must stay there
    // until the drain, as a wake-up only announces work.
    Queue::global().sync([&] { Queue::main().async([&] { ++ran; }); });
    EXPECT_GE(wakes.load(), 1);
    EXPECT_TRUE(mainQueueHasWork());
    // Returns the number of blocks it ran, here the single one queued above.
    EXPECT_EQ(drainMainQueue(), 1u);
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(mainQueueHasWork());
    // The hook refers to the local wakes, so it must be removed before this test returns.
    setMainQueueWakeUp({});
    // A serial queue targeting the main queue runs on the main thread.
    auto onMain = Queue::serial("com.fennik.test.on-main", QoS::Unspecified, Queue::main());
    std::atomic<bool> wasMain{false};
    onMain.async([&] { wasMain = isMainThread() && Queue::main().isCurrent(); });
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return wasMain.load(); }, Clock::now() + 5s));
}
