#pragma once
// The other programs the engine runs: by path, with arguments as separate
// words (no shell), waiting for each to end.
#include <string>
#include <vector>

namespace mlcopy {

enum class ToolOutput {
    shared,     // the tool writes to the engine's own standard output
    discarded,  // its lines are not used
};

// Runs `tool` and waits for it; a tool that is missing or not executable
// (or an empty path) is not run.
void runTool(const std::string& tool, const std::vector<std::string>& arguments,
             ToolOutput output = ToolOutput::shared);

// A listing of one target item for the log (`ls -ldn`), before a fatal error.
void listForLog(const std::string& path);

}  // namespace mlcopy
