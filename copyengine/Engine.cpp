#include "copyengine/Engine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <typeinfo>

#include "copyengine/Options.h"
#include "copyengine/ParentCheck.h"
#include "copyengine/support/EngineIO.h"
#include "copyengine/support/Tools.h"
#include "copyengine/volume/DiskWatch.h"
#include "copyengine/volume/MountedVolume.h"
#include "copyengine/walk/CloneController.h"
#include "foundation/MLSystemVersion.h"
#include "platform/Bundle.h"
#include "platform/LogChannel.h"
#include "platform/SystemPaths.h"

namespace mlcopy {

namespace fs = std::filesystem;

namespace {

bool inside(const std::string& inner, const std::string& outer) {
    if (outer == "/") return false;  // every path is inside the root; nothing to learn
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

// The quit and hang-up signals are taken by one thread of their own, so that
// their handling may log and run a tool, which a signal handler may not.
void startSignalThread(std::string kextload) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, kextload] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {}
        platform::LogChannel("com.fennik.Mirrorlark.MLCopy", "siqquithandler")
            .info("SIGQUIT Trapped. Re-activating Time Machine.");
        runTool(kextload, {"-q", "-b", "com.apple.security.TMSafetyNet"});
        fflush(stdout);
        fflush(stderr);
        // A stopped copy is not a finished one: the status says so.
        _exit(128 + sig);
    }).detach();
}

}  // namespace

int mlcopyMain(int argc, char** argv) {
    // The walk's helper threads allocate little and briefly; one shared heap
    // keeps the process small where an arena per thread would hold a few
    // hundred kilobytes each.
    mallopt(M_ARENA_MAX, 1);
    int status = 0;
    auto parsed = parseOptions(argc, argv, status);
    if (!parsed) return status;
    Options o = *parsed;
    MLSystemVersion version;
    const bool atLeast1013 = version.isHighSierraOrLater();
    addDefaultIgnoredErrors(o, atLeast1013);

    std::string srcOperand = o.operands[0], dstOperand = o.operands[1];
    auto source = volumeForPath(standardizePath(srcOperand));
    if (!source) {
        errLine("Unable to access source volume: %s", srcOperand.c_str());
        return 1;
    }
    auto target = volumeForPath(standardizePath(dstOperand));
    if (!target) {
        errLine("Unable to access target volume: %s", dstOperand.c_str());
        return 1;
    }
    if (target->mountPath == "/") {
        both("You can\u2018t copy to %s since it\u2018s the startup volume. Doing so would cause a system crash",
             target->mountPath.c_str());
        return 1;
    }
    // Copying a file system onto itself, or into a volume mounted inside it,
    // would destroy the data being copied.
    if (source->dev == target->dev || (!source->uuid.empty() && source->uuid == target->uuid) ||
        (source->blockDevice && source->blockDevice == target->blockDevice) ||
        inside(source->mountPath, target->mountPath) || inside(target->mountPath, source->mountPath)) {
        errLine("Can not copy %s to %s: source and target are the same volume or one lies inside the other.",
                source->mountPath.c_str(), target->mountPath.c_str());
        return 1;
    }
    // The copy makes the whole target volume like the source, deleting what
    // the source lacks; a folder below the volume's root would take the rest
    // of that volume with it.
    struct stat operand {
    }, root{};
    if (stat(standardizePath(dstOperand).c_str(), &operand) != 0 || stat(target->mountPath.c_str(), &root) != 0 ||
        operand.st_dev != root.st_dev || operand.st_ino != root.st_ino) {
        errLine("The target %s is not the root of a volume: copy to the volume at %s instead", dstOperand.c_str(),
                target->mountPath.c_str());
        return 1;
    }
    if (o.scriptPath) {
        out("Copying %s %s using script: %s", o.copyModeWord.c_str(), o.prune ? "files with delete" : "files",
            o.scriptPath->c_str());
    }
    if (o.extendedLogging) out("Extended logging is enabled");
    if (source->supportsACLs && !o.shouldCopyACLs)
        out("ACLs from %s will not be copied to %s.", source->name.c_str(), target->name.c_str());
    if (!o.errorsToIgnore.empty()) {
        std::string list;
        for (size_t i = 0; i < o.errorsToIgnore.size(); ++i)
            list += (i ? "," : "") + std::to_string(o.errorsToIgnore[i]);
        if (o.errorsToIgnore.size() >= 2)
            out("Will ignore error codes %s encountered while copying files and directories", list.c_str());
        else
            out("Will ignore error code %s encountered while copying files and directories", list.c_str());
    }
    pid_t parent = 0;
    if (!parentIsLegitimate(parent)) {
        errLine("MLCopy can not be used without Mirrorlark, parent: %i", static_cast<int>(parent));
        return 1;
    }

    // Deep trees keep one source and one target folder open per level.
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Held for the whole copy: a plain unmount of the target fails while it is open.
    int targetRoot = open(target->mountPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (targetRoot < 0) {
        errLine("Unable to access target volume: %s", dstOperand.c_str());
        return 1;
    }
    const platform::Bundle& bundle = platform::Bundle::main();
    startSignalThread(platform::toolPath("kextload").string());
    startDiskWatch(*target);

    EngineSettings s;
    static_cast<CopyChoices&>(s) = o;
    s.atLeast1013 = atLeast1013;
    s.bundleCopyScripts = (bundle.resourcePath() / "Copy Scripts").string();
    s.tmutilPath = platform::toolPath("tmutil").string();
    s.platformBin = bundle.platformToolsPath().string();
    CloneController controller(s);
    try {
        controller.cloneVolume(*source, *target, o.scriptPath ? &*o.scriptPath : nullptr, targetRoot);
    } catch (const std::exception& e) {
        // Nothing may pass unreported, and a copy that broke off is no success.
        const char* name = typeid(e).name();
        platform::LogChannel log("com.fennik.Mirrorlark.MLCopy", "CloneController");
        log.error(std::string("Unhandled Exception: ") + name + ", reason: " + e.what());
        log.error("Source file context: " + controller.fullSourceItemPath());
        log.error("Target file context: " + controller.fullTargetItemPath());
        usleep(500 * 1000);
        out("EXCEPTION: %s, reason: %s", name, e.what());
        Dl_info info{};
        dladdr(reinterpret_cast<void*>(&mlcopyMain), &info);
        out("...Base address: %p", info.dli_fbase);
        out("Source file context: %s", controller.fullSourceItemPath().c_str());
        out("Target file context: %s", controller.fullTargetItemPath().c_str());
        fflush(stdout);
        return 1;
    }
    fflush(stdout);
    return 0;
}

}  // namespace mlcopy
