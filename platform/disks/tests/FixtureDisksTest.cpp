// The fixture backend: a system volume group in an APFS container, a sealed
// system snapshot, a container without Recovery, an all-zero group UUID, and
// state changes that other watchers see as events.
#include "platform/disks/Disks.h"
#include "platform/disks/Fixture.h"

#include "tests/support/TestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::disks;

namespace {

// Builds one entry of the fixture's "Disks" array. The extra keys go beside "Description" and
// "Media" at the top level of the entry, which is where "Volume", "Parent" and "RegistryParent"
// belong.
plist::Value disk(const std::string& bsd, plist::Dict desc, plist::Dict media = {}, plist::Dict extra = {}) {
    plist::Value e = plist::Dict{{"BSDName", bsd}, {"Description", std::move(desc)}, {"Media", std::move(media)}};
    for (auto& x : extra) e.set(x.key, x.value);
    return e;
}

plist::Array roles(std::initializer_list<const char*> r) {
    plist::Array a;
    for (auto* x : r) a.push_back(x);
    return a;
}

const char* kGroup = "6C1B9A2E-0F4D-4C5B-9E1A-3D2F1B0A9C8E";
const char* kZero = "00000000-0000-0000-0000-000000000000";

// A Mac-like layout: disk0 (internal, GPT) with disk0s2 as the physical store of
// the APFS container disk3 (System, Data, Preboot, Recovery, VM, the sealed
// snapshot disk3s1s1); disk4 an external container without Recovery whose
// volume has an all-zero group UUID.
class FixtureDisks : public ::testing::Test {
protected:
    // Writes the layout to a plist file and opens a backend on it, afresh for each test. The
    // volume directories are real folders under the temporary directory, so lookups by path have
    // something to resolve.
    void SetUp() override {
        dataDir_ = dir_.path() / "Data";
        sysDir_ = dir_.path() / "System";
        // The backup folder is only named, not created, so that a later test can see the mount
        // create it.
        extDir_ = dir_.path() / "Backup";
        fs::create_directories(dataDir_);
        fs::create_directories(sysDir_);
        fixture_ = (dir_.path() / "disks.plist").string();
        plist::Array disks;
        disks.push_back(disk("disk0", {{kDAMediaWhole, true},
                                       {kDAMediaSize, int64_t(500107862016)},
                                       {kDAMediaContent, "GUID_partition_scheme"},
                                       {kDADeviceInternal, true},
                                       {kDADeviceProtocol, "PCI-Express"},
                                       {kDAMediaName, "APPLE SSD AP0512Q Media"}}));
        disks.push_back(disk("disk0s2", {{kDAMediaWhole, false},
                                         {kDAMediaContent, "7C3457EF-0000-11AA-AA11-00306543ECAC"},
                                         {kDAMediaUUID, "11111111-2222-3333-4444-555555555555"}}));
        // "RegistryParent" ties the container to its physical store on another disk. The upward
        // property lookup in the first test depends on this link.
        disks.push_back(disk("disk3",
                             {{kDAMediaWhole, true},
                              {kDAMediaContent, "EF57347C-0000-11AA-AA11-00306543ECAC"},
                              {kDAMediaUUID, "AAAAAAAA-0000-0000-0000-000000000003"}},
                             {}, {{"RegistryParent", "disk0s2"}}));
        int serial = 0;
        // Builds a volume entry with a UUID of its own from the running serial: the first call
        // ends in 000000000001, the second in 000000000002. An empty group leaves the group key
        // out altogether, unlike a group of zeros, which is written.
        auto vol = [&](const std::string& bsd, const std::string& name, plist::Array role, const std::string& group,
                       std::optional<fs::path> dir) {
            plist::Dict desc{
                {kDAVolumeKind, "apfs"},    {kDAVolumeName, name},
                {kDAVolumeMountable, true}, {kDAVolumeUUID, fmt::format("BBBBBBBB-0000-0000-0000-{:012X}", ++serial)},
                {kDAMediaWhole, false},     {kDAVolumeType, "APFS"}};
            plist::Dict media{{kIORole, std::move(role)}, {kIOEncrypted, false}};
            if (!group.empty()) media.set(kIOVolGroupUUID, group);
            plist::Dict extra;
            // A directory goes in twice: as the volume path in the description, which marks the
            // volume as mounted, and as the folder in "Volume", which says where it mounts.
            if (dir) {
                desc.set(kDAVolumePath, dir->string());
                extra.set("Volume", plist::Dict{{"Directory", dir->string()}});
            }
            return disk(bsd, std::move(desc), std::move(media), std::move(extra));
        };
        disks.push_back(vol("disk3s1", "Macintosh HD", roles({"System"}), kGroup, sysDir_));
        // Entries are deliberately not in name order here: disk3s5 precedes disk3s2, and the
        // snapshot comes after disk3s6. The expected list order in the first test therefore does
        // not simply echo the file.
        plist::Value data = vol("disk3s5", "Macintosh HD - Data", roles({"Data"}), kGroup, dataDir_);
        // The pointer is valid because vol() was given a directory and so added "Volume"; it must
        // not be used once data is moved into the array.
        plist::Value& dv = *data.find("Volume");
        // The second name does not look like a snapshot's; the tests expect it back unchanged,
        // which shows that fixture names are not filtered.
        dv.set("LocalSnapshots", plist::Array{"com.apple.TimeMachine.2023-05-14-093012.local", "Not a snapshot"});
        dv.set("Excluded", plist::Array{"Library/Caches"});
        // The casts come before the shifts because 1 << 40 does not fit in an int. These numbers
        // are read back through volumeFacts.
        dv.set("Facts", plist::Dict{{"TotalBytes", int64_t(1) << 40},
                                    {"FreeBytes", int64_t(1) << 38},
                                    {"FileCount", 1234567},
                                    {"DirectoryCount", 234567},
                                    {"CaseSensitive", false},
                                    {"Journaling", true}});
        disks.push_back(std::move(data));
        disks.push_back(vol("disk3s2", "Preboot", roles({"Preboot"}), "", {}));
        disks.push_back(vol("disk3s3", "Recovery", roles({"Recovery"}), "", {}));
        disks.push_back(vol("disk3s6", "VM", roles({"VM"}), "", {}));
        // The snapshot has no directory of its own, and "Parent" places it directly under disk3,
        // so it is listed as a child of the container and not of disk3s1.
        plist::Value snap = vol("disk3s1s1", "Macintosh HD", roles({"System"}), kGroup, {});
        snap.set("Parent", "disk3");
        disks.push_back(std::move(snap));
        // The System volume says which device the sealed snapshot is mounted from.
        disks[3].find("Media")->set(kIOVolGroupMntFromName, "/dev/disk3s1s1");
        disks.push_back(disk("disk4", {{kDAMediaWhole, true},
                                       {kDAMediaEjectable, true},
                                       {kDAMediaRemovable, true},
                                       {kDADeviceInternal, false},
                                       {kDADeviceProtocol, "USB"}}));
        plist::Value ext = vol("disk4s1", "Backup", roles({"Data"}), kZero, {});
        // Adds the folder without a volume path in the description: the volume can be mounted but
        // starts out unmounted.
        ext.set("Volume", plist::Dict{{"Directory", extDir_.string()}});
        disks.push_back(std::move(ext));
        ASSERT_TRUE(plist::writeFile(fixture_, plist::Dict{{"Disks", std::move(disks)}}));
        auto b = makeFixtureBackend(fixture_);
        ASSERT_TRUE(b) << b.error().describe();
        backend_ = std::move(*b);
    }

    // Returns a pointer into the given vector, so the list must outlive it; null when no disk has
    // that name.
    const Disk* find(const std::vector<Disk>& all, const std::string& n) {
        for (auto& d : all)
            if (d.bsdName == n) return &d;
        return nullptr;
    }

    // Declared first and so destroyed last, after the backend that reads the file inside it.
    mltest::TempDir dir_{"mldiskfix"};
    fs::path dataDir_, sysDir_, extDir_;
    std::string fixture_;
    std::unique_ptr<Backend> backend_;
};

TEST_F(FixtureDisks, ContainersGroupsRolesAndTheSealedSnapshot) {
    auto all = backend_->list();
    std::vector<std::string> order;
    for (auto& d : all) order.push_back(d.bsdName);
    EXPECT_EQ(order, (std::vector<std::string>{"disk0", "disk0s2", "disk3", "disk3s1", "disk3s1s1", "disk3s2",
                                               "disk3s3", "disk3s5", "disk3s6", "disk4", "disk4s1"}));
    const Disk* c = find(all, "disk3");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->whole);
    EXPECT_EQ(c->unit, 3);
    // The snapshot stands beside the volumes, and disk0s2 is absent: the physical store is the
    // container's parent in the registry, not one of its children.
    EXPECT_EQ(c->children,
              (std::vector<std::string>{"disk3s1", "disk3s1s1", "disk3s2", "disk3s3", "disk3s5", "disk3s6"}));
    const Disk* sys = find(all, "disk3s1");
    ASSERT_TRUE(sys);
    EXPECT_EQ(sys->wholeDisk, "disk3");
    EXPECT_EQ(sys->partition, 1);
    EXPECT_EQ(sys->description.getInt(kDAMediaBSDUnit), 3);
    EXPECT_EQ(sys->media[kIORole][0].asString(), "System");
    EXPECT_EQ(sys->media.getString(kIOVolGroupUUID), kGroup);
    EXPECT_EQ(sys->media.getString(kIOVolGroupMntFromName), "/dev/disk3s1s1");
    const Disk* sealed = find(all, "disk3s1s1");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->wholeDisk, "disk3");
    EXPECT_FALSE(sealed->whole);
    EXPECT_EQ(find(all, "disk3s5")->media.getString(kIOVolGroupUUID), kGroup);
    EXPECT_EQ(find(all, "disk3s5")->mountPath(), dataDir_.string());
    // The external container has no Recovery volume; its group UUID is all zeros.
    const Disk* ext = find(all, "disk4s1");
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->media.getString(kIOVolGroupUUID), kZero);
    EXPECT_EQ(find(all, "disk4")->children, std::vector<std::string>{"disk4s1"});
    // Properties are found upward through the registry: volume → container → physical store.
    EXPECT_EQ(disks::mediaProperty(*sys, kIORole).has_value(), true);
    // mediaProperty is given only a disk, no backend, so one over the same file is installed for
    // the lookup. The previous backend is kept and put back at the end.
    auto prev = setBackend(makeFixtureBackend(fixture_).value());
    auto store = mediaProperty(*find(all, "disk3s5"), "Store", true);
    EXPECT_FALSE(store);
    // The property is set only on the physical store. The same query from disk3s5 found nothing
    // before and must now climb through disk3 to disk0s2, which also shows that an open backend
    // picks up edits to the file.
    ASSERT_TRUE(fixture::edit(fixture_, [](plist::Value& root) {
        for (auto& e : root.find("Disks")->asArray())
            if (e.getString("BSDName") == "disk0s2") e.find("Media")->set("Store", "physical");
    }));
    store = mediaProperty(*find(all, "disk3s5"), "Store", true);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->asString(), "physical");
    setBackend(std::move(prev));
}

TEST_F(FixtureDisks, LookupsAndFactsComeFromTheFixtureOverRealDirectories) {
    EXPECT_TRUE(backend_->deviceExists("disk3s1s1"));
    EXPECT_TRUE(backend_->deviceExists("/dev/disk3s5"));
    EXPECT_FALSE(backend_->deviceExists("disk99"));
    // A trailing slash must not keep the mount path from matching.
    EXPECT_EQ(backend_->byMountPath(dataDir_.string() + "/")->bsdName, "disk3s5");
    EXPECT_EQ(backend_->byDevicePath("/dev/disk3s2")->bsdName, "disk3s2");
    EXPECT_EQ(backend_->byVolumeUUID(backend_->byBSDName("disk3s5")->volumeUUID()->c_str())->bsdName, "disk3s5");
    fs::create_directories(dataDir_ / "Users/me");
    // The path lies two folders below the mount point, so the backend has to find the enclosing
    // volume before it can answer. The type is "apfs" as the fixture says, whatever file system
    // really holds the folder.
    auto f = backend_->volumeFacts((dataDir_ / "Users/me").string());
    ASSERT_TRUE(f) << f.error().describe();
    EXPECT_EQ(f->mountPath, dataDir_.string());
    EXPECT_EQ(f->bsdName, "disk3s5");
    EXPECT_EQ(f->fsType, "apfs");
    EXPECT_EQ(f->volumeName, "Macintosh HD - Data");
    EXPECT_EQ(f->totalBytes(), uint64_t(1) << 40);
    EXPECT_EQ(f->availableBytes(), uint64_t(1) << 38);
    EXPECT_EQ(f->fileCount, 1234567u);
    EXPECT_EQ(f->directoryCount, 234567u);
    EXPECT_FALSE(f->caseSensitive);
    EXPECT_TRUE(f->journaling);
    // The local snapshots and exclusions the fixture names.
    EXPECT_EQ(backend_->localSnapshots(dataDir_.string()),
              (std::vector<std::string>{"com.apple.TimeMachine.2023-05-14-093012.local", "Not a snapshot"}));
    // The fixture excludes "Library/Caches" relative to the volume; the folder asked about lies
    // below it, so exclusion must carry down to its contents.
    fs::create_directories(dataDir_ / "Library/Caches/x");
    EXPECT_TRUE(backend_->isExcludedFromBackup((dataDir_ / "Library/Caches/x").string()));
    EXPECT_FALSE(backend_->isExcludedFromBackup((dataDir_ / "Users").string()));
    // A path outside every fixture volume belongs to no fixture disk.
    auto outside = backend_->volumeFacts("/");
    ASSERT_TRUE(outside);
    EXPECT_FALSE(outside->bsdName);
}

// Gathers events from the watcher callback and lets the test wait for a given one. The mutex
// guards the list, since callbacks may arrive on another thread while the test is waiting.
class Collector {
public:
    void operator()(const Event& e) {
        std::lock_guard l(m_);
        events_.push_back(e);
        cv_.notify_all();
    }
    // Searches everything received so far, so an event that came before the call is still found
    // and the order of waits does not matter. Matches are not removed: a second wait for the same
    // kind and disk would return the old event. After five seconds without a match the result is
    // empty.
    std::optional<Event> waitFor(EventKind k, const std::string& bsd) {
        std::unique_lock l(m_);
        std::optional<Event> found;
        cv_.wait_for(l, std::chrono::seconds(5), [&] {
            for (auto& e : events_)
                if (e.kind == k && e.disk.bsdName == bsd) {
                    // Copied while the lock is held, because a later push_back may move the
                    // elements.
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

TEST_F(FixtureDisks, StateChangesEmitEventsToEveryWatcher) {
    auto c = std::make_shared<Collector>();
    // The callback shares ownership of the collector, so the collector lives for as long as the
    // callback can be called.
    auto w = backend_->watch([c](const Event& e) { (*c)(e); }, {});

    // This change is made through the fixture file, the later mount through the backend; the
    // watcher must report both.
    ASSERT_TRUE(fixture::setMounted(fixture_, "disk3s5", false));
    auto u = c->waitFor(EventKind::VolumeUnmounted, "disk3s5");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->oldPath, dataDir_.string());
    EXPECT_FALSE(backend_->byBSDName("disk3s5")->mounted());

    auto m = backend_->mount("disk4s1", {});
    ASSERT_TRUE(m) << m.error().describe();
    EXPECT_EQ(*m, extDir_.string());
    // Nothing created this folder during set-up, so the mount must have done so.
    EXPECT_TRUE(fs::is_directory(extDir_));
    auto me = c->waitFor(EventKind::VolumeMounted, "disk4s1");
    ASSERT_TRUE(me);
    EXPECT_EQ(me->newPath, extDir_.string());

    ASSERT_TRUE(fixture::rename(fixture_, "disk4s1", "Backup 2"));
    auto r = c->waitFor(EventKind::VolumeRenamed, "disk4s1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->oldName, "Backup");
    EXPECT_EQ(r->newName, "Backup 2");

    // The whole disk goes: it and its volume disappear.
    ASSERT_TRUE(fixture::setPresent(fixture_, "disk4", false));
    // Only the whole disk was removed, yet three events are due: one for the disk, one for its
    // volume, and an unmount because disk4s1 was mounted earlier in this test.
    EXPECT_TRUE(c->waitFor(EventKind::DiskDisappeared, "disk4"));
    EXPECT_TRUE(c->waitFor(EventKind::DiskDisappeared, "disk4s1"));
    EXPECT_TRUE(c->waitFor(EventKind::VolumeUnmounted, "disk4s1"));
    EXPECT_FALSE(backend_->byBSDName("disk4s1"));
    EXPECT_FALSE(backend_->deviceExists("disk4s1"));
    ASSERT_TRUE(fixture::setPresent(fixture_, "disk4", true));
    EXPECT_TRUE(c->waitFor(EventKind::DiskAppeared, "disk4s1"));

    // Unmounting what is not mounted, and mounting a volume without a folder, fail.
    EXPECT_FALSE(backend_->unmount("disk3s5", {}));
    // disk3s2 is marked mountable but has no folder to mount at, and disk42 does not exist; each
    // must give an error.
    EXPECT_FALSE(backend_->mount("disk3s2", {}));
    EXPECT_FALSE(backend_->mount("disk42", {}));
}

// With a "Device" in the entry, mounting goes to the kernel and not just to the fixture's records,
// which is why the test needs root and a loop device.
TEST_F(FixtureDisks, AVolumeOnADeviceTheFixtureNamesIsReallyMounted) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume lv("ext4", 64, "Encrypted");
    fs::path at = dir_.path() / "Locked";
    ASSERT_TRUE(fixture::edit(fixture_, [&](plist::Value& root) {
        root.find("Disks")->append(disk(
            "disk5s1", {{kDAVolumeKind, "apfs"}, {kDAVolumeMountable, true}, {kDAVolumeName, "Locked"}},
            {{kIOEncrypted, true}}, {{"Volume", plist::Dict{{"Directory", at.string()}, {"Device", lv.device()}}}}));
    }));
    auto m = backend_->mount("disk5s1", {});
    ASSERT_TRUE(m) << m.error().describe();
    EXPECT_EQ(*m, at.string());
    // Asks the system itself where the device is mounted, so the check does not rest on the
    // backend's own account.
    auto target = mltest::run({"findmnt", "-n", "-o", "TARGET", "--source", lv.device()});
    EXPECT_EQ(target.out, at.string() + "\n");
    auto f = backend_->volumeFacts(at.string());
    ASSERT_TRUE(f);
    // The facts join both sides: the disk name comes from the fixture, the source from the real
    // mount.
    EXPECT_EQ(f->bsdName, "disk5s1");
    EXPECT_EQ(f->source, lv.device());
    EXPECT_TRUE(backend_->byBSDName("disk5s1")->media.getBool(kIOEncrypted));
    ASSERT_TRUE(backend_->unmount("disk5s1", {}));
    // Empty output means that no mount of the device is left, so the unmount reached the kernel as
    // well.
    EXPECT_EQ(mltest::run({"findmnt", "-n", "-o", "TARGET", "--source", lv.device()}).out, "");
    EXPECT_FALSE(backend_->byBSDName("disk5s1")->mounted());
}

TEST_F(FixtureDisks, AFixtureThatCannotBeReadIsRefused) {
    EXPECT_FALSE(makeFixtureBackend((dir_.path() / "missing.plist").string()));
    // Well-formed XML, but without the "Disks" array: being readable as a property list is not
    // enough.
    mltest::writeFile(dir_.path() / "bad.plist", "<plist><dict/></plist>");
    EXPECT_FALSE(makeFixtureBackend((dir_.path() / "bad.plist").string()));
}

// Runs the command-line tool as a separate process. An environment variable points it at a
// settings file, which in turn names the fixture, so the tool and this test's backend share state
// only through the fixture file.
TEST_F(FixtureDisks, TmutilAnswersForFixtureVolumes) {
    mltest::writeFile(dir_.path() / "platform.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>DiskBackend</key><string>" +
                          fixture_ + "</string></dict></plist>\n");
    const std::string tool = std::string(ML_BUNDLE_DIR) + "/Contents/Platform/bin/tmutil";
    auto env = "MIRRORLARK_PLATFORM=" + (dir_.path() / "platform.plist").string();
    auto list = mltest::run({"env", env, tool, "listlocalsnapshots", dataDir_.string()});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "Snapshots for disk " + dataDir_.string() +
                            ":\n"
                            "com.apple.TimeMachine.2023-05-14-093012.local\nNot a snapshot\n");
    fs::create_directories(dataDir_ / "Library/Caches");
    // The folder is excluded, but the volume above it is not: exclusion passes down and never up.
    auto ex = mltest::run({"env", env, tool, "isexcluded", (dataDir_ / "Library/Caches").string(), dataDir_.string()});
    EXPECT_EQ(ex.out, "[Excluded]    " + (dataDir_ / "Library/Caches").string() + "\n[Included]    " +
                          dataDir_.string() + "\n");
    // The tool is given only the date, while the fixture holds the full name around it.
    auto del = mltest::run({"env", env, tool, "deletelocalsnapshots", "2023-05-14-093012"});
    EXPECT_EQ(del.out, "Deleted local snapshot '2023-05-14-093012'\n") << del.err;
    // The deletion happened in the other process, so this backend must see the changed file. Only
    // the named snapshot is gone.
    EXPECT_EQ(backend_->localSnapshots(dataDir_.string()), std::vector<std::string>{"Not a snapshot"});
}

}  // namespace
