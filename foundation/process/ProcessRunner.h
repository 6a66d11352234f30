#pragma once
// The one way the programs run a system tool and read what it prints: a
// prepared process (launch path, arguments, optionally a text for its standard
// input) run on the platform's task, its output collected through a pipe and
// read as lines once it has ended.
//
//   ProcessRunner p("/usr/bin/crontab", {"-l"});
//   if (auto lines = p.runCollectingLines()) ...
//   auto out = ProcessRunner("/sbin/cryptsetup", {...}).withStandardInput(pass + "\n").runCollectingLines();
//   ProcessRunner::shellWithLaunchPath("/bin/mount", {}, [](const platform::TaskResult& r, ProcessRunner::Lines lines)
//   {...}); auto lines = runTmutil({"isexcluded", mountPath});
//
// By default standard output and standard error are one pipe, so the lines keep
// the order in which the tool wrote them, and standard input is the prepared
// text or nothing.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Task.h"
#include "platform/base/MLError.h"

class ProcessRunner {
public:
    // The output lines; none when the output is not UTF-8 or the program could
    // not be started.
    using Lines = std::optional<std::vector<std::string>>;
    // Gets the ended process's result (pid, status, collected output) and its lines.
    using Completion = std::function<void(const platform::TaskResult& result, Lines lines)>;

    enum class Output {
        // Standard output and standard error through one pipe, in writing order.
        Merged,
        // Standard output only; standard error, and standard input when no text
        // is given, stay those of this process.
        StandardOutputOnly,
    };

    ProcessRunner() = default;
    explicit ProcessRunner(std::string launchPath, std::vector<std::string> arguments = {},
                           Output output = Output::Merged)
        : launchPath_(std::move(launchPath)), arguments_(std::move(arguments)), output_(output) {}

    void setLaunchPath(std::string path) { launchPath_ = std::move(path); }
    void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
    const std::string& launchPath() const { return launchPath_; }
    const std::vector<std::string>& arguments() const { return arguments_; }

    // The text (UTF-8) becomes the process's standard input, followed by its end.
    // Any length: it is fed while the process runs.
    ProcessRunner& withStandardInput(std::string_view text);
    // A time limit from the start: a process still running then is killed
    // (SIGKILL) and its status says timedOut. For tools that might hang.
    ProcessRunner& withTimeout(std::chrono::milliseconds limit);
    // The folder the process starts in (else this process's).
    ProcessRunner& withCurrentDirectory(std::string folder);

    // Runs the process to its end (blocking this thread) and returns its result
    // with everything it wrote to the collected pipe; none when it could not be
    // started (see launchError()). Only for tools that end on their own.
    std::optional<platform::TaskResult> run();

    // Sets the launch path and the arguments when given, runs the process to its
    // end and returns outputLines of what it wrote when that is UTF-8.
    Lines runCollectingLines(std::optional<std::string> launchPath = std::nullopt,
                             std::optional<std::vector<std::string>> arguments = std::nullopt);

    // Starts the process and returns at once with the started task. The
    // completion (if any) runs once the process has ended and all its output is
    // read, on the task's own thread, not the caller's, with outputLines of the
    // output when it is UTF-8. When the program cannot be started the completion
    // runs at once, on the calling thread, with status 127 and no lines, and the
    // task returned has not launched.
    std::shared_ptr<platform::Task> start(Completion completion) const;

    // After run(): how the process ended (status 127 when it could not start).
    const platform::TaskStatus& terminationStatus() const { return status_; }
    int processIdentifier() const { return pid_; }
    const std::optional<MLError>& launchError() const { return launchError_; }

    // The text split at every line feed, empty pieces dropped (a trailing line
    // feed and blank lines give no entries).
    static std::vector<std::string> outputLines(std::string_view text);
    // The text split at LF, CR LF or CR, empty lines kept; a final terminator
    // adds no empty line.
    static std::vector<std::string> enumerateLines(std::string_view text);

    // The application's and the diagnostics tool's forms: start(completion) of
    // a merged runner for the program, and its runCollectingLines().
    static std::shared_ptr<platform::Task> shellWithLaunchPath(const std::string& launchPath,
                                                               const std::vector<std::string>& arguments,
                                                               Completion completion);
    static Lines shellWithLaunchPath(const std::string& launchPath, const std::vector<std::string>& arguments);

private:
    std::unique_ptr<platform::Task> makeTask() const;

    std::string launchPath_;
    std::vector<std::string> arguments_;
    Output output_ = Output::Merged;
    std::optional<std::string> standardInput_;
    std::optional<std::chrono::milliseconds> timeout_;
    std::optional<std::string> currentDirectory_;
    platform::TaskStatus status_;
    int pid_ = -1;
    std::optional<MLError> launchError_;
};

// Runs the snapshot tool ("tmutil") with what it prints on standard output
// read: its lines (enumerateLines), or none when it printed nothing or
// something that is not UTF-8. The exit status is not examined. Standard input
// and standard error stay those of this process. Blocks until the tool has
// exited.
ProcessRunner::Lines runTmutil(const std::vector<std::string>& arguments);
