// diskutil: the verbs our programs and copy plans run, done with the disk layer.
//   mount DEVICE              mounts the volume under VolumesRoot by the naming rule;
//                             prints "Volume NAME on DEVICE mounted"
//   unmount [force] DEVICE|MOUNTPOINT
//                             prints "Volume NAME on DEVICE unmounted"
//   eject DEVICE|MOUNTPOINT   unmounts every volume of the whole disk and lets the
//                             disk go (a loop device is detached); prints "Disk DEVICE ejected"
// DEVICE is a BSD name ("loop3", "sdb1") or its device node ("/dev/loop3").
// Every failure is a line on standard error and exit status 1.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Config.h"
#include "platform/disks/Disks.h"
#include "platform/disks/Fixture.h"
#include "platform/tools/DiskutilVerbs.h"
#include "platform/tools/ImageSupport.h"
#include "platform/tools/Tool.h"

namespace platform::tools {
namespace {
std::map<std::string, DiskutilVerbMain>& verbs() {
    static std::map<std::string, DiskutilVerbMain> t;
    return t;
}
}  // namespace

DiskutilVerb::DiskutilVerb(const char* name, DiskutilVerbMain fn) { verbs()[name] = fn; }
}  // namespace platform::tools

namespace {
namespace disks = platform::disks;

// A disk named by BSD name, device node or (where allowed) its mount point.
std::optional<disks::Disk> findDisk(const std::string& arg, bool mountPointToo) {
    if (arg.empty()) return std::nullopt;
    if (arg.front() != '/' || arg.rfind("/dev/", 0) == 0) return disks::byBSDName(arg);
    if (!mountPointToo) return std::nullopt;
    std::string p = arg;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return disks::byMountPath(p);
}

std::string volumeNameOf(const disks::Disk& d) {
    if (auto n = d.volumeName(); n && !n->empty()) return *n;
    if (auto mp = d.mountPath()) {
        auto slash = mp->rfind('/');
        return slash == std::string::npos ? *mp : mp->substr(slash + 1);
    }
    return {};
}

int mountVerb(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "Usage:  diskutil mount DEVICE\n");
        return 1;
    }
    auto d = findDisk(args[0], false);
    if (!d) {
        std::fprintf(stderr, "Unable to find disk for %s\n", args[0].c_str());
        return 1;
    }
    // An encrypted fixture volume (one with a "Passphrase") opens only through
    // "ap unlockVolume", as a locked volume does.
    if (const auto& cfg = platform::Config::shared(); cfg.usesFixtureDisks() && !d->mounted()) {
        auto root = platform::plist::readFile(cfg.diskBackend());
        const platform::plist::Value* entry = root ? disks::fixture::findEntry(*root, d->bsdName) : nullptr;
        if (entry && (*entry)["Volume"].contains("Passphrase")) {
            std::fprintf(stderr, "Volume on %s failed to mount\nThe volume is locked\n", d->bsdName.c_str());
            return 1;
        }
    }
    auto r = disks::mount(d->bsdName);
    auto now = disks::byBSDName(d->bsdName);
    if (!r || !now || !now->mounted()) {
        std::fprintf(stderr, "Volume on %s failed to mount\n", d->bsdName.c_str());
        if (!r) std::fprintf(stderr, "%s\n", r.error().localizedDescription.c_str());
        return 1;
    }
    std::printf("Volume %s on %s mounted\n", volumeNameOf(*now).c_str(), now->bsdName.c_str());
    return 0;
}

int unmountVerb(const std::vector<std::string>& args) {
    bool force = !args.empty() && args[0] == "force";
    if (args.size() != (force ? 2u : 1u)) {
        std::fprintf(stderr, "Usage:  diskutil unmount [force] DEVICE|MOUNTPOINT\n");
        return 1;
    }
    const std::string& target = args.back();
    auto d = findDisk(target, true);
    if (!d) {
        std::fprintf(stderr, "Unable to find disk for %s\n", target.c_str());
        return 1;
    }
    std::string name = volumeNameOf(*d);
    bool anyMounted = d->mounted();
    for (const auto& c : d->children)
        if (auto cd = disks::byBSDName(c); cd && cd->mounted()) anyMounted = true;
    if (!anyMounted) {
        std::fprintf(stderr, "Volume %s on %s failed to unmount: not mounted\n", name.c_str(), d->bsdName.c_str());
        return 1;
    }
    disks::UnmountOptions o;
    o.force = force;
    auto r = disks::unmount(d->bsdName, o);
    auto now = disks::byBSDName(d->bsdName);
    if (!r || (now && now->mounted())) {
        std::fprintf(stderr, "Volume %s on %s failed to unmount\n", name.c_str(), d->bsdName.c_str());
        if (!r) std::fprintf(stderr, "%s\n", r.error().localizedDescription.c_str());
        return 1;
    }
    std::printf("Volume %s on %s unmounted\n", name.c_str(), d->bsdName.c_str());
    return 0;
}

int ejectVerb(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "Usage:  diskutil eject DEVICE|MOUNTPOINT\n");
        return 1;
    }
    auto d = findDisk(args[0], true);
    if (!d) {
        std::fprintf(stderr, "Unable to find disk for %s\n", args[0].c_str());
        return 1;
    }
    auto whole = d->whole ? d : disks::byBSDName(d->wholeDisk);
    if (!whole) {
        std::fprintf(stderr, "Unable to find disk for %s\n", args[0].c_str());
        return 1;
    }
    auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "Disk %s failed to eject\n%s\n", whole->bsdName.c_str(), why.c_str());
        return 1;
    };
    // Every mounted volume of the disk first; a disk with nothing mounted is fine.
    std::vector<std::string> members = whole->children;
    members.push_back(whole->bsdName);
    for (const auto& m : members) {
        auto md = disks::byBSDName(m);
        if (!md || !md->mounted()) continue;
        if (auto r = disks::unmount(m); !r) return fail(r.error().localizedDescription);
    }
    const auto& cfg = platform::Config::shared();
    if (cfg.usesFixtureDisks()) {
        if (auto r = disks::fixture::setPresent(cfg.diskBackend(), whole->bsdName, false); !r)
            return fail(r.error().localizedDescription);
    } else if (whole->bsdName.rfind("loop", 0) == 0) {
        // Lets the loop device go, as ejecting an attached disk image does.
        if (!platform::tools::detachLoop(whole->bsdName)) return fail(std::strerror(errno));
    }
    std::printf("Disk %s ejected\n", whole->bsdName.c_str());
    return 0;
}

platform::tools::DiskutilVerb mountReg("mount", mountVerb);
platform::tools::DiskutilVerb unmountReg("unmount", unmountVerb);
platform::tools::DiskutilVerb ejectReg("eject", ejectVerb);

int diskutilMain(const std::vector<std::string>& args) {
    auto& table = platform::tools::verbs();
    if (args.empty() || !table.count(args[0])) {
        std::fprintf(stderr, "Usage:  diskutil VERB [options]\nVerbs:");
        for (auto& [name, fn] : table) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 1;
    }
    return table.at(args[0])(std::vector<std::string>(args.begin() + 1, args.end()));
}

platform::tools::Registration reg("diskutil", diskutilMain);
}  // namespace
