/*
 * Checks when a notification is shown and how its delivery is signalled. The decision depends on
 * the user information alone, while deliveries are counted in a semaphore that another thread can
 * wait on. A last test compares the shared instance as seen from two threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "foundation/MLNotificationDelegate.h"

using platform::plist::Dict;
using platform::plist::Value;

// The value must be a Boolean true. A number 1 or the text "YES" is not converted.
TEST(NotificationDelegate, ForceDisplayDecides) {
    MLNotificationDelegate d;
    struct Case {
        const char* name;
        Value userInfo;
        bool present;
    } cases[] = {
        {"forced", Dict{{"forceDisplay", true}}, true},
        {"not forced", Dict{{"forceDisplay", false}}, false},
        {"no key", Dict{{"other", true}}, false},
        {"no user information", Value(), false},
        {"a number is no Boolean", Dict{{"forceDisplay", 1}}, false},
        {"a text is no Boolean", Dict{{"forceDisplay", "YES"}}, false},
        {"user information not a dictionary", platform::plist::Array{true}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(d.userNotificationCenterShouldPresentNotification(c.userInfo), c.present) << c.name;
}

TEST(NotificationDelegate, EveryDeliverySignalsOnce) {
    MLNotificationDelegate d;
    std::thread centre([&] {
        d.userNotificationCenterDidDeliverNotification(Value());
        d.userNotificationCenterDidDeliverNotification(Dict{{"forceDisplay", true}});
    });
    // Signals are counted, so two deliveries made before the first wait still satisfy both waits.
    EXPECT_TRUE(d.delivered().try_acquire_for(std::chrono::seconds(10)));
    EXPECT_TRUE(d.delivered().try_acquire_for(std::chrono::seconds(10)));
    centre.join();
    // After the join no delivery can still be under way, so a third signal would mean one was
    // counted twice.
    EXPECT_FALSE(d.delivered().try_acquire_for(std::chrono::milliseconds(50)));
}

TEST(NotificationDelegate, OneSharedInstance) {
    MLNotificationDelegate* fromThread = nullptr;
    std::thread t([&] { fromThread = &MLNotificationDelegate::sharedInstance(); });
    MLNotificationDelegate* here = &MLNotificationDelegate::sharedInstance();
    // Joining first makes the thread's write to fromThread visible here.
    t.join();
    EXPECT_EQ(here, fromThread);
}
