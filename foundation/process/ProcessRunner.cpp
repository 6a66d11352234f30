/*
 * Runs external tools and turns their output into lines. Both ways of running build a fresh task
 * from the stored settings through makeTask(), so one runner can be used repeatedly. run() blocks
 * and records status, pid and launch error in the runner; start() is const and reports only
 * through its completion. Text becomes lines only after the whole output has passed the UTF-8
 * check.
 */
#include "foundation/process/ProcessRunner.h"

#include "foundation/Utf8.h"
#include "platform/SystemPaths.h"

namespace {

// outputLines of the bytes when they are valid UTF-8; none otherwise.
ProcessRunner::Lines linesOfOutput(std::string_view bytes) {
    // One malformed byte anywhere discards all the lines, while empty output passes the check.
    if (!Utf8::isValid(bytes)) return std::nullopt;
    return ProcessRunner::outputLines(bytes);
}

// What a program that could not be started reads as: no pid, status 127.
platform::TaskResult launchFailure() {
    // 127 is the status shells give for a command not found; with exited set, it reads like an
    // ordinary exit.
    platform::TaskResult r;
    r.pid = -1;
    r.status.exited = true;
    r.status.exitCode = 127;
    return r;
}

}  // namespace

ProcessRunner& ProcessRunner::withStandardInput(std::string_view text) {
    standardInput_ = std::string(text);
    return *this;
}

ProcessRunner& ProcessRunner::withTimeout(std::chrono::milliseconds limit) {
    timeout_ = limit;
    return *this;
}

ProcessRunner& ProcessRunner::withCurrentDirectory(std::string folder) {
    currentDirectory_ = std::move(folder);
    return *this;
}

std::unique_ptr<platform::Task> ProcessRunner::makeTask() const {
    auto task = std::make_unique<platform::Task>(launchPath_, arguments_);
    task->setStandardOutput(platform::Task::Stream::Collect);
    if (output_ == Output::Merged) {
        task->setStandardError(platform::Task::Stream::ToStdout);
    } else {
        // Set before the prepared text below, so that a given text is applied last and replaces
        // the inherited input.
        task->setStandardInput(platform::Task::Stream::Inherit);
        task->setStandardError(platform::Task::Stream::Inherit);
    }
    if (standardInput_) task->setStandardInputText(*standardInput_);
    if (timeout_) task->setTimeout(*timeout_);
    if (currentDirectory_) task->setCurrentDirectory(*currentDirectory_);
    return task;
}

std::optional<platform::TaskResult> ProcessRunner::run() {
    // Clears the error of an earlier run, so launchError() speaks only of this one.
    launchError_.reset();
    auto task = makeTask();
    if (auto launched = task->launch(); !launched) {
        launchError_ = launched.error();
        platform::TaskResult failed = launchFailure();
        status_ = failed.status;
        pid_ = failed.pid;
        return std::nullopt;
    }
    // Returns once the process has ended and the pipe has been read to its end.
    const platform::TaskResult& result = task->waitUntilExit();
    status_ = result.status;
    pid_ = result.pid;
    // Returned as a copy, since the task is destroyed when this function ends.
    return result;
}

// A path or arguments given here replace the stored ones and stay for later runs. The exit status
// does not affect the result: a tool that fails with a message still yields lines, so callers who
// care must look at terminationStatus().
ProcessRunner::Lines ProcessRunner::runCollectingLines(std::optional<std::string> launchPath,
                                                       std::optional<std::vector<std::string>> arguments) {
    if (launchPath) launchPath_ = std::move(*launchPath);
    if (arguments) arguments_ = std::move(*arguments);
    auto result = run();
    if (!result) return std::nullopt;
    return linesOfOutput(result->out);
}

std::shared_ptr<platform::Task> ProcessRunner::start(Completion completion) const {
    std::shared_ptr<platform::Task> task = makeTask();
    // Installed before the launch so that even a process that ends at once is reported. The
    // handler holds its own copy of the completion and nothing of the runner, which may therefore
    // be gone by then.
    task->setTerminationHandler([completion](const platform::TaskResult& result) {
        // The collecting thread calls this after the last data of the pipe is in.
        Lines lines = linesOfOutput(result.out);
        if (completion) completion(result, std::move(lines));
    });
    if (!task->launch()) {
        // Drops the handler, leaving the direct call below as the one that reports the failure.
        task->setTerminationHandler(nullptr);
        if (completion) completion(launchFailure(), std::nullopt);
    }
    return task;
}

std::vector<std::string> ProcessRunner::outputLines(std::string_view text) {
    return platform::Task::lines(text, /*dropEmpty=*/true);
}

// For example, "a\r\n\nb" gives "a", "" and "b": CR ends "a" and the LF after it is skipped, the
// next LF ends an empty line, and "b" is added after the loop.
std::vector<std::string> ProcessRunner::enumerateLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(current);
            current.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            current += c;
        }
    }
    // Adds a last line that has no terminator; after "a\n" nothing is left, so the result is just
    // "a".
    if (!current.empty()) lines.push_back(current);
    return lines;
}

std::shared_ptr<platform::Task> ProcessRunner::shellWithLaunchPath(const std::string& launchPath,
                                                                   const std::vector<std::string>& arguments,
                                                                   Completion completion) {
    // The temporary runner dies on return, while the started task lives on through the shared
    // pointer.
    return ProcessRunner(launchPath, arguments).start(std::move(completion));
}

ProcessRunner::Lines ProcessRunner::shellWithLaunchPath(const std::string& launchPath,
                                                        const std::vector<std::string>& arguments) {
    return ProcessRunner(launchPath, arguments).runCollectingLines();
}

ProcessRunner::Lines runTmutil(const std::vector<std::string>& arguments) {
    auto result =
        ProcessRunner(platform::toolPath("tmutil"), arguments, ProcessRunner::Output::StandardOutputOnly).run();
    // Empty output is turned into none here, but a lone line feed still gives one empty line.
    if (!result || result->out.empty() || !Utf8::isValid(result->out)) return std::nullopt;
    return ProcessRunner::enumerateLines(result->out);
}
