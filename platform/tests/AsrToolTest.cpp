// The asr stand-in on real loop devices: raw images restored block by block
// (and grown, and given the target's identity), read-only images restored file
// by file, image scans that a restore verifies, refusals that leave the target
// as it was, and the replication of a volume group on fixture disks.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/Config.h"
#include "platform/Plist.h"
#include "platform/Task.h"
#include "tests/support/PrivateVolumesRoot.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"

namespace fs = std::filesystem;
namespace plist = platform::plist;

namespace {
using mltest::findmnt;
using mltest::trimmed;

std::string asr() { return mltest::bundleTool("asr"); }
std::string hdiutil() { return mltest::bundleTool("hdiutil"); }

// With -p the device itself is probed rather than blkid's cache, so a value read after a restore
// is the current one. A missing tag gives an empty string.
std::string blkid(const std::string& device, const char* tag) {
    return trimmed(mltest::run({"blkid", "-p", "-s", tag, "-o", "value", device}).out);
}

// One entry for each thing a copy can lose: two names of one file, a symlink, a pipe, an extended
// attribute, a foreign owner, restrictive folder mode, a time with a fraction of a second, and a
// name full of shell characters. The replication test also counts the bytes of this tree.
void fillTree(const fs::path& root) {
    mltest::TreeBuilder t(root);
    t.dir("Users");
    t.dir("Users/me", 0750);
    t.file("Users/me/letter.txt", "Dear reader");
    t.patternFile("Users/me/big.bin", 3 << 20, 5);
    t.hardLink("Users/me/letter.txt", "Users/letter link.txt");
    t.symlink("Users/me/link", "letter.txt");
    t.fifo("Users/pipe");
    t.xattr("Users/me/letter.txt", "user.note", "kept");
    t.owner("Users/me/big.bin", 501, 20);
    t.times("Users/me/letter.txt", 1600000000, 123456789);
    t.file("top 'quoted' $name.txt", "x");
}

// Keeps the root folder's own metadata, holes and flags out of the comparison, so that differences
// in the entries themselves are what fails a test.
mltest::CompareOptions treeOptions() {
    mltest::CompareOptions o;
    o.compareRootMetadata = false;
    o.compareHoles = false;
    o.compareFlags = false;
    return o;
}

// Images and mount points live under the fixture's private folder, which lets the teardown find
// whatever a test left attached by walking that folder.
class Asr : public mltest::PrivateVolumesRoot {
protected:
    Asr() : PrivateVolumesRoot("mlasr") {}
    // Matters most when a failed ASSERT ends a test before its own detach. Volumes are unmounted
    // first, then the loop devices behind the files here are let go, and only then does the base
    // class clean up.
    void TearDown() override {
        unmountAll();
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            if (e.is_regular_file()) {
                // losetup prints a line such as "/dev/loop3: []: (file)"; the text before the
                // first colon is the device. No output means that the file backs no loop device.
                std::string dev = trimmed(mltest::run({"losetup", "-j", e.path().string()}).out);
                if (auto colon = dev.find(':'); colon != std::string::npos) {
                    ::umount2(findmnt(dev.substr(0, colon)).c_str(), MNT_DETACH);
                    mltest::run({"losetup", "-d", dev.substr(0, colon)});
                }
            }
        PrivateVolumesRoot::TearDown();
    }

    // A raw image of `family` holding the test tree; answers its path.
    fs::path rawImage(const std::string& family, const std::string& size) {
        // The space in the name makes every command that takes this path cope with one.
        fs::path image = dir.path() / ("Saved " + family + ".sparseimage");
        auto r = mltest::run({hdiutil(), "create", "-size", size, "-fs", family, "-volname", "Saved", image.string()});
        // The helpers use EXPECT because GoogleTest's ASSERT macros work only in functions
        // returning void. A failure here is recorded and the helper carries on.
        EXPECT_EQ(r.status, 0) << r.err;
        r = mltest::run({hdiutil(), "attach", image.string(), "-nobrowse"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The mount point is the last tab-separated field of the output. Without a tab, npos + 1
        // wraps to 0 and the whole output is taken.
        std::string mounted = trimmed(r.out.substr(r.out.rfind('\t') + 1));
        fillTree(mounted);
        // Must come before the image is used as a source: asr refuses a raw image that is still
        // attached for writing.
        r = mltest::run({hdiutil(), "detach", mounted});
        EXPECT_EQ(r.status, 0) << r.err;
        return image;
    }

    // A read-only compressed image "<name>.dmg" of the test tree; empty when it cannot be made.
    fs::path compressedImage(const std::string& name) {
        fs::path tree = dir.path() / ("tree of " + name);
        fs::create_directories(tree);
        fillTree(tree);
        fs::path image = dir.path() / (name + ".dmg");
        auto r = mltest::run({hdiutil(), "create", "-srcfolder", tree.string(), "-format", "UDZO", "-imagekey",
                              "zlib-level=9", "-volname", name, image.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? image : fs::path();
    }

    // The image's tree, mounted read-only.
    std::string mountImage(const fs::path& image) {
        // Attached read-only, so that looking at the image does not alter it. The caller detaches
        // the returned mount point.
        auto r = mltest::run({hdiutil(), "attach", image.string(), "-readonly", "-nobrowse"});
        EXPECT_EQ(r.status, 0) << r.err;
        return trimmed(r.out.substr(r.out.rfind('\t') + 1));
    }
};

// The target must be larger than the image, or the check that the file system grew could not hold.
struct RawCase {
    const char* family;
    const char* imageSize;
    int targetMiB;
};

// Asr is already a GoogleTest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class AsrRaw : public Asr, public ::testing::WithParamInterface<RawCase> {};

TEST_P(AsrRaw, RestoresBlocksGrowsAndKeepsTheTargetsIdentity) {
    ML_REQUIRE_ROOT();
    const RawCase c = GetParam();
    fs::path image = rawImage(c.family, c.imageSize);
    mltest::LoopVolume target(c.family, c.targetMiB, "Restored");
    fs::path at = dir.path() / "Target Disk";
    fs::create_directories(at);
    // Mounted at a folder chosen by the test, so that finding it there afterwards shows the
    // restore remembered the place. It stays mounted while asr runs.
    target.mount(false, at);
    mltest::writeFile(at / "old.txt", "only on the target");
    // Read before the restore, since the copied blocks bring the image's own UUID and the name
    // "Saved" with them.
    const std::string uuid = target.uuid();

    auto r = mltest::run(
        {asr(), "restore", "--source", image.string(), "--target", target.device(), "--erase", "--noprompt"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // The whole output is compared, including the order of the steps and the progress line.
    EXPECT_EQ(r.out, "Validating target...done\nValidating source...done\nErasing target device " + target.device() +
                         "...done\nValidating sizes...done\nRestoring  ....10....20....30....40....50....60....70....80"
                         "....90....100\nRestored target device is " +
                         target.device() + ".\nRemounting target volume...done\n");
    // Back where it was, with the target's UUID and name and the image's files.
    EXPECT_EQ(findmnt(target.device()), at.string());
    EXPECT_EQ(blkid(target.device(), "UUID"), uuid);
    EXPECT_EQ(blkid(target.device(), "LABEL"), "Restored");
    EXPECT_FALSE(fs::exists(at / "old.txt"));
    std::string imageRoot = mountImage(image);
    auto diff = mltest::compareTrees(imageRoot, at, treeOptions());
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
    // Grown to the device: more room than the whole image had.
    struct statvfs sv {};
    ASSERT_EQ(::statvfs(at.c_str(), &sv), 0);
    // The size of the file system itself, blocks times fragment size. For ext4 the image is 24 MiB
    // and the target 64 MiB: a file system left at the image's size could not exceed 24 MiB.
    EXPECT_GT(uint64_t(sv.f_blocks) * sv.f_frsize, fs::file_size(image));
    EXPECT_EQ(mltest::run({hdiutil(), "detach", imageRoot}).status, 0);
    target.unmount();
}

INSTANTIATE_TEST_SUITE_P(Families, AsrRaw,
                         ::testing::Values(RawCase{"ext4", "24m", 64}, RawCase{"xfs", "300m", 400},
                                           RawCase{"btrfs", "128m", 200}),
                         [](const auto& info) { return std::string(info.param.family); });

TEST_F(Asr, ReadOnlyImageIsScannedAndRestoredFileByFile) {
    ML_REQUIRE_ROOT();
    fs::path image = compressedImage("Restorable");
    ASSERT_FALSE(image.empty());
    // Scanned before the restore; the damage check at the end of this test relies on this scan.
    auto r = mltest::run({asr(), "imagescan", "--source", image.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Block checksumming  ....10....20....30....40....50....60....70....80....90....100\n"
              "asr: Successfully scanned image \"" +
                  image.string() + "\"\n");

    // An ext4 target with a name of its own, so that the name and UUID checks below can tell the
    // target's identity from the image's.
    mltest::LoopVolume target("ext4", 48, "FromImage");
    target.mount();
    const std::string uuid = target.uuid();
    const fs::path at = target.mountPoint();
    // Uses single dashes and names the target by mount point, where the raw test uses double
    // dashes and the device. Both forms have to work.
    r = mltest::run({asr(), "restore", "-source", image.string(), "-target", at.string(), "-erase", "-noprompt"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Validating sizes...done\nRestoring  ....10"), std::string::npos) << r.out;
    EXPECT_EQ(findmnt(target.device()), at.string());
    EXPECT_EQ(blkid(target.device(), "UUID"), uuid);
    EXPECT_EQ(blkid(target.device(), "LABEL"), "FromImage");
    // Exactly what the image holds (which keeps times to the second).
    std::string imageRoot = mountImage(image);
    // Compared with the mounted image rather than with the source folder, whose times are finer
    // than the image can hold.
    auto diff = mltest::compareTrees(imageRoot, at, treeOptions());
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
    EXPECT_EQ(mltest::readFile(at / "Users/me/letter.txt"), "Dear reader");
    EXPECT_EQ(mltest::run({hdiutil(), "detach", imageRoot}).status, 0);
    target.unmount();

    // A scanned image that changed afterwards is refused before the target is touched.
    {
        // Opened for reading and writing because out alone would truncate the file. Two bytes in
        // the middle are overwritten and the size stays the same, so only the content can give the
        // change away.
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(fs::file_size(image) / 2));
        f.put('\x5a').put('\xa5');
    }
    // Mounted again so the file from the first restore can be looked for after the refusal.
    target.mount();
    r = mltest::run({asr(), "restore", "--source", image.string(), "--target", target.device(), "--erase"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is damaged"), std::string::npos) << r.err;
    // This file came from the successful restore above, so its presence shows that the refused one
    // did not erase the target.
    EXPECT_TRUE(fs::exists(target.mountPoint() / "Users/me/letter.txt"));
    target.unmount();
}

// A target without a file system gets a new ext4 one, which the restore then
// mounts as ext4 to copy the image's files onto it.
TEST_F(Asr, AFileByFileRestoreOntoABlankTargetMakesExt4) {
    ML_REQUIRE_ROOT();
    fs::path image = compressedImage("Blank");
    ASSERT_FALSE(image.empty());
    mltest::LoopVolume target("none", 48);
    // The precondition of the test: a probe finds no file system at all.
    ASSERT_EQ(blkid(target.device(), "TYPE"), "");
    auto r = mltest::run(
        {asr(), "restore", "--source", image.string(), "--target", target.device(), "--erase", "--noprompt"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(blkid(target.device(), "TYPE"), "ext4");
    // The test never mounted this target, so the place is one asr chose and has to be looked up.
    // An empty answer must stop the test before the trees are compared.
    std::string at = findmnt(target.device());
    ASSERT_FALSE(at.empty()) << r.out;
    std::string imageRoot = mountImage(image);
    auto diff = mltest::compareTrees(imageRoot, at, treeOptions());
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
    EXPECT_EQ(mltest::run({hdiutil(), "detach", imageRoot}).status, 0);
    ::umount2(at.c_str(), 0);
}

TEST_F(Asr, RefusalsLeaveTheTargetAsItWas) {
    ML_REQUIRE_ROOT();
    // The image is 40 MiB and the target 24 MiB, which makes the first case fail on size.
    fs::path image = rawImage("ext4", "40m");
    mltest::LoopVolume small("ext4", 24, "Small");
    small.mount();
    mltest::writeFile(small.mountPoint() / "keep.txt", "mine");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Each row expects status 1 and a part of the message. The image does not fit this target in
    // the row without --erase either, so that the missing option must be reported despite the
    // size. platform.plist serves as an existing file without a file system.
    const std::vector<Case> cases = {
        {{"restore", "--source", image.string(), "--target", small.device(), "--erase"}, "is too small for the image"},
        {{"restore", "--source", image.string(), "--target", small.device()}, "needs --erase"},
        {{"restore", "--source", (dir.path() / "none.dmg").string(), "--target", small.device(), "--erase"},
         "Could not find the source image"},
        {{"restore", "--source", (dir.path() / "platform.plist").string(), "--target", small.device(), "--erase"},
         "holds no file system that can be restored"},
        {{"restore", "--source", image.string(), "--target", "/dev/nosuchdisk", "--erase"},
         "Could not find the target"},
        {{"restore", "--source", image.string(), "--target", "/", "--erase"}, "startup volume"},
        {{"replicate", "--source", small.device(), "--target", small.device(), "--erase"}, "is not in a volume group"},
        {{"imagescan", "--source", (dir.path() / "platform.plist").string()}, "holds no file system"},
        {{"restore", "--source", image.string(), "--target", small.device(), "--bogus"}, "unexpected argument --bogus"},
        {{"melt"}, "unknown verb melt"},
    };
    // The kept file is read after each case, so a refusal that damaged the target is pinned to its
    // own row.
    for (const auto& c : cases) {
        std::vector<std::string> argv{asr()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = mltest::run(argv);
        EXPECT_EQ(r.status, 1) << c.error;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(mltest::readFile(small.mountPoint() / "keep.txt"), "mine") << c.error;
    }
    // A raw image mounted with write access is changing under the copy.
    auto r = mltest::run({hdiutil(), "attach", image.string(), "-nobrowse"});
    ASSERT_EQ(r.status, 0) << r.err;
    // At 64 MiB this target has room for the 40 MiB image, so size cannot be the cause of the
    // refusal. The image stays attached and is released in TearDown.
    mltest::LoopVolume big("ext4", 64, "Big");
    r = mltest::run({asr(), "restore", "--source", image.string(), "--target", big.device(), "--erase"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is in use"), std::string::npos) << r.err;
    small.unmount();
}

// A fixture with the volume group of a system (System and Data volumes on
// disk3) and a plain volume on disk4, each a real folder.
class AsrReplicate : public ::testing::Test {
protected:
    mltest::TempDir dir{"mlasr-rep"};
    fs::path fixture = dir.path() / "disks.plist";
    const std::string group = "6C1B9A2E-0F4D-4C5B-9E1A-3D2F1B0A9C8E";

    // Builds one disk entry of the fixture. Only a volume with roles gets a role list and a group
    // UUID; with empty roles the group argument is ignored, which is how "Copy" starts as a plain
    // volume.
    static plist::Value volume(const std::string& bsd, const std::string& name, const std::string& uuid,
                               const fs::path& folder, std::vector<std::string> roles, const std::string& group) {
        plist::Value desc(plist::Dict{});
        desc.set("DAVolumeKind", "apfs");
        desc.set("DAVolumeName", name);
        desc.set("DAVolumeUUID", uuid);
        desc.set("DAVolumeMountable", true);
        desc.set("DAMediaWritable", true);
        desc.set("DAVolumePath", folder.string());
        plist::Value media(plist::Dict{});
        if (!roles.empty()) {
            plist::Array r;
            for (auto& s : roles) r.push_back(plist::Value(s));
            media.set("Role", plist::Value(r));
            media.set("VolGroupUUID", group);
        }
        plist::Value vol(plist::Dict{});
        vol.set("Directory", folder.string());
        plist::Value e(plist::Dict{});
        e.set("BSDName", bsd);
        e.set("Description", desc);
        e.set("Media", media);
        e.set("Volume", vol);
        return e;
    }
    static plist::Value whole(const std::string& bsd) {
        plist::Value desc(plist::Dict{});
        desc.set("DAMediaWhole", true);
        plist::Value e(plist::Dict{});
        e.set("BSDName", bsd);
        e.set("Description", desc);
        return e;
    }

    // Writes five disk entries: two whole disks, the System and Data pair, and the plain target.
    // The second run's count of entries depends on this number.
    void SetUp() override {
        fs::create_directories(dir.path() / "System");
        fs::create_directories(dir.path() / "Data");
        fs::create_directories(dir.path() / "Copy");
        mltest::TreeBuilder sys(dir.path() / "System");
        sys.dir("System");
        sys.dir("System/Library");
        // The only regular file of the System volume. Its 2 MiB are the size the test expects for
        // that volume, so the two must change together.
        sys.patternFile("System/Library/kernel", 2 << 20, 9);
        // The link's target does not exist in this folder, so the copy has to carry the link
        // itself and not follow it.
        sys.symlink("Users", "System/Volumes/Data/Users");
        fillTree(dir.path() / "Data");
        mltest::writeFile(dir.path() / "Copy/stale.txt", "old");
        plist::Array disks{
            whole("disk3"),
            volume("disk3s1", "Macintosh HD", "11111111-2222-3333-4444-555555555555", dir.path() / "System", {"System"},
                   group),
            volume("disk3s5", "Macintosh HD - Data", "0B9E6F7A-1C2D-4E5F-8A9B-0C1D2E3F4A5B", dir.path() / "Data",
                   {"Data"}, group),
            whole("disk4"),
            volume("disk4s1", "Copy", "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", dir.path() / "Copy", {}, "")};
        plist::Value root(plist::Dict{});
        root.set("Disks", plist::Value(disks));
        ASSERT_TRUE(plist::writeFile(fixture.string(), root).has_value());
        plist::Value cfg(plist::Dict{});
        cfg.set("DiskBackend", fixture.string());
        cfg.set("VolumesRoot", (dir.path() / "Volumes").string());
        ASSERT_TRUE(plist::writeFile((dir.path() / "platform.plist").string(), cfg).has_value());
    }

    // The configuration is set through env for the child alone, so this process and its other
    // tests keep their own.
    mltest::CommandResult run(std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/env", "MIRRORLARK_PLATFORM=" + (dir.path() / "platform.plist").string(),
                                      asr()};
        argv.insert(argv.end(), args.begin(), args.end());
        return mltest::run(argv);
    }

    // The result points into the given tree and is valid only as long as that tree is neither
    // changed nor replaced; null when no entry has the name.
    const plist::Value* entry(const plist::Value& root, const std::string& bsd) {
        for (const auto& e : root["Disks"].asArray())
            if (e.getString("BSDName") == bsd) return &e;
        return nullptr;
    }
};

TEST_F(AsrReplicate, CopiesBothVolumesAndMakesTheTargetAGroup) {
    ML_REQUIRE_ROOT();
    auto r = run({"replicate", "--source", "disk3s1", "--target", "disk4s1", "--erase", "--noprompt"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // The records: start, both sizes, then per volume its start, rising percentages to 100 and its stop.
    auto lines = platform::Task::lines(r.out, true);
    // Two leading records plus at least a start, one percentage and a stop for each of the two
    // volumes: 2 + 2 * 3 = 8.
    ASSERT_GE(lines.size(), 8u) << r.out;
    EXPECT_EQ(lines[0], "XSTA\tstart");
    uint64_t sysBytes = 2 << 20, dataBytes = 0;
    // is_regular_file follows links, so symlinks are excluded by hand. The sum is 3145728 for
    // big.bin, 11 for each of the letter's two names and 1 for the quoted file: 3145751.
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "Data"))
        if (e.is_regular_file() && !e.is_symlink()) dataBytes += fs::file_size(e.path());
    // The hard link counts once per name, as a file-by-file copy reads it.
    EXPECT_EQ(lines[1], "DVSZ\t" + std::to_string(sysBytes) + "\t" + std::to_string(dataBytes));
    std::vector<std::string> kinds;
    // Below zero, so that a first record of 0 percent still counts as rising; each volume's start
    // record resets it.
    double last = -1;
    for (size_t i = 2; i < lines.size(); ++i) {
        std::string kind = lines[i].substr(0, 4);
        // Runs of the same kind are folded into one, so the final comparison does not depend on
        // how many percentages were printed.
        if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
        if (kind == "PSTT") last = -1;
        if (kind == "PINF") {
            // Skips "PINF" and the tab; stod then reads the number and ignores whatever follows
            // it.
            double p = std::stod(lines[i].substr(5));
            EXPECT_GT(p, last) << lines[i];
            last = p;
        }
        if (kind == "PSTP") {
            EXPECT_EQ(last, 100.0);
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"PSTT", "PINF", "PSTP", "PSTT", "PINF", "PSTP"}));

    // The target is now the system volume of a group whose data volume sits beside it.
    auto root = plist::readFile(fixture.string());
    ASSERT_TRUE(root);
    const plist::Value* sys = entry(*root, "disk4s1");
    const plist::Value* data = entry(*root, "disk4s2");
    // Stops here if either entry is absent, as both pointers are followed below.
    ASSERT_TRUE(sys && data);
    std::string newGroup = (*sys)["Media"].getString("VolGroupUUID");
    EXPECT_FALSE(newGroup.empty());
    EXPECT_NE(newGroup, group);
    EXPECT_EQ((*data)["Media"].getString("VolGroupUUID"), newGroup);
    EXPECT_EQ((*sys)["Media"]["Role"].asArray().front().asString(), "System");
    EXPECT_EQ((*data)["Media"]["Role"].asArray().front().asString(), "Data");
    // Kept as a path of its own, because the fixture is read again into the same variable later
    // and the entry pointers end with that.
    const fs::path dataCopy = (*data)["Volume"].getString("Directory");
    EXPECT_EQ(dataCopy, dir.path() / "Copy - Data");
    EXPECT_FALSE(fs::exists(dir.path() / "Copy/stale.txt"));
    auto o = treeOptions();
    auto diff = mltest::compareTrees(dir.path() / "System", dir.path() / "Copy", o);
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);
    diff = mltest::compareTrees(dir.path() / "Data", dataCopy, o);
    EXPECT_TRUE(diff.empty()) << mltest::describeDifferences(diff);

    // Again onto the group it now is: its own data volume is used, nothing is added.
    mltest::writeFile(dataCopy / "stale.txt", "old");
    // The source is named by its Data volume this time; either member stands for the whole group.
    r = run({"replicate", "--source", "disk3s5", "--target", "disk4s1", "--erase"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dataCopy / "stale.txt"));
    root = plist::readFile(fixture.string());
    // The five entries of the fixture plus disk4s2 from the first run. A seventh would mean that
    // the second run made another data volume.
    EXPECT_EQ((*root)["Disks"].asArray().size(), 6u);
    // Onto a member of the source's own group: refused.
    r = run({"replicate", "--source", "disk3s1", "--target", "disk3s5", "--erase"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("belongs to the source's volume group"), std::string::npos) << r.err;
}

}  // namespace
