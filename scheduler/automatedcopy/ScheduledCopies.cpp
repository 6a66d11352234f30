/*
 * Carries out the controller's command line: it checks the arguments, then preauthorizes volumes,
 * mounts disks or runs a copy per settings argument, and returns the exit status. For copies it
 * first makes sure the session bus can be found, then holds off idle sleep while it takes the
 * arguments in order. One controller object, made at the first argument that needs it, serves all
 * the later ones.
 */
#include "scheduler/automatedcopy/ScheduledCopies.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "foundation/MLDiskVolume.h"
#include "platform/Power.h"
#include "scheduler/automatedcopy/ControllerSupport.h"
#include "scheduler/automatedcopy/Mirrorlark.h"
#include "scheduler/automatedcopy/VolumePreparation.h"

namespace automatedcopy {

namespace fs = std::filesystem;

namespace {
int usage(const std::string& tail) {
    std::fprintf(stderr, "Usage: %s%s", programName().c_str(), tail.c_str());
    return 1;
}

// Only whether a password was found counts; the passwords are dropped. A name without one is
// logged and the next is tried, and the status is 0 either way.
int preauthorizeVolumes(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (encryptedVolumePasswords(name).empty())
            controllerLog().error("Failed to preauthorize " + name);
        else
            controllerLog().info("Successful preauthorization of " + name);
    }
    return 0;
}

// Stops at the first name that is invalid or does not mount; disks mounted before it stay mounted.
int mountDisks(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        auto volume = MLDiskVolume::initWithBsdName(name);
        if (!volume) {
            std::fprintf(stderr, "%s: invalid bsdName %s\n", programName().c_str(), name.c_str());
            return 1;
        }
        if (!mountIfNeeded(*volume)) {
            std::fprintf(stderr, "%s: couldn‘t mount %s\n", programName().c_str(), name.c_str());
            return 1;
        }
    }
    return 0;
}

// A setting that yields no text counts as an absent volume, just like a name that no local volume
// has.
bool namedVolumeIsPresent(const std::optional<fs::path>& package, const char* key) {
    auto name = sessionSettingsText(package, key);
    return name && localVolumeNamed(*name) != nullptr;
}
}  // namespace

// A job started outside a login session, as from cron, may lack the bus address. For user 1000 it
// becomes unix:path=/run/user/1000/bus, but only if that path exists; an address already set is
// kept.
void adoptUserSessionBus() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    fs::path bus = fs::path("/run/user") / std::to_string(::getuid()) / "bus";
    std::error_code ec;
    if (fs::exists(bus, ec)) setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);
}

bool volumesArePresent(const std::string& settingsArgument) {
    auto package = settingsArgumentPath(settingsArgument);
    // The target first, as the application's own check does.
    return namedVolumeIsPresent(package, "MLtargetVolumeName") && namedVolumeIsPresent(package, "MLsourceVolumeName");
}

int runScheduledCopies(const std::vector<std::string>& settingsArguments) {
    auto assertion = platform::Power::preventIdleSleep("Mirrorlark automated copy controller.", programName());
    std::unique_ptr<Mirrorlark> mirrorLark;
    for (const auto& argument : settingsArguments) {
        auto package = settingsArgumentPath(argument);
        if (!package) continue;
        if (!volumesArePresent(argument)) {
            // Only a boolean true skips the argument. With the key absent, false or of another
            // type, the run goes ahead despite the missing volume.
            auto ignore = settingsPackageValue(package, kSessionSettingsFileName, "MLIgnoreMissingVolume");
            if (ignore && ignore->isBool() && ignore->asBool()) continue;
        }
        // Made late, so that the application is neither sought nor launched when every argument is
        // skipped. A failure here ends the whole list.
        if (!mirrorLark) {
            mirrorLark = Mirrorlark::make();
            if (!mirrorLark) {
                assertion.release();
                printSystemError(programName() + ": mirrorLark nil after instantiation");
                return 1;
            }
        }
        mirrorLark->runScheduledCopy(argument);
    }
    assertion.release();
    // Destroyed before the status is returned, so the controller's closing work on the application
    // is done by then.
    mirrorLark.reset();
    return 0;
}

int controllerMain(const std::vector<std::string>& arguments) {
    // Comes first because the usage and error messages print this name.
    setProgramName(arguments.empty() ? std::string("mlautomatedcopycontroller") : arguments[0]);
    controllerLog();
    if (arguments.size() < 2) return usage(" settings-path-or-URL ...\nRun Mirrorlark using the specified settings.\n");
    // Needs the size check above, since the range would otherwise start past the end. For "ctl
    // --mountDisk sda1" it holds just sda1.
    std::vector<std::string> rest(arguments.begin() + 2, arguments.end());
    if (arguments[1] == "--preauthorize-volumes") {
        if (rest.empty()) return usage(" --preauthorize-volumes volume...\n");
        return preauthorizeVolumes(rest);
    }
    if (arguments[1] == "--mountDisk") {
        if (rest.empty()) return usage(" --mountDisk bsdDiskDevices\n");
        return mountDisks(rest);
    }
    adoptUserSessionBus();
    // Starts at index 1, as without an option the first argument is already a settings package.
    return runScheduledCopies(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
}

}  // namespace automatedcopy
