// Volumes of real loop devices: enumeration, family relations, facts and texts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using mltest::LoopVolume;

namespace {

using mltest::removeLoopPartitions;
// Strips the line feed that the command line tools print after a value. Leading blanks stay.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Low-level probing with -p reads the device itself and not blkid's cache, so a file system made a
// moment ago is seen. A tag that is missing gives an empty string.
std::string blkid(const std::string& device, const char* tag) {
    return trim(mltest::run({"blkid", "-p", "-s", tag, "-o", "value", device}).out);
}

// Empty when the device is not mounted.
std::string findmnt(const std::string& device, const char* column) {
    return trim(mltest::run({"findmnt", "-n", "-o", column, "--source", device}).out);
}

// blkid prints file system UUIDs in lower case while the volume object gives upper case, so
// expected values pass through here. The cast matters because toupper() is undefined for negative
// char values.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// A label no other test uses at the same time.
std::string uniqueLabel(const char* base) { return std::string(base) + std::to_string(getpid() % 100000); }

// The value of one labelled line of an information text.
std::string infoLine(const std::string& info, const std::string& label) {
    // Labels are padded to 21 columns: "Volume Path" has 11 characters and gets 10 blanks, "Volume
    // Localized Name" has 21 and gets none. A longer label would wrap the unsigned subtraction
    // around, so 21 is the limit.
    std::string prefix = "   " + label + std::string(21 - label.size(), ' ') + " : ";
    std::istringstream in(info);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    // A missing line fails the test here. Otherwise the empty result would pass for a line that is
    // present with an empty value, which several tests expect.
    ADD_FAILURE() << "no line " << label;
    return {};
}

// Sorted, so that the comparisons don't depend on the order in which relatives are listed. A
// volume without a name shows up as "?" and not as a gap.
std::vector<std::string> bsdNames(const std::vector<MLDiskVolume::Ptr>& vs) {
    std::vector<std::string> out;
    for (auto& v : vs) out.push_back(v->bsdName().value_or("?"));
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

// Checks the volume object against independent sources: findmnt for the mount, blkid for the UUID,
// statvfs() for the space and stat() for the device number.
TEST(MLDiskVolumeLoop, MountedVolumesMatchWhatTheSystemSays) {
    ML_REQUIRE_ROOT();
    struct Case {
        const char* fs;
        int mib;
        bool labelled;
        bool readOnly;
        bool journaling;
    };
    // The cases mix labelled and unlabelled, read-only and writable volumes. Of the four, ext4 and
    // xfs are expected to report a journal, btrfs and ext2 are not.
    for (const Case& c : {Case{"ext4", 32, true, false, true}, Case{"xfs", 300, false, false, true},
                          Case{"btrfs", 128, true, true, false}, Case{"ext2", 16, false, false, false}}) {
        SCOPED_TRACE(c.fs);
        std::string label = c.labelled ? uniqueLabel("MLVM") : std::string();
        LoopVolume lv(c.fs, c.mib, label);
        // A device number another test used may still carry that test's partitions.
        removeLoopPartitions(lv.device());
        lv.mount(c.readOnly);
        auto v = MLDiskVolume::initWithBsdName(lv.bsdName());
        ASSERT_TRUE(v);
        // Looking the volume up by its mount point must lead to an object equal to the one found
        // by device name.
        auto same = MLDiskVolume::initWithVolumePath(FileURL::directory(lv.mountPoint().string()));
        ASSERT_TRUE(same);
        EXPECT_TRUE(*v == *same);
        EXPECT_EQ(v->bsdName(), lv.bsdName());
        EXPECT_TRUE(v->mediaWhole());
        EXPECT_TRUE(v->isMounted());
        EXPECT_TRUE(v->isReady());
        EXPECT_EQ(v->mountPath(), findmnt(lv.device(), "TARGET"));
        // The path is a directory URL and ends in a slash, unlike the plain mount path on the line
        // before.
        EXPECT_EQ(v->path()->path, lv.mountPoint().string() + "/");
        EXPECT_EQ(v->volumeUUIDString(), upper(blkid(lv.device(), "UUID")));
        EXPECT_EQ(v->volumeKind(), c.fs);
        EXPECT_FALSE(v->isForeignFileSystem());
        if (c.labelled) {
            EXPECT_EQ(v->volumeName(), label);
            EXPECT_EQ(v->name(), label);
        } else {
            // Without a label the volume has no volume name, and name() falls back to the media
            // name.
            EXPECT_FALSE(v->volumeName());
            EXPECT_EQ(v->name(), v->mediaName().value_or(""));
        }
        struct statvfs s {};
        ASSERT_EQ(statvfs(lv.mountPoint().c_str(), &s), 0);
        // The total is the size of the device, 32 * 1024 * 1024 = 33554432 bytes for the ext4
        // case. It is not taken from f_blocks, which can leave out the file system's own overhead.
        EXPECT_EQ(v->volumeTotalCapacity(), int64_t(c.mib) * 1024 * 1024);
        // Used space is counted from f_bfree and available space from f_bavail. The second leaves
        // out blocks reserved for root, so used and available together may be less than the file
        // system's total.
        EXPECT_EQ(v->volumeUsedCapacity(), int64_t(s.f_blocks - s.f_bfree) * int64_t(s.f_frsize));
        EXPECT_EQ(v->volumeAvailableCapacity(), int64_t(s.f_bavail) * int64_t(s.f_frsize));
        // The count may be missing: btrfs, for one, reports no inode totals through statvfs(). It
        // is compared only when there is one.
        if (v->volumeFileCount()) {
            EXPECT_EQ(*v->volumeFileCount(), int32_t(s.f_files - s.f_ffree));
        }
        EXPECT_FALSE(v->volumeDirectoryCount());
        EXPECT_EQ(v->isWritable(), !c.readOnly);
        EXPECT_EQ(v->volumeIsJournaling(), c.journaling);
        EXPECT_TRUE(v->volumeIsCaseSensitive());
        EXPECT_TRUE(v->volumePermissionsAreEnabled());
        EXPECT_TRUE(v->volumeSupportsHardLinks());
        EXPECT_FALSE(v->isBootVolume());
        EXPECT_FALSE(v->isTimeMachineVolume());
        EXPECT_EQ(v->deviceProtocol(), "Disk Image");
        EXPECT_TRUE(v->isUnMountable());
        struct stat st {};
        ASSERT_EQ(stat(lv.mountPoint().c_str(), &st), 0);
        // The identifier is the st_dev of the mount point. On btrfs that is an anonymous number
        // and not the one of the block device, so the real identifier is only checked for being
        // set.
        EXPECT_EQ(v->volumeDeviceIdentifier(), int32_t(st.st_dev));
        EXPECT_NE(v->volumeRealDeviceIdentifier(), -1);
        // The image path is the file behind the loop device.
        EXPECT_EQ(v->imagePath(), FileURL(lv.image().string()));
        // A whole disk has neither parent nor siblings, and no partitions here.
        EXPECT_FALSE(v->parent());
        EXPECT_FALSE(v->siblings());
        EXPECT_FALSE(v->children());
        EXPECT_EQ(v->volumeRole(), VolumeRole::generic);
        EXPECT_FALSE(v->systemVolume());
        EXPECT_FALSE(v->isBootableAPFSContainer());
        // The volume is listed among the mounted ones.
        bool listed = false;
        // Other mounted volumes may be in the list too, so the test looks for this one and checks
        // neither position nor count.
        for (auto& m : MLDiskVolume::localMountedVolumes()) listed = listed || m->bsdName() == lv.bsdName();
        EXPECT_TRUE(listed);
    }
}

// Without a mount, name, UUID, size and format must still be known, while facts that need a
// mounted file system stay empty, false or -1.
TEST(MLDiskVolumeLoop, UnmountedVolumeAnswersFromItsDescription) {
    ML_REQUIRE_ROOT();
    std::string label = uniqueLabel("MLVMOff");
    LoopVolume lv("ext4", 24, label);
    // A name with the /dev/ prefix is accepted as well as the bare one. Further down, an object
    // made from the bare name must equal this one.
    auto v = MLDiskVolume::initWithBsdName("/dev/" + lv.bsdName());
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->isMounted());
    EXPECT_FALSE(v->isReady());
    EXPECT_FALSE(v->path());
    EXPECT_FALSE(v->icon());
    EXPECT_FALSE(v->mountPath());
    EXPECT_FALSE(v->volumeAvailableCapacity());
    EXPECT_FALSE(v->volumeUsedCapacity());
    EXPECT_FALSE(v->volumeFileCount());
    EXPECT_FALSE(v->volumeOperatingSystemString());
    EXPECT_FALSE(v->volumeIsJournaling());
    EXPECT_FALSE(v->volumePermissionsAreEnabled());
    // Writable here can't come from mount flags, as there is no mount.
    EXPECT_TRUE(v->isWritable());
    // -1 stands for no device number, since there is no mount point to take it from.
    EXPECT_EQ(v->volumeDeviceIdentifier(), -1);
    EXPECT_EQ(v->volumeRealDeviceIdentifier(), -1);
    EXPECT_EQ(v->volumeName(), label);
    EXPECT_EQ(v->volumeUUIDString(), upper(lv.uuid()));
    EXPECT_EQ(v->volumeTotalCapacity(), 24 * 1024 * 1024);
    // The format text knows of the journal even though volumeIsJournaling() is not true without a
    // mount. The two answers therefore differ for the same disk.
    EXPECT_EQ(v->volumeFormatDescription(), "ext4 (Journaled)");
    EXPECT_FALSE(v->volumeIsIncludedInTimeMachine());
    EXPECT_TRUE(v->volumeLocalSnapshots().empty());
    // rfind() with position 0 tests for a prefix. An unmounted volume is introduced as "Disk:" and
    // has no mount part, a mounted one as "Volume:".
    EXPECT_EQ(v->description().rfind("Disk: “" + label + "”", 0), 0u) << v->description();
    EXPECT_EQ(v->description().find(" mount: "), std::string::npos);
    std::string info = v->info();
    // These lines are printed with an empty value and not left out, as infoLine() fails on a line
    // that is missing.
    EXPECT_EQ(infoLine(info, "Volume Localized Name"), "");
    EXPECT_EQ(infoLine(info, "Volume Path"), "");
    EXPECT_EQ(infoLine(info, "Volume Browsable"), "NO");
    EXPECT_EQ(infoLine(info, "Volume Mounted"), "NO");
    // Two objects over the same unmounted disk are equal; mounting changes the identity.
    auto again = MLDiskVolume::initWithBsdName(lv.bsdName());
    EXPECT_TRUE(*v == *again);
    // Equal objects must have equal hashes to work as keys of a hashed container.
    EXPECT_EQ(v->hash(), again->hash());
    lv.mount();
    // A new object is needed to see the mount, because v does not follow later changes.
    auto mounted = MLDiskVolume::initWithBsdName(lv.bsdName());
    EXPECT_FALSE(*v == *mounted);
    // The old object keeps its first reading.
    EXPECT_FALSE(v->isMounted());
    EXPECT_TRUE(mounted->isMounted());
}

TEST(MLDiskVolumeLoop, PartitionsHaveTheirWholeDiskChildrenAndSiblings) {
    ML_REQUIRE_ROOT();
    // The disk gets no file system of its own, as it is to carry a partition table.
    LoopVolume disk("none", 96);
    // Two partitions of 32 MiB and a third with the rest of the 96 MiB, a little less than 32
    // because the table takes some space.
    auto r = mltest::run({"sfdisk", "-q", disk.device()}, std::string("label: gpt\n,32M\n,32M\n,\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    // Asks the kernel to add the partition devices. The check for the three nodes below stops the
    // test if they did not appear.
    mltest::run({"partx", "-a", disk.device()});
    std::string p1 = disk.device() + "p1", p2 = disk.device() + "p2", p3 = disk.device() + "p3";
    ASSERT_TRUE(fs::exists(p1) && fs::exists(p2) && fs::exists(p3));
    std::string label = uniqueLabel("MLVMPart");
    ASSERT_EQ(mltest::run({"mkfs.ext4", "-q", "-F", "-L", label, p1}).status, 0);
    // Mixed block groups (-M) let btrfs fit on a partition as small as 32 MiB.
    ASSERT_EQ(mltest::run({"mkfs.btrfs", "-q", "-f", "-M", p2}).status, 0);
    mltest::TempDir mnt("mlvm-part");
    ASSERT_EQ(mltest::run({"mount", p1, mnt.path().string()}).status, 0);
    // Declared after the folder and the disk and so destroyed before them. Its order is fixed too:
    // unmount first, since the kernel won't drop a partition in use.
    struct Unmount {
        std::string at, dev;
        ~Unmount() {
            mltest::run({"umount", at});
            removeLoopPartitions(dev);
        }
    } guard{mnt.path().string(), disk.device()};

    std::string whole = disk.bsdName();
    auto v1 = MLDiskVolume::initWithBsdName(whole + "p1");
    ASSERT_TRUE(v1);
    EXPECT_FALSE(v1->mediaWhole());
    EXPECT_EQ(v1->volumeName(), label);
    EXPECT_EQ(v1->mountPath(), mnt.path().string());
    // Two different identifiers: the volume UUID belongs to the file system, the media UUID to the
    // entry in the partition table.
    EXPECT_EQ(v1->volumeUUIDString(), upper(blkid(p1, "UUID")));
    EXPECT_EQ(v1->mediaUUID()->uuidString(), upper(blkid(p1, "PART_ENTRY_UUID")));
    EXPECT_EQ(v1->volumeTotalCapacity(), 32 * 1024 * 1024);
    ASSERT_TRUE(v1->parent());
    EXPECT_EQ(v1->parent()->bsdName(), whole);
    ASSERT_TRUE(v1->siblings());
    // A volume is not among its own siblings, so p1 has p2 and p3.
    EXPECT_EQ(bsdNames(*v1->siblings()), (std::vector<std::string>{whole + "p2", whole + "p3"}));
    // A partition's image path is found on its whole disk.
    EXPECT_EQ(v1->imagePath(), FileURL(disk.image().string()));

    auto w = MLDiskVolume::initWithBsdName(whole);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->mediaWhole());
    EXPECT_FALSE(w->parent());
    EXPECT_FALSE(w->siblings());
    ASSERT_TRUE(w->children());
    EXPECT_EQ(bsdNames(*w->children()), (std::vector<std::string>{whole + "p1", whole + "p2", whole + "p3"}));
    // For the whole disk the media UUID is that of the partition table itself.
    EXPECT_EQ(w->mediaUUID()->uuidString(), upper(blkid(disk.device(), "PTUUID")));
    std::string info = w->info();
    // A whole disk has no parent, yet it names itself as its whole media. That way the partition
    // and its disk print the same two "Whole Media" values.
    EXPECT_EQ(infoLine(info, "Volume Parent Device"), "");
    EXPECT_EQ(infoLine(info, "Whole Media"), whole);
    EXPECT_EQ(infoLine(v1->info(), "Whole Media"), whole);
    EXPECT_EQ(infoLine(v1->info(), "Whole Media UUID"), w->mediaUUID()->uuidString());

    // The unmounted btrfs partition and the blank one.
    auto v2 = MLDiskVolume::initWithBsdName(whole + "p2");
    ASSERT_TRUE(v2);
    EXPECT_FALSE(v2->isMounted());
    EXPECT_EQ(v2->volumeKind(), "btrfs");
    EXPECT_EQ(v2->volumeUUIDString(), upper(blkid(p2, "UUID")));
    auto v3 = MLDiskVolume::initWithBsdName(whole + "p3");
    ASSERT_TRUE(v3);
    // The third partition was never formatted. With no file system recognised it has no kind,
    // counts as foreign and can't be mounted.
    EXPECT_FALSE(v3->volumeKind());
    EXPECT_TRUE(v3->isForeignFileSystem());
    EXPECT_FALSE(v3->volumeMountable());

    // Listed in order: the whole disk, then its partitions. Unit numbers are
    // those of one listing (other disks may come and go between two).
    std::vector<std::string> order;
    std::vector<int64_t> keys;
    // A prefix alone is not enough: with loop1 as the whole disk, loop12 starts the same way. The
    // name must end there or go on with "p", so loop1 and loop1p2 pass and loop12 does not.
    for (auto& v : MLDiskVolume::localDisks())
        if (v->bsdName() && v->bsdName()->rfind(whole, 0) == 0 &&
            (v->bsdName()->size() == whole.size() || (*v->bsdName())[whole.size()] == 'p')) {
            order.push_back(*v->bsdName());
            keys.push_back(v->diskIdentifierSortKey());
        }
    EXPECT_EQ(order, (std::vector<std::string>{whole, whole + "p1", whole + "p2", whole + "p3"}));
    // Fatal, because the next lines index four keys.
    ASSERT_EQ(keys.size(), 4u);
    // A partition's key lies its number times 100 above that of its disk, so p2 is 200 above. Only
    // differences are checked because the disk's own key depends on which other disks are listed.
    EXPECT_EQ(keys[1] - keys[0], 100);
    EXPECT_EQ(keys[2] - keys[0], 200);
    EXPECT_EQ(keys[3] - keys[0], 300);
    // Found by volume UUID whether mounted or not.
    auto byUUID = MLDiskVolume::localDiskWithVolumeUUID(*v2->volumeUUID());
    ASSERT_TRUE(byUUID);
    EXPECT_EQ(byUUID->bsdName(), whole + "p2");
}

// A device that doesn't exist, an ordinary folder and a folder inside a mounted volume must each
// give no object.
TEST(MLDiskVolumeLoop, ConstructorsRefuseWhatIsNoVolume) {
    ML_REQUIRE_ROOT();
    EXPECT_FALSE(MLDiskVolume::initWithBsdName("loop99999"));
    EXPECT_FALSE(MLDiskVolume::initWithBsdName("/dev/loop99999"));
    mltest::TempDir d("mlvm-notmount");
    EXPECT_FALSE(MLDiskVolume::initWithVolumePath(FileURL::directory(d.path().string())));
    LoopVolume lv("ext4", 16, uniqueLabel("MLVMSub"));
    lv.mount();
    // The folder lies on a mounted volume but is not its mount point. The path must be the mount
    // point itself, and the constructor does not climb up to find it.
    fs::create_directories(lv.mountPoint() / "sub");
    EXPECT_FALSE(MLDiskVolume::initWithVolumePath(FileURL::directory((lv.mountPoint() / "sub").string())));
}

// The search goes from the image file to the volume and needs a mount: the same image gives
// nothing before it and the volume after it.
TEST(MLDiskVolumeLoop, ImageFileFindsItsMountedVolume) {
    ML_REQUIRE_ROOT();
    LoopVolume lv("ext4", 16, uniqueLabel("MLVMImg"));
    FileURL image(lv.image().string());
    EXPECT_FALSE(MLDiskVolume::initWithImagePath(image));  // attached, not mounted
    lv.mount();
    auto v = MLDiskVolume::initWithImagePath(image);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->bsdName(), lv.bsdName());
    EXPECT_EQ(v->imagePath(), image);
    std::string info = v->info();
    EXPECT_EQ(infoLine(info, "Volume Mounted Image"), "YES");
    EXPECT_EQ(infoLine(info, "Volume Image Path"), image.absoluteString());
    EXPECT_FALSE(MLDiskVolume::initWithImagePath(FileURL("/nonexistent/x.dmg")));
}

namespace {
// Replaces what varies from run to run: device names, UUIDs, paths and counts.
std::string normalise(std::string text, const LoopVolume& lv) {
    // Goes on after the inserted text and skips an empty search text, which would match without
    // end.
    auto replaceAll = [&](const std::string& from, const std::string& to) {
        if (from.empty()) return;
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    replaceAll(FileURL::directory(lv.mountPoint().string()).absoluteString(), "file://MOUNT/");
    replaceAll(FileURL(lv.image().string()).absoluteString(), "file://IMAGE");
    replaceAll(lv.mountPoint().string(), "MOUNT");
    replaceAll(lv.bsdName(), "loopN");
    text = std::regex_replace(text, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"), "UUID");
    text = std::regex_replace(text, std::regex("available: [0-9.]+ [KMG]B"), "available: N");
    text = std::regex_replace(text, std::regex("files: [0-9]+"), "files: N");
    text =
        std::regex_replace(text, std::regex("Volume Name           : MLVMGold[0-9]+"), "Volume Name           : LABEL");
    // The label is recognised by its pattern, not by its value, so this works just for labels that
    // start with MLVMGold and end in digits, as in the test below.
    text = std::regex_replace(text, std::regex("MLVMGold[0-9]+"), "LABEL");
    return text;
}
}  // namespace

// Holds both texts in full for a mounted ext4 volume, so a change of wording, order or column
// width shows up here.
TEST(MLDiskVolumeLoop, InformationAndDescriptionTexts) {
    ML_REQUIRE_ROOT();
    LoopVolume lv("ext4", 32, uniqueLabel("MLVMGold"));
    lv.mount();
    auto v = MLDiskVolume::initWithBsdName(lv.bsdName());
    ASSERT_TRUE(v);
    // Capacity is given in decimal units: 32 MiB are 33554432 bytes, which is 33.6 MB when
    // rounded.
    EXPECT_EQ(normalise(v->description(), lv),
              "Volume: “LABEL” mount: “MOUNT” device: loopN file system: “ext4 (Journaled)” protocol: Disk Image "
              "capacity: 33.6 MB available: N files: N");
    // Facts that don't apply keep their line with nothing after the colon. The last line has no
    // line feed, so neither may the information text.
    const char* golden =
        "MLDiskVolume \n"
        "   Name                  : LABEL\n"
        "   Volume Name           : LABEL\n"
        "   Volume Localized Name : LABEL\n"
        "   Volume Path           : file://MOUNT/\n"
        "   Volume UUID           : UUID\n"
        "   Volume Group UUID     : \n"
        "   Volume BSD Device     : loopN\n"
        "   Volume Kind           : ext4\n"
        "   Volume Format         : ext4 (Journaled)\n"
        "   Volume Personality    : \n"
        "   Volume Foreign        : NO\n"
        "   Volume Core Storage   : NO\n"
        "   Volume RAID           : NO\n"
        "   Volume Encrypted      : NO\n"
        "   Volume Owners         : ENABLED\n"
        "   Volume ACLs           : ENABLED\n"
        "   Volume Journaling     : YES\n"
        "   Volume Case Sensitive : YES\n"
        "   Volume Mountable      : YES\n"
        "   Volume Mounted        : YES\n"
        "   Volume Writable       : YES\n"
        "   Volume Browsable      : YES\n"
        "   Volume UnMountable    : YES\n"
        "   Volume Ejectable      : YES\n"
        "   Volume Removable      : YES\n"
        "   Volume Network        : NO\n"
        "   Volume Remounting URL : \n"
        "   Volume Ready          : YES\n"
        "   Volume Boot Volume    : NO\n"
        "   Volume Bootable APFS  : NO\n"
        "   Volume Parent Device  : \n"
        "   Volume Role           : Generic\n"
        "   Volume System         : \n"
        "   Volume Data           : \n"
        "   Volume Preboot        : \n"
        "   Volume Recovery       : \n"
        "   Volume VM             : \n"
        "   Volume Mounted Image  : YES\n"
        "   Volume Image Path     : file://IMAGE\n"
        "   Media Name            : Disk Image Media\n"
        "   Media Kind            : IOMedia\n"
        "   Media Content         : Linux\n"
        "   Media Block Size      : 512\n"
        "   Media UUID            : \n"
        "   Whole Media           : loopN\n"
        "   Whole Media UUID      : \n"
        "   Device Model          : Disk Image\n"
        "   Device Bus            : \n"
        "   Device Protocol       : Disk Image\n"
        "   Device External       : YES";
    EXPECT_EQ(normalise(v->info(), lv), golden);
    std::string debug = v->debugDescription();
    // Only the frame of the debug text is checked, its start and the heading of the second part,
    // as the properties inside vary with the machine.
    EXPECT_EQ(debug.rfind(lv.bsdName() + ":\nDA properties: {", 0), 0u) << debug;
    EXPECT_NE(debug.find(" \nIOKit properties: {"), std::string::npos);
}
