// The tree comparer finds every kind of difference, and MLCopy repairs each.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>

#include "tests/support/CopyEngineRunner.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"

using namespace mlcopytest;

// Starts from two equal trees, damages the target one kind at a time and looks for the comparer's
// wording after every step. A single copy must then bring the target back to no differences.
TEST(TreeCompare, FindsEveryKindOfDifferenceAndCopiesRepairThem) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume src("ext4", 64, "S"), dst("ext4", 64, "D");
    src.mount();
    dst.mount();
    mltest::TreeBuilder b(src.mountPoint());
    b.buildFullTree(256 * 1024);
    PlatformConfig cfg;
    // Mode "all" rewrites items even when their status looks equal, and -x permits deletion, which
    // the item found only on the target needs.
    auto copy = [&] {
        return runCopy({"-x", "-c", "all", src.mountPoint().string(), dst.mountPoint().string()}, &cfg);
    };
    ASSERT_EQ(copy().status, 0);
    // Without this clean baseline, a difference left by the first copy could be mistaken for one
    // made by a row.
    ASSERT_TRUE(mltest::compareTrees(src.mountPoint(), dst.mountPoint()).empty());
    mltest::TreeBuilder t(dst.mountPoint());
    fs::path T = dst.mountPoint();
    // Puts the old modification time back after a change, so that the change itself has to be
    // noticed without help from a new time. lstat reads a symlink's own status rather than its
    // target's.
    auto keepTimes = [&](const std::string& rel, const std::function<void()>& change) {
        struct stat st {};
        lstat((T / rel).c_str(), &st);
        change();
        t.times(rel, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    };
    // The rows run in order on the same target and are not undone, so later rows see earlier
    // damage: small.txt has already changed several times when the last row links to it.
    struct Row {
        const char* what;
        std::function<void()> change;
    } rows[] = {
        {"mode", [&] { t.mode("small.txt", 0600); }},
        {"owner differs", [&] { t.owner("small.txt", 55, 55); }},
        {"mtime", [&] { t.times("small.txt", 1234, 5); }},
        {"data differs", [&] { keepTimes("small.txt", [&] { t.file("small.txt", "SMALL FILE\n"); }); }},
        {"size differs", [&] { keepTimes("small.txt", [&] { t.file("small.txt", "x"); }); }},
        {"extended attributes differ", [&] { lremovexattr((T / "xattrs").c_str(), "trusted.secret"); }},
        {"access ACL differs", [&] { t.acl("acl/file", "u:999:r"); }},
        {"default ACL differs", [&] { keepTimes("acl/dir", [&] { t.acl("acl/dir", "u:999:r", true); }); }},
        {"flags differ", [&] { t.flags("flags/nodump", "i"); }},
        {"hard-link group split",
         [&] {
             // The copy gets its own inode and the rename puts it under the old name. The content
             // stays the same, but the name leaves its hard-link group and no extra item remains.
             keepTimes("links/two", [&] {
                 fs::copy_file(T / "links/two", T / "links/two.x");
                 fs::rename(T / "links/two.x", T / "links/two");
             });
         }},
        {"filled on target",
         [&] {
             // Written zeros read back exactly like a hole, so the content comparison cannot tell
             // them apart; what changes is that 64 KiB at offset 1 MiB are now allocated.
             keepTimes("sparse/allhole", [&] {
                 int fd = open((T / "sparse/allhole").c_str(), O_WRONLY);
                 std::string zeros(65536, '\0');
                 pwrite(fd, zeros.data(), zeros.size(), 1 << 20);
                 close(fd);
             });
         }},
        {"link text differs",
         [&] {
             fs::remove(T / "sym/rel");
             t.symlink("sym/rel", "../elsewhere");
         }},
        {"only on target", [&] { t.file("extra", "extra\n"); }},
        {"missing on target", [&] { fs::remove(T / "empty"); }},
        {"type differs",
         [&] {
             fs::remove(T / "special/fifo");
             t.file("special/fifo", "");
         }},
        {"device number differs",
         [&] {
             // The number of a device node is fixed when it is created, so the node has to be
             // removed and made again.
             fs::remove(T / "special/null");
             t.device("special/null", false, 1, 5, 0666);
         }},
        {"target links items the source keeps apart",
         [&] {
             // Both names now share one inode on the target, the reverse of the split group above.
             // The tab also puts an unusual name through the comparer.
             fs::remove(T / "odd/tab\tname");
             t.hardLink("small.txt", "odd/tab\tname");
         }},
    };
    // Immutable or append-only items refuse changes even from root, so the flags go before the
    // rows touch that folder.
    mltest::TreeBuilder::clearFlags(T / "flags");
    for (auto& row : rows) {
        row.change();
        // Differences pile up, so the row's text is searched for in the whole description instead
        // of expecting a single entry. A missing kind is reported without stopping the remaining
        // rows.
        auto d = mltest::compareTrees(src.mountPoint(), T);
        EXPECT_NE(mltest::describeDifferences(d, 100).find(row.what), std::string::npos)
            << row.what << " not found in: " << mltest::describeDifferences(d);
    }
    // One copy repairs all of it.
    auto r = copy();
    ASSERT_EQ(r.status, 0) << r.err;
    auto d = mltest::compareTrees(src.mountPoint(), T);
    EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
    // An immutable item cannot be unlinked, so neither tree is left with flags; the copy had set
    // them on the target again.
    mltest::TreeBuilder::clearFlags(src.mountPoint());
    mltest::TreeBuilder::clearFlags(T);
}
