#pragma once
// A few threads that take over the per-item status reads of a folder (source
// and target side at once), so that the walk overlaps the file systems'
// latencies instead of waiting on one item after the other. The calling thread
// takes part and returns when every task is done.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mlcopy {

class WorkPool {
public:
    explicit WorkPool(unsigned threads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    void runAll(std::vector<std::function<void()>>& tasks);

    // Work that may finish later; drain() waits for all of it. When much is
    // waiting already, the caller does some of it itself.
    void submit(std::function<void()> task);
    void drain();
    bool hasWorkers() const { return !threads_.empty(); }

private:
    struct Item {
        std::function<void()>* fn;
        bool owned;
        size_t* counter;
    };
    void worker();
    bool runOne(std::unique_lock<std::mutex>& l);
    std::mutex m_;
    std::condition_variable cv_, done_;
    std::deque<Item> queue_;
    size_t pending_ = 0;
    size_t async_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace mlcopy
