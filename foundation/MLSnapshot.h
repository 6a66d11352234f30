#pragma once
// One local snapshot of a volume, given by the name the snapshot tool lists
// (com.apple.TimeMachine.2023-05-14-093012.local), or the moment "Now".
#include <chrono>
#include <memory>
#include <optional>
#include <string>

class MLSnapshot {
public:
    using Date = std::chrono::system_clock::time_point;

    // The snapshot "Now".
    MLSnapshot();
    // The snapshot of that name; none when the name is not a snapshot name.
    static std::shared_ptr<MLSnapshot> make(const std::string& name);

    const std::string& id() const { return id_; }
    void setId(const std::string& id) { id_ = id; }
    const std::string& ts() const { return ts_; }
    void setTs(const std::string& ts) { ts_ = ts; }

    // The moment the snapshot stands for: computed from ts on first read, then kept.
    // The date part is wall-clock time read at the current zone's present offset.
    Date date() const;
    // "Now", or the date in the user's locale (full date, medium time).
    std::string description() const;

    friend bool operator<(const MLSnapshot& a, const MLSnapshot& b) { return a.date() < b.date(); }

private:
    MLSnapshot(std::string id, std::string ts) : id_(std::move(id)), ts_(std::move(ts)) {}
    std::string id_;
    std::string ts_;
    mutable std::optional<Date> date_;
};
