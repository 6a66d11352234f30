/*
 * Builds plist descriptions of whole disks and volumes and hands them to World as a fixture, so
 * registry tests run against a known set of disks. A test usually installs the standard set,
 * optionally changing the entry list through a callback just before it is handed over, then flips
 * mounted or present state by BSD name and looks volumes up by that same name. Building a mounted
 * volume also creates its folder on disk, so the entries and the folders under the volumes root
 * belong together.
 */
#pragma once
// A disk fixture for registry tests: an internal volume, an ejectable one, a
// system volume group (System, its sealed snapshot, Data) and a Data volume
// without System, each mountable volume standing on a folder under VolumesRoot.
#include <optional>
#include <string>

#include "foundation/MLDiskVolume.h"
#include "foundation/tests/RegistryTestSupport.h"
#include "platform/disks/Fixture.h"

namespace registrytest {

namespace disks = platform::disks;

// kGroup ties disk3s1, its snapshot disk3s1s1 and disk3s5 together; in the standard set
// kLonelyGroup is carried by disk4s1 alone.
inline const char* kGroup = "11111111-2222-3333-4444-555555555555";
inline const char* kLonelyGroup = "99999999-2222-3333-4444-555555555555";
inline const char* kInternalUUID = "0A0A0A0A-0000-0000-0000-000000000002";
inline const char* kTravelUUID = "0B0B0B0B-0000-0000-0000-000000000001";
inline const char* kSystemUUID = "0C0C0C0C-0000-0000-0000-000000000001";
inline const char* kSnapshotUUID = "0C0C0C0C-0000-0000-0000-000000000011";
inline const char* kDataUUID = "0C0C0C0C-0000-0000-0000-000000000005";
inline const char* kLonelyUUID = "0D0D0D0D-0000-0000-0000-000000000001";

// The defaults describe a mounted, internal hfs volume, so a caller names only what differs.
// Designated initializers must follow the order of these fields. A null role or group leaves its
// key out of the entry.
struct VolumeSpec {
    std::string bsd;
    std::optional<std::string> name;  // none: no volume name at all
    std::string uuid;
    std::string kind = "hfs";
    const char* role = nullptr;
    const char* group = nullptr;
    bool mounted = true;
    bool ejectable = false;
    // Decides only whether the entry gets a Directory; creating the folder and setting the volume
    // path depend on mounted.
    bool mountable = true;                 // has a folder to mount on
    std::optional<std::string> mountFrom;  // VolGroupMntFromName
};

class FixtureWorld : public World {
public:
    explicit FixtureWorld(const std::string& prefix) : World(prefix) {}

    std::string fixture() const { return fixtureFile(); }

    // Only joins the path; the folder itself is created by volume().
    std::string mountDir(const std::string& name) const { return (volumesRoot() / name).string(); }

    // An entry for a disk as a whole, which has no Volume part and an empty Media dictionary.
    // Internal is the opposite of ejectable, and without a mediaUUID that key is absent rather
    // than empty.
    static plist::Value whole(const std::string& bsd, const std::string& mediaName, bool ejectable = false,
                              const std::optional<std::string>& mediaUUID = {}) {
        plist::Value e;
        e.set("BSDName", bsd);
        plist::Value d;
        d.set(disks::kDAMediaBSDName, bsd);
        d.set(disks::kDAMediaWhole, true);
        d.set(disks::kDAMediaName, mediaName);
        d.set(disks::kDAMediaSize, int64_t(500107862016));
        d.set(disks::kDADeviceInternal, !ejectable);
        d.set(disks::kDAMediaEjectable, ejectable);
        d.set(disks::kDAMediaRemovable, ejectable);
        if (mediaUUID) d.set(disks::kDAMediaUUID, *mediaUUID);
        e.set("Description", d);
        e.set("Media", plist::Dict{});
        return e;
    }

    // Has a side effect: a mounted volume gets its folder created here, before the entry is
    // installed.
    plist::Value volume(const VolumeSpec& s) const {
        plist::Value e;
        e.set("BSDName", s.bsd);
        plist::Value d;
        d.set(disks::kDAMediaBSDName, s.bsd);
        d.set(disks::kDAMediaWhole, false);
        d.set(disks::kDAMediaSize, int64_t(250000000000));
        d.set(disks::kDAMediaName, s.kind == "apfs" ? "AppleAPFSMedia" : "Untitled");
        d.set(disks::kDAMediaKind, "IOMedia");
        d.set(disks::kDAVolumeKind, s.kind);
        if (s.name) d.set(disks::kDAVolumeName, *s.name);
        d.set(disks::kDAVolumeUUID, s.uuid);
        d.set(disks::kDAVolumeMountable, true);
        d.set(disks::kDAVolumeNetwork, false);
        d.set(disks::kDADeviceInternal, !s.ejectable);
        d.set(disks::kDAMediaEjectable, s.ejectable);
        d.set(disks::kDAMediaRemovable, s.ejectable);
        // Worked out even for an unmounted volume, because Directory below needs it too. A volume
        // without a name uses its BSD name as the folder. Volumes with equal names share one
        // folder: disk3s1 and disk3s1s1 both resolve to "Macintosh HD".
        std::string dir = mountDir(s.name.value_or(s.bsd));
        if (s.mounted) {
            fs::create_directories(dir);
            d.set(disks::kDAVolumePath, dir);
        }
        e.set("Description", d);
        plist::Value vol;
        if (s.mountable) vol.set("Directory", dir);
        plist::Value facts;
        facts.set("TotalBytes", int64_t(250000000000));
        facts.set("FreeBytes", int64_t(100000000000));
        vol.set("Facts", facts);
        e.set("Volume", vol);
        plist::Value m;
        // The role goes in as an array of one element, while the group is a plain string.
        if (s.role) m.set(disks::kIORole, plist::Array{s.role});
        if (s.group) m.set(disks::kIOVolGroupUUID, s.group);
        if (s.mountFrom) m.set(disks::kIOVolGroupMntFromName, *s.mountFrom);
        e.set("Media", m);
        return e;
    }

    // The standard set of disks.
    void installStandard(const std::function<void(plist::Array&)>& more = {}) {
        plist::Array e;
        e.push_back(whole("disk0", "Internal SSD Media"));
        e.push_back(volume({.bsd = "disk0s2", .name = "Internal", .uuid = kInternalUUID}));
        e.push_back(whole("disk2", "External Media", true));
        e.push_back(volume({.bsd = "disk2s1", .name = "Travel", .uuid = kTravelUUID, .ejectable = true}));
        e.push_back(whole("disk3", "AppleAPFSMedia", false, "3C3C3C3C-0000-0000-0000-0000000000DD"));
        // Starts unmounted, so it has no volume path; the snapshot below, of the same name, is the
        // one mounted on the shared folder.
        e.push_back(volume({.bsd = "disk3s1",
                            .name = "Macintosh HD",
                            .uuid = kSystemUUID,
                            .kind = "apfs",
                            .role = "System",
                            .group = kGroup,
                            .mounted = false}));
        auto snap = volume({.bsd = "disk3s1s1",
                            .name = "Macintosh HD",
                            .uuid = kSnapshotUUID,
                            .kind = "apfs",
                            .role = "System",
                            .group = kGroup});
        e.push_back(snap);
        // Its mountFrom names the snapshot's device, disk3s1s1, and not the System volume disk3s1.
        e.push_back(volume({.bsd = "disk3s5",
                            .name = "Macintosh HD - Data",
                            .uuid = kDataUUID,
                            .kind = "apfs",
                            .role = "Data",
                            .group = kGroup,
                            .mountFrom = "/dev/disk3s1s1"}));
        e.push_back(whole("disk4", "AppleAPFSMedia"));
        e.push_back(volume({.bsd = "disk4s1",
                            .name = "Lonely - Data",
                            .uuid = kLonelyUUID,
                            .kind = "apfs",
                            .role = "Data",
                            .group = kLonelyGroup}));
        // Runs when all ten standard entries are in place and nothing is installed yet, so the
        // callback can append, edit or remove entries. The check is needed because calling an
        // empty std::function throws.
        if (more) more(e);
        install(std::move(e));
    }

    void install(plist::Array entries) { useFixture(std::move(entries)); }

    // ASSERT_TRUE leaves only this function, and needs it to return void. After a failure the
    // calling test carries on unless it checks for a fatal failure itself.
    void setMounted(const std::string& bsd, bool mounted) {
        auto r = disks::fixture::setMounted(fixture(), bsd, mounted);
        ASSERT_TRUE(r.has_value()) << r.error().describe();
    }
    void setPresent(const std::string& bsd, bool present) {
        auto r = disks::fixture::setPresent(fixture(), bsd, present);
        ASSERT_TRUE(r.has_value()) << r.error().describe();
    }

    static MLDiskVolume::Ptr vol(const std::string& bsd) { return MLDiskVolume::initWithBsdName(bsd); }
};

// Turns a lookup result into text that a test can compare: "none" for a null pointer, "?" for a
// volume without a BSD name.
inline std::string bsdOf(const MLDiskVolume::Ptr& v) { return v ? v->bsdName().value_or("?") : "none"; }

}  // namespace registrytest
