// A small program the foundation tests run as a separate process, so that each
// case gets its own platform configuration and process group.
//   log GROUP CATEGORY TEXT   writes TEXT at every level through LogFactory
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/Log.h"

namespace {

int logMode(int argc, char** argv)
{
    if (argc < 5) return 2;
    Log log = LogFactory::makeLog(argv[2], argv[3]);
    std::string text = argv[4];
    log.default_(text);
    log.debug(text);
    log.info(text);
    log.error(text);
    log.fault(text);
    // Two Logs of the same group and category write to the same place.
    LogFactory::makeLog(argv[2], argv[3]).info("second " + text);
    std::printf("%s\n", log.osLog() ? "unified" : "fallback");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    if (std::strcmp(argv[1], "log") == 0) return logMode(argc, argv);
    return 2;
}
