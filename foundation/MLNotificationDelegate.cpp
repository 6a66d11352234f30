/*
 * Releases a semaphore for each delivery and reads from the user information whether to present a
 * notification.
 */
#include "foundation/MLNotificationDelegate.h"

MLNotificationDelegate& MLNotificationDelegate::sharedInstance() {
    static MLNotificationDelegate instance;
    return instance;
}

void MLNotificationDelegate::userNotificationCenterDidDeliverNotification(const platform::plist::Value&) {
    delivered_.release();
}

bool MLNotificationDelegate::userNotificationCenterShouldPresentNotification(
    const platform::plist::Value& userInfo) const {
    const platform::plist::Value* force = userInfo.find("forceDisplay");
    // The order matters: the null test guards isBool(), which in turn guards asBool().
    return force && force->isBool() && force->asBool();
}
