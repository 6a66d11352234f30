// A small program the foundation tests run as a separate process, so that each
// case gets its own platform configuration and process group.
//   log GROUP CATEGORY TEXT   writes TEXT at every level through LogFactory
//   parent-app                prints what the parent-application check finds:
//                             "app PID IDENTIFIER legitimate|refused" or "nil"
//   pause                     waits until it is killed (at most a minute)
//   as-app PROGRAM ARGS...    acts as an application that starts a command the way
//                             the agent does: a shell leading a new process group
//                             (with another member beside it) runs PROGRAM ARGS;
//                             prints "app-pid PID", then the command's output
//   register-volume BSD       registers the volume with the known-volume registry,
//                             prints its GUID and ends at once (no clean-up runs)
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "foundation/MLDiskManager.h"
#include "foundation/RunningApplication.h"
#include "platform/Task.h"

namespace {

int logMode(int argc, char** argv) {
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

int parentAppMode() {
    auto app = RunningApplication::currentApplication().parentApplication();
    if (!app) {
        std::printf("nil\n");
        return 0;
    }
    bool legitimate = app->isLegitimate();
    std::printf("app %d %s %s\n", static_cast<int>(app->processIdentifier()), app->bundleIdentifier().c_str(),
                legitimate ? "legitimate" : "refused");
    return 0;
}

int asAppMode(int argc, char** argv) {
    if (argc < 3) return 2;
    std::printf("app-pid %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    // A member started before the command, so that the command is not the
    // group's only member besides the leader.
    std::vector<std::string> args = {"-c", "sleep 30 & \"$@\"; s=$?; kill $! 2>/dev/null; exit $s", "sh"};
    for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
    platform::Task t("/bin/sh", args);
    t.setProcessGroup(0);
    t.setStandardError(platform::Task::Stream::ToStdout);
    auto r = t.run();
    if (!r) return 3;
    std::fwrite(r->out.data(), 1, r->out.size(), stdout);
    return r->status.exitCode;
}

int registerVolumeMode(int argc, char** argv) {
    if (argc < 3) return 2;
    auto v = MLDiskVolume::initWithBsdName(argv[2]);
    if (!v) return 3;
    auto guid = MLDiskManager::sharedInstance().GUIDStringForVolume(*v);
    if (!guid) return 4;
    std::printf("%s\n", guid->c_str());
    std::fflush(stdout);
    // Whatever the registry keeps must be on disk by now: nothing else runs.
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::strcmp(argv[1], "log") == 0) return logMode(argc, argv);
    if (std::strcmp(argv[1], "parent-app") == 0) return parentAppMode();
    if (std::strcmp(argv[1], "as-app") == 0) return asAppMode(argc, argv);
    if (std::strcmp(argv[1], "register-volume") == 0) return registerVolumeMode(argc, argv);
    if (std::strcmp(argv[1], "pause") == 0) return ::sleep(60), 0;
    return 2;
}
