// A folder read ahead is read once: by the worker or the walk that claims it
// first; whoever needs it done waits for whoever holds it.
#include "copyengine/walk/ReadAhead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using mlcopy::ClaimSignal;
using mlcopy::ClaimState;
using mlcopy::ReadAheadClaim;

TEST(ReadAheadClaim, TheFirstClaimReadsAndNoOneReadsAgain) {
    ClaimSignal signal;
    ReadAheadClaim walkFirst(signal);
    int reads = 0;
    walkFirst.runOrWait([&] { ++reads; });
    walkFirst.runIfQueued([&] { ++reads; });
    walkFirst.runOrWait([&] { ++reads; });
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(walkFirst.state(), ClaimState::done);

    ReadAheadClaim workerFirst(signal);
    workerFirst.runIfQueued([&] { ++reads; });
    workerFirst.runOrWait([&] { ++reads; });
    EXPECT_EQ(reads, 2);
}

TEST(ReadAheadClaim, ACancelledFolderIsNeverRead) {
    ClaimSignal signal;
    ReadAheadClaim claim(signal);
    claim.cancelOrWait();
    EXPECT_EQ(claim.state(), ClaimState::done);
    bool read = false;
    claim.runIfQueued([&] { read = true; });
    claim.runOrWait([&] { read = true; });
    EXPECT_FALSE(read);
}

// The walk reaching (or passing) a folder that a worker is reading waits for
// that read to end instead of reading it too or going on without it.
TEST(ReadAheadClaim, WaitsForTheReadUnderWay) {
    for (bool cancel : {false, true}) {
        ClaimSignal signal;
        ReadAheadClaim claim(signal);
        std::promise<void> started, release;
        std::atomic<bool> finished{false};
        std::thread worker([&] {
            claim.runIfQueued([&] {
                started.set_value();
                release.get_future().wait();
                finished = true;
            });
        });
        started.get_future().wait();
        EXPECT_EQ(claim.state(), ClaimState::running);
        auto walk = std::async(std::launch::async, [&] {
            bool readAgain = false;
            if (cancel)
                claim.cancelOrWait();
            else
                claim.runOrWait([&] { readAgain = true; });
            return std::make_pair(readAgain, finished.load());
        });
        EXPECT_EQ(walk.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "did not wait";
        release.set_value();
        auto [readAgain, sawFinished] = walk.get();
        worker.join();
        EXPECT_FALSE(readAgain);
        EXPECT_TRUE(sawFinished) << (cancel ? "cancel" : "run") << " returned before the read ended";
    }
}
