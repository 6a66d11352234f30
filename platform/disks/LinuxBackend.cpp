// The Linux backend: block devices from sysfs, their contents from libblkid,
// mounts from mountinfo, events from mountinfo polls, kernel uevents and
// writes to device nodes.
#include "platform/disks/Disks.h"
#include "platform/disks/Internal.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/netlink.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace platform::disks {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Turns the kernel's view of block devices into Disk records and mounts, unmounts and watches
// them. A scan reads raw facts from sysfs, adds the traits of the whole disk, the probed contents
// and the mount table, and leaves order and unit numbers to arrange. Look-ups of one disk take the
// same path through buildDisk but fill in children and unit themselves. Probe results are kept in
// a cache, one for each watch and one shared by the process, because opening a device can delay a
// tool that is detaching it. A watch's event handlers mark names in its cache, and the next scan
// must read those marks before it clears them.
const std::string kSysBlock = "/sys/class/block/";

// The facts sysfs gives without opening the device. A whole disk names itself in whole, so code
// that needs the traits of the disk can use that field for partitions and disks alike.
struct Raw {
    std::string name;
    std::string sysPath;  // resolved /sys/devices/... path
    bool partition = false;
    int partno = 0;
    std::string whole;  // whole disk name
    dev_t dev = 0;
    uint64_t size = 0;  // bytes
};

// Compares prefixes, so ram0 and zram1 are both left out. unitOf applies the same test, since a
// skipped device must not take up a unit number.
bool skipped(const std::string& name) { return name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0; }

// Gives none for a name that is empty, holds a slash, is skipped, is absent from sysfs or has no
// media. The slash test keeps the joined path inside the sysfs folder.
std::optional<Raw> rawDisk(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || skipped(name)) return std::nullopt;
    std::error_code ec;
    fs::path link = kSysBlock + name;
    if (!fs::exists(link, ec)) return std::nullopt;
    Raw r;
    r.name = name;
    // The links in /sys/class/block lead into the device tree, where a partition's folder lies
    // inside that of its disk. Both the parent look-up below and the child search in named depend
    // on this resolved path.
    r.sysPath = fs::canonical(link, ec).string();
    if (ec) return std::nullopt;
    // Devices without media (an unbound loop device, an empty card reader) are not disks.
    auto size = readNumber(kSysBlock + name + "/size");
    if (!size || *size <= 0) return std::nullopt;
    // The kernel counts size in units of 512 bytes whatever the logical block size of the device,
    // so 2048 becomes 1048576 bytes even on a disk with 4096-byte blocks.
    r.size = static_cast<uint64_t>(*size) * 512;
    // Only partitions have this file, so its presence decides the kind. For a path ending in
    // sda/sda1 the parent folder gives sda as the whole disk.
    if (auto p = readNumber(kSysBlock + name + "/partition")) {
        r.partition = true;
        r.partno = static_cast<int>(*p);
        r.whole = fs::path(r.sysPath).parent_path().filename().string();
    } else {
        r.whole = name;
    }
    if (auto dev = readText(kSysBlock + name + "/dev")) {
        unsigned maj = 0, min = 0;
        // The text is "major:minor", so "8:1" gives makedev(8, 1). With other text dev stays 0.
        if (std::sscanf(dev->c_str(), "%u:%u", &maj, &min) == 2) r.dev = makedev(maj, min);
    }
    return r;
}

std::vector<Raw> rawDisks() {
    std::vector<Raw> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(kSysBlock, ec)) {
        if (auto r = rawDisk(e.path().filename().string())) out.push_back(std::move(*r));
    }
    // A partition whose whole disk is skipped is skipped too.
    std::set<std::string> wholes;
    // Whole disks are gathered in a pass of their own because the directory has no set order, and
    // a partition can be listed before its disk.
    for (auto& r : out)
        if (!r.partition) wholes.insert(r.name);
    std::erase_if(out, [&](const Raw& r) { return r.partition && !wholes.count(r.whole); });
    return out;
}

using Probe = std::map<std::string, std::string>;

// Reads what libblkid finds on a device. Unreadable devices (no root, no udev
// data) give nothing.
Probe probeDevice(const std::string& devPath) {
    Probe out;
    // O_NONBLOCK lets the open return without waiting for a drive to become ready, and read-only
    // access does not set off the watch's own IN_CLOSE_WRITE events.
    UniqueFd fd(::open(devPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return out;
    blkid_probe pr = blkid_new_probe();
    // Offset 0 and size 0 ask libblkid to cover the whole device.
    if (pr && blkid_probe_set_device(pr, fd.get(), 0, 0) == 0) {
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(
            pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE | BLKID_SUBLKS_VERSION);
        blkid_probe_enable_partitions(pr, 1);
        blkid_probe_set_partitions_flags(pr, BLKID_PARTS_ENTRY_DETAILS);
        // A safe probe returns 0 just for a clear result. Nothing found, an error, or signatures
        // of several file systems that contradict each other all leave the map empty.
        if (blkid_do_safeprobe(pr) == 0) {
            int n = blkid_probe_numof_values(pr);
            for (int i = 0; i < n; ++i) {
                const char* name = nullptr;
                const char* data = nullptr;
                size_t len = 0;
                // The length can count a closing null byte, so strnlen cuts the value there and
                // still stays within len when there is none.
                if (blkid_probe_get_value(pr, i, &name, &data, &len) == 0 && name && data)
                    out[name] = std::string(data, strnlen(data, len));
            }
        }
    }
    // The probe uses the descriptor without owning it, so it is freed here, before fd closes on
    // return.
    if (pr) blkid_free_probe(pr);
    return out;
}

// udev's database, where udevd runs: the same facts for users who cannot read the device.
Probe udevProbe(dev_t dev) {
    Probe out;
    auto data = readFile(fmt::format("/run/udev/data/b{}:{}", major(dev), minor(dev)));
    if (!data) return out;
    // Maps udev's names to those libblkid uses, so buildDisk can read either source with the same
    // keys. A new key read there needs an entry here too, or it is missing for users who cannot
    // open the device.
    static const std::map<std::string, std::string> keys{{"ID_FS_TYPE", "TYPE"},
                                                         {"ID_FS_UUID", "UUID"},
                                                         {"ID_FS_LABEL", "LABEL"},
                                                         {"ID_FS_USAGE", "USAGE"},
                                                         {"ID_FS_VERSION", "VERSION"},
                                                         {"ID_PART_TABLE_TYPE", "PTTYPE"},
                                                         {"ID_PART_TABLE_UUID", "PTUUID"},
                                                         {"ID_PART_ENTRY_NAME", "PART_ENTRY_NAME"},
                                                         {"ID_PART_ENTRY_UUID", "PART_ENTRY_UUID"},
                                                         {"ID_PART_ENTRY_TYPE", "PART_ENTRY_TYPE"},
                                                         {"ID_PART_ENTRY_SCHEME", "PART_ENTRY_SCHEME"}};
    for (const std::string& line : splitLines(*data)) {
        if (line.rfind("E:", 0) != 0) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // For "E:ID_FS_TYPE=ext4" the equals sign is at 12, so ten characters from position 2 give
        // ID_FS_TYPE. The value starts after the first equals sign and may hold more of them.
        auto k = keys.find(line.substr(2, eq - 2));
        if (k != keys.end()) out[k->second] = line.substr(eq + 1);
    }
    return out;
}

// Folds several type names into one kind. mount turns msdos back into vfat and hfs into hfsplus,
// so a new folding here needs its reverse there.
std::string volumeKindFor(const std::string& type) {
    if (type == "vfat" || type == "msdos") return "msdos";
    if (type == "hfsplus" || type == "hfs") return "hfs";
    if (type == "ntfs" || type == "ntfs3") return "ntfs";
    return type;
}

// Text for people to read. A type without an entry is returned as it is, and an empty type gives
// none, so the caller leaves the key out.
std::optional<std::string> formatDescriptionFor(const std::string& type, const std::string& version) {
    static const std::map<std::string, std::string> t{
        {"ext2", "ext2"},
        {"ext3", "ext3 (Journaled)"},
        {"ext4", "ext4 (Journaled)"},
        {"xfs", "XFS (Journaled)"},
        {"btrfs", "Btrfs"},
        {"exfat", "ExFAT"},
        {"ntfs", "Windows NT File System (NTFS)"},
        {"hfsplus", "Mac OS Extended (Journaled)"},
        {"apfs", "APFS"},
        {"iso9660", "ISO 9660"},
        {"udf", "Universal Disk Format (UDF)"},
        {"squashfs", "SquashFS"},
        {"swap", "Linux Swap"},
        {"crypto_LUKS", "LUKS Encrypted"},
    };
    // vfat is settled before the table because its text depends on the version. A missing or
    // unknown version falls to FAT32.
    if (type == "vfat") {
        if (version == "FAT12") return "MS-DOS (FAT12)";
        if (version == "FAT16") return "MS-DOS (FAT16)";
        return "MS-DOS (FAT32)";
    }
    auto it = t.find(type);
    if (it != t.end()) return it->second;
    if (type.empty()) return std::nullopt;
    return type;
}

// Used as the last resort for content, when neither a partition entry nor a partition table says
// what the device holds. Types without a case of their own count as Linux.
std::string contentForType(const std::string& type) {
    if (type == "hfsplus") return "Apple_HFS";
    if (type == "apfs") return "Apple_APFS";
    if (type == "vfat") return "DOS_FAT_32";
    if (type == "ntfs" || type == "exfat") return "Windows_NTFS";
    if (type == "swap") return "Linux_Swap";
    if (type == "crypto_LUKS") return "Linux_LUKS";
    return "Linux";
}

std::string contentForDosType(const std::string& t) {
    // PART_ENTRY_TYPE of an MBR entry is "0x83" and the like.
    static const std::map<std::string, std::string> m{{"0x83", "Linux"},     {"0x82", "Linux_Swap"},
                                                      {"0x8e", "Linux_LVM"}, {"0xb", "DOS_FAT_32"},
                                                      {"0xc", "DOS_FAT_32"}, {"0xe", "DOS_FAT_16"},
                                                      {"0x6", "DOS_FAT_16"}, {"0x7", "Windows_NTFS"},
                                                      {"0xef", "EFI"},       {"0xee", "GUID_partition_scheme"},
                                                      {"0xaf", "Apple_HFS"}, {"0x5", "Extended"},
                                                      {"0xf", "Extended"}};
    // Keys are matched exactly, in lower-case hexadecimal without leading zeros: "0xb" is found
    // and "0x0b" is not. A code without an entry is returned unchanged.
    auto it = m.find(t);
    return it != m.end() ? it->second : t;
}

// Traits of a whole disk, shared by its partitions. The defaults describe a fixed internal disk
// with 512-byte blocks and hold when sysfs says nothing.
struct DeviceInfo {
    std::string protocol, model, vendor, bus;
    bool removable = false, ejectable = false, internal = true;
    std::optional<std::string> backingFile;
    uint64_t blockSize = 512;
    std::string mediaName;
};

// Takes the name of the whole disk, since these attributes belong to the disk's folder. Virtual
// kinds are recognised by name and return early; for the others the bus decides the protocol.
DeviceInfo deviceInfo(const std::string& whole) {
    DeviceInfo i;
    std::string base = kSysBlock + whole;
    i.removable = readNumber(base + "/removable").value_or(0) != 0;
    i.blockSize = static_cast<uint64_t>(readNumber(base + "/queue/logical_block_size").value_or(512));
    i.model = trim(readText(base + "/device/model").value_or(""));
    i.vendor = trim(readText(base + "/device/vendor").value_or(""));
    // Bus ids ("0x1af4") are not vendor names.
    if (i.vendor.rfind("0x", 0) == 0) i.vendor.clear();
    std::error_code ec;
    // Virtual devices may have no device link. The path is then empty, so the bus searches below
    // find nothing and the name of the disk decides.
    std::string devPath = fs::canonical(base + "/device", ec).string();
    if (ec) devPath.clear();
    // The link ends in the name of the subsystem, so a target such as "../../../bus/scsi" gives
    // "scsi". If the link cannot be read, bus stays empty and its key is left out.
    if (auto sub = fs::read_symlink(base + "/device/subsystem", ec); !ec) i.bus = sub.filename().string();
    if (whole.rfind("loop", 0) == 0) {
        i.protocol = "Virtual Interface";
        i.model = "Disk Image";
        i.removable = true;
        i.ejectable = true;
        i.internal = false;
        i.backingFile = readText(base + "/loop/backing_file");
        i.mediaName = "Disk Image Media";
        return i;
    }
    if (whole.rfind("dm-", 0) == 0) {
        i.protocol = "Virtual Interface";
        i.model = "Device Mapper";
        auto n = readText(base + "/dm/name");
        i.mediaName = (n ? *n : whole) + " Media";
        return i;
    }
    if (whole.rfind("md", 0) == 0) {
        i.protocol = "Virtual Interface";
        i.model = "Software RAID";
        i.mediaName = whole + " Media";
        return i;
    }
    if (whole.rfind("nbd", 0) == 0) {
        i.protocol = "Virtual Interface";
        i.model = "Network Block Device";
        i.mediaName = whole + " Media";
        return i;
    }
    // The first match wins. USB comes first because a disk behind a USB bridge is often named sda
    // like any other, and would otherwise end as SCSI.
    if (devPath.find("/usb") != std::string::npos) {
        i.protocol = "USB";
        i.ejectable = true;
        i.internal = false;
    } else if (whole.rfind("nvme", 0) == 0) {
        i.protocol = "PCI-Express";
    } else if (whole.rfind("mmcblk", 0) == 0) {
        i.protocol = "Secure Digital";
        i.ejectable = true;
        i.internal = false;
    } else if (whole.rfind("vd", 0) == 0 || devPath.find("/virtio") != std::string::npos) {
        i.protocol = "Virtual Interface";
        if (i.model.empty()) i.model = "VirtIO Block Device";
    } else if (devPath.find("/ata") != std::string::npos) {
        i.protocol = "SATA";
    } else if (whole.rfind("sr", 0) == 0) {
        i.protocol = "ATAPI";
        i.ejectable = true;
    } else {
        i.protocol = "SCSI";
    }
    // Comes after the protocol cases so that the kernel's removable flag overrides what they set:
    // removable media are ejectable and not internal, on whatever bus.
    if (i.removable) {
        i.ejectable = true;
        i.internal = false;
    }
    // Trimming the joined text drops the stray space when vendor or model is missing. With both
    // missing, sda becomes "sda Media".
    std::string vm = trim(i.vendor + " " + i.model);
    i.mediaName = (vm.empty() ? whole : vm) + " Media";
    return i;
}

// The mount path of a device: the mount of the file system's root when there
// is one, else the first mount of it.
const MountEntry* mountOf(dev_t dev, const std::vector<MountEntry>& mounts) {
    const MountEntry* first = nullptr;
    for (auto& m : mounts) {
        // The device of the mount's source is preferred because file systems such as btrfs give
        // their mounts a device number of their own, which matches no block device. The mount's
        // own number counts just when the source is unknown.
        bool match = (m.sourceDevice != 0 && m.sourceDevice == dev) || (m.sourceDevice == 0 && m.device == dev);
        if (!match) continue;
        // A bind mount of a subfolder has another root, such as "/sub", so it is the answer only
        // when no mount shows the file system from its top. The pointer refers into mounts and
        // lasts as long as that vector.
        if (m.root == "/") return &m;
        if (!first) first = &m;
    }
    return first;
}

std::optional<std::string> btrfsSysfsLabel(const std::string& uuid) {
    auto l = readText("/sys/fs/btrfs/" + std::string(uuid) + "/label");
    if (!l) return std::nullopt;
    return *l;
}

// What a watch keeps between its scans, so that a rescan opens only the devices
// that may have changed: opening a device briefly holds it, and a tool detaching
// it at that moment has to wait for the close.
struct ProbeCache {
    // Guards the fields below, which event handlers, scans and look-ups share. It is held for map
    // work and not while a device is probed, so a slow device does not block the others.
    std::mutex m;
    std::map<std::string, std::pair<std::string, Probe>> probes;  // name → (signature, probe)
    std::set<std::string> dirty;                                  // names an event pointed at
    bool everything = false;                                      // an event without a name
    std::map<int, std::string> watched;                           // inotify wd → name
};

// The cache for calls made outside a watch, kept for the life of the process. No event handler
// marks names in it, so there the signature alone tells whether an unmounted device changed.
ProbeCache& processCache() {
    static ProbeCache c;
    return c;
}

// Writes completed to the device: fields 5 and 7 of its stat (write I/Os and sectors).
std::string writeCounters(const std::string& name) {
    auto st = readText(kSysBlock + name + "/stat");
    if (!st) return {};
    const std::vector<std::string_view> f = splitFields(*st);
    // The fields are counted from zero here, so f[4] and f[6] are the fifth and seventh. A missing
    // or short stat gives an empty string, and the signature then rests on its other parts.
    return f.size() >= 7 ? fmt::format("{}/{}", f[4], f[6]) : std::string();
}

// Empty for a device that is not a loop device. In the signature it tells apart two images
// attached in turn under the same loop name.
std::string backingOf(const std::string& whole) {
    return readText(kSysBlock + whole + "/loop/backing_file").value_or("");
}

// Builds one disk from its raw facts, the given mount table and a probe that may come from the
// cache. The unit number and children are not set here: arrange adds them for a listing, named for
// a single disk. A null cache means the one shared by the process.
Disk buildDisk(const Raw& r, const std::vector<MountEntry>& mounts, const std::set<std::string>& hasChildren,
               ProbeCache* cache = nullptr, bool tick = false) {
    Disk d;
    d.bsdName = r.name;
    d.devicePath = "/dev/" + r.name;
    d.whole = !r.partition;
    d.wholeDisk = r.whole;
    if (r.partition) {
        d.partition = r.partno;
        d.registryParent = r.whole;
    }
    d.device = r.dev;
    DeviceInfo info = deviceInfo(r.whole);
    // udev's record is the fallback when the device cannot be opened or the direct probe finds
    // nothing.
    auto probe = [&] {
        Probe p = probeDevice(d.devicePath);
        if (p.empty()) p = udevProbe(r.dev);
        return p;
    };
    // Opening a device holds it for a moment (a detach then waits for the
    // close), so a device is probed again only when it may have changed: it is
    // mounted (labels change through the file system), it was written to (its
    // write counters moved), it is another attachment, or an event named it.
    std::string sig = fmt::format("{}:{}:{}:{}:{}:{}", r.dev, r.size, backingOf(r.whole),
                                  readText(kSysBlock + r.whole + "/diskseq").value_or(""),
                                  readNumber(kSysBlock + r.name + "/ro").value_or(0), writeCounters(r.name));
    bool mountedNow = mountOf(r.dev, mounts) != nullptr;
    ProbeCache& c = cache ? *cache : processCache();
    Probe p;
    bool have = false;
    {
        std::lock_guard l(c.m);
        auto it = c.probes.find(r.name);
        // A cached probe counts when the signature matches and no event named the disk or its
        // whole disk; a change to sda thus renews sda1 too. A mounted device is also probed anew
        // on a tick or outside a watch. For example, an unmounted sdb1 whose write count goes from
        // 10 to 12 has a new signature and is opened again, while an idle one is not.
        bool fresh = it != c.probes.end() && it->second.first == sig && !c.everything && !c.dirty.count(r.name) &&
                     !c.dirty.count(r.whole) && !(mountedNow && (tick || !cache));
        if (fresh) {
            p = it->second.second;
            have = true;
        }
    }
    if (!have) {
        // Runs without the lock. Two callers may probe the same device at once, and the later
        // result is the one kept.
        p = probe();
        std::lock_guard l(c.m);
        // The signature was taken before the probe, so a write that lands during the probe makes
        // the next comparison fail and the device is read again.
        c.probes[r.name] = {sig, p};
    }
    // A missing value reads as an empty string, which is why the code below tests for empty before
    // it sets a key.
    auto get = [&](const char* k) -> std::string {
        auto it = p.find(k);
        return it == p.end() ? std::string() : it->second;
    };

    plist::Value desc, media;
    uint64_t size = r.size;
    bool ro = readNumber(kSysBlock + r.name + "/ro").value_or(0) != 0;
    desc.set(kDAMediaBSDName, d.bsdName);
    desc.set(kDAMediaBSDMajor, static_cast<int64_t>(major(r.dev)));
    desc.set(kDAMediaBSDMinor, static_cast<int64_t>(minor(r.dev)));
    desc.set(kDAMediaPath, r.sysPath);
    desc.set(kDAMediaWhole, d.whole);
    if (!d.whole)
        desc.set(kDAMediaLeaf, true);
    else
        desc.set(kDAMediaLeaf, !hasChildren.count(r.name));
    desc.set(kDAMediaSize, size);
    desc.set(kDAMediaBlockSize, info.blockSize);
    desc.set(kDAMediaWritable, !ro);
    desc.set(kDAMediaRemovable, info.removable);
    desc.set(kDAMediaEjectable, info.ejectable);
    desc.set(kDAMediaKind, "IOMedia");

    std::string type = get("TYPE"), usage = get("USAGE"), pttype = get("PTTYPE");
    // A whole disk is named after its hardware, a partition after its entry in the partition
    // table. With no name the key is left out.
    std::string mediaName = d.whole ? info.mediaName : get("PART_ENTRY_NAME");
    if (!mediaName.empty()) desc.set(kDAMediaName, mediaName);
    std::string content;
    // The most specific source wins: first the type in the partition's own entry, then a partition
    // table on the device, then its file system. An unpartitioned image that holds ext4 has
    // neither of the first two and gets "Linux".
    if (!d.whole) {
        std::string scheme = get("PART_ENTRY_SCHEME"), ptype = get("PART_ENTRY_TYPE");
        if (scheme == "gpt")
            content = upper(ptype);
        else if (scheme == "dos")
            content = contentForDosType(ptype);
        else if (!ptype.empty())
            content = ptype;
    }
    if (content.empty()) {
        if (pttype == "gpt")
            content = "GUID_partition_scheme";
        else if (pttype == "dos")
            content = "FDisk_partition_scheme";
        else if (!pttype.empty())
            content = pttype;
        else if (!type.empty())
            content = contentForType(type);
    }
    if (!content.empty()) desc.set(kDAMediaContent, content);
    // The short disk signature of an MBR table is not a UUID, so canonicalUUID gives none and such
    // media carry no UUID key.
    std::optional<std::string> mediaUUID =
        d.whole ? canonicalUUID(get("PTUUID")) : canonicalUUID(get("PART_ENTRY_UUID"));
    if (mediaUUID) desc.set(kDAMediaUUID, *mediaUUID);

    desc.set(kDADeviceInternal, info.internal);
    if (!info.protocol.empty()) desc.set(kDADeviceProtocol, info.protocol);
    if (!info.model.empty()) desc.set(kDADeviceModel, info.model);
    if (!info.vendor.empty()) desc.set(kDADeviceVendor, info.vendor);
    if (!info.bus.empty()) desc.set(kDABusName, info.bus);

    bool isFS = usage == "filesystem";
    bool isCrypto = usage == "crypto";
    const MountEntry* m = mountOf(r.dev, mounts);
    // Swap has the usage "other", so it gets a kind and a type but is not mountable. Members of a
    // RAID set have the usage "raid" and get none of these volume keys.
    if (!type.empty() && (isFS || isCrypto || usage == "other")) {
        desc.set(kDAVolumeKind, volumeKindFor(type));
        if (auto fd = formatDescriptionFor(type, get("VERSION"))) desc.set(kDAVolumeType, *fd);
        auto uuid = canonicalUUID(get("UUID"));
        std::string label = get("LABEL");
        // A mounted btrfs keeps its label in sysfs, fresher than the device.
        if (type == "btrfs" && m && uuid) {
            // The folder in sysfs has the UUID in lower case, so the raw value is passed and not
            // the canonical upper-case one. Any text read here replaces the probed label, even an
            // empty one, in which case the name is left out.
            if (auto l = btrfsSysfsLabel(get("UUID"))) label = *l;
        }
        if (!label.empty()) desc.set(kDAVolumeName, label);
        if (uuid) desc.set(kDAVolumeUUID, *uuid);
        desc.set(kDAVolumeMountable, isFS);
        desc.set(kDAVolumeNetwork, false);
    }
    // Set apart from the probe's results, so a mounted device shows its mount path even when its
    // contents could not be read.
    if (m) desc.set(kDAVolumePath, m->mountPoint);

    media.set(kIOBSDName, d.bsdName);
    media.set(kIOBSDMajor, static_cast<int64_t>(major(r.dev)));
    media.set(kIOBSDMinor, static_cast<int64_t>(minor(r.dev)));
    media.set(kIOSize, size);
    media.set(kIOPreferredBlockSize, info.blockSize);
    media.set(kIOWhole, d.whole);
    if (!d.whole) media.set(kIOLeaf, true);
    media.set(kIOWritable, !ro);
    media.set(kIORemovable, info.removable);
    media.set(kIOEjectable, info.ejectable);
    if (!content.empty()) media.set(kIOContent, content);
    // The type code as the partition entry gives it, in upper case, whereas content may have been
    // translated into a name.
    if (!d.whole && !get("PART_ENTRY_TYPE").empty()) media.set(kIOContentHint, upper(get("PART_ENTRY_TYPE")));
    if (mediaUUID) media.set(kIOUUID, *mediaUUID);
    if (d.partition) media.set(kIOPartitionID, *d.partition);
    // Left out when the probe found neither a file system nor an encrypted container, because the
    // answer is then unknown.
    if (isFS || isCrypto) media.set(kIOEncrypted, isCrypto);
    if (d.whole && info.backingFile) {
        std::string bf = *info.backingFile;
        // The kernel marks a backing file removed since it was attached.
        const std::string deleted = " (deleted)";
        if (bf.size() > deleted.size() && bf.compare(bf.size() - deleted.size(), deleted.size(), deleted) == 0)
            bf.resize(bf.size() - deleted.size());
        media.set(kIOImagePath, plist::Value::data(bf));
    }
    // The kernel numbers every attachment of media (diskseq): a device detached
    // and attached again between two looks is another disk.
    if (auto seq = readText(kSysBlock + r.whole + "/diskseq")) d.identity = "seq" + *seq;
    if (info.backingFile) {
        struct stat st {};
        d.identity += ":" + *info.backingFile;
        // Device and inode tell a replaced image from the earlier one at the same path. With
        // diskseq 12, partition 1 of an image can have the identity "seq12:/tmp/a.img@2049:131#1".
        if (::stat(info.backingFile->c_str(), &st) == 0) d.identity += fmt::format("@{}:{}", st.st_dev, st.st_ino);
    }
    // Keeps the partitions of one attachment apart. Without a diskseq or a backing file the
    // identity stays empty, and a bare partition number would not tell one disk from another.
    if (d.partition && !d.identity.empty()) d.identity += fmt::format("#{}", *d.partition);
    d.description = std::move(desc);
    d.media = std::move(media);
    return d;
}

// Lists every disk against one reading of the mount table, so the entries agree with each other. A
// tick makes mounted devices be probed again.
std::vector<Disk> scanAll(ProbeCache* cache = nullptr, bool tick = false) {
    auto raws = rawDisks();
    auto mounts = readMountInfo();
    std::set<std::string> hasChildren;
    for (auto& r : raws)
        if (r.partition) hasChildren.insert(r.whole);
    std::vector<Disk> out;
    out.reserve(raws.size());
    for (auto& r : raws) out.push_back(buildDisk(r, mounts, hasChildren, cache, tick));
    {
        ProbeCache& c = cache ? *cache : processCache();
        std::lock_guard l(c.m);
        // The marks are cleared after the loop because each buildDisk call reads them, and a
        // partition also reads the mark of its whole disk. The shared cache has no marks to clear.
        if (cache) {
            c.dirty.clear();
            c.everything = false;
        }
        std::set<std::string> present;
        for (auto& r : raws) present.insert(r.name);
        // Forgets devices that are gone, so the map does not grow as devices come and go, and a
        // name used again starts with a new probe.
        std::erase_if(c.probes, [&](auto& e) { return !present.count(e.first); });
    }
    arrange(out);
    return out;
}

// A disk's unit number: how many present whole disks come before it in
// natural order. Looking one disk up asks this every time, so only what
// decides it is read: the names of /sys/block (whole disks alone) and the size
// of those that sort first.
int64_t unitOf(const std::string& whole) {
    // With sda and sdb present, and a loop0 of size 0, sdc gets unit 2: the empty loop device is
    // not counted. The same devices must be left out here as in rawDisk, or a single look-up would
    // number disks differently from a listing.
    int64_t unit = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/sys/block", ec)) {
        std::string name = e.path().filename().string();
        if (skipped(name) || !naturalLess(name, whole)) continue;
        auto size = readNumber(kSysBlock + name + "/size");
        if (size && *size > 0) ++unit;
    }
    return unit;
}

// Holds no state of its own: each call reads sysfs and the mount table anew, and only probe
// results carry over, through the caches. Look-ups by name, mount path and device path all end in
// named.
class LinuxBackend : public Backend {
    // One disk by its name, described against the mount table given.
    static std::optional<Disk> named(const std::string& name, const std::vector<MountEntry>& mounts) {
        auto r = rawDisk(name);
        if (!r) return std::nullopt;
        // Applies the rule of rawDisks to a single disk, so a look-up does not return a partition
        // that the listing leaves out.
        if (r->partition && !rawDisk(r->whole)) return std::nullopt;
        std::set<std::string> hasChildren;
        std::vector<std::string> kids;
        if (!r->partition) {
            std::error_code ec;
            for (auto& e : fs::directory_iterator(r->sysPath, ec)) {
                std::string k = e.path().filename().string();
                // The disk's folder also holds others such as queue, and the partition file picks
                // out the real children. rawDisk then drops those with no size.
                if (fs::exists(e.path() / "partition", ec) && rawDisk(k)) kids.push_back(k);
            }
            if (!kids.empty()) hasChildren.insert(r->name);
        }
        Disk d = buildDisk(*r, mounts, hasChildren);
        std::sort(kids.begin(), kids.end(), [](auto& a, auto& b) { return naturalLess(a, b); });
        d.children = kids;
        // The unit is counted from the whole disk, so a partition has the same number as its disk.
        // It goes into the field and both dictionaries, which must agree.
        d.unit = unitOf(r->whole);
        d.description.set(kDAMediaBSDUnit, d.unit);
        d.media.set(kIOBSDUnit, d.unit);
        return d;
    }
    // One disk by its device number, which sysfs turns into its name.
    static std::optional<Disk> numbered(dev_t dev, const std::vector<MountEntry>& mounts) {
        std::error_code ec;
        // The entry for 8:1 resolves to a folder named sda1. Numbers that belong to no block
        // device, such as that of a tmpfs, have no entry and give none.
        auto link = fs::canonical(fmt::format("/sys/dev/block/{}:{}", major(dev), minor(dev)), ec);
        if (ec) return std::nullopt;
        return named(link.filename().string(), mounts);
    }

public:
    std::string name() const override { return "linux"; }

    std::vector<Disk> list() override { return scanAll(); }

    std::optional<Disk> byBSDName(std::string_view n) override { return named(stripDev(n), readMountInfo()); }

    // The mount table names the device mounted at the path, so only that
    // device is looked at: a look-up by path comes with every volume the
    // application handles, and probing every disk for each one made a machine
    // with many disks (or one busy attaching them) slow to answer.
    std::optional<Disk> byMountPath(std::string_view path) override {
        const std::string want = canonicalMountPath(path);
        auto mounts = readMountInfo();
        // The latest mount at a point is the one seen there.
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
            // The plain comparison comes first and spares resolving the path when the texts are
            // already equal.
            if (it->mountPoint != want && canonicalMountPath(it->mountPoint) != want) continue;
            // Reuses the mount table read above, so the disk is described by the same mounts that
            // were searched. When the device gives no match, the loop goes on to earlier mounts.
            auto d = numbered(it->sourceDevice ? it->sourceDevice : it->device, mounts);
            // A device mounted in several places answers for the mount it
            // reports as its own, as in the listing.
            if (d && d->mountPath() && canonicalMountPath(*d->mountPath()) == want) return d;
        }
        return std::nullopt;
    }

    std::optional<Disk> byDevicePath(std::string_view path) override {
        struct stat st {};
        std::string p(path);
        // stat follows links, so paths such as those in /dev/disk/by-uuid work too. The number
        // used is st_rdev, the device the node stands for, and not st_dev, the file system the
        // node lies on.
        if (::stat(p.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
        if (!readText(fmt::format("/sys/dev/block/{}:{}/uevent", major(st.st_rdev), minor(st.st_rdev))))
            return std::nullopt;
        return numbered(st.st_rdev, readMountInfo());
    }

    // The file system's own count, as linuxVolumeFacts reads it, without a
    // look at the machine's disks.
    std::expected<std::uint64_t, MLError> availableBytes(const std::string& path) override {
        struct statvfs sv {};
        if (::statvfs(path.c_str(), &sv) != 0) return std::unexpected(posixError(errno, "statvfs " + path));
        // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of
        // 4096 give 4096000 bytes. The cast comes before the product so that it is computed in 64
        // bits.
        return static_cast<std::uint64_t>(sv.f_bavail) * (sv.f_frsize ? sv.f_frsize : sv.f_bsize);
    }

    // Starts from the facts of the mounted path and adds what the disk behind it says. If the
    // source is not a known block device, the first facts stand and just the derived fields are
    // filled in.
    std::expected<VolumeFacts, MLError> volumeFacts(const std::string& path) override {
        auto f = linuxVolumeFacts(path);
        if (!f) return f;
        if (!f->source.empty()) {
            if (auto d = byDevicePath(f->source)) {
                f->bsdName = d->bsdName;
                const auto& desc = d->description;
                f->ejectable = desc.getBool(kDAMediaEjectable);
                f->removable = desc.getBool(kDAMediaRemovable);
                f->internal = desc.getBool(kDADeviceInternal, true);
                // The disk's name and UUID replace the earlier ones only when it has them, so
                // facts already found are not lost.
                if (auto n = d->volumeName()) f->volumeName = n;
                if (auto u = d->volumeUUID()) f->volumeUUID = u;
                if (desc.contains(kDAVolumeType)) f->formatDescription = desc.getString(kDAVolumeType);
            }
        }
        if (f->volumeName && !f->volumeName->empty())
            f->localizedName = f->volumeName;
        else if (f->mountPath != "/")
            f->localizedName = fs::path(f->mountPath).filename().string();
        if (f->volumeUUID) {
            std::vector<uint8_t> id;
            // Reads two hexadecimal digits at a time and steps over a dash in front of a pair. In
            // "0A1B2C3D-4E5F-..." the pairs start at 0, 2, 4 and 6; at 8 there is a dash, so the
            // next pair, 4E, is read from 9. A full UUID gives 16 bytes. stoi throws on text that
            // is not hexadecimal.
            for (size_t i = 0; i < f->volumeUUID->size(); i += 2) {
                if ((*f->volumeUUID)[i] == '-') ++i;
                id.push_back(static_cast<uint8_t>(std::stoi(f->volumeUUID->substr(i, 2), nullptr, 16)));
            }
            f->volumeIdentifier = id;
        }
        return f;
    }

    // Returns the path where the volume is mounted. A volume that is already mounted gives its
    // present path, and the options are then not looked at.
    std::expected<std::string, MLError> mount(std::string_view bsdName, const MountOptions& o) override {
        auto d = byBSDName(bsdName);
        if (!d) return std::unexpected(MLError("DADiskErrorDomain", 2, fmt::format("No such disk: {}", bsdName)));
        if (auto mp = d->mountPath()) return *mp;
        if (!d->description.getBool(kDAVolumeMountable))
            return std::unexpected(
                MLError("DADiskErrorDomain", 3, fmt::format("{} has no mountable file system", d->bsdName)));
        std::string kind = d->volumeKind().value_or("");
        // Undoes volumeKindFor, since the kernel knows these file systems as vfat and hfsplus.
        // Other kinds are passed on unchanged.
        std::string type = kind == "msdos" ? "vfat" : kind == "hfs" ? "hfsplus" : kind;
        std::string target;
        bool made = false;
        if (o.mountPoint) {
            target = *o.mountPoint;
        } else {
            std::string root = volumesRoot();
            std::error_code ec;
            fs::create_directories(root, ec);
            target = mountNameFor(root, d->volumeName().value_or(""));
        }
        std::error_code ec;
        if (!fs::exists(target, ec)) {
            if (!fs::create_directories(target, ec)) return std::unexpected(posixError(ec.value(), "mkdir " + target));
            // Records that the folder was created here, so a failed mount removes it again but
            // leaves a folder that was there before.
            made = true;
        }
        // A result other than 0 is the errno of the failed mount. If the read-only attempt fails
        // as well, this first error is the one reported.
        if (int err = mountFileSystem(d->devicePath, target, type, o.readOnly)) {
            // A device the kernel opened read-only cannot be mounted for writing.
            if (!o.readOnly && (err == EACCES || err == EROFS) &&
                mountFileSystem(d->devicePath, target, type, true) == 0)
                return target;
            if (made) fs::remove(target, ec);
            return std::unexpected(posixError(err, "mount " + d->devicePath));
        }
        return target;
    }

    // A folder made for a volume under the volumes root goes with the volume,
    // as the desktop's own mounts do; a folder named by the caller stays, and
    // one that holds anything is never touched.
    static void removeEmptyMountFolder(const std::string& point) {
        std::error_code ec;
        auto root = fs::weakly_canonical(volumesRoot(), ec);
        // Compares the direct parent with the resolved root, so folders deeper down or elsewhere
        // are left alone. rmdir itself refuses a folder that has contents.
        if (ec || fs::path(point).parent_path() != root) return;
        ::rmdir(point.c_str());
    }

    // Handles the children first and the named disk last. The first failure ends the call, and
    // volumes unmounted before it stay unmounted.
    std::expected<void, MLError> unmount(std::string_view bsdName, const UnmountOptions& o) override {
        auto d = byBSDName(bsdName);
        if (!d) return std::unexpected(MLError("DADiskErrorDomain", 2, fmt::format("No such disk: {}", bsdName)));
        // Unmounting a whole disk unmounts every volume on it.
        std::vector<Disk> targets;
        if (d->whole) {
            for (auto& c : d->children)
                if (auto cd = byBSDName(c)) targets.push_back(*cd);
        }
        targets.push_back(*d);
        bool any = false;
        for (auto& t : targets) {
            // Every mount of the device, the latest first.
            auto mounts = readMountInfo();
            std::vector<std::string> points;
            for (auto& m : mounts)
                if ((m.sourceDevice != 0 && m.sourceDevice == t.device) ||
                    (m.sourceDevice == 0 && m.device == t.device))
                    points.push_back(m.mountPoint);
            // Later mounts can lie on top of or inside earlier ones: with /a and then /a/b, /a/b
            // must go first or /a is busy.
            for (auto it = points.rbegin(); it != points.rend(); ++it) {
                any = true;
                // With force, MNT_DETACH takes the mount out of the tree at once, and the kernel
                // finishes when the last user lets go. Without it a busy volume fails with EBUSY.
                if (::umount2(it->c_str(), o.force ? MNT_DETACH : 0) != 0)
                    return std::unexpected(posixError(errno, "unmount " + *it));
                removeEmptyMountFolder(*it);
            }
        }
        // Finding nothing mounted is an error for a partition and for a whole disk that holds a
        // volume itself. For a disk that just carries partitions it counts as success.
        if (!any && (!d->whole || d->description.contains(kDAVolumeKind)))
            return std::unexpected(MLError("DADiskErrorDomain", 4, fmt::format("{} is not mounted", d->bsdName)));
        return {};
    }

    std::unique_ptr<Watch> watch(EventHandler handler, const WatchOptions& o) override {
        std::vector<ScanWatch::Source> sources;
        UniqueFd mi(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        // The kernel flags a change of the mount table through poll itself, so there is nothing to
        // read and the drain is empty.
        if (mi) sources.push_back({std::move(mi), POLLPRI, [](int) {}});
        UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
        if (nl) {
            sockaddr_nl a{};
            a.nl_family = AF_NETLINK;
            a.nl_groups = 1;  // the kernel's own uevents
            // If the socket cannot be bound it is dropped, and the watch goes on with its other
            // sources and the tick.
            if (::bind(nl.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) nl.reset();
        }
        // Shared by the event handlers and the scanner, which live on in the watch after this call
        // returns.
        auto cache = std::make_shared<ProbeCache>();
        if (nl)
            sources.push_back({std::move(nl), POLLIN, [cache](int fd) {
                                   char buf[8192];
                                   ssize_t n;
                                   // Reads until the socket is empty, one message per call. One
                                   // byte of the buffer is kept back for the null written below.
                                   while ((n = ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT)) > 0) {
                                       buf[n] = 0;
                                       // "change@/devices/.../loop3\0ACTION=change\0DEVNAME=loop3\0..."
                                       std::string name;
                                       // Walks the null-ended strings of the message, each step
                                       // being the length plus one: "ACTION=change" moves on by
                                       // 14. The null added at the end stops strlen within the
                                       // buffer.
                                       for (ssize_t i = 0; i < n; i += std::strlen(buf + i) + 1)
                                           if (std::strncmp(buf + i, "DEVNAME=", 8) == 0) name = buf + i + 8;
                                       std::lock_guard l(cache->m);
                                       // Without a device name the event could concern any disk,
                                       // so the next scan probes them all.
                                       if (name.empty())
                                           cache->everything = true;
                                       else
                                           cache->dirty.insert(stripDev(name));
                                   }
                               }});
        // Tools that write a device (relabelling an unmounted volume) close it
        // after writing; inotify sees that as udev would.
        // The scanner adds its watches to the descriptor the watch holds.
        const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // The source owns the descriptor and closes it, while the scanner keeps just the number.
        // The scanner must therefore not run once the watch has closed its sources.
        if (in >= 0)
            sources.push_back({UniqueFd(in), POLLIN, [cache](int fd) {
                                   // The buffer is read through inotify_event pointers, so it
                                   // needs that type's alignment.
                                   alignas(inotify_event) char buf[4096];
                                   ssize_t n;
                                   while ((n = ::read(fd, buf, sizeof buf)) > 0) {
                                       std::lock_guard l(cache->m);
                                       for (ssize_t i = 0; i < n;) {
                                           auto* ev = reinterpret_cast<inotify_event*>(buf + i);
                                           auto w = cache->watched.find(ev->wd);
                                           if (w != cache->watched.end()) cache->dirty.insert(w->second);
                                           // Events vary in size: the fixed part is followed by
                                           // len bytes of name. A watch on a device node itself
                                           // has no name, so len is 0 and the step is the fixed
                                           // part alone.
                                           i += sizeof(inotify_event) + ev->len;
                                       }
                                   }
                               }});
        auto scanner = [in, cache](bool tick) {
            auto disks = scanAll(cache.get(), tick);
            if (in >= 0)
                for (auto& d : disks) {
                    // Done after each scan so that new disks are watched too. Adding a node that
                    // is already watched returns the same number, so repeats do not pile up. The
                    // probes open devices read-only and so do not trigger this event themselves.
                    int wd = ::inotify_add_watch(in, d.devicePath.c_str(), IN_CLOSE_WRITE);
                    if (wd >= 0) {
                        std::lock_guard l(cache->m);
                        cache->watched[wd] = d.bsdName;
                    }
                }
            return disks;
        };
        // The tick catches label changes made through a mounted file system,
        // which no device event announces.
        return std::make_unique<ScanWatch>(scanner, std::move(handler), o, std::move(sources), 400);
    }

    std::vector<std::string> localSnapshots(const std::string& mountPath) override {
        return btrfsLocalSnapshots(mountPath);
    }
    std::expected<std::string, MLError> createLocalSnapshot(const std::string& mountPath) override {
        return btrfsCreateLocalSnapshot(mountPath);
    }
    std::expected<void, MLError> deleteLocalSnapshot(const std::string& mountPath, const std::string& name) override {
        return btrfsDeleteLocalSnapshot(mountPath, name);
    }
    bool isExcludedFromBackup(const std::string& path) override { return xattrExcluded(path); }
};

}  // namespace

// The class is in an unnamed namespace, so other source files get the backend through this
// function. The caller owns the result.
std::unique_ptr<Backend> makeLinuxBackend() { return std::make_unique<LinuxBackend>(); }

}  // namespace platform::disks
