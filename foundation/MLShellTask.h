#pragma once
// Running a system tool from the application or the diagnostics tool and
// collecting its printed lines: standard output and standard error through one
// pipe, so the lines keep the order in which the tool wrote them.
//
//   MLShellTask::shellWithLaunchPath("/bin/mount", {}, [](const platform::TaskResult& r, MLShellTask::Lines lines) {...});
//   MLShellTask::Lines lines = MLShellTask::shellWithLaunchPath("/bin/ls", {"-1", dir});
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Task.h"

namespace MLShellTask {

// The output lines, empty ones dropped; none when the output is not UTF-8.
using Lines = std::optional<std::vector<std::string>>;
// Gets the ended task's result (pid, exit status) and its lines.
using Completion = std::function<void(const platform::TaskResult& task, Lines lines)>;

// Starts the program and returns at once with the started task. The completion
// (if any) runs once the program has ended and all its output is read, on the
// task's own thread, not the caller's. When the program cannot be started the
// completion runs at once, on the calling thread, with status 127 and no lines,
// and the task returned has not launched.
std::shared_ptr<platform::Task> shellWithLaunchPath(const std::string& launchPath,
                                                    const std::vector<std::string>& arguments, Completion completion);

// Runs the program to its end and returns its lines (blocks the calling thread;
// only for tools that end on their own).
Lines shellWithLaunchPath(const std::string& launchPath, const std::vector<std::string>& arguments);

}  // namespace MLShellTask
