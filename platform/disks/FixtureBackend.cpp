// The fixture backend: disks and volumes described by a plist, for what the
// machine cannot have (APFS containers and groups, sealed system snapshots,
// encrypted volumes). Mountable volumes stand on real directories, or on real
// devices the fixture names, so that their file-system facts are real.
#include "platform/disks/Disks.h"
#include "platform/disks/Fixture.h"
#include "platform/disks/Internal.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <regex>

namespace platform::disks {

namespace fs = std::filesystem;
using namespace detail;

namespace {

MLError fixtureError(long code, const std::string& text) { return MLError("MLDiskFixtureErrorDomain", code, text); }

// "disk3s1s1" → whole "disk3", unit 3, partition 1.
struct NameParts {
    std::optional<std::string> whole;
    std::optional<int64_t> unit;
    std::optional<int> partition;
};
// The pattern is tied to the start but not to the end, so later slices are ignored. "disk4" gives
// no partition, and a name such as "sda1" leaves all three parts empty.
NameParts parseName(const std::string& n) {
    static const std::regex re("^(disk([0-9]+))(s([0-9]+))?");
    std::smatch m;
    NameParts p;
    if (std::regex_search(n, m, re)) {
        p.whole = m[1].str();
        p.unit = std::stoll(m[2].str());
        if (m[4].matched) p.partition = std::stoi(m[4].str());
    }
    return p;
}

// findEntry and disksOf both name entries through this function, so a disk found in a listing can
// be looked up again under the same name.
std::string entryName(const plist::Value& e) {
    std::string n = e.getString("BSDName");
    if (n.empty()) n = e["Description"].getString(kDAMediaBSDName);
    return n;
}

}  // namespace

// The result points into root's own array, so a change made through it is a change to the tree
// that edit and setMounted write back. It must not outlive root. With duplicate names the first
// entry wins.
plist::Value* fixture::findEntry(plist::Value& root, std::string_view bsd) {
    auto* disks = root.find("Disks");
    if (!disks || !disks->isArray()) return nullptr;
    for (auto& e : disks->asArray())
        if (entryName(e) == bsd) return &e;
    return nullptr;
}

namespace {
using fixture::findEntry;

// Turns the fixture's entries into disks in three passes: collect absent names, build each disk
// with defaults filled in, then hand units down from whole disks to their children.
std::vector<Disk> disksOf(const plist::Value& root) {
    std::vector<Disk> out;
    const auto& arr = root["Disks"];
    if (!arr.isArray()) return out;
    // Absent names are gathered before any disk is built, because a volume may stand ahead of its
    // whole disk in the array and must still vanish with it. An entry without "Present" counts as
    // present.
    std::set<std::string> absent;
    for (auto& e : arr.asArray())
        if (!e.getBool("Present", true)) absent.insert(entryName(e));
    for (auto& e : arr.asArray()) {
        if (!e.isDict()) continue;
        Disk d;
        d.bsdName = entryName(e);
        if (d.bsdName.empty() || absent.count(d.bsdName)) continue;
        auto parts = parseName(d.bsdName);
        d.description = e["Description"].isDict() ? e["Description"] : plist::Value(plist::Dict{});
        d.media = e["Media"].isDict() ? e["Media"] : plist::Value(plist::Dict{});
        std::string parent = e.getString("Parent", e.getString("WholeDisk"));
        // An explicit boolean in the description decides. Otherwise a disk is whole when it names
        // no parent and its name has no slice: "disk3" is whole, "disk3s1" is not, and a name
        // outside the diskN pattern is.
        if (const auto* w = d.description.find(kDAMediaWhole); w && w->isBool())
            d.whole = w->asBool();
        else
            d.whole = parent.empty() && (!parts.whole || *parts.whole == d.bsdName);
        // A child takes the stated parent first, then the one in its name: "disk3s1s1" without a
        // parent belongs to "disk3".
        d.wholeDisk = d.whole ? d.bsdName : (!parent.empty() ? parent : parts.whole.value_or(d.bsdName));
        if (!d.whole && absent.count(d.wholeDisk)) continue;
        if (!d.whole) {
            if (e.contains("Partition"))
                d.partition = static_cast<int>(e.getInt("Partition"));
            else if (parts.partition)
                d.partition = parts.partition;
            // The registry parent may differ from the whole disk, for example when a snapshot
            // hangs below its volume; without the key they are the same.
            d.registryParent = e.getString("RegistryParent", d.wholeDisk);
        } else if (e.contains("RegistryParent")) {
            d.registryParent = e.getString("RegistryParent");
        }
        d.devicePath = "/dev/" + d.bsdName;
        // Defaults go into both dictionaries only where the fixture is silent, so that code
        // reading the dictionaries finds the same name and whole flag as code reading the fields.
        if (!d.description.contains(kDAMediaBSDName)) d.description.set(kDAMediaBSDName, d.bsdName);
        if (!d.description.contains(kDAMediaWhole)) d.description.set(kDAMediaWhole, d.whole);
        if (!d.media.contains(kIOBSDName)) d.media.set(kIOBSDName, d.bsdName);
        if (!d.media.contains(kIOWhole)) d.media.set(kIOWhole, d.whole);
        // A fixture's diskN keeps unit N, as the system numbers its disks.
        if (!d.description.contains(kDAMediaBSDUnit) && parts.unit) d.description.set(kDAMediaBSDUnit, *parts.unit);
        d.unit = d.description.getInt(kDAMediaBSDUnit, 0);
        if (d.whole) d.unit = d.description.contains(kDAMediaBSDUnit) ? d.unit : 0;
        std::string dev = e["Volume"].getString("Device");
        struct stat st {};
        // st_rdev is the number of the device that the node stands for. It means nothing for a
        // regular file, hence the block device test; a missing node leaves the field as it was.
        if (!dev.empty() && ::stat(dev.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) d.device = st.st_rdev;
        out.push_back(std::move(d));
    }
    // Children take their whole disk's unit.
    std::map<std::string, std::pair<bool, int64_t>> units;
    // The flag in the pair tells a whole disk with a known unit from one whose 0 is just a
    // fallback; the fallback is not passed on.
    for (auto& d : out)
        if (d.whole) units[d.bsdName] = {d.description.contains(kDAMediaBSDUnit), d.unit};
    for (auto& d : out)
        if (!d.whole) {
            auto it = units.find(d.wholeDisk);
            // This replaces the unit taken from the child's own name. A "disk5s1" whose parent is
            // "disk3" first gets 5 above and ends with 3 in its description.
            if (it != units.end() && it->second.first) d.description.set(kDAMediaBSDUnit, it->second.second);
        }
    arrange(out);
    return out;
}

// Serialises the read, change and write of a fixture between processes. It locks a neighbouring
// ".lock" file because the fixture itself is replaced on each write, and a lock on the old file
// would not hold back someone who opens the new one.
class Lock {
public:
    explicit Lock(const std::string& fixture)
        : fd_(::open((fixture + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        // Blocks until the current holder lets go. The lock belongs to this open file, so a second
        // Lock on the same fixture waits even within one thread: never take one while another is
        // held.
        if (fd_) ::flock(fd_.get(), LOCK_EX);
    }

private:
    UniqueFd fd_;  // closing it releases the lock
};

// Resolves links in the part of the path that exists and keeps the rest, so paths not yet created
// can be compared too. Trailing slashes go, except for "/" itself, because within compares plain
// strings.
std::string realOr(const std::string& p) {
    std::error_code ec;
    auto r = fs::weakly_canonical(p, ec);
    std::string s = ec ? p : r.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The character after the prefix must be a slash: "/mnt/a/x" is within "/mnt/a", but "/mnt/ab" is
// not. The root is handled apart since it already ends in its slash. Both arguments should have
// passed through realOr.
bool within(const std::string& path, const std::string& root) {
    if (root == "/") return true;
    return path == root || (path.rfind(root, 0) == 0 && path.size() > root.size() && path[root.size()] == '/');
}

// Returns an empty string when the device cannot be opened or no single type is recognised;
// setMounted passes that on to mountFileSystem as it is.
std::string probeType(const std::string& dev) {
    std::string type;
    blkid_probe pr = blkid_new_probe_from_filename(dev.c_str());
    if (!pr) return type;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE);
    const char* t = nullptr;
    // The safe probe reports failure when several signatures conflict, so an ambiguous device gets
    // no type. The text behind t belongs to the probe and is copied before the probe is freed.
    if (blkid_do_safeprobe(pr) == 0 && blkid_probe_lookup_value(pr, "TYPE", &t, nullptr) == 0 && t) type = t;
    blkid_free_probe(pr);
    return type;
}

class FixtureBackend : public Backend {
public:
    explicit FixtureBackend(std::string path) : path_(std::move(path)) {}

    std::string name() const override { return "fixture"; }

    // Reads the fixture anew on each call, so changes by other processes show up without a cache
    // to refresh. An empty path stands for a machine without disks and yields an empty dictionary
    // rather than an error.
    std::expected<plist::Value, MLError> load() const {
        if (path_.empty()) return plist::Value(plist::Dict{});
        return plist::readFile(path_);
    }

    // A fixture that cannot be read gives an empty list here; the error itself is dropped.
    std::vector<Disk> list() override {
        auto root = load();
        if (!root) return {};
        return disksOf(*root);
    }

    std::optional<Disk> byDevicePath(std::string_view path) override {
        std::string p(path);
        if (p.rfind("/dev/", 0) != 0) return std::nullopt;
        return byBSDName(p);
    }

    bool deviceExists(std::string_view n) override { return byBSDName(stripDev(n)).has_value(); }

    // The mounted fixture volume that holds `path`, with its fixture entry.
    std::optional<std::pair<Disk, plist::Value>> holding(const std::string& path) {
        auto root = load();
        if (!root) return std::nullopt;
        std::string real = realOr(path);
        std::optional<std::pair<Disk, plist::Value>> best;
        size_t bestLen = 0;
        for (auto& d : disksOf(*root)) {
            auto mp = d.mountPath();
            if (!mp) continue;
            std::string m = realOr(*mp);
            // The longest mount point wins, as with nested mounts: for "/mnt/a/x" both "/" (length
            // 1) and "/mnt/a" (length 6) match, and the second is kept. At equal length the later
            // disk replaces the earlier one.
            if (!within(real, m) || (best && m.size() < bestLen)) continue;
            const plist::Value* e = findEntry(*root, d.bsdName);
            best = std::make_pair(d, e ? *e : plist::Value());
            bestLen = m.size();
        }
        return best;
    }

    // Builds the facts in layers, each overriding the one before: the real file system at the
    // mount point, then the disk's description, then the entry's "Facts". Moving a step changes
    // which source wins.
    std::expected<VolumeFacts, MLError> volumeFacts(const std::string& path) override {
        auto h = holding(path);
        if (!h) {
            auto f = linuxVolumeFacts(path);
            // Outside the fixture's volumes a path belongs to no listed disk.
            if (f) f->bsdName.reset();
            return f;
        }
        const Disk& d = h->first;
        const plist::Value& vol = (h->second)["Volume"];
        const plist::Value& o = vol["Facts"];
        std::string mp = *d.mountPath();
        VolumeFacts f;
        std::error_code ec;
        // If the directory is gone or cannot be examined, f keeps its default values and the
        // layers below fill in what the fixture states.
        if (fs::exists(mp, ec)) {
            if (auto real = linuxVolumeFacts(mp)) f = *real;
        }
        f.mountPath = mp;
        f.bsdName = d.bsdName;
        const auto& desc = d.description;
        if (auto n = d.volumeName())
            f.volumeName = n;
        else
            f.volumeName.reset();
        // The name and UUID are cleared when the fixture has none, so that values from the real
        // file system underneath do not show through.
        if (auto u = d.volumeUUID())
            f.volumeUUID = u;
        else
            f.volumeUUID.reset();
        if (desc.contains(kDAVolumeType)) f.formatDescription = desc.getString(kDAVolumeType);
        if (auto k = d.volumeKind()) f.fsType = *k;
        f.ejectable = desc.getBool(kDAMediaEjectable);
        f.removable = desc.getBool(kDAMediaRemovable);
        f.internal = desc.getBool(kDADeviceInternal, true);
        f.network = desc.getBool(kDAVolumeNetwork);
        f.localizedName = f.volumeName ? f.volumeName : std::optional<std::string>(fs::path(mp).filename().string());
        if (f.volumeUUID) {
            std::vector<uint8_t> id;
            const std::string& u = *f.volumeUUID;
            // Reads two hex digits per byte and steps over a hyphen first: "0a1b2c3d-4e5f" gives
            // 0a 1b 2c 3d, then at index 8 skips to 9 and gives 4e 5f.
            for (size_t i = 0; i + 1 < u.size(); i += 2) {
                if (u[i] == '-') ++i;
                id.push_back(static_cast<uint8_t>(std::stoi(u.substr(i, 2), nullptr, 16)));
            }
            f.volumeIdentifier = id;
        }
        if (o.isDict()) {
            if (o.contains("FSType")) f.fsType = o.getString("FSType");
            if (o.contains("BlockSize")) f.blockSize = static_cast<uint64_t>(o.getInt("BlockSize"));
            // The byte counts below are divided by this size, so it must not be zero. It also has
            // to be settled before the first call of blocks.
            if (f.blockSize == 0) f.blockSize = 4096;
            auto blocks = [&](const char* k, uint64_t& into) {
                // Rounds down to whole blocks: 1000000 bytes at 4096 give 244. An absent key keeps
                // the value from the real file system.
                if (o.contains(k)) into = static_cast<uint64_t>(o.getInt(k)) / f.blockSize;
            };
            blocks("TotalBytes", f.totalBlocks);
            blocks("FreeBytes", f.freeBlocks);
            // With just the free space stated, the available space follows it; otherwise the real
            // file system's figure would stand beside an invented one.
            if (o.contains("FreeBytes") && !o.contains("AvailableBytes")) f.availableBlocks = f.freeBlocks;
            blocks("AvailableBytes", f.availableBlocks);
            // There are three cases: a number sets the count, another kind of value clears it to
            // unknown, and an absent key keeps what was there.
            auto count = [&](const char* k, std::optional<uint64_t>& into) {
                if (const auto* v = o.find(k)) {
                    if (v->isNumber())
                        into = static_cast<uint64_t>(v->asInt());
                    else
                        into.reset();
                }
            };
            count("FileCount", f.fileCount);
            count("DirectoryCount", f.directoryCount);
            auto flag = [&](const char* k, bool& into) {
                // A value that is not a boolean is ignored, and the earlier layer's answer stays.
                if (const auto* v = o.find(k); v && v->isBool()) into = v->asBool();
            };
            flag("ReadOnly", f.readOnly);
            flag("Journaling", f.journaling);
            flag("ACLs", f.supportsACLs);
            flag("CaseSensitive", f.caseSensitive);
            flag("CasePreserving", f.casePreserving);
            flag("HardLinks", f.supportsHardLinks);
            flag("SparseFiles", f.supportsSparseFiles);
            flag("PermissionsEnabled", f.permissionsEnabled);
            flag("Browsable", f.browsable);
            flag("Network", f.network);
            flag("Ejectable", f.ejectable);
            flag("Removable", f.removable);
            flag("Internal", f.internal);
            if (o.contains("LocalizedName")) f.localizedName = o.getString("LocalizedName");
            if (o.contains("FormatDescription")) f.formatDescription = o.getString("FormatDescription");
            if (o.contains("RemountURL")) f.remountURL = o.getString("RemountURL");
            if (const auto* v = o.find("VolumeIdentifier"); v && v->isData()) f.volumeIdentifier = v->asData();
        }
        return f;
    }

    std::expected<std::string, MLError> mount(std::string_view bsd, const MountOptions& o) override {
        return fixture::setMounted(path_, bsd, true, o.readOnly);
    }

    // For a whole disk the mounted children go first, then the disk's own volume if it has one.
    // The first failure ends the work, and children already unmounted stay so. A whole disk with
    // nothing mounted succeeds, while a single volume that is not mounted is an error.
    std::expected<void, MLError> unmount(std::string_view bsd, const UnmountOptions&) override {
        auto d = byBSDName(bsd);
        if (!d) return std::unexpected(MLError("DADiskErrorDomain", 2, fmt::format("No such disk: {}", bsd)));
        if (d->whole) {
            for (auto& c : d->children) {
                // Looks the child up again because d is a snapshot from before the loop, and the
                // fixture may have changed since.
                auto cd = byBSDName(c);
                if (cd && cd->mounted())
                    if (auto r = fixture::setMounted(path_, c, false); !r) return std::unexpected(r.error());
            }
            if (!d->mounted()) return {};
        }
        if (!d->mounted())
            return std::unexpected(MLError("DADiskErrorDomain", 4, fmt::format("{} is not mounted", d->bsdName)));
        auto r = fixture::setMounted(path_, bsd, false);
        if (!r) return std::unexpected(r.error());
        return {};
    }

    std::unique_ptr<Watch> watch(EventHandler handler, const WatchOptions& o) override {
        std::vector<ScanWatch::Source> sources;
        // The handler below reads until nothing is left, which needs a non-blocking descriptor; a
        // blocking one would hang on the last read.
        UniqueFd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (in && !path_.empty()) {
            // Watches the directory instead of the file, since an atomic rewrite puts a new file
            // under the name and a watch on the old one would see no further changes. Other files
            // in the directory wake the watch as well.
            std::string dir = fs::path(path_).parent_path().string();
            if (dir.empty()) dir = ".";
            ::inotify_add_watch(in.get(), dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
            sources.push_back({std::move(in), POLLIN, [](int fd) {
                                   char buf[4096];
                                   // The content of the events does not matter: they are drained
                                   // so that poll stops reporting them, and the disks are then
                                   // found by listing again.
                                   while (::read(fd, buf, sizeof buf) > 0) {}
                               }});
        }
        return std::make_unique<ScanWatch>([this](bool) { return list(); }, std::move(handler), o, std::move(sources),
                                           0);
    }

    std::vector<std::string> localSnapshots(const std::string& mountPath) override {
        if (auto h = holding(mountPath)) {
            const auto& snaps = (h->second)["Volume"]["LocalSnapshots"];
            // An array in the fixture, even an empty one, settles the answer. Without it the
            // question goes to btrfs; creating and deleting choose in the same way.
            if (snaps.isArray()) {
                std::vector<std::string> out;
                for (auto& s : snaps.asArray())
                    if (s.isString()) out.push_back(s.asString());
                return out;
            }
        }
        return btrfsLocalSnapshots(mountPath);
    }

    std::expected<std::string, MLError> createLocalSnapshot(const std::string& mountPath) override {
        auto h = holding(mountPath);
        if (h && (h->second)["Volume"]["LocalSnapshots"].isArray()) {
            const std::string date = localSnapshotDateNow();
            const std::string name = localSnapshotName(date);
            std::string bsd = h->first.bsdName;
            auto r = fixture::edit(path_, [&](plist::Value& root) {
                // The entry is searched again by name because edit loads its own tree; the one
                // from holding is a separate copy.
                if (auto* e = findEntry(root, bsd)) e->find("Volume")->find("LocalSnapshots")->append(name);
            });
            if (!r) return std::unexpected(r.error());
            // The caller gets the date, while the fixture stores the full name built from it.
            return date;
        }
        return btrfsCreateLocalSnapshot(mountPath);
    }

    std::expected<void, MLError> deleteLocalSnapshot(const std::string& mountPath, const std::string& name) override {
        auto h = holding(mountPath);
        if (h && (h->second)["Volume"]["LocalSnapshots"].isArray()) {
            std::string bsd = h->first.bsdName;
            bool found = false;
            auto r = fixture::edit(path_, [&](plist::Value& root) {
                auto* e = findEntry(root, bsd);
                if (!e) return;
                auto& arr = e->find("Volume")->find("LocalSnapshots")->asArray();
                auto before = arr.size();
                std::erase_if(arr, [&](const plist::Value& v) { return v.isString() && v.asString() == name; });
                // The size comparison tells the code after edit whether a name matched. The
                // fixture is written back either way.
                found = arr.size() != before;
            });
            if (!r) return r;
            if (!found) return std::unexpected(MLError("MLLocalSnapshotErrorDomain", 4, "No local snapshot " + name));
            return {};
        }
        return btrfsDeleteLocalSnapshot(mountPath, name);
    }

    bool isExcludedFromBackup(const std::string& path) override {
        if (auto h = holding(path)) {
            const auto& ex = (h->second)["Volume"]["Excluded"];
            std::string real = realOr(path);
            std::string mp = realOr(*h->first.mountPath());
            if (ex.isArray())
                for (auto& v : ex.asArray()) {
                    if (!v.isString() || v.asString().empty()) continue;
                    // An absolute entry is used as it stands, and a relative one starts at the
                    // mount point: with "/mnt/a", "Caches" becomes "/mnt/a/Caches" and also covers
                    // what lies below it.
                    std::string p = v.asString()[0] == '/' ? realOr(v.asString()) : realOr(mp + "/" + v.asString());
                    if (within(real, p)) return true;
                }
        }
        // Reached when no fixture entry covers the path, so a mark on the file itself still
        // counts.
        return xattrExcluded(path);
    }

private:
    std::string path_;
};

}  // namespace

// Checks the file once at creation, so a wrong path or shape is reported here; later reads treat a
// missing "Disks" array as no disks.
std::expected<std::unique_ptr<Backend>, MLError> makeFixtureBackend(const std::string& fixturePath) {
    auto root = plist::readFile(fixturePath);
    if (!root) return std::unexpected(root.error());
    if (!root->isDict() || !(*root)["Disks"].isArray())
        return std::unexpected(fixtureError(1, fixturePath + " has no \"Disks\" array"));
    std::error_code ec;
    // The path is made absolute so that a later change of the working directory does not lead to
    // another file.
    auto abs = fs::absolute(fixturePath, ec);
    return std::unique_ptr<Backend>(std::make_unique<FixtureBackend>(ec ? fixturePath : abs.string()));
}

namespace detail {
// The empty path makes load return no disks and watch add no file source, so questions about paths
// fall through to the real file system.
std::unique_ptr<Backend> makeEmptyBackend() { return std::make_unique<FixtureBackend>(std::string()); }
}  // namespace detail

namespace fixture {

// The lock is held from the read to the write, so no other change made through it is lost in
// between. The callback must not call edit, setMounted, rename or setPresent for the same fixture:
// they would wait for this lock forever.
std::expected<void, MLError> edit(const std::string& fixturePath, const std::function<void(plist::Value&)>& change) {
    Lock lock(fixturePath);
    auto root = plist::readFile(fixturePath);
    if (!root) return std::unexpected(root.error());
    change(*root);
    return plist::writeFile(fixturePath, *root);
}

// Takes the lock itself instead of using edit, because several outcomes must return without
// writing the file. The result is the mount path, or an empty string after unmounting.
std::expected<std::string, MLError> setMounted(const std::string& fixturePath, std::string_view bsd, bool mounted,
                                               bool readOnly) {
    Lock lock(fixturePath);
    auto root = plist::readFile(fixturePath);
    if (!root) return std::unexpected(root.error());
    plist::Value* e = findEntry(*root, bsd);
    if (!e || !e->getBool("Present", true))
        return std::unexpected(MLError("DADiskErrorDomain", 2, fmt::format("No such disk: {}", bsd)));
    // Makes sure there is a dictionary, so that the find on the next line has something to return.
    if (!(*e)["Description"].isDict()) e->set("Description", plist::Dict{});
    plist::Value& desc = *e->find("Description");
    const plist::Value& vol = (*e)["Volume"];
    std::string dir = vol.getString("Directory");
    std::string dev = vol.getString("Device");
    std::string result;
    if (mounted) {
        // Already mounted: the recorded path is returned and nothing is written, so readOnly has
        // no effect on an existing mount.
        if (auto* p = desc.find(kDAVolumePath); p && p->isString()) return p->asString();
        if (!desc.getBool(kDAVolumeMountable) || dir.empty())
            return std::unexpected(MLError("DADiskErrorDomain", 3, fmt::format("{} cannot be mounted", bsd)));
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(posixError(ec.value(), "mkdir " + dir));
        if (!dev.empty()) {
            std::string type = probeType(dev);
            // The real mount comes before the path is recorded. If it fails, the function returns
            // here and the fixture still says unmounted.
            if (int err = mountFileSystem(dev, dir, type, readOnly))
                return std::unexpected(posixError(err, "mount " + dev));
        }
        desc.set(kDAVolumePath, dir);
        result = dir;
    } else {
        auto* p = desc.find(kDAVolumePath);
        // A volume without a recorded path is already unmounted, which counts as success.
        if (!p) return std::string();
        if (!dev.empty() && p->isString()) {
            // EINVAL is what umount2 gives when the path is no mount point, for example after
            // someone unmounted it by hand; the record is then cleared all the same. Other errors,
            // such as EBUSY, leave the fixture as it was.
            if (::umount2(p->asString().c_str(), 0) != 0 && errno != EINVAL)
                return std::unexpected(posixError(errno, "unmount " + p->asString()));
        }
        desc.erase(kDAVolumePath);
    }
    auto w = plist::writeFile(fixturePath, *root);
    if (!w) return std::unexpected(w.error());
    return result;
}

// Changes just the name in the description; the mount path and the directory stay as they are. The
// callback cannot return an error, so found carries the result out of it.
std::expected<void, MLError> rename(const std::string& fixturePath, std::string_view bsd, const std::string& newName) {
    bool found = false;
    auto r = edit(fixturePath, [&](plist::Value& root) {
        plist::Value* e = findEntry(root, bsd);
        if (!e) return;
        found = true;
        if (!(*e)["Description"].isDict()) e->set("Description", plist::Dict{});
        plist::Value& desc = *e->find("Description");
        desc.set(kDAVolumeName, newName);
    });
    if (!r) return r;
    if (!found) return std::unexpected(MLError("DADiskErrorDomain", 2, fmt::format("No such disk: {}", bsd)));
    return {};
}

// Marks this one entry and leaves its volumes' entries alone. Hiding a whole disk's volumes is
// done on reading, in disksOf, so setting it present again brings them back with their own state.
std::expected<void, MLError> setPresent(const std::string& fixturePath, std::string_view bsd, bool present) {
    bool found = false;
    auto r = edit(fixturePath, [&](plist::Value& root) {
        plist::Value* e = findEntry(root, bsd);
        if (!e) return;
        found = true;
        e->set("Present", present);
    });
    if (!r) return r;
    if (!found) return std::unexpected(MLError("DADiskErrorDomain", 2, fmt::format("No such disk: {}", bsd)));
    return {};
}

}  // namespace fixture
}  // namespace platform::disks
