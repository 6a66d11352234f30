#pragma once
// What both triggers share: the application they belong to, URL texts of
// settings packages, and starting the copy controller without waiting for it.
#include "platform/base/MLError.h"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace triggers {

inline constexpr const char* kApplicationIdentifier = "com.fennik.Mirrorlark";
inline constexpr const char* kControllerName = "mlautomatedcopycontroller";

// The application bundle of the running trigger: the bundle around its own
// program when that bundle is the application's (identifier above). A trigger
// never reaches into another installation, running or not: the launch agent
// that starts it names the program inside the bundle it belongs to.
std::optional<std::filesystem::path> applicationBundle();

// A text that parses as a URL: printable ASCII without blanks or the
// characters URLs never hold bare, every "%" followed by two hex digits.
bool isURLText(std::string_view text);
// The file-system path of a "file:" URL text (percent escapes decoded); none
// for other texts or a URL of another host.
std::optional<std::string> pathOfFileURLText(std::string_view text);
// "file://" + the percent-escaped path, with a trailing "/" for a folder.
std::string fileURLText(const std::string& path, bool isDirectory);

// A regular file this process may execute.
bool isExecutableFile(const std::filesystem::path& path);

// Starts the controller at `program` with the one argument, sharing this
// process's standard output and error, and returns its pid without waiting.
std::expected<pid_t, MLError> startController(const std::filesystem::path& program, const std::string& argument);

}  // namespace triggers
