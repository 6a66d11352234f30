#pragma once
// What every part of mlautomatedcopycontroller shares: its name as the prefix
// of every message, the system's error printer, its log, the values it reads
// out of a settings package, and the text form of four-character codes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Log.h"
#include "platform/Plist.h"

namespace automatedcopy {

// The last path component of argument 0; set once at start.
const std::string& programName();
void setProgramName(std::string_view argument0);

// The log of the controller (subsystem "com.fennik.Mirrorlark.Helpers",
// category "mlautomatedcopycontroller").
const Log& controllerLog();

// `text`, ": ", the system's message for the current errno and a line end, on
// standard error.
void printSystemError(const std::string& text);

// The settings argument as a path. Text that begins with "file://" is URL text:
// it must be a well-formed file URL (no blanks or other characters a URL
// cannot hold, every % followed by two hex digits, no host but "localhost"),
// and its path comes back with the escapes decoded; text that is not gives
// nothing. Any other text is a file path, a relative one taken from the
// current directory.
std::optional<std::filesystem::path> settingsArgumentPath(std::string_view argument);

// The value under `key` in the property list `fileName` inside the package;
// nothing when the package is missing, the file cannot be read or holds no
// such key.
std::optional<platform::plist::Value> settingsPackageValue(const std::optional<std::filesystem::path>& package,
                                                           std::string_view fileName, std::string_view key);
// The value under `key` when `data` is a property list (any format) whose top
// level is a dictionary holding the key.
std::optional<platform::plist::Value> propertyListValue(std::string_view data, std::string_view key);
// The text under a key of the package's session settings, or nothing when it
// is absent or not text.
std::optional<std::string> sessionSettingsText(const std::optional<std::filesystem::path>& package,
                                               std::string_view key);

inline constexpr const char* kSessionSettingsFileName = "Session Settings.mlss";

// Four bytes, the most significant first, each as the character of that code
// point (so 0x80..0xFF become U+0080..U+00FF), in UTF-8.
std::string fourCharCodeString(uint32_t code);
// The code of a four-character text ("Busy" -> 0x42757379).
constexpr uint32_t fourCharCode(const char (&text)[5]) {
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) | (uint32_t(uint8_t(text[2])) << 8) |
           uint32_t(uint8_t(text[3]));
}

}  // namespace automatedcopy
