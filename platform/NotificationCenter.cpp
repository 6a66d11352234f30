/*
 * Delivers notifications to registered observers on the main thread, at once or through two
 * queues. A post from the main thread runs the handlers directly, a post from another thread hops
 * to the main queue, and enqueue stores the notification in a list that one scheduled drain later
 * empties through the same delivery. One mutex guards the observers, both lists and their flags,
 * and it is released before handlers run, so a handler may add, remove, post or enqueue. Scheduled
 * blocks share ownership of the state and so can outlive the center.
 */
#include "platform/NotificationCenter.h"

#include <atomic>
#include <deque>
#include <utility>

#include "platform/Dispatch.h"

namespace platform {

namespace {

struct Observer {
    NotificationCenter::Token token = 0;
    std::optional<std::string> name;
    const void* sender = nullptr;
    const void* owner = nullptr;
    NotificationCenter::Handler handler;
    // Cleared under the mutex on removal but read without it during delivery, hence atomic.
    std::atomic<bool> alive{true};
};

bool matches(const Notification& queued, const Notification& n, unsigned coalesce) {
    // With no flags both tests below would be skipped and every queued notification would match.
    if (coalesce == NoCoalescing) return false;
    if ((coalesce & CoalescingOnName) && queued.name != n.name) return false;
    if ((coalesce & CoalescingOnSender) && queued.sender != n.sender) return false;
    return true;
}

}  // namespace

struct NotificationCenter::State : std::enable_shared_from_this<NotificationCenter::State> {
    std::mutex mu;
    Token next = 0;
    std::vector<std::shared_ptr<Observer>> observers;
    std::deque<Notification> asap, idle;
    // True from the enqueue that schedules a drain until that drain takes the list, so a burst
    // shares one drain.
    bool asapScheduled = false, idleScheduled = false;

    void deliver(const Notification& n) {
        std::vector<std::shared_ptr<Observer>> targets;
        {
            std::lock_guard lk(mu);
            for (auto& o : observers)
                if ((!o->name || *o->name == n.name) && (!o->sender || o->sender == n.sender)) targets.push_back(o);
        }
        // An observer removed by an earlier one in this delivery is not called.
        for (auto& o : targets)
            if (o->alive) o->handler(n);
    }

    void post(const Notification& n) {
        if (dispatch::isMainThread()) {
            deliver(n);
            return;
        }
        auto self = shared_from_this();
        dispatch::Queue::main().async([self, n] { self->deliver(n); });
    }

    void drain(std::deque<Notification>& list, bool& scheduled) {
        std::deque<Notification> now;
        {
            std::lock_guard lk(mu);
            // Taking the list and clearing the flag under one lock means that a notification a
            // handler enqueues goes to the fresh list and schedules its own drain.
            now.swap(list);
            scheduled = false;
        }
        for (auto& n : now) deliver(n);
    }

    // The caller must hold mu. Both lists are searched, so an AsSoonAsPossible notification can
    // replace an idle one.
    void removeMatching(const Notification& n, unsigned coalesce) {
        auto drop = [&](const Notification& q) { return matches(q, n, coalesce); };
        std::erase_if(asap, drop);
        std::erase_if(idle, drop);
    }
};

NotificationCenter::NotificationCenter() : s_(std::make_shared<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* c = new NotificationCenter;  // lives as long as the process
    return *c;
}

NotificationCenter::Token NotificationCenter::addObserver(std::optional<std::string> name, const void* sender,
                                                          Handler handler, const void* owner) {
    auto o = std::make_shared<Observer>();
    o->name = std::move(name);
    o->sender = sender;
    o->owner = owner;
    o->handler = std::move(handler);
    std::lock_guard lk(s_->mu);
    o->token = ++s_->next;
    s_->observers.push_back(o);
    return o->token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lk(s_->mu);
    std::erase_if(s_->observers, [&](auto& o) {
        if (o->token != token) return false;
        // A delivery in progress may still hold this observer in its snapshot; the flag keeps it
        // from being called.
        o->alive = false;
        return true;
    });
}

void NotificationCenter::removeObserver(const void* owner, std::optional<std::string> name, const void* sender) {
    std::lock_guard lk(s_->mu);
    std::erase_if(s_->observers, [&](auto& o) {
        if (o->owner != owner) return false;
        // Given a name, an observer registered for every name stays, since an empty optional
        // differs from it.
        if (name && o->name != name) return false;
        if (sender && o->sender != sender) return false;
        o->alive = false;
        return true;
    });
}

void NotificationCenter::post(const Notification& n) { s_->post(n); }

void NotificationCenter::post(std::string name, const void* sender, std::any object,
                              std::map<std::string, std::any> userInfo) {
    post(Notification{std::move(name), sender, std::move(object), std::move(userInfo)});
}

void NotificationCenter::enqueue(Notification n, PostingStyle style, unsigned coalesce) {
    std::shared_ptr<State> s = s_;
    bool scheduleAsap = false, scheduleIdle = false;
    {
        std::lock_guard lk(s->mu);
        s->removeMatching(n, coalesce);
        if (style == PostingStyle::AsSoonAsPossible) {
            s->asap.push_back(n);
            scheduleAsap = !std::exchange(s->asapScheduled, true);
        } else if (style == PostingStyle::WhenIdle) {
            s->idle.push_back(n);
            scheduleIdle = !std::exchange(s->idleScheduled, true);
        }
    }
    if (style == PostingStyle::Now) {
        // Must run after the lock above is released: handlers may lock the same non-recursive
        // mutex.
        s->post(n);
        return;
    }
    if (scheduleAsap) dispatch::Queue::main().async([s] { s->drain(s->asap, s->asapScheduled); });
    if (scheduleIdle) dispatch::whenMainQueueIdle([s] { s->drain(s->idle, s->idleScheduled); });
}

void NotificationCenter::dequeueMatching(const Notification& n, unsigned coalesce) {
    std::lock_guard lk(s_->mu);
    s_->removeMatching(n, coalesce);
}

}  // namespace platform
