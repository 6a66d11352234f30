#pragma once
// User notifications: org.freedesktop.Notifications.Notify on the session bus.
// A notification counts as delivered when the call returned an id. Where no
// notification server answers (no session bus, or no server on it), the post
// fails with an error and nothing else happens.
//
// Notification servers show every notification whichever window is in front,
// so there is no "show even while in front" request to make.
//
//   platform::UserNotification n{"Mirrorlark", "Copy Succeeded", "Data was copied."};
//   auto id = platform::postUserNotification(n);
#include "platform/base/MLError.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace platform {

struct UserNotification {
    std::string applicationName;  // the sender as the server shows it
    std::string title;            // summary
    std::string informativeText;  // body
    std::string iconName;         // a freedesktop icon name, or empty
    std::string desktopEntry;     // the sender's desktop file name without ".desktop" (hint "desktop-entry"), or empty
};

// Posts on the session bus and waits up to `timeout` for the server's answer;
// the id the server gave, or why nothing was delivered.
std::expected<std::uint32_t, MLError> postUserNotification(
    const UserNotification& notification, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace platform
