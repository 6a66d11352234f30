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

private:
    void worker();
    std::mutex m_;
    std::condition_variable cv_, done_;
    std::deque<std::function<void()>*> queue_;
    size_t pending_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace mlcopy
