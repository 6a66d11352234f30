/*
 * Checks which observers a notification reaches, in which order, on which thread and how often.
 * Direct posts are compared right away, while queued ones and those from other threads arrive only
 * when settle() runs the main queue, so tests look at the record before and after that call.
 * Recorder turns each delivery into a short string, and whole vectors are compared, so a missing,
 * extra or misplaced delivery fails. The last test covers Observable, which reports value changes
 * to its observers directly.
 */
#include "platform/NotificationCenter.h"

#include <any>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Dispatch.h"
#include "platform/RunLoop.h"

using platform::Notification;
using platform::NotificationCenter;
using platform::PostingStyle;
using platform::RunLoop;
using namespace std::chrono_literals;
namespace dispatch = platform::dispatch;

namespace {

// Runs the main queue until everything queued (including idle work) is done.
void settle() {
    // The idle callback sets the flag once the queue has drained. The 5-second deadline turns a
    // stuck queue into a failure, and the ASSERT leaves only this function, not the test that
    // called it.
    bool done = false;
    dispatch::whenMainQueueIdle([&] { done = true; });
    RunLoop::main().runUntil([&] { return done; }, dispatch::Clock::now() + 5s);
    ASSERT_TRUE(done);
}

// Writes "tag:name", plus ":i" when userInfo has an int under "i", so tag "o", name "N" and i = 2
// give "o:N:2". The handlers hold a pointer to the recorder, so it must be alive and in place at
// each delivery.
struct Recorder {
    std::vector<std::string> got;
    NotificationCenter::Handler handler(std::string tag) {
        return [this, tag](const Notification& n) {
            std::string extra;
            if (auto it = n.userInfo.find("i"); it != n.userInfo.end())
                extra = ":" + std::to_string(std::any_cast<int>(it->second));
            got.push_back(tag + ":" + n.name + extra);
        };
    }
};

}  // namespace

TEST(NotificationCenter, PostNowReachesMatchingObserversAtOnce) {
    NotificationCenter nc;
    // Only the addresses matter here: they serve as the identities of two senders.
    int docA = 0, docB = 0;
    Recorder r;
    nc.addObserver("Changed", &docA, r.handler("a"));
    nc.addObserver("Changed", nullptr, r.handler("any"));
    nc.addObserver(std::nullopt, nullptr, r.handler("all"));
    nc.addObserver("Other", &docA, r.handler("other"));
    nc.post("Changed", &docA);
    // A null sender or a missing name in the registration matches anything. The "other" observer
    // has the right sender but the wrong name, and deliveries follow the order of registration.
    EXPECT_EQ(r.got, (std::vector<std::string>{"a:Changed", "any:Changed", "all:Changed"}));
    r.got.clear();
    nc.post("Changed", &docB);
    EXPECT_EQ(r.got, (std::vector<std::string>{"any:Changed", "all:Changed"}));
    r.got.clear();
    // A std::string and not a literal, because any_cast<std::string> throws if the any holds a
    // const char*.
    std::string payload = "object";
    nc.addObserver("Carry", nullptr, [&](const Notification& n) {
        r.got.push_back(std::any_cast<std::string>(n.object) + "/" + std::any_cast<std::string>(n.userInfo.at("k")));
    });
    nc.post("Carry", nullptr, payload, {{"k", std::string("v")}});
    EXPECT_EQ(r.got, (std::vector<std::string>{"all:Carry", "object/v"}));
}

TEST(NotificationCenter, PostsFromOtherThreadsAreDeliveredOnTheMainQueue) {
    NotificationCenter nc;
    std::atomic<int> delivered{0};
    std::atomic<bool> onMain{false};
    nc.addObserver("FromWorker", nullptr, [&](const Notification&) {
        onMain = dispatch::isMainThread();
        ++delivered;
    });
    // After join the post has returned, yet nothing may have been delivered, since the main queue
    // has not run.
    std::thread([&] { nc.post("FromWorker"); }).join();
    EXPECT_EQ(delivered.load(), 0) << "delivered off the main queue";
    settle();
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_TRUE(onMain.load());
}

TEST(NotificationCenter, QueuedStylesAndCoalescing) {
    int s1 = 0, s2 = 0;
    // With name and sender as the key, 0, 1 and 2 share s1 and only 2 remains, while 3 from s2
    // stands alone. By name only, all four are one group and 3 remains. Without coalescing all
    // four arrive.
    struct Case {
        const char* what;
        unsigned coalesce;
        PostingStyle style;
        std::vector<std::string> expected;
    } cases[] = {
        {"name and sender",
         platform::CoalescingOnName | platform::CoalescingOnSender,
         PostingStyle::AsSoonAsPossible,
         {"o:N:2", "o:N:3"}},
        {"name only", platform::CoalescingOnName, PostingStyle::AsSoonAsPossible, {"o:N:3"}},
        {"sender only", platform::CoalescingOnSender, PostingStyle::WhenIdle, {"o:N:2", "o:N:3"}},
        {"none", platform::NoCoalescing, PostingStyle::WhenIdle, {"o:N:0", "o:N:1", "o:N:2", "o:N:3"}},
        {"idle, name and sender",
         platform::CoalescingOnName | platform::CoalescingOnSender,
         PostingStyle::WhenIdle,
         {"o:N:2", "o:N:3"}},
    };
    for (auto& c : cases) {
        // A new center for each case, so that nothing queued or registered carries over.
        NotificationCenter nc;
        Recorder r;
        nc.addObserver("N", nullptr, r.handler("o"));
        // Senders s1, s1, s1, s2: the last one for each sender survives.
        const void* senders[] = {&s1, &s1, &s1, &s2};
        for (int i = 0; i < 4; ++i) nc.enqueue(Notification{"N", senders[i], {}, {{"i", i}}}, c.style, c.coalesce);
        EXPECT_TRUE(r.got.empty()) << c.what << ": queued notifications were delivered at once";
        settle();
        EXPECT_EQ(r.got, c.expected) << c.what;
    }
}

TEST(NotificationCenter, AsSoonAsPossibleBeforeIdleAndIdleAfterOtherWork) {
    NotificationCenter nc;
    std::vector<std::string> order;
    nc.addObserver(std::nullopt, nullptr, [&](const Notification& n) { order.push_back(n.name); });
    dispatch::Queue::main().async([&] {
        // Queued first but expected last: idle delivery waits until "block-after", which was
        // queued later, has run too.
        nc.enqueue({"Idle"}, PostingStyle::WhenIdle);
        nc.enqueue({"Soon"}, PostingStyle::AsSoonAsPossible);
        dispatch::Queue::main().async([&] { order.push_back("block-after"); });
        // Recorded before "Soon", because this block has to finish before the main queue goes on
        // to the next item.
        order.push_back("block");
    });
    settle();
    EXPECT_EQ(order, (std::vector<std::string>{"block", "Soon", "block-after", "Idle"}));
}

TEST(NotificationCenter, PostNowWithCoalescingDropsQueuedCopies) {
    NotificationCenter nc;
    Recorder r;
    nc.addObserver("X", nullptr, r.handler("o"));
    nc.enqueue({"X", nullptr, {}, {{"i", 1}}}, PostingStyle::AsSoonAsPossible);
    nc.enqueue({"X", nullptr, {}, {{"i", 2}}}, PostingStyle::WhenIdle);
    // Replaces the two queued copies, whatever their style, and is delivered within the call. The
    // second comparison, after settle(), shows that 1 and 2 do not turn up later.
    nc.enqueue({"X", nullptr, {}, {{"i", 3}}}, PostingStyle::Now);
    EXPECT_EQ(r.got, (std::vector<std::string>{"o:X:3"}));
    settle();
    EXPECT_EQ(r.got, (std::vector<std::string>{"o:X:3"}));

    nc.enqueue({"X", nullptr, {}, {{"i", 4}}}, PostingStyle::AsSoonAsPossible);
    // Takes number 4 out before the queue runs, so the count stays at the one delivery from
    // before.
    nc.dequeueMatching({"X"}, platform::CoalescingOnName);
    settle();
    EXPECT_EQ(r.got.size(), 1u);
}

TEST(NotificationCenter, RemovingObservers) {
    NotificationCenter nc;
    int owner = 0, doc = 0, otherDoc = 0;
    Recorder r;
    auto t = nc.addObserver("A", nullptr, r.handler("token"));
    nc.addObserver("A", &doc, r.handler("owned-doc"), &owner);
    nc.addObserver("A", &otherDoc, r.handler("owned-other"), &owner);
    nc.addObserver("B", nullptr, r.handler("owned-b"), &owner);
    nc.removeObserver(t);
    // Removes only what matches owner, name and sender together. The same owner's observers for
    // otherDoc and for "B" stay, and the wider removal by owner alone further down takes those.
    nc.removeObserver(&owner, std::string("A"), &doc);
    nc.post("A", &doc);
    nc.post("A", &otherDoc);
    nc.post("B");
    EXPECT_EQ(r.got, (std::vector<std::string>{"owned-other:A", "owned-b:B"}));
    r.got.clear();
    nc.removeObserver(&owner);
    nc.post("A", &otherDoc);
    nc.post("B");
    EXPECT_TRUE(r.got.empty());

    // An observer removed by an earlier observer of the same post is not called.
    NotificationCenter::Token second = 0;
    // Captures second by reference, because the token is assigned only after this observer is
    // registered. By the time of the post it holds the real value.
    nc.addObserver("C", nullptr, [&](const Notification&) {
        nc.removeObserver(second);
        r.got.push_back("first");
    });
    second = nc.addObserver("C", nullptr, r.handler("second"));
    nc.post("C");
    EXPECT_EQ(r.got, (std::vector<std::string>{"first"}));
}

TEST(Observable, TellsObserversOfEveryChange) {
    platform::Observable<std::string> status("Idle");
    std::vector<std::string> seen;
    // The final true asks for a call at once with the current value, which gives "Idle->Idle"
    // before any set().
    auto t = status.observe([&](const std::string& o, const std::string& n) { seen.push_back(o + "->" + n); }, true);
    status.set("Busy");
    // Setting an equal value is still reported, as "Busy->Busy", so observers cannot assume that
    // old and new differ.
    status.set("Busy");
    status.set("Done");
    EXPECT_EQ(status.get(), "Done");
    EXPECT_EQ(seen, (std::vector<std::string>{"Idle->Idle", "Idle->Busy", "Busy->Busy", "Busy->Done"}));
    status.removeObserver(t);
    status.set("Err ");
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(status.observerCount(), 0u);
}
