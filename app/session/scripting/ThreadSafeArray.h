#pragma once
// An array shared between threads: reads run as synchronous blocks on a
// concurrent queue (side by side), writes as asynchronous barrier blocks (alone,
// after the reads before them); a read issued after a write sees the write.
#include "platform/Dispatch.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

template <class T>
class ThreadSafeArray {
public:
    explicit ThreadSafeArray(std::string label)
        : pipeline_(platform::dispatch::Queue::concurrent(std::move(label), platform::dispatch::QoS::Default)) {}

    const platform::dispatch::Queue& pipeline() const { return pipeline_; }

    size_t count() const {
        size_t n = 0;
        pipeline_.sync([&] { n = buffer_.size(); });
        return n;
    }
    bool isEmpty() const { return count() == 0; }
    std::optional<T> first() const {
        std::optional<T> out;
        pipeline_.sync([&] {
            if (!buffer_.empty()) out = buffer_.front();
        });
        return out;
    }
    std::optional<T> at(size_t index) const {
        std::optional<T> out;
        pipeline_.sync([&] {
            if (index < buffer_.size()) out = buffer_[index];
        });
        return out;
    }
    // The index of the first element for which `match` holds.
    std::optional<size_t> firstIndex(const std::function<bool(const T&)>& match) const {
        std::optional<size_t> out;
        pipeline_.sync([&] {
            for (size_t i = 0; i < buffer_.size(); ++i)
                if (match(buffer_[i])) {
                    out = i;
                    break;
                }
        });
        return out;
    }
    bool contains(const std::function<bool(const T&)>& match) const { return firstIndex(match).has_value(); }
    std::vector<T> all() const {
        std::vector<T> out;
        pipeline_.sync([&] { out = buffer_; });
        return out;
    }

    void append(T value) {
        pipeline_.barrierAsync([this, v = std::move(value)]() mutable { buffer_.push_back(std::move(v)); });
    }
    // Removes the first element for which `match` holds.
    void removeFirst(std::function<bool(const T&)> match) {
        pipeline_.barrierAsync([this, m = std::move(match)] {
            for (auto it = buffer_.begin(); it != buffer_.end(); ++it)
                if (m(*it)) {
                    buffer_.erase(it);
                    break;
                }
        });
    }

private:
    platform::dispatch::Queue pipeline_;
    std::vector<T> buffer_;
};
