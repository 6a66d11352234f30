/*
 * Posts a desktop notification and falls back to running notify-send when posting fails. The
 * fallback program is chosen at construction, and failure of either way is never reported to the
 * caller.
 */
#include "scheduler/automatedcopy/ControllerNotifications.h"

#include "foundation/process/ProcessRunner.h"
#include "platform/SystemPaths.h"
#include "platform/UserNotifications.h"
#include "scheduler/automatedcopy/ControllerSupport.h"

namespace automatedcopy {

ControllerNotifications::ControllerNotifications(std::filesystem::path notifySend)
    : notifySend_(std::move(notifySend)) {}

std::filesystem::path ControllerNotifications::defaultNotifySend() { return platform::toolPath("notify-send"); }

std::vector<std::string> ControllerNotifications::notifySendArguments(const std::string& title,
                                                                      const std::string& description) {
    // The "--" ends the options, so a title such as "-5 files" is shown as text rather than parsed
    // as an option.
    return {"--app-name=" + std::string(kApplicationName), "--icon=" + std::string(kDesktopEntry), "--", title,
            description};
}

void ControllerNotifications::sendNotification(const std::string& name, const std::string& title,
                                               const std::string& description, bool forceDisplay) const {
    (void)forceDisplay;
    // The desktop entry name fills both of the last two fields.
    platform::UserNotification n{kApplicationName, title, description, kDesktopEntry, kDesktopEntry};
    auto delivered = platform::postUserNotification(n);
    if (delivered) {
        controllerLog().debug("Delivered notification " + name);
        return;
    }
    // Logged before the fallback, so the reason is kept even when no fallback program is set.
    controllerLog().info("No notification server took " + name + " (" + delivered.error().localizedDescription +
                         "); trying notify-send");
    // An empty path turns the fallback off.
    if (notifySend_.empty()) return;
    ProcessRunner(notifySend_.string(), notifySendArguments(title, description)).run();
}

}  // namespace automatedcopy
