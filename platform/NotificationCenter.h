#pragma once
// Notifications within a process: observers register for a name (and optionally
// one sender) with a block; a notification is posted now, as soon as possible
// (after the main queue's current work), or when the main queue is idle, and queued
// notifications are coalesced by name and/or sender. Observers always run on the
// main queue: a post from the main thread delivers at once, a post from any other
// thread is handed to the main queue.
//
//   auto& nc = platform::NotificationCenter::defaultCenter();
//   auto token = nc.addObserver("MLSettingsChanged", doc, [](const platform::Notification& n) { ... });
//   nc.post("MLSettingsChanged", doc);
//   nc.enqueue({"MLRefresh", doc}, platform::PostingStyle::WhenIdle);
//   nc.removeObserver(token);
//
// Property observation uses explicit observer lists: Observable<T> below.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct Notification {
    std::string name;
    // The sender's identity: what observers and coalescing match on (none: nullptr).
    const void* sender = nullptr;
    // What the notification carries as its object (often the sender itself).
    std::any object;
    std::map<std::string, std::any> userInfo;
};

enum class PostingStyle { Now, AsSoonAsPossible, WhenIdle };

// Which queued notifications a new one replaces (both flags: same name and sender).
enum Coalescing : unsigned { NoCoalescing = 0, CoalescingOnName = 1, CoalescingOnSender = 2 };

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;
    using Token = std::uint64_t;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    // `name`: none for every name. `sender`: nullptr for any sender. `owner`:
    // whom removeObserver(owner...) matches (may be nullptr).
    Token addObserver(std::optional<std::string> name, const void* sender, Handler handler,
                      const void* owner = nullptr);
    void removeObserver(Token token);
    // Every observer of `owner`, narrowed to a name and/or sender when given.
    void removeObserver(const void* owner, std::optional<std::string> name = std::nullopt,
                        const void* sender = nullptr);

    // Posts now (delivered before this returns when called on the main thread).
    void post(const Notification& n);
    void post(std::string name, const void* sender = nullptr, std::any object = {},
              std::map<std::string, std::any> userInfo = {});
    // Queues with coalescing: a new notification replaces queued ones it matches
    // (and posting it Now also drops the matching queued ones).
    void enqueue(Notification n, PostingStyle style, unsigned coalesce = CoalescingOnName | CoalescingOnSender);
    // Drops queued notifications matching `n` under `coalesce`.
    void dequeueMatching(const Notification& n, unsigned coalesce);

    struct State;

private:
    std::shared_ptr<State> s_;
};

// A value with an explicit list of observers, told of every change on the thread
// that sets it (old value, new value).
template <class T>
class Observable {
public:
    using Observer = std::function<void(const T& oldValue, const T& newValue)>;
    using Token = std::uint64_t;

    explicit Observable(T initial = T{}) : value_(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    T get() const {
        std::lock_guard lk(mu_);
        return value_;
    }

    // Sets the value and tells every observer (even when it did not change, as
    // a setter does).
    void set(T v) {
        std::vector<std::shared_ptr<Entry>> entries;
        T old = [&] {
            std::lock_guard lk(mu_);
            entries = entries_;
            return std::exchange(value_, v);
        }();
        for (auto& e : entries)
            if (e->alive) e->observer(old, v);
    }

    // `initial`: also calls the observer at once with the current value as both.
    Token observe(Observer o, bool initial = false) {
        auto e = std::make_shared<Entry>();
        e->observer = std::move(o);
        Token t = 0;
        T now = [&] {
            std::lock_guard lk(mu_);
            t = e->token = ++next_;
            entries_.push_back(e);
            return value_;
        }();
        if (initial) e->observer(now, now);
        return t;
    }

    void removeObserver(Token t) {
        std::lock_guard lk(mu_);
        std::erase_if(entries_, [&](auto& e) {
            if (e->token != t) return false;
            e->alive = false;
            return true;
        });
    }

    std::size_t observerCount() const {
        std::lock_guard lk(mu_);
        return entries_.size();
    }

private:
    struct Entry {
        Token token = 0;
        Observer observer;
        std::atomic<bool> alive{true};
    };
    mutable std::mutex mu_;
    T value_;
    std::vector<std::shared_ptr<Entry>> entries_;
    Token next_ = 0;
};

}  // namespace platform
