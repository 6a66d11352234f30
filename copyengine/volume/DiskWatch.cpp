#include "copyengine/volume/DiskWatch.h"

#include <libmount/libmount.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "copyengine/support/EngineIO.h"

namespace mlcopy {

TargetState checkTarget(const MountedVolume& t) {
    if (t.blockDevice) {
        char p[64];
        snprintf(p, sizeof p, "/sys/dev/block/%u:%u", major(t.blockDevice), minor(t.blockDevice));
        if (access(p, F_OK) != 0) return TargetState::vanished;
        // A device whose medium went away (a detached loop device, a pulled
        // card) keeps its node but reports no size.
        std::string sizeFile = std::string(p) + "/size";
        FILE* f = fopen(sizeFile.c_str(), "re");
        if (f) {
            unsigned long long sectors = 0;
            int n = fscanf(f, "%llu", &sectors);
            fclose(f);
            if (n == 1 && sectors == 0) return TargetState::vanished;
        }
        // A loop device detached and attached again to another image is
        // another disk.
        if (!t.backingFile.empty() && loopBackingFile(t.blockDevice) != t.backingFile) return TargetState::vanished;
    }
    if (!mountPresent(t)) return TargetState::unmounted;
    return TargetState::present;
}

[[noreturn]] static void abortOnTargetEjection() {
    both("%s", kEjectedMessage);
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

void startDiskWatch(const MountedVolume& target) {
    std::thread([target] {
        // Changes of the mount table wake the watch at once; the device is
        // looked at every 250 ms besides, since a vanished medium changes no
        // mount.
        libmnt_monitor* monitor = mnt_new_monitor();
        if (monitor && mnt_monitor_enable_kernel(monitor, 1) != 0) {
            mnt_unref_monitor(monitor);
            monitor = nullptr;
        }
        const std::string name = target.bsdName.empty() ? target.source : target.bsdName;
        for (;;) {
            const int changed = monitor ? mnt_monitor_wait(monitor, 250) : -1;
            if (changed > 0) {
                // Taking the change re-arms the monitor.
                while (mnt_monitor_next_change(monitor, nullptr, nullptr) == 0) {}
            } else if (changed < 0) {
                usleep(250 * 1000);
            }
            switch (checkTarget(target)) {
                case TargetState::present:
                    break;
                case TargetState::vanished:
                    out("Disk %s vanished!", name.c_str());
                    abortOnTargetEjection();
                case TargetState::unmounted:
                    out("Disk %s mount changed!", name.c_str());
                    abortOnTargetEjection();
            }
        }
    }).detach();
}

}  // namespace mlcopy
