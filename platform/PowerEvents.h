#pragma once
// Scheduled power events: a root-owned registry of named events (the
// configuration's PowerEventsFile, a plist array), of which the earliest wake-up
// still to come is programmed into the real-time clock's wake alarm (the
// configuration's RTCWakeAlarm) whenever that file exists. Events whose time has
// passed are dropped at the next change, as the system forgets fired events.
//
//   platform::PowerEvents events;                     // the configured files
//   events.schedule({when, "mlbackupbytime", "wake"});
//   events.cancel({when, "mlbackupbytime", "wake"});  // same time, name and type
//   for (auto& e : events.scheduled().value()) ...
#include "platform/base/MLError.h"

#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct PowerEvent {
    std::time_t date = 0;
    std::string identifier;  // who scheduled it ("scheduledby")
    std::string type;        // "wake", "wakepoweron", "poweron", "sleep", "shutdown", "restart"

    bool operator==(const PowerEvent&) const = default;
};

// The event types the registry takes, and those that wake the machine.
bool isPowerEventType(std::string_view type);
bool isWakeEventType(std::string_view type);

class PowerEvents {
public:
    PowerEvents();  // the registry and wake alarm of the platform configuration
    PowerEvents(std::filesystem::path registry, std::filesystem::path wakeAlarm);

    // Adds the event; an event with the same time, identifier and type is
    // replaced, not doubled. A time that has passed or an unknown type is refused.
    std::expected<void, MLError> schedule(const PowerEvent& event);
    // Removes the event with the same time, identifier and type; an error when
    // there is none.
    std::expected<void, MLError> cancel(const PowerEvent& event);
    // The events still to come, earliest first.
    std::expected<std::vector<PowerEvent>, MLError> scheduled() const;

    const std::filesystem::path& registryFile() const { return registry_; }
    const std::filesystem::path& wakeAlarmFile() const { return wakeAlarm_; }

    static constexpr const char* kErrorDomain = "PowerEvents";

private:
    std::expected<std::vector<PowerEvent>, MLError> readAll() const;
    std::expected<void, MLError> writeAll(const std::vector<PowerEvent>& events) const;
    void programWakeAlarm(const std::vector<PowerEvent>& events) const;

    std::filesystem::path registry_;
    std::filesystem::path wakeAlarm_;
};

}  // namespace platform
