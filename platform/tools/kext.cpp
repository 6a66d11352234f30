// kextload / kextunload: Linux has no kernel extensions to load or unload
// (the copy engine asks for the Time Machine safety net around its stops and
// Time Machine folders); both succeed and do nothing.
#include "platform/tools/Tool.h"

#include <string>
#include <vector>

namespace {

int kextNothing(const std::vector<std::string>&) { return 0; }

platform::tools::Registration load("kextload", kextNothing);
platform::tools::Registration unload("kextunload", kextNothing);

}  // namespace
