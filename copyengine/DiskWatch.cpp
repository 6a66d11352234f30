#include "copyengine/DiskWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "copyengine/EngineIO.h"

namespace mlcopy {

TargetState checkTarget(const VolumeFacts& t) {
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

void startDiskWatch(const VolumeFacts& target) {
    std::thread([target] {
        int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        const std::string name = target.bsdName.empty() ? target.source : target.bsdName;
        for (;;) {
            if (fd >= 0) {
                pollfd p{fd, POLLPRI | POLLERR, 0};
                poll(&p, 1, 250);
                // Re-arm: the table must be read to its end after a change.
                char buf[4096];
                lseek(fd, 0, SEEK_SET);
                while (read(fd, buf, sizeof buf) > 0) {}
            } else {
                usleep(250 * 1000);
            }
            switch (checkTarget(target)) {
            case TargetState::present: break;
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
