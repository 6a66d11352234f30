// Smart Delete frees space on a full target during a copy with -x.
#include <gtest/gtest.h>

#include "copyengine/prune/ForwardDeleter.h"
#include "tests/support/CopyEngineRunner.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"

using namespace mlcopytest;
using mltest::LoopVolume;

TEST(SmartDelete, FullTargetRecoversSpaceAndTheCopyCompletes) {
    ML_REQUIRE_ROOT();
    LoopVolume src("ext4", 64, "Src");
    LoopVolume dst("ext4", 32, "Dst");
    src.mount();
    dst.mount();
    mltest::TreeBuilder s(src.mountPoint()), t(dst.mountPoint());
    s.dir("new");
    s.patternFile("new/big", 14 << 20, 5);
    s.file("keep.txt", "kept\n");
    // The target holds an old folder the source no longer has, and a preserved item.
    t.dir("old");
    t.patternFile("old/blob", 14 << 20, 6);
    t.dir(".fseventsd");
    t.patternFile(".fseventsd/events", 2 << 20, 7);
    // The old folder sorts after "new" in the walk (older items first), so
    // the target is full when the new data arrives.
    s.times("new", 1000000000, 0);
    PlatformConfig cfg;
    auto r = runCopy({"-x", "-c", "different", src.mountPoint().string(), dst.mountPoint().string()}, &cfg);
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");  // a recovered full target does not fail the run
    EXPECT_NE(r.out.find("Attempting to reclaim at least "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Reclaimed "), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dst.mountPoint() / "old"));
    EXPECT_TRUE(fs::exists(dst.mountPoint() / ".fseventsd/events"));
    mltest::CompareOptions o;
    o.rootNamesIgnored.insert(".fseventsd");
    auto d = mltest::compareTrees(src.mountPoint(), dst.mountPoint(), o);
    EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
}

TEST(SmartDelete, WithoutDeletionAFullTargetFails) {
    ML_REQUIRE_ROOT();
    LoopVolume src("ext4", 64, "Src");
    LoopVolume dst("ext4", 32, "Dst");
    src.mount();
    dst.mount();
    mltest::TreeBuilder s(src.mountPoint()), t(dst.mountPoint());
    s.patternFile("big", 14 << 20, 5);
    t.patternFile("old", 14 << 20, 6);
    PlatformConfig cfg;
    auto r = runCopy({"-c", "different", src.mountPoint().string(), dst.mountPoint().string()}, &cfg);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error copying "), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dst.mountPoint() / "old"));
    EXPECT_FALSE(fs::exists(dst.mountPoint() / "big"));  // no partial copy left behind
}

TEST(SmartDelete, ByteCountTexts) {
    struct Row {
        int64_t bytes;
        const char* text;
    } rows[] = {{0, "Zero KB"},      {1, "1 byte"},         {999, "999 bytes"},      {1000, "1 KB"},
                {1499, "1 KB"},      {1500, "2 KB"},        {123456, "123 KB"},      {1000000, "1 MB"},
                {1250000, "1.2 MB"}, {14680064, "14.7 MB"}, {2250000000, "2.25 GB"}, {3000000000000, "3 TB"}};
    for (auto& r : rows) EXPECT_EQ(mlcopy::byteCountString(r.bytes), r.text) << r.bytes;
}

// When nothing may be deleted, the snapshots are thinned as a last resort
// and the copy then fails with the full target's error.
TEST(SmartDelete, NothingToDeleteThinsSnapshotsThenFails) {
    ML_REQUIRE_ROOT();
    LoopVolume src("ext4", 64, "Src");
    LoopVolume dst("ext4", 32, "Dst");
    src.mount();
    dst.mount();
    mltest::TreeBuilder s(src.mountPoint()), t(dst.mountPoint());
    s.patternFile("big", 14 << 20, 5);
    t.dir(".fseventsd");
    t.patternFile(".fseventsd/events", 14 << 20, 7);
    PlatformConfig cfg;
    auto r = runCopy({"-x", "-c", "different", src.mountPoint().string(), dst.mountPoint().string()}, &cfg);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.out.find("Attempting to reclaim at least 14.7 MB from " + dst.mountPoint().string() + " with Smart Delete."),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Thinning snapshots, which could take a while..."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Smart Delete was unable to reclaim any space. Total available is "), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("Error copying "), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dst.mountPoint() / ".fseventsd/events"));
}
