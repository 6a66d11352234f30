// MLCopy copies real trees onto real loop-mounted ext4, xfs and btrfs volumes
// in every copy mode, with and without deletion, and the copies converge.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include "tests/support/CopyEngineRunner.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"

using namespace mlcopytest;
using mltest::LoopVolume;

namespace {

int sizeFor(const std::string& fs) { return fs == "xfs" ? 320 : fs == "btrfs" ? 160 : 96; }

struct Case {
    std::string fs;
    std::string mode;
    bool prune;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.fs << "/" << c.mode << (c.prune ? "/-x" : ""); }

std::string caseName(const testing::TestParamInfo<Case>& i) {
    return i.param.fs + "_" + i.param.mode + (i.param.prune ? "_delete" : "_keep");
}

class CopyMatrix : public testing::TestWithParam<Case> {};

std::vector<std::string> args(const Case& c, const std::string& mode, const LoopVolume& s, const LoopVolume& t) {
    std::vector<std::string> a{"-p", "-c", mode};
    if (c.prune) a.push_back("-x");
    a.push_back(s.mountPoint().string());
    a.push_back(t.mountPoint().string());
    return a;
}

}  // namespace

TEST_P(CopyMatrix, CopiesEverythingThenNothingThenConverges) {
    ML_REQUIRE_ROOT();
    const Case c = GetParam();
    LoopVolume src("ext4", 96, "Source");
    LoopVolume dst(c.fs, sizeFor(c.fs), "Target");
    src.mount();
    dst.mount();
    PlatformConfig cfg;
    mltest::TreeBuilder b(src.mountPoint());
    b.buildFullTree(2 * 1024 * 1024);
    // Something the target has and the source lacks.
    mltest::writeFile(dst.mountPoint() / "stale.txt", "only on the target\n");

    auto r = runCopy(args(c, c.mode, src, dst), &cfg);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    mltest::CompareOptions keepExtra;
    keepExtra.targetMayHaveExtra = !c.prune;
    auto d = mltest::compareTrees(src.mountPoint(), dst.mountPoint(), keepExtra);
    EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
    EXPECT_EQ(fs::exists(dst.mountPoint() / "stale.txt"), !c.prune);
    EXPECT_TRUE(fs::exists(dst.mountPoint() / "lost+found") || c.fs != "ext4");

    // A second Smart Update finds nothing to do.
    auto again = runCopy(args(c, "different", src, dst), &cfg);
    ASSERT_EQ(again.status, 0) << again.err << again.out;
    EXPECT_EQ(copiedItems(again.out), 0) << again.out;

    // Edits, deletions, renames, type changes, new and broken links.
    fs::path s = src.mountPoint();
    mltest::TreeBuilder::clearFlags(s / "flags");
    sleep(1);  // whole seconds decide in the newer and different modes
    mltest::writeFile(s / "small.txt", "small file, edited\n");
    fs::remove(s / "nested/a/mid.txt");
    fs::rename(s / "nested/a/b", s / "nested/a/renamed");
    fs::remove(s / "empty");
    fs::create_directory(s / "empty");  // file -> folder
    fs::remove(s / "sym/dir");
    mltest::writeFile(s / "sym/dir", "now a file\n");  // link -> file
    fs::remove_all(s / "odd/-dir with space");
    fs::create_symlink("../small.txt", s / "odd/-dir with space");  // folder -> link
    b.hardLink("small.txt", "links/new-link");
    mltest::writeFile(s / "links/g2b.tmp", std::string(10000, 'h'));
    fs::rename(s / "links/g2b.tmp", s / "links/g2b");  // leaves the group
    b.flags("flags/immutable", "i");
    b.flags("flags/append", "a");
    if (c.mode != "newer") {
        // Changes that leave the modification time alone; the newer mode
        // does not look at them by its rule.
        b.owner("xattrs", 3333, 4444);
        b.xattr("xattrs", "user.comment", "changed");
        b.acl("acl/file", "u:1234:rw,g:2345:r");
        b.mode("bin/sgid", 0750);
    }
    auto third = runCopy(args(c, c.mode, src, dst), &cfg);
    ASSERT_EQ(third.status, 0) << third.err << third.out;
    EXPECT_EQ(third.err, "");
    d = mltest::compareTrees(src.mountPoint(), dst.mountPoint(), keepExtra);
    EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
    if (c.prune) {
        EXPECT_FALSE(fs::exists(dst.mountPoint() / "nested/a/b"));
        EXPECT_FALSE(fs::exists(dst.mountPoint() / "nested/a/mid.txt"));
    }
    auto fourth = runCopy(args(c, "different", src, dst), &cfg);
    ASSERT_EQ(fourth.status, 0) << fourth.err;
    EXPECT_EQ(copiedItems(fourth.out), 0) << fourth.out;
    mltest::TreeBuilder::clearFlags(src.mountPoint());
    mltest::TreeBuilder::clearFlags(dst.mountPoint());
}

static std::vector<Case> allCases() {
    std::vector<Case> v;
    for (auto f : {"ext4", "xfs", "btrfs"})
        for (auto m : {"all", "newer", "different"})
            for (bool p : {false, true}) v.push_back({f, m, p});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Volumes, CopyMatrix, testing::ValuesIn(allCases()), caseName);

namespace {

using Pair = VolumePair;

std::string read(const fs::path& p) { return mltest::readFile(p); }

}  // namespace

// The newer mode leaves a target item alone that is newer than the source's;
// the all mode rewrites it; the different mode rewrites what differs only.
TEST(CopyModes, NewerSkipsNewerTargetsDifferentRecopiesOnlyChanges) {
    ML_REQUIRE_ROOT();
    Pair p;
    mltest::TreeBuilder b(p.src.mountPoint());
    b.file("a.txt", "source a\n");
    b.file("b.txt", "source b\n");
    b.file("c.txt", "source c\n");
    b.times("a.txt", 1500000000, 0);
    b.times("b.txt", 1500000000, 0);
    ASSERT_EQ(p.copy("all").status, 0);
    fs::path t = p.dst.mountPoint();
    // The target's a.txt is changed and made newer than the source's.
    mltest::TreeBuilder tb(t);
    tb.file("a.txt", "target a\n");
    tb.times("a.txt", 1600000000, 0);
    auto r = p.copy("newer");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read(t / "a.txt"), "target a\n");
    EXPECT_EQ(copiedItems(r.out), 0) << r.out;

    // Different: a.txt differs (time and data) and only it is copied.
    r = p.copy("different");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read(t / "a.txt"), "source a\n");
    EXPECT_EQ(copiedItems(r.out), 1) << r.out;

    // Only the owner differs: metadata only, counted as written, no data.
    tb.owner("b.txt", 777, 777);
    r = p.copy("different");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(copiedItems(r.out), 1) << r.out;
    EXPECT_NE(r.out.find("totaling  0.00 GB"), std::string::npos) << r.out;
    struct stat st {};
    ASSERT_EQ(stat((t / "b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    // Same size, new modification time: the data is copied again.
    tb.file("c.txt", "target c\n");
    b.times("c.txt", 1500000000, 0);
    tb.times("c.txt", 1500000001, 0);
    r = p.copy("different");
    EXPECT_EQ(read(t / "c.txt"), "source c\n");

    // The all mode rewrites even what is unchanged.
    r = p.copy("all");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(copiedItems(r.out), 3) << r.out;
    auto d = mltest::compareTrees(p.src.mountPoint(), t);
    EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
}

// Hard links whose target copies were split up are linked again; a target
// file claimed by another group is not reused.
TEST(CopyModes, HardLinkGroupsAreRepaired) {
    ML_REQUIRE_ROOT();
    Pair p;
    mltest::TreeBuilder b(p.src.mountPoint());
    b.file("one", "linked\n");
    b.hardLink("one", "two");
    b.hardLink("one", "three");
    ASSERT_EQ(p.copy("different").status, 0);
    fs::path t = p.dst.mountPoint();
    // Split the target's group: "two" becomes a file of its own, same data and time.
    fs::copy_file(t / "two", t / "two.tmp");
    struct stat st {};
    stat((t / "two").c_str(), &st);
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, (t / "two.tmp").c_str(), ts, 0);
    fs::rename(t / "two.tmp", t / "two");
    ASSERT_FALSE(mltest::compareTrees(p.src.mountPoint(), t).empty());
    auto r = p.copy("different");
    ASSERT_EQ(r.status, 0) << r.err;
    auto d = mltest::compareTrees(p.src.mountPoint(), t);
    EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
}

// Other file systems mounted inside either volume are never crossed: the
// source's is skipped with a message, the target's is neither written nor
// emptied by deletion.
TEST(CopyModes, MountsInsideEitherVolumeAreLeftAlone) {
    ML_REQUIRE_ROOT();
    Pair p;
    mltest::TreeBuilder b(p.src.mountPoint());
    b.dir("inner");
    b.file("plain.txt", "plain\n");
    LoopVolume nestedSrc("ext4", 16, "NS");
    nestedSrc.mount(false, p.src.mountPoint() / "inner");
    mltest::writeFile(p.src.mountPoint() / "inner/on-other-fs", "other\n");
    fs::path t = p.dst.mountPoint();
    fs::create_directory(t / "mnt");
    LoopVolume nestedDst("ext4", 16, "ND");
    nestedDst.mount(false, t / "mnt");
    mltest::writeFile(t / "mnt/keep-me", "keep\n");
    auto r = p.copy("different");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Skipping descendent directory \u201c" + (p.src.mountPoint() / "inner").string() +
                         "\u201d because it it is not on the source device"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::is_directory(t / "inner"));
    EXPECT_FALSE(fs::exists(t / "inner/on-other-fs"));
    EXPECT_EQ(mltest::readFile(t / "plain.txt"), "plain\n");
    EXPECT_EQ(mltest::readFile(t / "mnt/keep-me"), "keep\n");
    nestedSrc.unmount();
    nestedDst.unmount();
}

// Folders are read ahead of the walk on other threads. A wide tree whose
// target differs in every way a folder can (missing, a file or a link where
// the source has a folder, a folder with contents where the source has a
// file, target-only folders deleted mid-walk, hard links across folders)
// ends up equal to the source, and the next run finds nothing to do.
TEST(CopyModes, FoldersReadAheadStayCorrectWhileTheTargetChanges) {
    ML_REQUIRE_ROOT();
    Pair p;
    mltest::TreeBuilder b(p.src.mountPoint());
    b.buildBulkTree("wide", 1200, 20);  // 60 folders, more than are read ahead at once
    for (int i = 0; i < 60; i += 7) b.buildBulkTree("wide/d" + std::to_string(i) + "/sub", 30, 10);
    b.hardLink("wide/d3/f1", "wide/d50/linked");
    b.hardLink("wide/d3/f1", "wide/d51/linked");
    ASSERT_EQ(p.copy("different").status, 0);
    fs::path t = p.dst.mountPoint() / "wide";
    for (int i = 0; i < 60; ++i) {
        fs::path d = t / ("d" + std::to_string(i));
        switch (i % 6) {
            case 0:
                fs::remove_all(d);
                break;  // folder missing
            case 1:
                fs::remove_all(d);
                mltest::writeFile(d, "a file\n");
                break;  // file where a folder is
            case 2:
                fs::remove_all(d);
                fs::create_symlink("/", d);
                break;  // link where a folder is
            case 3:     // target-only folders
                mltest::TreeBuilder(p.dst.mountPoint()).buildBulkTree("wide/d" + std::to_string(i) + "/extra", 15, 5);
                break;
            case 4:  // folder where a file is
                fs::remove(d / "f2");
                fs::create_directories(d / "f2/deep");
                mltest::writeFile(d / "f2/deep/x", "x\n");
                break;
            default:
                fs::remove(d / "f0");
                break;  // one file missing
        }
    }
    fs::remove(t / "d51/linked");
    auto r = p.copy("different");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    auto d = mltest::compareTrees(p.src.mountPoint(), p.dst.mountPoint());
    EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
    auto again = p.copy("different");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(copiedItems(again.out), 0) << again.out;
}
