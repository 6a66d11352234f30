#pragma once
// The agent's wake mode: "wake" or "cancel" and a date text schedule or cancel
// the wake-up event "mlbackupbytime".
#include <ctime>
#include <optional>
#include <string_view>

namespace mlagent {

inline constexpr char kWakeEventIdentifier[] = "mlbackupbytime";
inline constexpr char kWakeEventType[] = "wake";

// Reads a local date and time in one of the two forms the time trigger sends:
// "MM/dd/yy HH:mm:ss" (two digits each, as the power schedule lists it) and
// "M/D/YYYY H:M:SS" (numbers without leading zeros, four-digit year). Anything
// else, or a date that does not exist, gives nothing.
std::optional<std::time_t> parseWakeDate(std::string_view text);

int wakeMode(const char* action, const char* dateText);

}  // namespace mlagent
