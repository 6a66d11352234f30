// The diskutil stand-in's eraseVolume verb on real loop devices: a new empty
// file system of the same family with the old UUID, mounted where it was, and
// the milestone lines a copy plan follows.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/Config.h"
#include "platform/Plist.h"
#include "tests/support/PrivateVolumesRoot.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
namespace plist = platform::plist;
using mltest::LoopVolume;

namespace {
using mltest::findmnt;
std::string trim(std::string s) { return mltest::trimmed(std::move(s)); }
// The -p option probes the device itself and bypasses blkid's cache, which could still hold the
// values from before the erase.
std::string probe(const std::string& what, const std::string& device) {
    return trim(mltest::run({"blkid", "-p", "-s", what, "-o", "value", device}).out);
}
std::string diskutil() { return mltest::bundleTool("diskutil"); }

// Tests place their own mount points under dir, while root is where the tool mounts a volume that
// has no earlier place.
class DiskutilErase : public mltest::PrivateVolumesRoot {
protected:
    DiskutilErase() : PrivateVolumesRoot("mldiskutil-erase") {}
};
}  // namespace

TEST_F(DiskutilErase, MakesTheSameFamilyWithTheOldUUIDAndMountsItWhereItWas) {
    ML_REQUIRE_ROOT();
    for (std::string family : {"ext4", "xfs", "btrfs"}) {
        SCOPED_TRACE(family);
        // XFS gets a larger volume because its tools refuse small file systems that ext4 and btrfs
        // still accept.
        LoopVolume v(family, family == "xfs" ? 300 : 128, "Old");
        // The folder name has a space in it, which the kernel's mount table writes as an escape.
        // The path must come back plain, both in the output and from findmnt.
        fs::path at = dir.path() / ("Target " + family);
        fs::create_directories(at);
        v.mount(false, at);
        // The stream is a temporary and closes at the end of the statement, so no open file keeps
        // the volume busy when the tool unmounts it.
        std::ofstream(at / "old file") << "data";
        std::string uuid = v.uuid();
        ASSERT_FALSE(uuid.empty());

        auto r = mltest::run({diskutil(), "eraseVolume", "same", "New Name", v.bsdName()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string label = "New Name";
        // The whole output is compared, so the wording and order of the lines are fixed, not just
        // their presence.
        EXPECT_EQ(r.out, "Started erase on " + v.bsdName() + " " + label + "\n" +
                             "Unmounting disk\nUnmount old disk\n" + "Erasing " + family + " on " + v.bsdName() + "\n" +
                             "Initialized " + v.device() + " as " + family + " volume with name " + label + "\n" +
                             "Remounting volume\nRemounted at " + at.string() + "\n" + "Finished erase on " +
                             v.bsdName() + "\n");
        EXPECT_EQ(findmnt(v.device()), at.string());
        EXPECT_FALSE(fs::exists(at / "old file"));
        EXPECT_EQ(probe("TYPE", v.device()), family);
        EXPECT_EQ(probe("UUID", v.device()), uuid);
        EXPECT_EQ(probe("LABEL", v.device()), label);
        v.unmount();
    }
}

TEST_F(DiskutilErase, AnUnmountedVolumeIsMountedUnderTheVolumesRootAndLongLabelsAreCut) {
    ML_REQUIRE_ROOT();
    LoopVolume v("xfs", 300, "Old");
    std::string uuid = v.uuid();
    // The volume was never mounted here, so there is no old place to return to. XFS labels hold at
    // most 12 characters: "A rather long name" becomes "A rather lon", and the folder takes the
    // cut name too.
    auto r = mltest::run({diskutil(), "eraseVolume", "xfs", "A rather long name", v.device()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Remounted at " + (root / "A rather lon").string() + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(probe("LABEL", v.device()), "A rather lon");
    EXPECT_EQ(probe("UUID", v.device()), uuid);
    EXPECT_EQ(findmnt(v.device()), (root / "A rather lon").string());
}

TEST_F(DiskutilErase, RefusesWhatItCannotEraseAndLeavesTheVolumeAlone) {
    ML_REQUIRE_ROOT();
    LoopVolume v("ext4", 32, "Keep");
    fs::path at = dir.path() / "Keep";
    fs::create_directories(at);
    v.mount(false, at);
    std::ofstream(at / "kept") << "data";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // In turn: a family other than the one on the device, a disk that does not exist, and a call
    // with one argument too few.
    const std::vector<Case> cases{
        {{"xfs", "Keep", v.bsdName()},
         "Unable to erase " + v.bsdName() + ": xfs is not the family of its ext4 file system\n"},
        {{"same", "Keep", "nosuchdisk0"}, "Unable to find disk for nosuchdisk0\n"},
        {{"same", v.bsdName()}, "Usage:  diskutil eraseVolume FORMAT NAME DEVICE\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{diskutil(), "eraseVolume"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = mltest::run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // Not even the "Started erase" line may appear, so the refusal has to come before the
        // first milestone.
        EXPECT_EQ(r.out, "");
    }
    // Checked after all three refusals. The file shows that nothing was formatted, and the mount
    // table that the volume stayed where it was.
    EXPECT_TRUE(fs::exists(at / "kept"));
    EXPECT_EQ(findmnt(v.device()), at.string());
}
