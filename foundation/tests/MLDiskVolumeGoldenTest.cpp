// The information text and description of loop volumes of every kind, against
// golden texts in tests/golden (device names, UUIDs, paths, labels and the
// counts that vary are normalised).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>

#include "foundation/MLDiskVolume.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using mltest::LoopVolume;

namespace {

using mltest::removeLoopPartitions;
// Swaps out what changes between runs so the text can be compared with a stored file. The mount
// URL, mount path and image URL are matched verbatim, so they go before the label and the device
// name, which might occur inside them.
std::string normalise(std::string text, const std::string& bsd, const std::string& mount, const std::string& image,
                      const std::string& label) {
    // An empty `from` would match at every position and never end, and an unlabelled volume does
    // pass an empty label. The search resumes after the inserted text, so a replacement is not
    // scanned again.
    auto replaceAll = [&](const std::string& from, const std::string& to) {
        if (from.empty()) return;
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    if (!mount.empty()) {
        replaceAll(FileURL::directory(mount).absoluteString(), "file://MOUNT/");
        replaceAll(mount, "MOUNT");
    }
    replaceAll(FileURL(image).absoluteString(), "file://IMAGE");
    replaceAll(label, "LABEL");
    // Only the disk's own name is matched, so a partition keeps its suffix: loop7p1 becomes
    // loopNp1.
    replaceAll(bsd, "loopN");
    // Only upper-case UUIDs match, so one printed in lower case would stay and fail the
    // comparison.
    text = std::regex_replace(text, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"), "UUID");
    text = std::regex_replace(text, std::regex("available: [0-9.]+ [KMG]B"), "available: N");
    text = std::regex_replace(text, std::regex("files: [0-9]+"), "files: N");
    return text;
}

// With ML_GOLDEN_OUT set, the texts found are also written there for review.
std::string golden(const std::string& name, const std::string& got) {
    // The text found is written before any comparison, so it is there even when the test fails.
    // The value returned is still the stored one.
    if (const char* out = getenv("ML_GOLDEN_OUT")) mltest::writeFile(fs::path(out) / (name + ".txt"), got);
    return mltest::readFile(fs::path(ML_SOURCE_DIR) / "foundation/tests/golden" / (name + ".txt"));
}

std::string texts(const MLDiskVolume& v) { return v.description() + "\n" + v.info() + "\n"; }

// The remainder keeps the suffix to five digits, so "MLVMGold" grows to 13 characters at most,
// within the 16 bytes of an ext4 label.
std::string unique(const char* base) { return std::string(base) + std::to_string(getpid() % 100000); }
}  // namespace

TEST(MLDiskVolumeGolden, WholeDiskVolumes) {
    ML_REQUIRE_ROOT();
    struct Case {
        const char* name;
        const char* fs;
        int mib;
        bool labelled;
        bool mount;
        bool readOnly;
    };
    for (const Case& c : {Case{"xfs-unlabelled", "xfs", 300, false, true, false},
                          Case{"btrfs-readonly", "btrfs", 128, true, true, true},
                          Case{"ext4-unmounted", "ext4", 32, true, false, false}}) {
        SCOPED_TRACE(c.name);
        std::string label = c.labelled ? unique("MLVMGold") : std::string();
        LoopVolume lv(c.fs, c.mib, label);
        // Mounting comes before the volume object is made, because the object keeps its first
        // reading.
        if (c.mount) lv.mount(c.readOnly);
        auto v = MLDiskVolume::initWithBsdName(lv.bsdName());
        ASSERT_TRUE(v);
        std::string got = normalise(texts(*v), lv.bsdName(), lv.mountPoint().string(), lv.image().string(), label);
        EXPECT_EQ(got, golden(c.name, got)) << got;
    }
}

TEST(MLDiskVolumeGolden, PartitionedDisk) {
    ML_REQUIRE_ROOT();
    LoopVolume disk("none", 64);
    // The script makes a GPT with a 32 MiB partition and a second one that takes the rest.
    auto r = mltest::run({"sfdisk", "-q", disk.device()}, std::string("label: gpt\n,32M\n,\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    mltest::run({"partx", "-a", disk.device()});
    std::string p1 = disk.device() + "p1";
    std::string label = unique("MLVMGP");
    ASSERT_EQ(mltest::run({"mkfs.ext4", "-q", "-F", "-L", label, p1}).status, 0);
    mltest::TempDir mnt("mlvm-goldpart");
    ASSERT_EQ(mltest::run({"mount", p1, mnt.path().string()}).status, 0);
    // Locals are destroyed in reverse order, so this runs before the mount folder and the loop
    // device go, also when an assertion ends the test early. Unmounting comes first because a
    // mounted partition is busy and can't be removed.
    struct Unmount {
        std::string at, dev;
        ~Unmount() {
            mltest::run({"umount", at});
            removeLoopPartitions(dev);
        }
    } guard{mnt.path().string(), disk.device()};
    auto part = MLDiskVolume::initWithBsdName(disk.bsdName() + "p1");
    auto whole = MLDiskVolume::initWithBsdName(disk.bsdName());
    ASSERT_TRUE(part && whole);
    std::string got = normalise(texts(*part), disk.bsdName(), mnt.path().string(), disk.image().string(), label);
    EXPECT_EQ(got, golden("ext4-partition", got)) << got;
    // The whole disk has no mount of its own, and the empty mount skips both mount replacements.
    got = normalise(texts(*whole), disk.bsdName(), "", disk.image().string(), label);
    EXPECT_EQ(got, golden("partitioned-whole-disk", got)) << got;
}
