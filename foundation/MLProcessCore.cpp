/*
 * Prepares a child task whose two output streams end up in one buffer, reads that buffer as lines,
 * and builds the result reported when a launch fails. Nothing is started here: the caller launches
 * the task and passes the collected bytes on.
 */
#include "foundation/MLProcessCore.h"

#include "foundation/MLUTF8.h"

namespace MLProcessCore {

std::unique_ptr<platform::Task> makeMergedTask(const std::string& launchPath, const std::vector<std::string>& arguments,
                                               const std::optional<std::string>& standardInput)
{
    auto task = std::make_unique<platform::Task>(launchPath, arguments);
    task->setStandardOutput(platform::Task::Stream::Collect);
    task->setStandardError(platform::Task::Stream::ToStdout);
    if (standardInput) task->setStandardInputText(*standardInput);
    return task;
}

std::vector<std::string> outputLines(std::string_view text)
{
    return platform::Task::lines(text, /*dropEmpty=*/true);
}

std::optional<std::vector<std::string>> linesOfOutput(std::string_view bytes)
{
    // The whole output is checked before splitting, so one malformed byte rejects every line.
    if (!MLUTF8::isValid(bytes)) return std::nullopt;
    return outputLines(bytes);
}

platform::TaskResult launchFailure()
{
    platform::TaskResult r;
    // The result counts as a normal exit, and 127 is the status shells use for a command not
    // found.
    r.pid = -1;
    r.status.exited = true;
    r.status.exitCode = 127;
    return r;
}

}  // namespace MLProcessCore
