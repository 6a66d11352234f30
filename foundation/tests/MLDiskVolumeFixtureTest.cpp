// The APFS-only logic of the volume model, driven by the disk layer's fixture
// backend: roles, volume groups, the sealed system snapshot, containers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/VolumeBookmark.h"
#include "platform/Config.h"
#include "platform/disks/Disks.h"
#include "platform/disks/Fixture.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
namespace plist = platform::plist;
namespace disks = platform::disks;

namespace {
// Two different groups, so that a System and a Data volume can be paired by group as well as by
// role. In the startup container kGroup1 joins disk3s1, disk3s1s1 and disk3s5, and kGroup2 joins
// disk3s6 and disk3s7.
const char* kGroup1 = "11111111-2222-3333-4444-555555555555";
const char* kGroup2 = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
// Differs from passing nullptr to apfsVolume: here the group key is present in the entry and the
// reader has to discard its value, while nullptr leaves the key out. The startup container holds
// both kinds.
const char* kZero = "00000000-0000-0000-0000-000000000000";

struct Entry {
    std::string bsd;
    plist::Value desc;
    plist::Value media;
};

// Builds one slice entry with three parts: Description (the disk's properties), Volume with its
// Facts (what a mounted file system would report) and Media (role and group). A null role or group
// leaves its key out, and without mountedAt the entry describes an unmounted volume. Tests find
// entries again by the top-level BSDName, so it has to match the one inside Description.
plist::Value apfsVolume(const std::string& bsd, const std::string& name, const char* role, const char* group,
                        const std::string& uuid, const std::optional<std::string>& mountedAt = {}) {
    plist::Value e;
    e.set("BSDName", bsd);
    plist::Value d;
    d.set(disks::kDAMediaBSDName, bsd);
    d.set(disks::kDAMediaWhole, false);
    // The cast picks a 64-bit integer, as the value does not fit in 32 bits. In decimal units it
    // is 500107862016 / 10^9 = 500.107..., which the description test expects as "500.11 GB".
    d.set(disks::kDAMediaSize, int64_t(500107862016));
    d.set(disks::kDAMediaBlockSize, 4096);
    d.set(disks::kDAMediaName, "AppleAPFSMedia");
    d.set(disks::kDAMediaKind, "IOMedia");
    d.set(disks::kDAMediaContent, "41504653-0000-11AA-AA11-00306543ECAC");
    d.set(disks::kDAVolumeKind, "apfs");
    d.set(disks::kDAVolumeName, name);
    d.set(disks::kDAVolumeUUID, uuid);
    d.set(disks::kDAVolumeMountable, true);
    d.set(disks::kDAVolumeNetwork, false);
    d.set(disks::kDADeviceInternal, true);
    d.set(disks::kDADeviceProtocol, "PCI-Express");
    d.set(disks::kDADeviceModel, "APPLE SSD AP0512Q");
    d.set(disks::kDAMediaEjectable, false);
    d.set(disks::kDAMediaRemovable, false);
    // The presence of this key is what makes the volume mounted. The facts below are added either
    // way, so a test of an unmounted volume also checks that they stay out of its text.
    if (mountedAt) d.set(disks::kDAVolumePath, *mountedAt);
    e.set("Description", d);
    // What the mounted file system reports, as an APFS volume would.
    plist::Value facts;
    facts.set("FormatDescription", "APFS");
    facts.set("Journaling", true);
    facts.set("ACLs", true);
    facts.set("CaseSensitive", false);
    facts.set("HardLinks", true);
    facts.set("SparseFiles", true);
    facts.set("PermissionsEnabled", true);
    facts.set("Browsable", true);
    facts.set("BlockSize", 4096);
    facts.set("TotalBytes", int64_t(500107862016));
    // Free and available space differ on purpose: the description of disk3s1 must say "available:
    // 240 GB", so a mix-up with the 250 GB of free space would fail there.
    facts.set("FreeBytes", int64_t(250000000000));
    facts.set("AvailableBytes", int64_t(240000000000));
    facts.set("FileCount", 1234567);
    facts.set("DirectoryCount", 234567);
    plist::Value vol;
    vol.set("Facts", facts);
    e.set("Volume", vol);
    plist::Value m;
    // The role is stored as an array holding one string, the group as a plain string. Code that
    // edits an entry later has to keep the array form for the role.
    if (role) m.set(disks::kIORole, plist::Array{role});
    if (group) m.set(disks::kIOVolGroupUUID, group);
    e.set("Media", m);
    return e;
}

// Builds the entry of a whole disk, the parent of the slices whose names start with its own. It
// gets no volume name, kind, UUID, role or mount path.
plist::Value wholeDisk(const std::string& bsd, const std::string& mediaName) {
    plist::Value e;
    e.set("BSDName", bsd);
    plist::Value d;
    d.set(disks::kDAMediaBSDName, bsd);
    d.set(disks::kDAMediaWhole, true);
    d.set(disks::kDAMediaName, mediaName);
    d.set(disks::kDAMediaSize, int64_t(500107862016));
    d.set(disks::kDADeviceInternal, true);
    e.set("Description", d);
    // The key has to exist even when empty: the image tests dereference find("Media") without a
    // check to add the image path.
    e.set("Media", plist::Dict{});
    return e;
}

// Puts a made-up set of disks in place of the machine's own. A test calls install or
// installStartupContainer before its first lookup, then queries the volumes and may edit the
// fixture file; TearDown puts the former backend and configuration back.
class FixtureVolumes : public ::testing::Test {
protected:
    // Holds the disk list, the configuration file and the mount folders. As a member it outlives
    // TearDown, so the backend and configuration have stopped pointing into it by the time it is
    // destroyed.
    mltest::TempDir dir{"mlvm-fixture"};
    // Path of the disk list written by install, empty before that. Tests change the disks
    // afterwards through this path.
    std::string fixture;
    // The backend that install replaced, kept for TearDown. It stays null if install was not
    // called or stopped at a failed check.
    std::unique_ptr<disks::Backend> previous;

    // Creates the folder for real and returns its path for use as a mount path. It lies under the
    // directory that install configures as VolumesRoot, so expected paths can be built from that
    // root.
    std::string mountDir(const std::string& name) {
        fs::path p = dir.path() / "Volumes" / name;
        fs::create_directories(p);
        return p.string();
    }

    // Meant to be called once per test: a second call would put the first fixture backend into
    // previous, and TearDown would then restore that one. A failed ASSERT here leaves this
    // function but not the calling test, which goes on to its own checks.
    void install(plist::Array entries) {
        plist::Value root;
        root.set("Disks", std::move(entries));
        fixture = (dir.path() / "disks.plist").string();
        ASSERT_TRUE(plist::writeFile(fixture, root).has_value());
        plist::Value cfg;
        cfg.set("DiskBackend", fixture);
        cfg.set("VolumesRoot", (dir.path() / "Volumes").string());
        std::string cfgPath = (dir.path() / "platform.plist").string();
        ASSERT_TRUE(plist::writeFile(cfgPath, cfg).has_value());
        // setenv copies the string, so the local cfgPath may go out of scope. The variable has to
        // be set before the reload below, which is what makes the new file take effect.
        setenv("MIRRORLARK_PLATFORM", cfgPath.c_str(), 1);
        platform::Config::reloadForTesting();
        auto b = disks::makeFixtureBackend(fixture);
        ASSERT_TRUE(b.has_value()) << b.error().describe();
        previous = disks::setBackend(std::move(*b));
    }

    // Runs after a failed assertion in the test body too, so one failing test does not leave its
    // disks to the next. The variable is removed before the reload, otherwise the configuration
    // would be read from the test's file again.
    void TearDown() override {
        if (previous) disks::setBackend(std::move(previous));
        unsetenv("MIRRORLARK_PLATFORM");
        platform::Config::reloadForTesting();
    }

    // A startup container: one system group, a second group, Preboot, Recovery, VM.
    void installStartupContainer(const std::string& snapshotMount = "") {
        std::string sys = mountDir("Macintosh HD");
        std::string data = mountDir("Macintosh HD - Data");
        // The operating system strings expected of disk3s1 are read from a file inside its mount
        // folder, so this directory must exist before the file is written.
        fs::create_directories(fs::path(sys) / "System/Library/CoreServices");
        plist::Value sv;
        sv.set("ProductName", "macOS");
        // Carries a trailing ".0" on purpose: the volume must report "12.6", and "12.6 (21G115)"
        // together with the build.
        sv.set("ProductVersion", "12.6.0");
        sv.set("ProductBuildVersion", "21G115");
        ASSERT_TRUE(plist::writeFile(fs::path(sys) / "System/Library/CoreServices/SystemVersion.plist", sv));
        plist::Array e;
        e.push_back(wholeDisk("disk0", "APPLE SSD AP0512Q Media"));
        e.push_back(wholeDisk("disk3", "AppleAPFSMedia"));
        // Of disk3s1 and its snapshot disk3s1s1 exactly one is mounted at sys. With the default
        // empty argument it is disk3s1; any other argument moves the mount to the snapshot. Just
        // the emptiness of snapshotMount counts, as the path used is sys in both cases.
        e.push_back(apfsVolume("disk3s1", "Macintosh HD", "System", kGroup1, "0A0A0A0A-0000-0000-0000-000000000001",
                               snapshotMount.empty() ? std::optional(sys) : std::nullopt));
        auto snap = apfsVolume("disk3s1s1", "Macintosh HD", "System", kGroup1, "0A0A0A0A-0000-0000-0000-000000000011",
                               snapshotMount.empty() ? std::nullopt : std::optional(sys));
        e.push_back(snap);
        // Spelled with a capital B here and as "Preboot" on disk4s3; the role test expects the
        // same role from both spellings.
        e.push_back(apfsVolume("disk3s2", "Preboot", "PreBoot", kZero, "0A0A0A0A-0000-0000-0000-000000000002"));
        e.push_back(apfsVolume("disk3s3", "Recovery", "Recovery", kZero, "0A0A0A0A-0000-0000-0000-000000000003"));
        e.push_back(apfsVolume("disk3s4", "VM", "VM", nullptr, "0A0A0A0A-0000-0000-0000-000000000004"));
        auto dataEntry =
            apfsVolume("disk3s5", "Macintosh HD - Data", "Data", kGroup1, "0A0A0A0A-0000-0000-0000-000000000005", data);
        // Set on the Data volume alone: it names the device from which the group's system is
        // mounted, and the snapshot lookup starts from it.
        dataEntry.find("Media")->set(disks::kIOVolGroupMntFromName, "/dev/disk3s1s1");
        e.push_back(dataEntry);
        // A second System and Data pair in the same container, both unmounted. Without it, a
        // lookup that ignored the group and took the first matching role would still pass.
        e.push_back(apfsVolume("disk3s6", "Other", "System", kGroup2, "0A0A0A0A-0000-0000-0000-000000000006"));
        e.push_back(apfsVolume("disk3s7", "Other - Data", "Data", kGroup2, "0A0A0A0A-0000-0000-0000-000000000007"));
        e.push_back(apfsVolume("disk3s8", "Backups", "Backup", nullptr, "0A0A0A0A-0000-0000-0000-000000000008"));
        e.push_back(apfsVolume("disk3s9", "Empty roles", nullptr, nullptr, "0A0A0A0A-0000-0000-0000-000000000009"));
        // A second container without Recovery; its group UUIDs are all zeros.
        e.push_back(wholeDisk("disk4", "AppleAPFSMedia"));
        e.push_back(apfsVolume("disk4s1", "Spare - Data", "Data", kZero, "0B0B0B0B-0000-0000-0000-000000000001"));
        e.push_back(apfsVolume("disk4s2", "Spare", "System", kZero, "0B0B0B0B-0000-0000-0000-000000000002"));
        e.push_back(apfsVolume("disk4s3", "Preboot", "Preboot", kZero, "0B0B0B0B-0000-0000-0000-000000000003"));
        install(std::move(e));
    }
};

// Gives "none" for a null pointer and "?" for a volume without a device name, so a lookup that
// finds nothing shows up as a readable mismatch instead of a crash.
std::string bsd(const MLDiskVolume::Ptr& v) { return v ? v->bsdName().value_or("?") : "none"; }
}  // namespace

TEST_F(FixtureVolumes, RolesFromTheRegistryAndTheSnapshotDevice) {
    installStartupContainer();
    struct Case {
        const char* bsd;
        VolumeRole role;
    };
    // disk3s1 and disk3s1s1 both carry the role "System" in their entries, so what tells them
    // apart is the device name with its second slice part. disk3s9 and the whole disk3 carry no
    // role and come out as generic.
    for (const Case& c : {Case{"disk3s1", VolumeRole::system}, Case{"disk3s1s1", VolumeRole::mountedSystemSnapshot},
                          Case{"disk3s2", VolumeRole::preboot}, Case{"disk3s3", VolumeRole::recovery},
                          Case{"disk3s4", VolumeRole::virtualMemory}, Case{"disk3s5", VolumeRole::data},
                          Case{"disk3s8", VolumeRole::timeMachine}, Case{"disk3s9", VolumeRole::generic},
                          Case{"disk3", VolumeRole::generic}, Case{"disk4s3", VolumeRole::preboot}}) {
        auto v = MLDiskVolume::initWithBsdName(c.bsd);
        ASSERT_TRUE(v) << c.bsd;
        EXPECT_EQ(v->volumeRole(), c.role) << c.bsd;
    }
}

// A volume object answers from its first read of the registry: the menus ask
// every volume for several of these properties each time a disk comes or
// goes, and a fresh look at the disk for each one made them slow on a busy
// machine. A new object sees the disk as it is now.
TEST_F(FixtureVolumes, RegistryPropertiesAreReadOncePerObject) {
    installStartupContainer();
    auto before = MLDiskVolume::initWithBsdName("disk3s8");
    ASSERT_TRUE(before);
    // Asking for the role here, before the file changes, makes the object do its read. Without
    // this question the later checks on before would prove nothing about remembered values.
    ASSERT_EQ(before->volumeRole(), VolumeRole::timeMachine);

    plist::Value root = *plist::readFile(fixture);
    // Iterates by reference, so the changes land in root itself, which is then written back.
    for (auto& e : root.find("Disks")->asArray())
        if (e.getString("BSDName") == "disk3s8") {
            e.find("Media")->set(disks::kIORole, plist::Array{"Data"});
            e.find("Media")->set(disks::kIOVolGroupUUID, kGroup2);
        }
    ASSERT_TRUE(plist::writeFile(fixture, root).has_value());
    // A second backend is built from the changed file. What setBackend returns this time is the
    // first fixture backend, so it is dropped and not stored in previous, which must keep the one
    // from before the test.
    auto b = disks::makeFixtureBackend(fixture);
    ASSERT_TRUE(b.has_value());
    (void)disks::setBackend(std::move(*b));

    EXPECT_EQ(before->volumeRole(), VolumeRole::timeMachine);
    // The group was not asked for before the edit, yet the old answer (none) is expected. The
    // first read therefore has to take in the group along with the role, not each property when it
    // is first wanted.
    EXPECT_FALSE(before->volumeGroupUUID());
    auto after = MLDiskVolume::initWithBsdName("disk3s8");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->volumeRole(), VolumeRole::data);
    ASSERT_TRUE(after->volumeGroupUUID());
    EXPECT_EQ(after->volumeGroupUUID()->uuidString(), kGroup2);
}

TEST_F(FixtureVolumes, GroupMembersAreFoundWithinTheirGroup) {
    installStartupContainer();
    auto sys = MLDiskVolume::initWithBsdName("disk3s1");
    ASSERT_TRUE(sys);
    EXPECT_EQ(sys->systemVolume(), sys);  // the same object
    // disk3s7 has the Data role as well; kGroup1 decides for disk3s5.
    EXPECT_EQ(bsd(sys->dataVolume()), "disk3s5");
    // Preboot, Recovery and VM belong to no group in this fixture, so they are found by role
    // within the container, unlike the System and Data volumes.
    EXPECT_EQ(bsd(sys->prebootVolume()), "disk3s2");
    EXPECT_EQ(bsd(sys->recoveryVolume()), "disk3s3");
    EXPECT_EQ(bsd(sys->virtualMemoryVolume()), "disk3s4");
    EXPECT_TRUE(sys->isBootableAPFSContainer());
    EXPECT_EQ(sys->volumeGroupUUID()->uuidString(), kGroup1);

    auto otherData = MLDiskVolume::initWithBsdName("disk3s7");
    EXPECT_EQ(bsd(otherData->systemVolume()), "disk3s6");
    // As with systemVolume on a System volume, a Data volume answers with itself: the pointers are
    // compared, not the device names.
    EXPECT_EQ(otherData->dataVolume(), otherData);
    auto otherSys = MLDiskVolume::initWithBsdName("disk3s6");
    EXPECT_EQ(bsd(otherSys->dataVolume()), "disk3s7");

    // A container without Recovery is not bootable; all-zero group UUIDs count as none,
    // so the Data volume finds the System volume that has no group either.
    auto spare = MLDiskVolume::initWithBsdName("disk4s1");
    EXPECT_FALSE(spare->volumeGroupUUID());
    EXPECT_FALSE(spare->isBootableAPFSContainer());
    EXPECT_EQ(bsd(spare->prebootVolume()), "disk4s3");
    EXPECT_FALSE(spare->recoveryVolume());
    EXPECT_EQ(bsd(spare->systemVolume()), "disk4s2");
    // A volume without group, in a container whose systems all have groups, finds none.
    auto vm = MLDiskVolume::initWithBsdName("disk3s4");
    EXPECT_FALSE(vm->systemVolume());
    EXPECT_FALSE(vm->dataVolume());

    // A whole disk has no siblings and so no members.
    auto container = MLDiskVolume::initWithBsdName("disk3");
    EXPECT_FALSE(container->siblings());
    EXPECT_FALSE(container->prebootVolume());
    EXPECT_FALSE(container->systemVolume());
    EXPECT_FALSE(container->isBootableAPFSContainer());
    ASSERT_TRUE(container->children());
    // The slices disk3s1 to disk3s9 make nine and the snapshot disk3s1s1 is the tenth. The three
    // slices of disk4 must not be counted.
    EXPECT_EQ(container->children()->size(), 10u);
}

TEST_F(FixtureVolumes, SealedSystemSnapshotDevice) {
    installStartupContainer();
    auto data = MLDiskVolume::initWithBsdName("disk3s5");
    // The stored value is "/dev/disk3s1s1"; the lookup has to match it to the entry whose name has
    // no "/dev/" prefix.
    EXPECT_EQ(bsd(data->mountedSystemSnapshotVolume()), "disk3s1s1");
    auto sys = MLDiskVolume::initWithBsdName("disk3s1");
    EXPECT_FALSE(sys->mountedSystemSnapshotVolume());  // no VolGroupMntFromName of its own
    // Points the Data volume at a device that has no entry in the list, which must give no volume.
    // This edit helper is enough on its own here: no new backend has to be installed for lookups
    // to see the change.
    ASSERT_TRUE(disks::fixture::edit(fixture, [](plist::Value& root) {
                    for (auto& e : root.find("Disks")->asArray())
                        if (e.getString("BSDName") == "disk3s5")
                            e.find("Media")->set(disks::kIOVolGroupMntFromName, "/dev/disk3s6s1");
                }).has_value());
    // Uses a new object, because data has already read its registry properties and would keep
    // answering disk3s1s1.
    EXPECT_FALSE(MLDiskVolume::initWithBsdName("disk3s5")->mountedSystemSnapshotVolume());
}

TEST_F(FixtureVolumes, BrowsableListsAndTheirCoalescedForm) {
    installStartupContainer();
    std::vector<std::string> browsable, coalesced;
    for (auto& v : MLDiskVolume::localBrowsableVolumes()) browsable.push_back(bsd(v));
    for (auto& v : MLDiskVolume::localBrowsableCoalescedVolumes()) coalesced.push_back(bsd(v));
    // Every slice's facts say browsable, so being mounted is what selects these two. In the
    // coalesced list the Data volume disk3s5 is folded into the System volume of its group.
    EXPECT_EQ(browsable, (std::vector<std::string>{"disk3s1", "disk3s5"}));
    EXPECT_EQ(coalesced, (std::vector<std::string>{"disk3s1"}));
}

TEST_F(FixtureVolumes, OrderOfDisks) {
    plist::Array e;
    // Whole disks and slices are both passed in descending order, so a list that merely kept the
    // order of the file would fail.
    for (const char* n : {"disk2", "disk1", "disk0"}) e.push_back(wholeDisk(n, "Media"));
    // The last UUID digit is the length of the device name: 8 for disk1s10 and 7 for the other
    // three, which therefore share one UUID. The expected order has to come from the device names.
    for (const char* n : {"disk1s10", "disk1s1", "disk0s2", "disk0s1"})
        e.push_back(
            apfsVolume(n, n, nullptr, nullptr, "0C0C0C0C-0000-0000-0000-00000000000" + std::to_string(strlen(n))));
    install(std::move(e));
    std::vector<std::string> order;
    for (auto& v : MLDiskVolume::localDisks()) order.push_back(bsd(v));
    ASSERT_EQ(order.size(), 7u);
    // Just the first five places are fixed. disk1s10 and disk2 have the same sort key, so their
    // order at the end is left open.
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
              (std::vector<std::string>{"disk0", "disk0s1", "disk0s2", "disk1", "disk1s1"}));
    // The values below fit 1000 for each disk number plus 100 for each slice number, so disk1s1
    // gives 1000 + 100 = 1100.
    auto key = [](const char* n) { return MLDiskVolume::initWithBsdName(n)->diskIdentifierSortKey(); };
    EXPECT_EQ(key("disk0"), 0);
    EXPECT_EQ(key("disk0s1"), 100);
    EXPECT_EQ(key("disk1"), 1000);
    EXPECT_EQ(key("disk1s1"), 1100);
    // 1000 + 10 * 100 = 2000, the same as disk2: from the tenth slice on, keys run into those of
    // the next disk. The key alone does not identify a disk.
    EXPECT_EQ(key("disk1s10"), 2000);
    EXPECT_EQ(key("disk2"), 2000);
    // An unknown name gives a null pointer, while a known one is accepted with or without the
    // "/dev/" prefix.
    EXPECT_FALSE(MLDiskVolume::initWithBsdName("disk99"));
    EXPECT_EQ(bsd(MLDiskVolume::initWithBsdName("/dev/disk1s1")), "disk1s1");
}

TEST_F(FixtureVolumes, InformationTextOfASystemVolume) {
    installStartupContainer();
    auto sys = MLDiskVolume::initWithBsdName("disk3s1");
    std::string root = dir.path().string() + "/Volumes";
    std::string info = sys->info();
    // Fifty labelled lines after the header, no final line feed.
    EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 50);
    EXPECT_NE(info.back(), '\n');
    // The whole text is compared, so labels, padding and order are part of the contract. The path
    // line is a URL with %20 for the space and a closing slash, unlike the plain path in the
    // description. Values without a source in the entry, such as the bus or the media UUID, leave
    // their label with nothing after it.
    std::string golden =
        "MLDiskVolume \n"
        "   Name                  : Macintosh HD\n"
        "   Volume Name           : Macintosh HD\n"
        "   Volume Localized Name : Macintosh HD\n"
        "   Volume Path           : file://" +
        root +
        "/Macintosh%20HD/\n"
        "   Volume UUID           : 0A0A0A0A-0000-0000-0000-000000000001\n"
        "   Volume Group UUID     : 11111111-2222-3333-4444-555555555555\n"
        "   Volume BSD Device     : disk3s1\n"
        "   Volume Kind           : apfs\n"
        "   Volume Format         : APFS\n"
        "   Volume Personality    : APFS\n"
        "   Volume Foreign        : NO\n"
        "   Volume Core Storage   : NO\n"
        "   Volume RAID           : NO\n"
        "   Volume Encrypted      : NO\n"
        "   Volume Owners         : ENABLED\n"
        "   Volume ACLs           : ENABLED\n"
        "   Volume Journaling     : YES\n"
        "   Volume Case Sensitive : NO\n"
        "   Volume Mountable      : YES\n"
        "   Volume Mounted        : YES\n"
        "   Volume Writable       : YES\n"
        "   Volume Browsable      : YES\n"
        "   Volume UnMountable    : NO\n"
        "   Volume Ejectable      : NO\n"
        "   Volume Removable      : NO\n"
        "   Volume Network        : NO\n"
        "   Volume Remounting URL : \n"
        "   Volume Ready          : YES\n"
        "   Volume Boot Volume    : NO\n"
        "   Volume Bootable APFS  : YES\n"
        "   Volume Parent Device  : disk3\n"
        "   Volume Role           : System\n"
        "   Volume System         : disk3s1\n"
        "   Volume Data           : disk3s5\n"
        "   Volume Preboot        : disk3s2\n"
        "   Volume Recovery       : disk3s3\n"
        "   Volume VM             : disk3s4\n"
        "   Volume Mounted Image  : NO\n"
        "   Volume Image Path     : \n"
        "   Media Name            : AppleAPFSMedia\n"
        "   Media Kind            : IOMedia\n"
        "   Media Content         : 41504653-0000-11AA-AA11-00306543ECAC\n"
        "   Media Block Size      : 4096\n"
        "   Media UUID            : \n"
        "   Whole Media           : disk3\n"
        "   Whole Media UUID      : \n"
        "   Device Model          : APPLE SSD AP0512Q\n"
        "   Device Bus            : \n"
        "   Device Protocol       : PCI-Express\n"
        "   Device External       : NO";
    EXPECT_EQ(info, golden);
    EXPECT_EQ(sys->volumeOperatingSystemString(), "12.6");
    EXPECT_EQ(sys->volumeOperatingSystemExtendedString(), "12.6 (21G115)");
    std::string d = sys->description();
    EXPECT_EQ(d, "Volume: “Macintosh HD” mount: “" + root +
                     "/Macintosh HD” device: disk3s1 file system: “APFS” protocol: PCI-Express "
                     "macOS: 12.6 (21G115) capacity: 500.11 GB available: 240 GB files: 1234567 directories: 234567");
    // The same volume unmounted: a disk, its format from its kind.
    auto off = MLDiskVolume::initWithBsdName("disk3s6");
    // No mount path, system version, available space or file counts appear, although the entry
    // carries the same facts as the mounted one. The capacity stays, since the media size is known
    // without mounting.
    EXPECT_EQ(off->description(),
              "Disk: “Other” device: disk3s6 file system: “APFS” protocol: PCI-Express "
              "capacity: 500.11 GB");
    EXPECT_EQ(off->volumePersonality(), "APFS");
}

TEST_F(FixtureVolumes, VolumeOfAnAttachedImage) {
    std::string image = (dir.path() / "System.sparsebundle").string();
    fs::create_directories(image);
    plist::Array e;
    auto w = wholeDisk("disk5", "Disk Image");
    // The image path is stored as raw data, not as a string, and on the whole disk alone. The
    // slices have no such key, so the path expected of disk5s1 below has to be found through
    // disk5.
    w.find("Media")->set(disks::kIOImagePath, plist::Value::data(image));
    e.push_back(w);
    // Mounted, while the System volume after it is not. The lookup by image must therefore go from
    // a mounted volume to an unmounted one of the same group.
    e.push_back(apfsVolume("disk5s1", "Image - Data", "Data", kGroup2, "0D0D0D0D-0000-0000-0000-000000000001",
                           mountDir("Image - Data")));
    e.push_back(apfsVolume("disk5s2", "Image", "System", kGroup2, "0D0D0D0D-0000-0000-0000-000000000002"));
    install(std::move(e));
    auto v = MLDiskVolume::initWithImagePath(FileURL(image));
    // The first mounted volume of the image is its Data volume; the group's System volume stands for it.
    EXPECT_EQ(bsd(v), "disk5s2");
    auto data = MLDiskVolume::initWithBsdName("disk5s1");
    EXPECT_EQ(data->imagePath(), FileURL(image));
}

TEST_F(FixtureVolumes, PredictedMountPathsOfAnImageFile) {
    std::string prefix = "Backup";
    plist::Array e;
    e.push_back(wholeDisk("disk6", "Media"));
    e.push_back(apfsVolume("disk6s1", "Backup", nullptr, nullptr, "0E0E0E0E-0000-0000-0000-000000000001"));
    e.push_back(apfsVolume("disk6s2", "Backup 1", nullptr, nullptr, "0E0E0E0E-0000-0000-0000-000000000002"));
    e.push_back(apfsVolume("disk6s3", "Backups", nullptr, nullptr, "0E0E0E0E-0000-0000-0000-000000000003"));
    // An attached image mounted at a folder of that name does not count.
    auto img = wholeDisk("disk7", "Disk Image");
    img.find("Media")->set(disks::kIOImagePath, plist::Value::data(std::string("/elsewhere/Backup.dmg")));
    e.push_back(img);
    e.push_back(apfsVolume("disk7s1", "Backup", nullptr, nullptr, "0E0E0E0E-0000-0000-0000-000000000004"));
    install(std::move(e));
    std::string root = (dir.path() / "Volumes").string();
    // The path ends in a slash, as a bundle is a directory. The name used for the prediction must
    // still come out as "Backup", without slash or extension.
    MLDiskImageFile file(FileURL((dir.path() / "Backup.sparsebundle").string() + "/"));
    // Nothing is mounted yet, so the plain name is predicted although three volumes in the list
    // have names starting with "Backup".
    EXPECT_EQ(file.mountPath(), root + "/Backup");
    EXPECT_EQ(file.predictedDataVolumeMountPath(), root + "/Backup - Data");

    // Mounts a volume in the fixture by giving its entry a path, and creates the folder. The same
    // file object is asked again after each call, so its prediction has to follow the current
    // disks.
    auto mountAt = [&](const char* bsdName, const std::string& folder) {
        ASSERT_TRUE(disks::fixture::edit(fixture, [&](plist::Value& r) {
                        for (auto& x : r.find("Disks")->asArray())
                            if (x.getString("BSDName") == bsdName)
                                x.find("Description")->set(disks::kDAVolumePath, mountDir(folder));
                    }).has_value());
    };
    mountAt("disk7s1", "Backup");  // the image's own volume
    EXPECT_EQ(file.mountPath(), root + "/Backup");
    mountAt("disk6s1", "Backup 1");
    mountAt("disk6s2", "Backup 2");
    // Two volumes count now, disk6s1 and disk6s2, and the suffix is 2. The number follows the
    // count of such volumes, not a search for a folder name that is still free.
    EXPECT_EQ(file.mountPath(), root + "/Backup 2");
    // "Backups" matches as a bare prefix, with no space or number needed after "Backup", so the
    // count rises to 3 and the prediction to "Backup 3".
    mountAt("disk6s3", "Backups");
    EXPECT_EQ(file.mountPath(), root + "/Backup 3");
    // The three are disk6s1, disk6s2 and disk6s3; disk7s1 is mounted too but belongs to an
    // attached image.
    EXPECT_EQ(MLDiskVolume::mountedVolumesWithNamePrefix(file).size(), 3u);
    // The Data path keeps the plain name and takes no number, even while the main path has one.
    EXPECT_EQ(file.predictedDataVolumeMountPath(), root + "/Backup - Data");
}

TEST_F(FixtureVolumes, BookmarkOfAGroupMemberCarriesItsIdentifiers) {
    installStartupContainer();
    // apfsVolume writes no media UUID, so one is added here to have a value for that line of the
    // bookmark's description. It is done before the volume object is made.
    ASSERT_TRUE(disks::fixture::edit(fixture, [](plist::Value& root) {
                    for (auto& e : root.find("Disks")->asArray())
                        if (e.getString("BSDName") == "disk3s5")
                            e.find("Description")->set(disks::kDAMediaUUID, "5E5E5E5E-0000-0000-0000-0000000000DA");
                }).has_value());
    auto data = MLDiskVolume::initWithBsdName("disk3s5");
    auto b = VolumeBookmark::initWithDiskVolume(*data);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->volumeName(), "Macintosh HD - Data");
    EXPECT_EQ(b->volumeUUIDString(), "0A0A0A0A-0000-0000-0000-000000000005");
    EXPECT_EQ(b->volumeIsEjectable(), false);
    EXPECT_EQ(b->description(),
              "  volumeName:            Macintosh HD - Data\n"
              "  volumeLocalizedName:   Macintosh HD - Data\n"
              "  volumeUUIDString:      0A0A0A0A-0000-0000-0000-000000000005\n"
              "  volumeRealUUIDString:  0A0A0A0A-0000-0000-0000-000000000005\n"
              "  volumeMediaUUIDString: 5E5E5E5E-0000-0000-0000-0000000000DA\n"
              "  volumeGroupUUIDString: 11111111-2222-3333-4444-555555555555");
    // Setting a value later changes what the URL carries, not the data made.
    b->setVolumeGroupUUIDString(std::string("99999999-9999-9999-9999-999999999999"));
    // The getter still answers from the data made at creation, so the replacement value does not
    // show up here.
    EXPECT_EQ(b->volumeGroupUUIDString(), "11111111-2222-3333-4444-555555555555");
    // Rebuilt from the data: the five standard keys only.
    auto stored = VolumeBookmark::initWithBookmarkData(b->bookmark());
    EXPECT_EQ(stored->volumeUUIDString(), "0A0A0A0A-0000-0000-0000-000000000005");
    EXPECT_FALSE(stored->volumeMediaUUIDString());
    stored->setVolumeMediaUUIDString(std::string("5E5E5E5E-0000-0000-0000-0000000000DA"));  // no URL: ignored
    EXPECT_FALSE(stored->volumeMediaUUIDString());
    // An unmounted member has no bookmark.
    EXPECT_FALSE(VolumeBookmark::initWithDiskVolume(*MLDiskVolume::initWithBsdName("disk3s6")));
}

TEST_F(FixtureVolumes, TheRunningSystemsRoot) {
    plist::Array e;
    e.push_back(wholeDisk("disk1", "AppleAPFSMedia"));
    // Mounted at the real root, not in a folder under VolumesRoot, so mountDir is not used.
    // Nothing is written there.
    e.push_back(apfsVolume("disk1s1", "Root", "System", kGroup1, "0F0F0F0F-0000-0000-0000-000000000001", "/"));
    e.push_back(apfsVolume("disk1s2", "Root - Data", "Data", kGroup1, "0F0F0F0F-0000-0000-0000-000000000002"));
    install(std::move(e));
    auto root = MLDiskVolume::initWithVolumePath(FileURL("/"));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->bsdName(), "disk1s1");
    EXPECT_TRUE(root->isBootVolume());
    EXPECT_EQ(root->mountPath(), "/");
    // Here the root is presented as "/" itself.
    EXPECT_EQ(root->path()->path, "/");
    EXPECT_EQ(root->icon(), "drive-harddisk");
    // The path is already a slash, so the URL has three in a row and no further closing slash,
    // while other mount folders get one added.
    EXPECT_NE(root->info().find("   Volume Path           : file:///\n"), std::string::npos);
    EXPECT_NE(root->info().find("   Volume Boot Volume    : YES\n"), std::string::npos);
    EXPECT_NE(root->description().find(" mount: “/” "), std::string::npos) << root->description();
    auto b = VolumeBookmark::initWithDiskVolume(*MLDiskVolume::initWithBsdName("disk1s2"));
    EXPECT_FALSE(b);  // the Data volume is not mounted
    auto rb = VolumeBookmark::initWithDiskVolume(*root);
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->volumeUUIDString(), "0F0F0F0F-0000-0000-0000-000000000001");
    // The group travels with the bookmark of the System volume as well, not just with that of a
    // Data volume.
    EXPECT_EQ(rb->volumeGroupUUIDString(), kGroup1);
    auto other = MLDiskVolume::initWithBsdName("disk1s2");
    // Sharing the group of the boot volume is not enough to count as one: disk1s2 is not mounted
    // at "/".
    EXPECT_FALSE(other->isBootVolume());
}
