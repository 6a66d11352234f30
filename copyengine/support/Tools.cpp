/*
 * Runs helper programs through platform::Task and waits for them, discarding the result of the
 * run, so a caller does not learn whether the tool succeeded.
 */
#include "copyengine/support/Tools.h"

#include <unistd.h>

#include <cstdio>

#include "platform/Task.h"

namespace mlcopy {

void runTool(const std::string& tool, const std::vector<std::string>& arguments, ToolOutput output) {
    if (tool.empty() || access(tool.c_str(), X_OK) != 0) return;
    fflush(stdout);  // the tool's lines come after ours
    platform::Task task(tool, arguments);
    task.setStandardInput(platform::Task::Stream::Inherit);
    task.setStandardOutput(output == ToolOutput::shared ? platform::Task::Stream::Inherit
                                                        : platform::Task::Stream::Null);
    // Stays shared even when the output is discarded, so the tool's complaints still appear.
    task.setStandardError(platform::Task::Stream::Inherit);
    (void)task.run();
}

void listForLog(const std::string& path) { runTool("/bin/ls", {"-ldn", path}); }

}  // namespace mlcopy
