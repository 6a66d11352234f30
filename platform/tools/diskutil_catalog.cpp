// diskutil: the verbs that describe the disks, each answering with an XML
// property list on standard output (computed from the disk layer):
//   listFileSystems -plist        the file systems this machine knows: those the
//                                 kernel has, those an mkfs.* program can make,
//                                 and those of the listed disks
//   list -plist                   AllDisks, WholeDisks, VolumesFromDisks and
//                                 AllDisksAndPartitions
//   info -plist DEVICE            the information dictionary of one disk
//   apfs listVolumeGroups -plist  the APFS containers with their volume groups;
//                                 Linux has none, so the dictionary is empty there
// Every failure is a line on standard error and exit status 1.
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/Plist.h"
#include "platform/base/Posix.h"
#include "platform/disks/Disks.h"
#include "platform/tools/DiskutilVerbs.h"

namespace {
namespace disks = platform::disks;
namespace plist = platform::plist;
namespace fs = std::filesystem;

// isContainer compares a disk's media content with this text, so a volume still counts when its
// file-system kind is not known. The comparison is exact, letter case included.
constexpr const char* kAPFSVolumeContent = "41504653-0000-11AA-AA11-00306543ECAC";

// Writes the text by its length in one call, so nothing in a volume name is taken for a format.
// The result is always 0, which lets a verb end by returning this call as its exit status.
int printPlist(const plist::Value& v) {
    std::string xml = plist::toXML(v);
    std::fwrite(xml.data(), 1, xml.size(), stdout);
    return 0;
}

// The flag must come first, followed by exactly the given number of operands. The size is tested
// before args[0] is read, so an empty list is refused, and infoVerb may read args[1] once this has
// passed with one operand.
bool wantsPlist(const std::vector<std::string>& args, size_t operands) {
    return args.size() == operands + 1 && args[0] == "-plist";
}

// The name a user sees for a file-system type.
std::string userVisibleName(const std::string& type) {
    static const std::map<std::string, std::string> names{
        {"ext2", "ext2"},
        {"ext3", "ext3 (Journaled)"},
        {"ext4", "ext4 (Journaled)"},
        {"xfs", "XFS (Journaled)"},
        {"btrfs", "Btrfs"},
        {"vfat", "MS-DOS (FAT)"},
        {"msdos", "MS-DOS (FAT)"},
        {"exfat", "ExFAT"},
        {"ntfs", "Windows NT File System (NTFS)"},
        {"ntfs3", "Windows NT File System (NTFS)"},
        {"hfs", "Mac OS Extended (Journaled)"},
        {"hfsplus", "Mac OS Extended (Journaled)"},
        {"apfs", "APFS"},
        {"iso9660", "ISO 9660"},
        {"udf", "Universal Disk Format (UDF)"},
        {"squashfs", "SquashFS"},
    };
    // A type without an entry is shown under its own short name, so the callers never have to deal
    // with a missing name.
    auto it = names.find(type);
    return it != names.end() ? it->second : type;
}

// Block-device file systems of the kernel ("nodev" ones need no disk).
std::vector<std::string> kernelFileSystems() {
    std::vector<std::string> out;
    // A table that cannot be read counts as empty; listFileSystems then still answers with what
    // the mkfs programs and the disks contribute.
    const std::string table = platform::readFile("/proc/filesystems").value_or(std::string());
    for (const std::string& line : platform::splitLines(table)) {
        // Lines look like "nodev<TAB>sysfs" or "<TAB>ext4". For the second, start is 1 and end is
        // 4, so four characters, "ext4", are kept.
        if (line.rfind("nodev", 0) == 0) continue;
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        auto end = line.find_last_not_of(" \t\r");
        std::string name = line.substr(start, end - start + 1);
        if (name == "fuseblk") continue;  // a carrier for user-space file systems, not one itself
        out.push_back(name);
    }
    return out;
}

// Types an mkfs.* program can make.
std::set<std::string> formattableFileSystems() {
    std::set<std::string> out;
    // On many systems some of these directories are links to one another, so the same program is
    // met more than once; the set keeps one entry per type.
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        std::error_code ec;
        // The error_code forms keep a missing or unreadable directory from throwing: the loop for
        // it ends and the next directory is tried.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::string n = it->path().filename().string();
            // "mkfs.ext4" gives "ext4". The length test drops a file named just "mkfs.", which
            // would give an empty type.
            if (n.rfind("mkfs.", 0) == 0 && n.size() > 5) out.insert(n.substr(5));
        }
    }
    return out;
}

int listFileSystemsVerb(const std::vector<std::string>& args) {
    if (!wantsPlist(args, 0)) {
        std::fprintf(stderr, "Usage:  diskutil listFileSystems -plist\n");
        return 1;
    }
    std::vector<std::string> types = kernelFileSystems();
    std::set<std::string> formattable = formattableFileSystems();
    // Holds the types already listed. insert().second is true only the first time a type is met,
    // so later sources add just what is new: the kernel's order comes first, then the mkfs types
    // alphabetically, then kinds found only on disks.
    std::set<std::string> seen(types.begin(), types.end());
    for (const auto& t : formattable)
        if (seen.insert(t).second) types.push_back(t);
    for (const auto& d : disks::list())
        if (auto k = d.volumeKind(); k && seen.insert(*k).second) types.push_back(*k);
    plist::Array out;
    for (const auto& t : types) {
        plist::Value e;
        e.set("Personality", t);
        e.set("UserVisibleName", userVisibleName(t));
        // False for a type known only from the kernel or from a disk, with no mkfs program for it
        // in the searched directories.
        e.set("Formattable", formattable.count(t) > 0);
        out.push_back(std::move(e));
    }
    return printPlist(plist::Value(std::move(out)));
}

// A disk whose description lacks the flag counts as having no file system and stays out of
// VolumesFromDisks.
bool hasFileSystem(const disks::Disk& d) { return d.description.getBool(disks::kDAVolumeMountable, false); }

// The volume facts a listing entry carries.
void addVolumeKeys(plist::Value& e, const disks::Disk& d) {
    // A fact that is not known leaves its key out. An unmounted volume therefore has no MountPoint
    // here, whereas infoVerb writes an empty one.
    if (auto n = d.volumeName()) e.set("VolumeName", *n);
    if (auto u = d.volumeUUID()) e.set("VolumeUUID", *u);
    if (auto m = d.mountPath()) e.set("MountPoint", *m);
}

// Serves whole disks and their parts alike, so a file system made directly on a whole disk shows
// its volume keys in that disk's own entry.
plist::Value listingEntry(const disks::Disk& d) {
    plist::Value e;
    e.set("DeviceIdentifier", d.bsdName);
    e.set("Size", d.description.getInt(disks::kDAMediaSize, 0));
    e.set("Content", d.description.getString(disks::kDAMediaContent));
    if (const auto* u = d.description.find(disks::kDAMediaUUID); u && u->isString()) e.set("DiskUUID", *u);
    addVolumeKeys(e, d);
    return e;
}

// An APFS container of a fixture: a whole disk that holds APFS volumes.
bool isContainer(const disks::Disk& whole, const std::vector<disks::Disk>& all) {
    // One matching part is enough. The kind is compared as an optional, so a part of unknown kind
    // simply does not match and is judged by its content.
    if (!whole.whole) return false;
    for (const auto& d : all)
        if (!d.whole && d.wholeDisk == whole.bsdName &&
            (d.volumeKind() == std::optional<std::string>("apfs") ||
             d.description.getString(disks::kDAMediaContent) == kAPFSVolumeContent))
            return true;
    return false;
}

int listVerb(const std::vector<std::string>& args) {
    if (!wantsPlist(args, 0)) {
        std::fprintf(stderr, "Usage:  diskutil list -plist\n");
        return 1;
    }
    // Taken once, so that the four arrays describe the same set of disks even if one comes or goes
    // meanwhile.
    auto all = disks::list();
    plist::Array allDisks, wholeDisks, volumes, layout;
    for (const auto& d : all) {
        allDisks.emplace_back(d.bsdName);
        if (d.whole) wholeDisks.emplace_back(d.bsdName);
        if (hasFileSystem(d)) volumes.emplace_back(d.bsdName);
    }
    for (const auto& w : all) {
        if (!w.whole) continue;
        plist::Value e = listingEntry(w);
        e.set("OSInternal", false);
        plist::Array children;
        // Parts are matched to their disk by name, not by position, so they need not follow it in
        // the list.
        for (const auto& d : all)
            if (!d.whole && d.wholeDisk == w.bsdName) children.push_back(listingEntry(d));
        // The parts of a container go under APFSVolumes instead of Partitions; an entry never has
        // both. A plain disk without parts gets neither key.
        if (isContainer(w, all)) {
            e.set("APFSVolumes", std::move(children));
            // The disk the container lies on, given only when the disk layer knows it.
            if (w.registryParent) {
                plist::Value store;
                store.set("DeviceIdentifier", *w.registryParent);
                e.set("APFSPhysicalStores", plist::Array{store});
            }
        } else if (!children.empty()) {
            e.set("Partitions", std::move(children));
        }
        layout.push_back(std::move(e));
    }
    plist::Value out;
    out.set("AllDisks", std::move(allDisks));
    out.set("AllDisksAndPartitions", std::move(layout));
    out.set("VolumesFromDisks", std::move(volumes));
    out.set("WholeDisks", std::move(wholeDisks));
    return printPlist(out);
}

int infoVerb(const std::vector<std::string>& args) {
    if (!wantsPlist(args, 1)) {
        std::fprintf(stderr, "Usage:  diskutil info -plist DEVICE\n");
        return 1;
    }
    auto d = disks::byBSDName(args[1]);
    if (!d) {
        std::fprintf(stderr, "Could not find disk: %s\n", args[1].c_str());
        return 1;
    }
    const auto& desc = d->description;
    plist::Value e;
    e.set("DeviceIdentifier", d->bsdName);
    e.set("DeviceNode", d->devicePath);
    e.set("WholeDisk", d->whole);
    e.set("ParentWholeDisk", d->wholeDisk);
    e.set("Size", desc.getInt(disks::kDAMediaSize, 0));
    e.set("TotalSize", desc.getInt(disks::kDAMediaSize, 0));
    e.set("DeviceBlockSize", desc.getInt(disks::kDAMediaBlockSize, 0));
    e.set("Content", desc.getString(disks::kDAMediaContent));
    if (auto* n = desc.find(disks::kDAMediaName); n && n->isString()) e.set("MediaName", *n);
    if (auto* u = desc.find(disks::kDAMediaUUID); u && u->isString()) e.set("DiskUUID", *u);
    if (auto* p = desc.find(disks::kDADeviceProtocol); p && p->isString()) e.set("BusProtocol", *p);
    e.set("Internal", desc.getBool(disks::kDADeviceInternal, false));
    e.set("RemovableMedia", desc.getBool(disks::kDAMediaRemovable, false));
    e.set("Ejectable", desc.getBool(disks::kDAMediaEjectable, false));
    // Missing means writable here, while the three flags above default to false.
    e.set("WritableMedia", desc.getBool(disks::kDAMediaWritable, true));
    if (auto k = d->volumeKind()) {
        e.set("FilesystemType", *k);
        e.set("FilesystemUserVisibleName", userVisibleName(*k));
    }
    if (auto* t = desc.find(disks::kDAVolumeType); t && t->isString()) e.set("FilesystemName", *t);
    // Always present: an empty text tells the reader that the disk is not mounted.
    e.set("MountPoint", d->mountPath().value_or(""));
    if (auto n = d->volumeName()) e.set("VolumeName", *n);
    if (auto u = d->volumeUUID()) e.set("VolumeUUID", *u);
    // Left out for a disk without a known file-system kind, where being mounted has no meaning.
    if (desc.contains(disks::kDAVolumeKind)) e.set("Mounted", d->mounted());
    auto role = disks::mediaProperty(*d, disks::kIORole);
    // The first element decides whether the key appears; later elements that are not text are
    // skipped. A list of "System" and 3 gives "System" alone, while 3 followed by "System" gives
    // no key, although roleOf would find "System" there.
    if (role && role->isArray() && role->size() > 0 && (*role)[0].isString()) {
        plist::Array roles;
        for (const auto& r : role->asArray())
            if (r.isString()) roles.push_back(r);
        e.set("APFSRoles", std::move(roles));
    }
    if (auto g = disks::mediaProperty(*d, disks::kIOVolGroupUUID); g && g->isString()) e.set("APFSVolumeGroupID", *g);
    return printPlist(e);
}

// The first role text of a volume, the way the groups listing names it.
std::optional<std::string> roleOf(const disks::Disk& d) {
    auto role = disks::mediaProperty(d, disks::kIORole);
    if (!role || !role->isArray()) return std::nullopt;
    for (const auto& r : role->asArray())
        if (r.isString()) return r.asString();
    return std::nullopt;
}

int listVolumeGroups(const std::vector<std::string>& args) {
    if (!wantsPlist(args, 0)) {
        std::fprintf(stderr, "Usage:  diskutil apfs listVolumeGroups -plist\n");
        return 1;
    }
    // Made a dictionary explicitly, so that a machine without containers still answers with one.
    plist::Value out = plist::Value(plist::Dict{});
    auto all = disks::list();
    plist::Array containers;
    for (const auto& w : all) {
        if (!isContainer(w, all)) continue;
        plist::Value c;
        c.set("ContainerReference", w.bsdName);
        // The media's own UUID is preferred and the description's is the fallback; with neither,
        // the key is left out.
        std::string containerUUID = w.media.getString(disks::kIOUUID, w.description.getString(disks::kDAMediaUUID));
        if (!containerUUID.empty()) c.set("APFSContainerUUID", containerUUID);
        // Groups in the order of their first member; an all-zero group is none.
        std::vector<std::string> order;
        // A map runs through its keys in sorted order, so the order of first appearance is kept
        // separately in the vector above.
        std::map<std::string, plist::Array> members;
        for (const auto& d : all) {
            if (d.whole || d.wholeDisk != w.bsdName) continue;
            auto g = disks::mediaProperty(d, disks::kIOVolGroupUUID);
            if (!g || !g->isString() || g->asString().empty() ||
                g->asString() == "00000000-0000-0000-0000-000000000000")
                continue;
            // A mounted system snapshot is not a member of its own.
            static const std::regex snapshotName("^disk[0-9]+s[0-9]+s[0-9]+$");
            // "disk3s1s1" matches and is skipped; "disk3s1" does not match and stays a member.
            if (std::regex_match(d.bsdName, snapshotName)) continue;
            const std::string& group = g->asString();
            // Must come before members[group] is used below, since that creates the entry and the
            // group would then never reach the order list.
            if (!members.count(group)) order.push_back(group);
            plist::Value v;
            v.set("DeviceIdentifier", d.bsdName);
            if (auto u = d.volumeUUID()) v.set("DiskUUID", *u);
            if (auto r = roleOf(d)) v.set("Role", *r);
            members[group].push_back(std::move(v));
        }
        plist::Array groups;
        for (const auto& g : order) {
            plist::Value gv;
            gv.set("APFSVolumeGroupUUID", g);
            // Each group stands in the order list once, so its emptied array is not read again.
            gv.set("Volumes", std::move(members[g]));
            groups.push_back(std::move(gv));
        }
        // Set even when empty: a container whose volumes belong to no group is still listed.
        c.set("VolumeGroups", std::move(groups));
        containers.push_back(std::move(c));
    }
    if (!containers.empty()) out.set("Containers", std::move(containers));
    return printPlist(out);
}

int apfsVerb(const std::vector<std::string>& args) {
    // Drops the verb's own word, so that listVolumeGroups finds the flag at args[0].
    if (!args.empty() && args[0] == "listVolumeGroups")
        return listVolumeGroups(std::vector<std::string>(args.begin() + 1, args.end()));
    std::fprintf(stderr, "Usage:  diskutil apfs listVolumeGroups -plist\n");
    return 1;
}

// Constructing these objects at program start enters the verbs in the table that diskutilMain
// searches. The table is a static inside a function, created on first use, so the order in which
// source files are initialized does not matter. Nothing refers to the objects by name, yet
// removing one removes its verb.
platform::tools::DiskutilVerb listFileSystemsReg("listFileSystems", listFileSystemsVerb);
platform::tools::DiskutilVerb listReg("list", listVerb);
platform::tools::DiskutilVerb infoReg("info", infoVerb);
platform::tools::DiskutilVerb apfsReg("apfs", apfsVerb);

}  // namespace
