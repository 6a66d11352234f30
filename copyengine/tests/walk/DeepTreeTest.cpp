// Deep trees with few subfolders a folder: workers read the next folders
// ahead of the walk while it is deep in a branch. What the walk then finds
// must be what is there, however the target changed before and during the
// run.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/CopyEngineRunner.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"

using namespace mlcopytest;

namespace {

constexpr int kDepth = 14;

// A branch of `kDepth` levels: each level holds three files (one with an
// attribute), a leaf folder "b" of two files, and the next level "a".
void branch(mltest::TreeBuilder& b, const std::string& top, unsigned seed) {
    std::string at = top;
    b.dir(at);
    for (int depth = 1; depth <= kDepth; ++depth) {
        for (int i = 0; i < 3; ++i) b.patternFile(at + "/f" + std::to_string(i), 700u * (i + 1), seed + depth * 7 + i);
        b.xattr(at + "/f1", "user.level", std::to_string(depth));
        b.dir(at + "/b");
        b.patternFile(at + "/b/x", 300, seed + depth);
        b.patternFile(at + "/b/y", 5000, seed + depth + 1);
        if (depth < kDepth) {
            at += "/a";
            b.dir(at);
        }
    }
}

std::string level(const std::string& top, int depth) {
    std::string p = top;
    for (int i = 1; i < depth; ++i) p += "/a";
    return p;
}

// The first copy of the source, whole and equal to it.
testing::AssertionResult firstCopyMatches(VolumePair& p) {
    auto first = p.copy("all");
    if (first.status != 0) return testing::AssertionFailure() << "first copy: " << first.err;
    auto d = mltest::compareTrees(p.src.mountPoint(), p.dst.mountPoint());
    if (!d.empty()) return testing::AssertionFailure() << mltest::describeDifferences(d);
    return testing::AssertionSuccess();
}

class DeepTree : public testing::TestWithParam<std::string> {};

}  // namespace

// Changes at many depths of several branches, on both sides: a folder that
// became a file (its target removed while folders beside it are read
// ahead), a folder the source lost, target-only items, a target file
// where the source has a folder, a target folder the source still has
// removed, changed files deep down. One update makes the copy whole and the
// next one finds nothing to do.
TEST_P(DeepTree, UpdatesConvergeWhateverChangedAtAnyDepth) {
    ML_REQUIRE_ROOT();
    VolumePair p("ext4", 64, "ext4", 64);
    mltest::TreeBuilder src(p.src.mountPoint());
    for (unsigned k = 0; k < 4; ++k) branch(src, "c" + std::to_string(k), 100 * k);
    ASSERT_TRUE(firstCopyMatches(p));
    std::vector<std::string> d;

    mltest::TreeBuilder dst(p.dst.mountPoint());
    const fs::path S = p.src.mountPoint(), T = p.dst.mountPoint();
    // Source side.
    fs::remove_all(S / level("c0", 6) / "b");
    src.patternFile(level("c0", 6) + "/b", 4000, 9);
    fs::remove_all(S / level("c1", 10) / "a");
    for (unsigned k = 0; k < 4; ++k) src.patternFile(level("c" + std::to_string(k), 9) + "/f2", 2500, 50 + k);
    src.patternFile(level("c3", 13) + "/b/new", 1200, 77);
    src.dir(level("c3", 4) + "/b/sub");
    src.patternFile(level("c3", 4) + "/b/sub/z", 100, 78);
    // Target side.
    dst.file(level("c2", 3) + "/only-on-target", "stale");
    dst.dir(level("c2", 8) + "/b/extra");
    dst.file(level("c2", 8) + "/b/extra/e", "stale");
    fs::remove_all(T / level("c2", 9) / "a");
    dst.file(level("c2", 9) + "/a", "a file where the source has a folder");
    fs::remove_all(T / level("c3", 11) / "b");
    fs::remove_all(T / level("c1", 12));

    auto second = p.copy(GetParam());
    ASSERT_EQ(second.status, 0) << second.err << second.out;
    d = mltest::compareTrees(S, T);
    EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
    auto third = p.copy(GetParam());
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(copiedItems(third.out), 0) << third.out;
    d = mltest::compareTrees(S, T);
    EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
}

// Attributes and ACLs that changed while size, time, owner and mode stayed:
// only the lists and values the workers read ahead, and the walk's compare of
// them, tell. Each change lies at another depth of another branch, on one
// side or the other, so that most are in folders read ahead across levels.
TEST(DeepTreeAttributes, UpdateFindsEveryAttributeAndACLChangeAtAnyDepth) {
    ML_REQUIRE_ROOT();
    VolumePair p("ext4", 64, "ext4", 64);
    mltest::TreeBuilder src(p.src.mountPoint());
    for (unsigned k = 0; k < 4; ++k) {
        const std::string top = "c" + std::to_string(k);
        branch(src, top, 100 * k);
        for (int depth = 1; depth <= kDepth; ++depth) src.acl(level(top, depth) + "/f0", "u:1234:rw");
    }
    ASSERT_TRUE(firstCopyMatches(p));
    std::vector<std::string> d;

    mltest::TreeBuilder dst(p.dst.mountPoint());
    const fs::path S = p.src.mountPoint(), T = p.dst.mountPoint();
    auto removeAttribute = [](const fs::path& item, const char* name) {
        ASSERT_EQ(removexattr(item.c_str(), name), 0) << item << " " << name;
    };
    // The same mask before and after, so that the mode bits stay as they were.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"target value changed", [&] { dst.xattr(level("c0", 12) + "/f1", "user.level", "wrong"); }},
        {"target attribute added", [&] { dst.xattr(level("c1", 7) + "/f2", "user.extra", "x"); }},
        {"target attribute removed", [&] { removeAttribute(T / level("c2", 14) / "f1", "user.level"); }},
        {"source value changed", [&] { src.xattr(level("c3", 3) + "/f1", "user.level", "changed"); }},
        {"target ACL changed", [&] { dst.acl(level("c2", 13) + "/f0", "u:4321:rw"); }},
        {"target ACL removed", [&] { removeAttribute(T / level("c3", 9) / "f0", "system.posix_acl_access"); }},
        {"source ACL changed", [&] { src.acl(level("c0", 5) + "/f0", "u:2345:rw"); }},
        {"source ACL removed", [&] { removeAttribute(S / level("c1", 11) / "f0", "system.posix_acl_access"); }},
    };
    for (auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        change();
    }
    d = mltest::compareTrees(S, T);
    ASSERT_EQ(d.size(), changes.size()) << mltest::describeDifferences(d);

    auto second = p.copy("different");
    ASSERT_EQ(second.status, 0) << second.err << second.out;
    d = mltest::compareTrees(S, T);
    EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
    auto third = p.copy("different");
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(copiedItems(third.out), 0) << third.out;
}

INSTANTIATE_TEST_SUITE_P(Modes, DeepTree, testing::Values("different", "newer"));
