#pragma once
// A folder read ahead of the walk by a worker is claimed once: by the worker
// that gets to it, or by the walk when it reaches the folder first (it then
// reads the folder itself instead of waiting), or cancelled when the walk
// passes the folder by. Whoever needs it done waits for whoever holds it.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "copyengine/support/FatalStop.h"

namespace mlcopy {

enum class ClaimState { queued, running, done };

// What the claims of one walk wait on.
struct ClaimSignal {
    std::mutex mutex;
    std::condition_variable changed;
    StopWaker waker{mutex, changed};  // a fatal error elsewhere ends the waits
};

class ReadAheadClaim {
public:
    explicit ReadAheadClaim(ClaimSignal& signal) : signal_(signal) {}
    ReadAheadClaim(const ReadAheadClaim&) = delete;
    ReadAheadClaim& operator=(const ReadAheadClaim&) = delete;

    // Runs `read` unless someone else claimed the folder first (a worker).
    template <class Read>
    void runIfQueued(Read&& read) {
        if (!take(ClaimState::running)) return;
        read();
        complete();
    }
    // Runs `read` when still queued, else waits until the one who has it is
    // done (the walk, which needs the folder now).
    template <class Read>
    void runOrWait(Read&& read) {
        if (take(ClaimState::running)) {
            read();
            complete();
        } else {
            wait();
        }
    }
    // Done without running when still queued, else waits for the end of the
    // run (a folder the walk passes by).
    void cancelOrWait() {
        if (!take(ClaimState::done)) wait();
    }
    ClaimState state() const { return state_.load(); }

private:
    bool take(ClaimState to) {
        ClaimState expected = ClaimState::queued;
        return state_.compare_exchange_strong(expected, to);
    }
    void complete() {
        {
            std::lock_guard<std::mutex> lock(signal_.mutex);
            state_.store(ClaimState::done);
        }
        signal_.changed.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(signal_.mutex);
        waitUnlessStopped(signal_.changed, lock, [this] { return state_.load() == ClaimState::done; });
    }

    ClaimSignal& signal_;
    std::atomic<ClaimState> state_{ClaimState::queued};
};

}  // namespace mlcopy
