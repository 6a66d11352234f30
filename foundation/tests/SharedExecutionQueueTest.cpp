/*
 * Tests that the serial queues MLSharedExecutionQueue hands out run through its one shared queue,
 * so blocks of different children never overlap while each child keeps its own order. Probe blocks
 * go to two children and to the shared queue itself, and empty sync calls drain the queues before
 * the counters are read. Other tests check which queues count as current inside a child's block,
 * and that several threads get the same instance.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/MLSharedExecutionQueue.h"

using platform::dispatch::QoS;
using platform::dispatch::Queue;

namespace {

// Records, for blocks that each hold the "inside" flag for a while, whether two
// of them were ever inside at the same time.
struct OverlapProbe {
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::atomic<int> ran{0};
    // Guards order. The lock matters when the tested rule is broken: overlapping blocks would
    // otherwise race in push_back.
    std::mutex m;
    std::vector<std::string> order;

    void block(const std::string& name) {
        int now = ++inside;
        int seen = maxInside.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends
        // once the stored value is at least now: with 1 stored and now at 2, it stores 2.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {}
        // Staying inside for a while makes an overlap likely to be noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        {
            std::lock_guard lk(m);
            order.push_back(name);
        }
        --inside;
        ++ran;
    }
};

}  // namespace

TEST(SharedExecutionQueue, TwoChildQueuesNeverOverlap) {
    auto& shared = MLSharedExecutionQueue::sharedInstance();
    Queue command = shared.addAncestorQueueWithLabel("com.fennik.mirrorlark.commandQueue");
    Queue da = shared.addAncestorQueueWithQoS("com.fennik.mirrorlark.mldiskmanager.daqueue", QoS::UserInitiated);
    EXPECT_EQ(command.label(), "com.fennik.mirrorlark.commandQueue");
    // A child asked for by label alone gets Utility.
    EXPECT_EQ(command.qos(), QoS::Utility);
    EXPECT_EQ(da.qos(), QoS::UserInitiated);
    EXPECT_TRUE(command.isSerial() && da.isSerial());
    EXPECT_EQ(command.target(), shared.executionQueue());
    EXPECT_EQ(da.target(), shared.executionQueue());

    OverlapProbe probe;
    constexpr int kEach = 20;
    // Submitted from two threads at the same time.
    std::thread a([&] {
        // i is copied because it changes before the block runs; probe is held by reference and
        // must outlive the blocks.
        for (int i = 0; i < kEach; ++i) command.async([&, i] { probe.block("c" + std::to_string(i)); });
    });
    std::thread b([&] {
        for (int i = 0; i < kEach; ++i) da.async([&, i] { probe.block("d" + std::to_string(i)); });
    });
    a.join();
    b.join();
    shared.executionQueue().async([&] { probe.block("eq"); });
    // Wait for all of them from this (non-queue) thread.
    command.sync([] {});
    // An empty sync on a serial queue returns after the blocks queued there earlier. Each queue is
    // drained, since one child's end says nothing about the other's backlog.
    da.sync([] {});
    shared.executionQueue().sync([] {});
    EXPECT_EQ(probe.ran.load(), 2 * kEach + 1);
    EXPECT_EQ(probe.maxInside.load(), 1);

    // Each child keeps its own order.
    std::vector<std::string> c, d;
    // The block named "eq" falls into neither list.
    for (const auto& n : probe.order) {
        if (n[0] == 'c') c.push_back(n);
        if (n[0] == 'd') d.push_back(n);
    }
    ASSERT_EQ(c.size(), std::size_t(kEach));
    ASSERT_EQ(d.size(), std::size_t(kEach));
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(c[i], "c" + std::to_string(i));
        EXPECT_EQ(d[i], "d" + std::to_string(i));
    }
}

TEST(SharedExecutionQueue, BlocksOfAChildRunAsBlocksOfTheSharedQueue) {
    auto& shared = MLSharedExecutionQueue::sharedInstance();
    Queue child = shared.addAncestorQueueWithLabel("com.fennik.mirrorlark.test.child");
    bool onShared = false, onChild = false;
    // sync returns after the block has run, so the plain flags can be read below.
    child.sync([&] {
        onShared = shared.executionQueue().isCurrent();
        onChild = child.isCurrent();
    });
    EXPECT_TRUE(onShared);
    EXPECT_TRUE(onChild);
    EXPECT_EQ(shared.executionQueue().label(), "com.fennik.mirrorlark.transcript.EQ");
    EXPECT_EQ(shared.executionQueue().qos(), QoS::Unspecified);
    EXPECT_EQ(shared.description(), "description not yet implemented");
}

TEST(SharedExecutionQueue, OneInstanceAcrossThreads) {
    std::vector<MLSharedExecutionQueue*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &MLSharedExecutionQueue::sharedInstance(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}
