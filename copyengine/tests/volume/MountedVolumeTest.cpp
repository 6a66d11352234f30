// The engine's facts of a volume come from the mount table (through libmount)
// and the device: its mount, options, label, UUID and backing image, and
// whether that very mount is still there.
#include "copyengine/volume/MountedVolume.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using mltest::LoopVolume;

struct Mounting {
    std::string fsType;
    int sizeMiB;
    std::string options;
    bool readOnly;
    bool acls;
};

class MountedVolumeFacts : public testing::TestWithParam<Mounting> {};

// A mount point whose name the mount table escapes ("\040" for the space).
TEST_P(MountedVolumeFacts, FromTheMountTableAndTheDevice) {
    ML_REQUIRE_ROOT();
    const Mounting m = GetParam();
    LoopVolume volume(m.fsType, m.sizeMiB, "Facts Volume");
    mltest::TempDir dir("mlvolfacts");
    const fs::path at = dir / "mount point";
    fs::create_directory(at);
    auto mounted = mltest::sh("mount -o " + m.options + " '" + volume.device() + "' '" + at.string() + "'");
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    struct Unmount {
        fs::path at;
        ~Unmount() { mltest::sh("umount '" + at.string() + "' 2>/dev/null"); }
    } unmount{at};

    auto facts = mlcopy::volumeForPath(at.string());
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->mountPath, at.string());
    EXPECT_EQ(facts->fsType, m.fsType);
    EXPECT_EQ(facts->source, volume.device());
    EXPECT_EQ(facts->bsdName, volume.bsdName());
    EXPECT_EQ(facts->name, "Facts Volume");
    EXPECT_EQ(facts->uuid, volume.uuid());
    EXPECT_EQ(facts->backingFile, fs::canonical(volume.image()).string());
    EXPECT_EQ(facts->readOnly, m.readOnly);
    EXPECT_EQ(facts->supportsACLs, m.acls);
    EXPECT_TRUE(facts->supportsHardLinks);
    EXPECT_TRUE(facts->caseSensitive);
    EXPECT_TRUE(mlcopy::mountPresent(*facts));

    // Gone once unmounted.
    ASSERT_EQ(mltest::sh("umount '" + at.string() + "'").status, 0);
    EXPECT_FALSE(mlcopy::mountPresent(*facts));
}

INSTANTIATE_TEST_SUITE_P(Options, MountedVolumeFacts,
                         // ext4 of this kernel knows no noacl; btrfs does.
                         testing::Values(Mounting{"ext4", 32, "rw,nosuid,nodev", false, true},
                                         Mounting{"ext4", 32, "ro", true, true},
                                         Mounting{"btrfs", 160, "ro,noacl", true, false},
                                         Mounting{"btrfs", 160, "rw,noacl,noatime", false, false}),
                         [](const testing::TestParamInfo<Mounting>& info) {
                             std::string name = info.param.fsType + "_" + info.param.options;
                             for (char& c : name)
                                 if (c == ',') c = '_';
                             return name;
                         });

}  // namespace
