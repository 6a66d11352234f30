#pragma once
// The command line of MLCopy: options, operands and the texts printed for bad
// words and usage.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "copyengine/item/CopyChoices.h"

namespace mlcopy {

struct Options : CopyChoices {
    std::string copyModeWord = "all";
    std::optional<std::string> scriptPath;
    std::vector<std::string> operands;
};

inline constexpr const char* kUsage =
    "usage: MLCopy [-h] [-v] [-l] [-p] [-c all | newer | different] [-a copy | skip] "
    "[-d directives] [-x] [-i <comma-separated error code list>] src dst";

// Parses argv with getopt ("vhlpxc:d:a:i:"). On a usage condition prints what
// the program prints and answers the exit status in `exitStatus`.
std::optional<Options> parseOptions(int argc, char** argv, int& exitStatus);

// Tilde expansion and lexical removal of "." and ".." components.
std::string standardizePath(const std::string& path);

// Appends error number 1 when the running system counts as 10.13 or later.
void addDefaultIgnoredErrors(Options& o, bool atLeast1013);

}  // namespace mlcopy
