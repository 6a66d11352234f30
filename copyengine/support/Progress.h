#pragma once
// The counters of a copy and the ":PROGRESS:" and summary lines built from them.
#include <cstdint>
#include <cstdio>
#include <functional>

namespace mlcopy {

struct CounterGroup {
    int64_t blocks = 0;  // 512-byte units
    uint64_t files = 0, symlinks = 0, dirs = 0;
};

struct Counters {
    CounterGroup total, read, write, skip;
};

class ProgressReporter {
public:
    // `now` answers whole seconds; `refreshTotalBlocks` answers the source's
    // used 512-byte blocks (or a negative number when it cannot be read).
    ProgressReporter(Counters& c, bool enabled, FILE* out, std::function<int64_t()> now,
                     std::function<int64_t()> refreshTotalBlocks)
        : c_(c), enabled_(enabled), out_(out), now_(std::move(now)), refresh_(std::move(refreshTotalBlocks)) {}

    // x = 0.001 at the start, 0 after each entry and data step, 1.0 after the
    // last entry, -1.0 for the summary.
    void report(float x);
    // Blocks already counted as evaluated whose data is still being copied:
    // the fraction leaves them out until they are done.
    void setPendingBlocks(std::function<int64_t()> f) { pending_ = std::move(f); }

private:
    Counters& c_;
    bool enabled_;
    FILE* out_;
    std::function<int64_t()> now_;
    std::function<int64_t()> refresh_;
    std::function<int64_t()> pending_;
    bool started_ = false;
    int64_t start_ = 0, lastTime_ = 0;
    float lastFraction_ = 0;
};

}  // namespace mlcopy
