#pragma once
// The mlplatform multi-call program answers as each macOS-only tool that our
// programs and copy plans run (diskutil, hdiutil, tmutil, pmset, ...). Each tool
// lives in its own source file and registers itself by name:
//
//   static platform::tools::Registration reg("pmset", pmsetMain);
//
// The program picks the tool by the name it was started as (a link named after
// the tool in Contents/Platform/bin), or by its first argument when started as
// "mlplatform".
#include <string>
#include <vector>

namespace platform::tools {

using ToolMain = int (*)(const std::vector<std::string>& args);  // args exclude the tool name

struct Registration {
    Registration(const char* name, ToolMain fn);
};

// Every registered tool name, sorted.
std::vector<std::string> registeredTools();

}  // namespace platform::tools
