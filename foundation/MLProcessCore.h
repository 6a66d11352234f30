#pragma once
// The one spawn core of the shell runners (MLShellTask) and the tool runner
// (ProcessRunner): a task whose standard output and standard error are one
// collected stream, and the reading of that stream as lines.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Task.h"

namespace MLProcessCore {

// A task for `launchPath` with `arguments`, standard output and standard error
// merged into one collected pipe (in the order the program wrote them), and
// standard input from `standardInput` (any length) or /dev/null.
std::unique_ptr<platform::Task> makeMergedTask(const std::string& launchPath, const std::vector<std::string>& arguments,
                                               const std::optional<std::string>& standardInput);

// The text split at every line feed, empty pieces dropped (a trailing line feed
// and blank lines give no entries).
std::vector<std::string> outputLines(std::string_view text);

// outputLines of the bytes when they are valid UTF-8; none otherwise.
std::optional<std::vector<std::string>> linesOfOutput(std::string_view bytes);

// The result handed on when the program could not be started: no pid, status 127.
platform::TaskResult launchFailure();

}  // namespace MLProcessCore
