/*
 * Sends one desktop notification as a blocking method call, over a bus connection opened and
 * closed within the call. The message is built in the order of the method's parameters, each step
 * running only while the earlier ones succeeded. Once the connection is open, every exit goes
 * through one cleanup lambda.
 */
#include "platform/UserNotifications.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace platform {

namespace {

// Prefers the text of the bus error and otherwise describes the negative errno: -2 gives code 2
// and the system's text for ENOENT.
MLError busError(const char* what, int r, const sd_bus_error* e = nullptr) {
    std::string text = what;
    if (e && sd_bus_error_is_set(e)) {
        text += ": ";
        text += e->message ? e->message : e->name;
    } else if (r < 0) {
        text += ": ";
        text += std::strerror(-r);
    }
    return MLError("UserNotifications", r < 0 ? -r : r, text);
}

}  // namespace

std::expected<std::uint32_t, MLError> postUserNotification(const UserNotification& n,
                                                           std::chrono::milliseconds timeout) {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) return std::unexpected(busError("No session bus", r));
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The unref calls accept null, so this works at any stage. An error's text is already copied
    // into `result` before the bus error is freed.
    auto done = [&](std::expected<std::uint32_t, MLError> result) {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        sd_bus_flush_close_unref(bus);
        return result;
    };
    r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "Notify");
    // The 0 is the id of a notification to replace, meaning that this is a new one.
    if (r >= 0)
        r = sd_bus_message_append(call, "susss", n.applicationName.c_str(), 0u, n.iconName.c_str(), n.title.c_str(),
                                  n.informativeText.c_str());
    if (r >= 0) r = sd_bus_message_append(call, "as", 0);  // no actions: the notification has no buttons
    // The hints must be present even when empty; the number is the count of entries that follow.
    if (r >= 0) {
        if (n.desktopEntry.empty())
            r = sd_bus_message_append(call, "a{sv}", 0);
        else
            r = sd_bus_message_append(call, "a{sv}", 1, "desktop-entry", "s", n.desktopEntry.c_str());
    }
    if (r >= 0) r = sd_bus_message_append(call, "i", -1);  // the server's own display time
    if (r < 0) return done(std::unexpected(busError("Unable to build the notification", r)));
    // sd-bus takes microseconds: 5000 ms become 5000000. A zero selects the library's default
    // timeout.
    r = sd_bus_call(bus, call, static_cast<uint64_t>(timeout.count()) * 1000, &error, &reply);
    if (r < 0)
        return done(std::unexpected(busError("The notification server did not take the notification", r, &error)));
    std::uint32_t id = 0;
    r = sd_bus_message_read(reply, "u", &id);
    if (r < 0) return done(std::unexpected(busError("The notification server gave no id", r)));
    return done(id);
}

}  // namespace platform
