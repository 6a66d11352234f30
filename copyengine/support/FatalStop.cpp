/*
 * Lets one failing thread bring the others to a halt before the process exits. The first caller of
 * requestFatalStop takes the reporter slot, raises the stopping flag, wakes the registered
 * condition variables and waits for the enrolled threads to count themselves as stopped. They get
 * there through stopIfFatal, which parks them in stayStopped. stateMutex guards the counts and the
 * waker list, while the flag and the reporter are atomics, so a step boundary takes no lock in
 * normal running.
 */
#include "copyengine/support/FatalStop.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace mlcopy {

namespace {

std::atomic<bool> stopping{false};
std::atomic<std::thread::id> reporter{};

// Enrolled threads, and how many of them have stopped.
std::mutex stateMutex;
std::condition_variable stateChanged;
size_t enrolled = 0, stopped = 0;
std::vector<StopWaker*> wakers;
thread_local bool enrolledHere = false;

// A stopped thread, or a second reporter, waits here for the end.
[[noreturn]] void stayStopped() {
    if (enrolledHere) {
        std::lock_guard<std::mutex> lock(stateMutex);
        ++stopped;
        stateChanged.notify_all();
    }
    for (;;) pause();
}

}  // namespace

bool fatalStopRequested() { return stopping.load(std::memory_order_acquire); }

void requestFatalStop() {
    std::thread::id none{};
    const std::thread::id self = std::this_thread::get_id();
    // A failed exchange stores the current reporter's id in `none`, which tells a repeated call by
    // the reporter from a second failing thread.
    if (!reporter.compare_exchange_strong(none, self)) {
        if (none == self) return;  // the reporter again, on its way to the end
        stayStopped();
    }
    stopping.store(true, std::memory_order_release);
    std::unique_lock<std::mutex> lock(stateMutex);
    for (StopWaker* waker : wakers) {
        // stateMutex is held while a waiter's mutex is taken, so a thread must give up its own
        // mutex before it stops or ends its enrolment, or the two could deadlock.
        std::lock_guard<std::mutex> wakerLock(waker->mutex_);
        waker->cv_.notify_all();
    }
    // The reporter does not wait for itself: with three enrolled threads, one of them reporting,
    // two stops are enough.
    const size_t others = enrolled - (enrolledHere ? 1 : 0);
    stateChanged.wait_for(lock, std::chrono::seconds(5), [others] { return stopped >= others; });
}

void stopIfFatal() {
    if (!fatalStopRequested() || reporter.load() == std::this_thread::get_id()) return;
    stayStopped();
}

StopEnrolment::StopEnrolment() {
    std::lock_guard<std::mutex> lock(stateMutex);
    ++enrolled;
    enrolledHere = true;
}

StopEnrolment::~StopEnrolment() {
    std::lock_guard<std::mutex> lock(stateMutex);
    --enrolled;
    enrolledHere = false;
    stateChanged.notify_all();
}

StopWaker::StopWaker(std::mutex& mutex, std::condition_variable& cv) : mutex_(mutex), cv_(cv) {
    std::lock_guard<std::mutex> lock(stateMutex);
    wakers.push_back(this);
}

StopWaker::~StopWaker() {
    std::lock_guard<std::mutex> lock(stateMutex);
    wakers.erase(std::find(wakers.begin(), wakers.end(), this));
}

}  // namespace mlcopy
