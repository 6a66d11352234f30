#pragma once
// The verbs of the diskutil stand-in. Each verb registers itself, so that verbs
// can live in their own files beside diskutil.cpp:
//
//   static platform::tools::DiskutilVerb reg("mount", mountVerb);
//
// A verb gets the arguments after its name, prints what the callers parse on
// standard output, its failures on standard error, and returns the exit status.
#include <string>
#include <vector>

namespace platform::tools {

using DiskutilVerbMain = int (*)(const std::vector<std::string>& args);

struct DiskutilVerb {
    DiskutilVerb(const char* name, DiskutilVerbMain fn);
};

}  // namespace platform::tools
