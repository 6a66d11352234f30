// Extent-by-extent data copy: holes stay holes, the handler sees each step,
// a shrinking source is an error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "copyengine/item/CopyFile.h"
#include "copyengine/item/MLFSItemInfoACL.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"

using namespace mlcopy;

namespace {

// Two of the six values of a handler call. The tests expect 4096 bytes of data to give 8 blocks
// and a hole to give 0.
struct Step {
    int64_t bytes, blocks;
};

// Built anew by each CopyFile test: a temporary folder, a source and a destination path in it, a 1
// MiB buffer, and the steps and error of a copy. dir must stay declared before src and dst, whose
// initializers use it.
struct Files {
    mltest::TempDir dir{"mlcopyfile"};
    std::string src = (dir / "src").string(), dst = (dir / "dst").string();
    std::vector<char> buffer = std::vector<char>(1 << 20);
    std::vector<Step> steps;
    MLError error;
    // Clears the steps first, so a test can copy several times and count each copy on its own.
    bool copy(bool ignoreSparse = false) {
        steps.clear();
        return CopyFile::copyDataExtentsFromFilePath(src, dst, buffer.data(), buffer.size(), ignoreSparse, &error,
                                                     [this](int64_t, int64_t, int64_t b, int64_t k, int64_t, int64_t) {
                                                         steps.push_back({b, k});
                                                     });
    }
};

}  // namespace

TEST(CopyFile, ExtentsAndHandlerSteps) {
    Files f;
    mltest::TreeBuilder b(f.dir.path());
    // 4 KiB of data, a hole of 1 MiB, 4 KiB of data.
    b.sparseFile("src", (1 << 20) + 8192, {{0, 4096}, {(1 << 20) + 4096, 4096}});
    int fd = open(f.src.c_str(), O_RDONLY);
    ExtentsIterator it(fd, (1 << 20) + 8192);
    std::vector<Extent> ex;
    while (auto e = it.next()) ex.push_back(*e);
    close(fd);
    // The extents cover the file without a gap: data up to 4096, the hole up to 1052672, then data
    // up to the end at 1056768.
    ASSERT_EQ(ex.size(), 3u);
    EXPECT_EQ(ex[0], (Extent{ExtentType::Data, 0, 4096}));
    EXPECT_EQ(ex[1], (Extent{ExtentType::Hole, 4096, 1 << 20}));
    EXPECT_EQ(ex[2], (Extent{ExtentType::Data, (1 << 20) + 4096, 4096}));
    EXPECT_EQ(ex[1].description(), "Hole: at offset 4096 of size 1048576");

    ASSERT_TRUE(f.copy()) << f.error.localizedDescription;
    // The hole gets a handler call too, but adds no blocks; each piece of data adds 4096 / 512 =
    // 8.
    ASSERT_EQ(f.steps.size(), 3u);
    EXPECT_EQ(f.steps[0].blocks, 8);
    EXPECT_EQ(f.steps[1].blocks, 0);
    EXPECT_EQ(f.steps[2].blocks, 8);
    // A hole reads as zeros, so comparing the contents alone could not tell whether it was kept.
    // The block count below does that.
    EXPECT_TRUE(mltest::readFile(f.src) == mltest::readFile(f.dst));
    struct stat st {};
    stat(f.dst.c_str(), &st);
    // The bound leaves room for allocation units larger than the 8 KiB of data, yet lies far below
    // the 1 MiB a written hole would take.
    EXPECT_LT(st.st_blocks * 512, 64 * 1024);  // the hole was not written
}

TEST(CopyFile, WholeHoleEmptyBigAndIgnoreSparse) {
    Files f;
    mltest::TreeBuilder b(f.dir.path());
    // With no data at all, the length of 4 MiB has to come from setting the size, not from
    // writing. Size and allocated blocks are therefore checked separately.
    b.sparseFile("src", 4 << 20, {});
    ASSERT_TRUE(f.copy());
    struct stat st {};
    stat(f.dst.c_str(), &st);
    EXPECT_EQ(st.st_size, 4 << 20);
    EXPECT_EQ(st.st_blocks, 0);

    // The destination still holds 4 MiB from the copy before, so the size of 0 also shows that an
    // existing target is cut to length. An empty file has no extents and so no steps.
    b.file("src", "");
    ASSERT_TRUE(f.copy());
    EXPECT_TRUE(f.steps.empty());
    stat(f.dst.c_str(), &st);
    EXPECT_EQ(st.st_size, 0);

    // 3 MiB of data through the 1 MiB buffer: three full steps.
    b.patternFile("src", 3 << 20, 9);
    ASSERT_TRUE(f.copy());
    ASSERT_EQ(f.steps.size(), 3u);
    // Each step fills the buffer: 1048576 / 512 = 2048 blocks.
    for (auto& s : f.steps) {
        EXPECT_EQ(s.bytes, 1 << 20);
        EXPECT_EQ(s.blocks, 2048);
    }
    EXPECT_TRUE(mltest::readFile(f.src) == mltest::readFile(f.dst));

    b.file("src", std::string(100, 'x'));
    ASSERT_TRUE(f.copy());
    ASSERT_EQ(f.steps.size(), 1u);
    EXPECT_EQ(f.steps[0].blocks, 0);  // 100 bytes are no whole block

    // Ignoring sparseness writes the holes as data.
    b.sparseFile("src", 2 << 20, {{0, 4096}});
    ASSERT_TRUE(f.copy(true));
    stat(f.dst.c_str(), &st);
    // The source has 4 KiB of data in its 2 MiB; the target must have at least the full 2 MiB
    // allocated.
    EXPECT_GE(st.st_blocks * 512, 2 << 20);
}

TEST(CopyFile, ShrinkingSourceIsAnError) {
    Files f;
    mltest::TreeBuilder b(f.dir.path());
    b.patternFile("src", 1 << 20, 4);
    int sfd = open(f.src.c_str(), O_RDONLY);
    int tfd = open(f.dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The source loses its second half after the copy looked at its size.
    bool truncated = false;
    // 1 MiB through 64 KiB would take 16 steps. The cut to 512 KiB comes at the first handler
    // call, so the data runs out after about half of them, well before the size seen at the start.
    std::vector<char> small(64 * 1024);
    bool ok = CopyFile::copyDataExtents(sfd, tfd, f.src, f.dst, small.data(), small.size(), true, &f.error,
                                        [&](int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) {
                                            if (!truncated) {
                                                truncated = true;
                                                truncate(f.src.c_str(), 512 * 1024);
                                            }
                                        });
    close(sfd);
    close(tfd);
    EXPECT_FALSE(ok);
    // A read at the end of a file returns 0 and sets no errno, so the copy has to supply this code
    // itself. The path key shows that the reading side failed.
    EXPECT_EQ(f.error.code, ENODATA);
    EXPECT_EQ(f.error.userInfo.count("MLFileReadPath"), 1u);
}

TEST(CopyFile, MissingSourceAndUnwritableTargetName) {
    Files f;
    // Nothing has been created at src yet, so opening it for reading fails.
    EXPECT_FALSE(f.copy());
    EXPECT_EQ(f.error.code, ENOENT);
    EXPECT_EQ(f.error.userInfo.at("MLFileOpenReadPath"), f.src);
    mltest::writeFile(f.src, "x");
    // The source is readable now, but the target's parent folders do not exist, so opening for
    // writing fails. The different userInfo key tells the two cases apart.
    f.dst = (f.dir / "no/such/folder/dst").string();
    EXPECT_FALSE(f.copy());
    EXPECT_EQ(f.error.userInfo.at("MLFileOpenWritePath"), f.dst);
}

TEST(ACLs, EqualityWriteAndRemove) {
    mltest::TempDir d("mlacl");
    mltest::TreeBuilder b(d.path());
    b.file("a", "a");
    b.file("b", "b");
    b.file("c", "c");
    b.acl("a", "u:1234:r");
    b.acl("b", "u:1234:r");
    b.acl("c", "u:1234:r,u:2345:r");
    auto a = MLFSItemInfoACL::forPath((d / "a").string());
    auto bb = MLFSItemInfoACL::forPath((d / "b").string());
    auto c = MLFSItemInfoACL::forPath((d / "c").string());
    MLFSItemInfoACL none;
    EXPECT_TRUE(a.hasList());
    EXPECT_TRUE(a.isEqualToACL(bb));
    EXPECT_FALSE(a.isEqualToACL(c));  // one entry more
    EXPECT_FALSE(a.isEqualToACL(none));
    // Two absent lists are equal, so items without a list do not count as different.
    EXPECT_TRUE(none.isEqualToACL(MLFSItemInfoACL()));
    // One entry was set but five are listed: owner, group and others come from the file's mode,
    // here 0644, and a named user also requires a mask. The mask is the union of the named user's
    // and the group's rights, r-- and r--.
    EXPECT_EQ(a.stringRepresentation(), "u::rw-,u:1234:r--,g::r--,m::r--,o::r--");

    // A folder's default list travels with it.
    b.dir("src");
    b.dir("dst");
    b.acl("src", "u:1234:rx", true);
    int sfd = open((d / "src").c_str(), O_RDONLY | O_DIRECTORY);
    int tfd = open((d / "dst").c_str(), O_RDONLY | O_DIRECTORY);
    auto s = MLFSItemInfoACL::forFd(sfd, true);
    MLError err;
    ASSERT_TRUE(s.writeToFd(tfd, true, "dst", &err)) << err.localizedDescription;
    // Read back from the descriptor, so the check covers what the folder really holds after the
    // write.
    EXPECT_TRUE(MLFSItemInfoACL::forFd(tfd, true).isEqualToACL(s));
    ASSERT_TRUE(MLFSItemInfoACL::removeACLsFromFd(tfd, true, "dst", &err));
    // The rights of the folder's mode remain after the removal, but they do not count as a list.
    EXPECT_FALSE(MLFSItemInfoACL::forFd(tfd, true).hasList());
    // A symbolic link has no list of its own.
    b.symlink("link", "a");
    // The link points to a, which has a list, so a lookup that followed the link would answer
    // true.
    EXPECT_FALSE(MLFSItemInfoACL::forPath((d / "link").string()).hasList());
    close(sfd);
    close(tfd);
}
