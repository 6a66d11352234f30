#pragma once
// The user-notification centre's delegate: decides whether a notification is
// shown while the program is in front, and counts deliveries so that a caller
// can wait for its notification to have gone out.
#include <chrono>
#include <semaphore>

#include "platform/Plist.h"

class MLNotificationDelegate {
public:
    // The one delegate of the process, made on first use.
    static MLNotificationDelegate& sharedInstance();

    MLNotificationDelegate() = default;
    MLNotificationDelegate(const MLNotificationDelegate&) = delete;
    MLNotificationDelegate& operator=(const MLNotificationDelegate&) = delete;

    // A notification was delivered: signals `delivered` once.
    void userNotificationCenterDidDeliverNotification(const platform::plist::Value& userInfo);
    // The notification's "forceDisplay" Boolean; false without user information,
    // without the key, or for a value of another type.
    bool userNotificationCenterShouldPresentNotification(const platform::plist::Value& userInfo) const;

    // Signalled once per delivered notification. A waiter that must keep the main
    // queue running waits in short steps (try_acquire_for) between drains.
    std::counting_semaphore<>& delivered() { return delivered_; }

private:
    std::counting_semaphore<> delivered_{0};
};
