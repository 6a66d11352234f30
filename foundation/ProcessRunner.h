#pragma once
// How the command-line programs run a system tool and read its output lines:
// a prepared process (launch path, arguments, optionally a text for its
// standard input) run to its end with standard output and standard error
// merged into one stream. Also the comparison of two file locations by path
// components (same place, or one inside the other).
//
//   ProcessRunner p("/usr/bin/crontab", {"-l"});
//   if (auto lines = p.runCollectingLines()) ...
//   auto out = ProcessRunner("/sbin/cryptsetup", {...}).withStandardInput(pass + "\n").runCollectingLines();
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/MLError.h"
#include "platform/Task.h"

class ProcessRunner {
public:
    using Lines = std::optional<std::vector<std::string>>;

    ProcessRunner() = default;
    explicit ProcessRunner(std::string launchPath, std::vector<std::string> arguments = {})
        : launchPath_(std::move(launchPath)), arguments_(std::move(arguments)) {}

    void setLaunchPath(std::string path) { launchPath_ = std::move(path); }
    void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
    const std::string& launchPath() const { return launchPath_; }
    const std::vector<std::string>& arguments() const { return arguments_; }

    // The text (UTF-8) becomes the process's standard input, followed by its end.
    // Any length: it is fed while the process runs.
    ProcessRunner& withStandardInput(std::string_view text);

    // Sets the launch path and the arguments when given, runs the process to its
    // end (blocking this thread) and returns every line it wrote to standard
    // output or standard error, empty lines dropped; none when that output is
    // not UTF-8 or the program could not be started (see launchError()).
    Lines runCollectingLines(std::optional<std::string> launchPath = std::nullopt,
                             std::optional<std::vector<std::string>> arguments = std::nullopt);

    // After a run: how the process ended (status 127 when it could not start).
    const platform::TaskStatus& terminationStatus() const { return status_; }
    int processIdentifier() const { return pid_; }
    const std::optional<MLError>& launchError() const { return launchError_; }

    // The text split at every line feed, empty pieces dropped.
    static std::vector<std::string> outputLines(std::string_view text);

private:
    std::string launchPath_;
    std::vector<std::string> arguments_;
    std::optional<std::string> standardInput_;
    platform::TaskStatus status_;
    int pid_ = -1;
    std::optional<MLError> launchError_;
};

// String comparison options for the path comparisons (MLStringCompare.h):
// MLCaseInsensitiveSearch, MLLiteralSearch.
// Path components of a file location: "/" first for an absolute path, then each
// name; a trailing slash (or a doubled one) adds none.
std::vector<std::string> pathComponents(const std::filesystem::path& url);
// Both have the same path components, compared pairwise with `options`.
bool pathComponentsEqual(const std::filesystem::path& url, const std::filesystem::path& other, unsigned options = 0);
// `other`'s components are a leading run of `url`'s (url lies in or at other).
bool hasPathComponentsPrefix(const std::filesystem::path& url, const std::filesystem::path& other,
                             unsigned options = 0);
