// diskutil eraseVolume FORMAT NAME DEVICE
//   Makes a new, empty file system on the volume: unmounts it, makes a file
//   system of the same family (FORMAT must name that family: "ext4", "xfs",
//   "btrfs", ... ; "same" keeps whatever the volume has) with the label NAME and
//   the volume's old UUID, so that everything that knows the volume by its UUID
//   still finds it, and mounts it again where it was (under VolumesRoot by the
//   naming rule when it was not mounted). Prints the milestone lines a copy plan
//   follows:
//     Started erase on DEVICE NAME
//     Unmounting disk / Unmount old disk
//     Erasing FAMILY on DEVICE
//     Initialized /dev/DEVICE as FAMILY volume with name NAME
//     Remounting volume
//     Remounted at MOUNTPOINT
//     Finished erase on DEVICE
// Every failure is a line on standard error and exit status 1.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/Task.h"
#include "platform/disks/Disks.h"
#include "platform/tools/DiskutilVerbs.h"
#include "platform/tools/ImageSupport.h"

namespace {
namespace disks = platform::disks;
using platform::tools::labelLimit;
using platform::tools::mkfsCommands;

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

int eraseVolumeVerb(const std::vector<std::string>& args) {
    if (args.size() != 3) return fail("Usage:  diskutil eraseVolume FORMAT NAME DEVICE");
    const std::string& format = args[0];
    std::string name = args[1];
    auto d = disks::byBSDName(args[2]);
    if (!d) return fail("Unable to find disk for " + args[2]);
    if (d->whole && !d->children.empty())
        return fail("Unable to erase " + d->bsdName + ": it is a whole disk with partitions");
    std::string family = d->description.getString(disks::kDAVolumeKind);
    if (family.empty()) return fail("Unable to erase " + d->bsdName + ": it holds no file system");
    if (format != "same" && format != family)
        return fail("Unable to erase " + d->bsdName + ": " + format + " is not the family of its " + family +
                    " file system");
    std::string uuid = d->description.getString(disks::kDAVolumeUUID);
    if (name.size() > labelLimit(family)) name.resize(labelLimit(family));
    auto commands = mkfsCommands(family, d->devicePath, name, uuid);
    if (!commands) return fail("Unable to erase " + d->bsdName + ": " + family + " volumes cannot be erased");
    std::optional<std::string> mountPoint = d->mountPath();
    if (mountPoint && *mountPoint == "/") return fail("Unable to erase " + d->bsdName + ": it is the startup volume");

    std::printf("Started erase on %s %s\n", d->bsdName.c_str(), name.c_str());
    std::printf("Unmounting disk\n");
    std::fflush(stdout);
    if (d->mounted()) {
        if (auto r = disks::unmount(d->bsdName); !r)
            return fail("Unable to unmount " + d->bsdName + ": " + r.error().localizedDescription);
    }
    std::printf("Unmount old disk\n");
    std::printf("Erasing %s on %s\n", family.c_str(), d->bsdName.c_str());
    std::fflush(stdout);
    for (const auto& command : *commands) {
        platform::Task step(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
        auto r = step.run();
        if (!r || !r->status.succeeded()) {
            std::string why = r ? r->err : r.error().localizedDescription;
            while (!why.empty() && why.back() == '\n') why.pop_back();
            return fail("Unable to make a " + family + " file system on " + d->bsdName +
                        (why.empty() ? "" : ": " + why));
        }
    }
    std::printf("Initialized %s as %s volume with name %s\n", d->devicePath.c_str(), family.c_str(), name.c_str());
    std::printf("Remounting volume\n");
    std::fflush(stdout);
    disks::MountOptions o;
    o.mountPoint = mountPoint;
    auto m = disks::mount(d->bsdName, o);
    if (!m) return fail("Unable to mount " + d->bsdName + " again: " + m.error().localizedDescription);
    std::printf("Remounted at %s\n", m->c_str());
    std::printf("Finished erase on %s\n", d->bsdName.c_str());
    return 0;
}

platform::tools::DiskutilVerb eraseVolumeReg("eraseVolume", eraseVolumeVerb);

}  // namespace
