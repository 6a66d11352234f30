/*
 * Runs one of several small command-line tools from a single program. Tool files register a name
 * and a function in a shared table during static initialisation, before main() starts. main()
 * takes the tool's name from the program's own name or its first argument, checks it against the
 * table and dispatches.
 */
#include "platform/tools/Tool.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

namespace platform::tools {
namespace {
// The map is built at first use, so a Registration in any file can add to it whatever the order of
// static initialisation.
std::map<std::string, ToolMain>& table() {
    static std::map<std::string, ToolMain> t;
    return t;
}
}  // namespace

// A name registered twice keeps the later function.
Registration::Registration(const char* name, ToolMain fn) { table()[name] = fn; }

// at() throws for an unknown name, so main() checks the name first.
int dispatch(const std::string& name, const std::vector<std::string>& args) { return table().at(name)(args); }

std::vector<std::string> registeredTools() {
    std::vector<std::string> names;
    for (auto& [k, v] : table()) names.push_back(k);
    return names;
}
}  // namespace platform::tools

namespace platform::tools {
int dispatch(const std::string& name, const std::vector<std::string>& args);
}

int main(int argc, char** argv) {
    using namespace platform::tools;
    std::string self = argv[0];
    // A link named "/usr/bin/pmset" thus selects "pmset".
    if (auto slash = self.rfind('/'); slash != std::string::npos) self = self.substr(slash + 1);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (self == "mlplatform") {
        if (args.empty()) {
            std::fprintf(stderr, "usage: mlplatform TOOL [ARGUMENTS...]\ntools:");
            for (auto& n : registeredTools()) std::fprintf(stderr, " %s", n.c_str());
            std::fprintf(stderr, "\n");
            return 1;
        }
        self = args.front();
        // "mlplatform pmset -g sched" leaves the tool just "-g" and "sched".
        args.erase(args.begin());
    }
    auto names = registeredTools();
    if (std::find(names.begin(), names.end(), self) == names.end()) {
        std::fprintf(stderr, "mlplatform: %s: no such tool\n", self.c_str());
        // Shells use the same status for a command that is not found.
        return 127;
    }
    return dispatch(self, args);
}
