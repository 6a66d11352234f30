#pragma once
// How the controller tells the user how an unattended copy ended: a desktop
// notification in the application's name on the session bus, or, where no
// notification server takes it, `notify-send` run with the texts as separate
// arguments (never through a shell, so no character in them changes the
// command).
#include <filesystem>
#include <string>
#include <vector>

namespace automatedcopy {

class ControllerNotifications {
public:
    static constexpr const char* kApplicationName = "Mirrorlark";
    static constexpr const char* kDesktopEntry = "mirrorlark";

    // `notifySend`: the fallback program (default: the system's notify-send).
    explicit ControllerNotifications(std::filesystem::path notifySend = defaultNotifySend());

    // Returns once the notification was handed over (or the fallback ended);
    // reports nothing. Servers show every notification whatever is in front, so
    // `forceDisplay` asks for nothing more there.
    void sendNotification(const std::string& name, const std::string& title, const std::string& description,
                          bool forceDisplay) const;

    // The fallback's argument vector (after the program).
    static std::vector<std::string> notifySendArguments(const std::string& title, const std::string& description);
    static std::filesystem::path defaultNotifySend();

private:
    std::filesystem::path notifySend_;
};

}  // namespace automatedcopy
