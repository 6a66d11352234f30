// MLCopy against trees that change under it, hard-link groups that change
// between runs, and targets that lose what they accepted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>

#include "tests/support/CopyEngineRunner.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"

using namespace mlcopytest;

namespace {

// A write lease on one source file: the engine's open of it waits until the
// lease is let go, so the walk stops at a known item while the test changes
// the tree behind it.
class LeaseGate {
public:
    explicit LeaseGate(const fs::path& file) {
        sigemptyset(&set_);
        sigaddset(&set_, kSignal);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        fd_ = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0 || fcntl(fd_, F_SETSIG, kSignal) != 0 || fcntl(fd_, F_SETLEASE, F_WRLCK) != 0)
            throw std::runtime_error("lease on " + file.string() + ": " + strerror(errno));
    }
    ~LeaseGate() {
        release();
        pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
    }
    // True once someone opened the file (the walk has reached it).
    bool waitForOpen(int seconds) {
        struct timespec ts {
            seconds, 0
        };
        return sigtimedwait(&set_, nullptr, &ts) == kSignal;
    }
    void release() {
        if (fd_ < 0) return;
        fcntl(fd_, F_SETLEASE, F_UNLCK);
        close(fd_);
        fd_ = -1;
    }

private:
    const int kSignal = SIGRTMIN + 3;
    sigset_t set_{};
    int fd_ = -1;
};

struct ChangeCase {
    const char* name;
    void (*change)(const fs::path& victim);
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

std::string changeName(const testing::TestParamInfo<ChangeCase>& i) { return i.param.name; }

class ItemChangesType : public testing::TestWithParam<ChangeCase> {};

}  // namespace

// A source file that becomes something else between the walk's look at it
// and its copy is passed over like a vanished file: the run neither hangs on
// a pipe nor fails on a folder or a link, and the next run copies what the
// source then holds.
TEST_P(ItemChangesType, WhileTheWalkWaitsBeforeIt) {
    ML_REQUIRE_ROOT();
    VolumePair p;
    mltest::TreeBuilder b(p.src.mountPoint());
    // The walk takes a folder's items oldest first: the gate, then the victim.
    b.file("gate", "gate\n");
    b.times("gate", 1000000000, 0);
    b.file("victim", std::string(70000, 'v'));
    b.times("victim", 1000000100, 0);
    b.file("after", "after\n");
    b.times("after", 1000000200, 0);
    LeaseGate gate(p.src.mountPoint() / "gate");
    CopyProcess run({"-p", "-x", "-c", "all", p.src.mountPoint().string(), p.dst.mountPoint().string()}, &p.cfg);
    ASSERT_TRUE(gate.waitForOpen(30)) << "the walk never reached the gate";
    fs::path victim = p.src.mountPoint() / "victim";
    fs::remove(victim);
    GetParam().change(victim);
    gate.release();
    bool finished = run.waitForOutput("Cloned  ", std::chrono::seconds(30));
    ASSERT_TRUE(finished) << "the copy did not finish: " << run.out() << run.err();
    EXPECT_EQ(run.wait(), 0) << run.err() << run.out();
    EXPECT_EQ(run.err(), "");
    EXPECT_EQ(mltest::readFile(p.dst.mountPoint() / "after"), "after\n");
    auto again = p.copy("different");
    ASSERT_EQ(again.status, 0) << again.err << again.out;
    auto d = mltest::compareTrees(p.src.mountPoint(), p.dst.mountPoint());
    EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ItemChangesType,
    testing::Values(ChangeCase{"Fifo", [](const fs::path& v) { ASSERT_EQ(mkfifo(v.c_str(), 0644), 0); }},
                    ChangeCase{"Folder",
                               [](const fs::path& v) {
                                   fs::create_directory(v);
                                   mltest::writeFile(v / "inside", "inside\n");
                               }},
                    ChangeCase{"SymlinkOutside", [](const fs::path& v) { fs::create_symlink("/etc/passwd", v); }},
                    ChangeCase{"SymlinkToSibling", [](const fs::path& v) { fs::create_symlink("after", v); }}),
    changeName);

namespace {

ino_t inodeOf(const fs::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// A file linked to another that had the same size and time keeps its own
// data: the target copy of the name the group now starts with was another
// file's, and may not become the group's data.
TEST(HardLinkGroups, FileLinkedOverAnotherOfTheSameSizeAndTime) {
    ML_REQUIRE_ROOT();
    VolumePair p;
    mltest::TreeBuilder b(p.src.mountPoint());
    b.file("ma", "AAAA");
    b.file("mb", "BBBB");
    b.times("ma", 1500000000, 250);
    b.times("mb", 1500000000, 250);
    ASSERT_EQ(p.copy("different").status, 0);
    fs::path s = p.src.mountPoint(), t = p.dst.mountPoint();
    fs::remove(s / "mb");
    b.hardLink("ma", "mb");
    for (int run = 0; run < 2; ++run) {
        auto r = p.copy("different");
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_EQ(mltest::readFile(t / "ma"), "AAAA") << "run " << run;
        EXPECT_EQ(mltest::readFile(t / "mb"), "AAAA") << "run " << run;
        EXPECT_EQ(inodeOf(t / "ma"), inodeOf(t / "mb"));
        auto d = mltest::compareTrees(s, t);
        EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
    }
}

// A member that leaves its group on the source (replaced by a copy of
// itself with a mode and an attribute of its own) leaves it on the target
// too, so the others keep their metadata and the next runs copy nothing.
TEST(HardLinkGroups, MemberThatLeftTheGroupConverges) {
    ML_REQUIRE_ROOT();
    VolumePair p;
    mltest::TreeBuilder b(p.src.mountPoint());
    b.file("s1", "linked data\n");
    b.hardLink("s1", "s2");
    b.hardLink("s1", "s3");
    ASSERT_EQ(p.copy("different").status, 0);
    fs::path s = p.src.mountPoint(), t = p.dst.mountPoint();
    auto cp = mltest::sh("cd '" + s.string() + "' && cp -p s2 split.tmp && mv split.tmp s2");
    ASSERT_EQ(cp.status, 0) << cp.err;
    b.mode("s2", 0600);
    b.xattr("s2", "user.split", "yes");
    for (int run = 0; run < 3; ++run) {
        auto r = p.copy("different");
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        if (run > 0) {
            EXPECT_EQ(copiedItems(r.out), 0) << "run " << run << ": " << r.out;
        }
        EXPECT_NE(inodeOf(t / "s2"), inodeOf(t / "s1"));
        EXPECT_EQ(inodeOf(t / "s3"), inodeOf(t / "s1"));
        auto d = mltest::compareTrees(s, t);
        EXPECT_TRUE(d.empty()) << "run " << run << ": " << mltest::describeDifferences(d);
    }
}

// Only a whole volume is a target: a folder below a volume's root is refused
// before anything on that volume is touched, even with deletion asked for.
TEST(TargetOperand, BelowTheVolumeRootIsRefused) {
    ML_REQUIRE_ROOT();
    VolumePair p;
    mltest::writeFile(p.src.mountPoint() / "from-source", "source\n");
    fs::path t = p.dst.mountPoint();
    fs::create_directories(t / "mybackup");
    fs::create_directories(t / "other");
    mltest::writeFile(t / "other/precious", "precious\n");
    mltest::writeFile(t / "plain-file", "plain\n");
    fs::create_symlink("other", t / "link-to-other");
    for (const fs::path& operand : {t / "mybackup", t / "other/precious", t / "link-to-other"}) {
        auto r = runCopy({"-x", "-c", "all", p.src.mountPoint().string(), operand.string()}, &p.cfg);
        EXPECT_EQ(r.status, 1) << operand << r.out;
        EXPECT_EQ(r.err, "The target " + operand.string() + " is not the root of a volume: copy to the volume at " +
                             t.string() + " instead\n")
            << operand;
    }
    EXPECT_EQ(mltest::readFile(t / "other/precious"), "precious\n");
    EXPECT_EQ(mltest::readFile(t / "plain-file"), "plain\n");
    EXPECT_TRUE(fs::is_empty(t / "mybackup"));
    EXPECT_FALSE(fs::exists(t / "from-source"));
}

namespace {

// An ext4 volume whose image lies on a small tmpfs that is all but full: the
// volume takes writes into its cache that the image cannot hold once they
// are written back, as a failing disk does after it accepted them.
class WriteBackFails {
public:
    WriteBackFails() : dir_("mlwbfail") {
        store_ = dir_ / "store";
        mnt_ = dir_ / "mnt";
        fs::create_directories(store_);
        fs::create_directories(mnt_);
        fs::path image = store_ / "target.img";
        must("mount -t tmpfs -o size=24m mlwbfail '" + store_.string() + "'");
        storeMounted_ = true;
        must("truncate -s 256M '" + image.string() +
             "' && mkfs.ext4 -q -F -L Target -E "
             "lazy_itable_init=1,lazy_journal_init=1 '" +
             image.string() + "'");
        loop_ = mltest::run({"losetup", "--find", "--show", image.string()}).out;
        while (!loop_.empty() && loop_.back() == '\n') loop_.pop_back();
        if (loop_.empty()) throw std::runtime_error("losetup failed");
        must("mount -o commit=600,errors=continue " + loop_ + " '" + mnt_.string() + "'");
        mounted_ = true;
        // Leave the image room for a little more than its own metadata.
        must("fallocate -l $(( $(stat -f -c '%a*%S' '" + store_.string() + "') - 1048576 )) '" +
             (store_ / "filler").string() + "'");
    }
    ~WriteBackFails() {
        if (mounted_) mltest::sh("umount '" + mnt_.string() + "' || umount -l '" + mnt_.string() + "'");
        if (!loop_.empty()) mltest::run({"losetup", "-d", loop_});
        if (storeMounted_) mltest::sh("umount '" + store_.string() + "' || umount -l '" + store_.string() + "'");
    }
    const fs::path& mountPoint() const { return mnt_; }

private:
    static void must(const std::string& script) {
        auto r = mltest::sh(script);
        if (r.status != 0) throw std::runtime_error(script + ": " + r.err);
    }
    mltest::TempDir dir_;
    fs::path store_, mnt_;
    std::string loop_;
    bool storeMounted_ = false, mounted_ = false;
};

}  // namespace

// Data the target accepted but could not write back is a failed copy: the run
// ends with a write error on standard error instead of its summary.
TEST(TargetFlush, WriteBackErrorFailsTheRun) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume src("ext4", 48, "Source");
    src.mount();
    mltest::TreeBuilder b(src.mountPoint());
    for (int i = 0; i < 150; ++i) b.patternFile("f" + std::to_string(i), 100 * 1024, static_cast<unsigned>(i + 1));
    WriteBackFails dst;
    PlatformConfig cfg;
    auto r = runCopy({"-p", "-c", "all", src.mountPoint().string(), dst.mountPoint().string()}, &cfg);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("MLCopy: Error copying " + src.mountPoint().string() + " to " + dst.mountPoint().string() +
                         " of type 1 due to error "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Copied  "), std::string::npos) << r.out;
}

namespace {

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

// A copy stopped hard while it replaces a file, or makes a new one, leaves the
// target's previous version, or nothing, under the name: never a file cut
// short, and no half-made file under another name.
TEST(ReplacedFiles, CopyKilledMidFileLeavesThePreviousVersion) {
    ML_REQUIRE_ROOT();
    for (bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "replaced file" : "new file");
        VolumePair p;
        mltest::TreeBuilder b(p.src.mountPoint());
        const std::string before(200000, 'o');
        if (existed) b.file("victim", before);
        b.file("kept", "kept\n");
        ASSERT_EQ(p.copy("all").status, 0);
        b.file("victim", std::string(300000, 'n'));
        b.times("victim", 1000000000, 0);  // first in the walk's order
        auto expected = namesIn(p.dst.mountPoint());
        LeaseGate gate(p.src.mountPoint() / "victim");
        CopyProcess run({"-x", "-c", "all", p.src.mountPoint().string(), p.dst.mountPoint().string()}, &p.cfg);
        ASSERT_TRUE(gate.waitForOpen(30)) << "the walk never reached the file";
        kill(run.pid(), SIGKILL);
        run.wait();
        gate.release();
        if (existed) {
            EXPECT_TRUE(mltest::readFile(p.dst.mountPoint() / "victim") == before);
        }
        EXPECT_EQ(namesIn(p.dst.mountPoint()), expected);
    }
}

// A source file that cannot be read (its data fails the file system's
// checksum) fails its copy, and the target keeps the copy it had of it.
TEST(ReplacedFiles, ReadErrorKeepsThePreviousCopy) {
    ML_REQUIRE_ROOT();
    VolumePair p("btrfs", 160, "ext4", 48);
    mltest::TreeBuilder b(p.src.mountPoint());
    const std::string before(100000, 'o');
    b.file("victim", before);
    auto args =
        std::vector<std::string>{"-x", "-c", "different", p.src.mountPoint().string(), p.dst.mountPoint().string()};
    ASSERT_EQ(runCopy(args, &p.cfg).status, 0);
    // New data with a marker that lets the test find it on the device.
    std::string marker = "mlcopy-unreadable-block-";
    std::string data;
    while (data.size() < 256 * 1024) data += marker;
    b.file("victim", data);
    ASSERT_EQ(mltest::sh("sync -f '" + p.src.mountPoint().string() + "'").status, 0);
    {
        int fd = open(p.src.image().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string buf(1 << 20, '\0');
        off_t found = -1;
        for (off_t at = 0; found < 0; at += static_cast<off_t>(buf.size()) - 64) {
            ssize_t n = pread(fd, buf.data(), buf.size(), at);
            if (n <= 0) break;
            size_t k = std::string_view(buf.data(), static_cast<size_t>(n)).find(marker);
            if (k != std::string::npos) found = at + static_cast<off_t>(k);
        }
        ASSERT_GE(found, 0) << "marker not found on the source device";
        std::string junk(8192, 'X');
        ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), found), static_cast<ssize_t>(junk.size()));
        fsync(fd);
        close(fd);
        int vf = open((p.src.mountPoint() / "victim").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(vf, 0);
        posix_fadvise(vf, 0, 0, POSIX_FADV_DONTNEED);
        char c[4096];
        ssize_t n = pread(vf, c, sizeof c, 0);
        int err = errno;
        close(vf);
        if (n >= 0) GTEST_SKIP() << "the damaged block still reads";
        ASSERT_EQ(err, EIO);
    }
    auto r = runCopy(args, &p.cfg);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    EXPECT_TRUE(mltest::readFile(p.dst.mountPoint() / "victim") == before);
    EXPECT_EQ(namesIn(p.dst.mountPoint()), (std::vector<std::string>{"lost+found", "victim"}));
}

// Edits within one second that keep the size are copied: both volumes keep
// nanoseconds, and the compare looks at them.
TEST(SameSecondEdits, AreCopiedInTheDifferentAndNewerModes) {
    ML_REQUIRE_ROOT();
    VolumePair p;
    mltest::TreeBuilder b(p.src.mountPoint());
    b.file("f", "1111");
    b.times("f", 1500000000, 100);
    ASSERT_EQ(p.copy("different").status, 0);
    struct Step {
        const char* mode;
        const char* data;
        long nsec;
    } steps[] = {{"different", "2222", 200}, {"newer", "3333", 300}, {"different", "4444", 250}};
    for (auto& st : steps) {
        b.file("f", st.data);
        b.times("f", 1500000000, st.nsec);
        auto r = p.copy(st.mode);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mltest::readFile(p.dst.mountPoint() / "f"), st.data) << st.mode;
        EXPECT_EQ(copiedItems(r.out), 1) << st.mode << ": " << r.out;
    }
    // A target edited to be newer within the same second stays in the newer mode.
    mltest::TreeBuilder(p.dst.mountPoint()).file("f", "tttt");
    mltest::TreeBuilder(p.dst.mountPoint()).times("f", 1500000000, 900);
    ASSERT_EQ(p.copy("newer").status, 0);
    EXPECT_EQ(mltest::readFile(p.dst.mountPoint() / "f"), "tttt");
}

// A target whose inodes keep whole seconds only (ext4 with 128-byte inodes)
// is compared by seconds: an unchanged tree is not copied again every run.
TEST(SameSecondEdits, SecondsOnlyTargetStillConverges) {
    ML_REQUIRE_ROOT();
    VolumePair p("ext4", 48, "ext4", 48, {"-I", "128"});
    mltest::TreeBuilder b(p.src.mountPoint());
    b.file("f", "data\n");
    b.times("f", 1500000000, 123456789);
    auto args = std::vector<std::string>{
        "-p", "-x", "-c", "different", p.src.mountPoint().string(), p.dst.mountPoint().string()};
    ASSERT_EQ(runCopy(args, &p.cfg).status, 0);
    struct stat st {};
    ASSERT_EQ(stat((p.dst.mountPoint() / "f").c_str(), &st), 0);
    ASSERT_EQ(st.st_mtim.tv_nsec, 0) << "this target keeps nanoseconds after all";
    auto again = runCopy(args, &p.cfg);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(copiedItems(again.out), 0) << again.out;
}

// A source folder that became a symbolic link is copied as that link unless
// the link names the target item itself or a folder above it (whole path
// components): a link whose text only begins like the target's path is no
// such link.
TEST(SymlinkOverOriginal, ComparedByPathComponents) {
    ML_REQUIRE_ROOT();
    VolumePair p;
    const std::string t = p.dst.mountPoint().string();
    const std::string first = t.substr(0, t.find('/', 1));  // "/tmp" of "/tmp/..."
    struct Row {
        std::string text;
        bool refused;
    } rows[] = {{t + "/d2", false},   {first.substr(0, first.size() - 1), false},
                {first + "x", false}, {t, true},
                {t + "/", true},      {t + "/d2l", true}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.text);
        fs::path s = p.src.mountPoint() / "d2l";
        fs::remove_all(s);
        fs::create_directory(s);
        mltest::writeFile(s / "inside", "inside\n");
        ASSERT_EQ(p.copy("different").status, 0);
        fs::remove_all(s);
        fs::create_symlink(row.text, s);
        auto r = p.copy("different");
        ASSERT_EQ(r.status, 0) << r.err;
        bool said = r.out.find("Did not COPY shared-item " + s.string() +
                               " because it would have overwritten the original") != std::string::npos;
        EXPECT_EQ(said, row.refused) << r.out;
        fs::path d = p.dst.mountPoint() / "d2l";
        if (row.refused) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(d)));
        } else {
            ASSERT_TRUE(fs::is_symlink(fs::symlink_status(d)));
            EXPECT_EQ(fs::read_symlink(d).string(), row.text);
            auto again = p.copy("different");
            EXPECT_EQ(copiedItems(again.out), 0) << again.out;
        }
    }
}

// A socket node is made on the target with its owner, mode and times, so a
// tree that holds one converges like any other.
TEST(Sockets, AreMadeAndConverge) {
    ML_REQUIRE_ROOT();
    VolumePair p;
    fs::path s = p.src.mountPoint();
    fs::create_directory(s / "run");
    ASSERT_EQ(mknod((s / "run/control").c_str(), S_IFSOCK | 0660, 0), 0);
    ASSERT_EQ(chown((s / "run/control").c_str(), 1234, 4321), 0);
    mltest::TreeBuilder(s).times("run/control", 1500000000, 5);
    auto r = p.copy("different");
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat((p.dst.mountPoint() / "run/control").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    auto d = mltest::compareTrees(s, p.dst.mountPoint());
    EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
    auto again = p.copy("different");
    EXPECT_EQ(copiedItems(again.out), 0) << again.out;
}

namespace {

// Folders and a file below a root, made one level at a time through folder
// descriptors, so that their path may be longer than any path the kernel
// takes whole.
int openChain(const fs::path& root, const std::vector<std::string>& names, bool create) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto& n : names) {
        if (fd < 0) return -1;
        if (create) mkdirat(fd, n.c_str(), 0755);
        int next = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    return fd;
}

std::string readAt(int dirfd, const char* name) {
    int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    std::string s(4096, '\0');
    ssize_t n = read(fd, s.data(), s.size());
    close(fd);
    return s.substr(0, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

// Items far below the root, at paths longer than the kernel takes in one
// call, are copied like any other: every operation is relative to a folder.
TEST(LongPaths, ItemsBeyondPathMaxAreCopied) {
    ML_REQUIRE_ROOT();
    VolumePair p;
    std::vector<std::string> names;
    for (int i = 0; i < 22; ++i) names.push_back(std::string(200, static_cast<char>('a' + i)));
    ASSERT_GT(p.src.mountPoint().string().size() + 22 * 201, static_cast<size_t>(PATH_MAX));
    int sfd = openChain(p.src.mountPoint(), names, true);
    ASSERT_GE(sfd, 0);
    int f = openat(sfd, "deep.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "deep\n", 5), 5);
    close(f);
    // A second link near the root, reached after the deep one: the group's
    // first copy lies at a path longer than the kernel takes whole.
    ASSERT_EQ(linkat(sfd, "deep.txt", AT_FDCWD, (p.src.mountPoint() / "zlink").c_str(), 0), 0);
    mltest::TreeBuilder(p.src.mountPoint()).times("zlink", 1600000000, 0);
    // And one at about 3,860 bytes, where walks give up on a folder.
    std::vector<std::string> mid(names.begin(), names.begin() + 19);
    mid.push_back(std::string(3860 - 19 * 201 - p.src.mountPoint().string().size(), 'm'));
    int mfd = openChain(p.src.mountPoint(), mid, true);
    ASSERT_GE(mfd, 0);
    f = openat(mfd, "mid.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "mid\n", 4), 4);
    close(f);
    close(mfd);
    close(sfd);
    mltest::TreeBuilder(p.src.mountPoint()).times(names[0], 1000000000, 0);
    auto r = p.copy("different");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    int tfd = openChain(p.dst.mountPoint(), names, false);
    ASSERT_GE(tfd, 0) << "the deep folders are missing on the target";
    EXPECT_EQ(readAt(tfd, "deep.txt"), "deep\n");
    struct stat deep {
    }, near{};
    EXPECT_EQ(fstatat(tfd, "deep.txt", &deep, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(lstat((p.dst.mountPoint() / "zlink").c_str(), &near), 0);
    EXPECT_EQ(deep.st_ino, near.st_ino) << "the hard link was not made";
    close(tfd);
    tfd = openChain(p.dst.mountPoint(), mid, false);
    ASSERT_GE(tfd, 0);
    EXPECT_EQ(readAt(tfd, "mid.txt"), "mid\n");
    close(tfd);
    auto again = p.copy("different");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(copiedItems(again.out), 0) << again.out;
    // Deleted on the source, the deep items go from the target as well.
    ASSERT_EQ(mltest::sh("cd '" + p.src.mountPoint().string() + "' && rm -rf " + names[0]).status, 0);
    auto gone = p.copy("different");
    ASSERT_EQ(gone.status, 0) << gone.err << gone.out;
    EXPECT_FALSE(fs::exists(p.dst.mountPoint() / names[0]));
}

// Subvolumes of a btrfs source are parts of the same volume: their contents
// are copied as folders, their hard links kept apart from the top level's
// (btrfs numbers the inodes of each subvolume afresh). A subvolume on the
// target where the source has a folder is descended like that folder.
TEST(BtrfsSubvolumes, AreFoldersOnBothSides) {
    ML_REQUIRE_ROOT();
    if (!mltest::haveTool("btrfs")) GTEST_SKIP() << "no btrfs tool";
    VolumePair p("btrfs", 160, "btrfs", 160);
    fs::path s = p.src.mountPoint(), t = p.dst.mountPoint();
    auto must = [](const std::string& script) {
        auto r = mltest::sh(script);
        ASSERT_EQ(r.status, 0) << script << ": " << r.err;
    };
    // The first file of the top level and of a new subvolume get the same inode number.
    mltest::TreeBuilder b(s);
    b.file("top", "top level data\n");
    b.hardLink("top", "top2");
    must("btrfs -q subvolume create '" + (s / "sub").string() + "'");
    b.file("sub/inner", "subvolume data\n");
    b.hardLink("sub/inner", "sub/inner2");
    b.dir("shared");
    b.file("shared/kept", "kept\n");
    struct stat a {
    }, c{};
    ASSERT_EQ(lstat((s / "top").c_str(), &a), 0);
    ASSERT_EQ(lstat((s / "sub/inner").c_str(), &c), 0);
    must("btrfs -q subvolume create '" + (t / "shared").string() + "'");
    mltest::writeFile(t / "shared/stale", "only on the target\n");
    auto args = std::vector<std::string>{"-p", "-x", "-c", "different", s.string(), t.string()};
    auto r = runCopy(args, &p.cfg);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mltest::readFile(t / "sub/inner"), "subvolume data\n");
    EXPECT_EQ(mltest::readFile(t / "sub/inner2"), "subvolume data\n");
    EXPECT_EQ(mltest::readFile(t / "top2"), "top level data\n");
    EXPECT_EQ(inodeOf(t / "sub/inner"), inodeOf(t / "sub/inner2"));
    EXPECT_EQ(inodeOf(t / "top"), inodeOf(t / "top2"));
    EXPECT_EQ(mltest::readFile(t / "shared/kept"), "kept\n");
    EXPECT_FALSE(fs::exists(t / "shared/stale"));
    mltest::CompareOptions o;
    o.compareHardLinks = false;  // groups are told apart by inode number alone there
    auto d = mltest::compareTrees(s, t, o);
    EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
    auto again = runCopy(args, &p.cfg);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(copiedItems(again.out), 0) << again.out;
    if (a.st_ino != c.st_ino) std::cout << "note: the two first files did not share an inode number\n";
}

namespace {

// A blkio group that reads a block device no faster than `bytesPerSecond`;
// processes started while the test is in it are throttled too.
class ReadThrottle {
public:
    ReadThrottle(const std::string& device, uint64_t bytesPerSecond) {
        dir_ = fs::path("/sys/fs/cgroup/blkio") / ("mltest-throttle-" + std::to_string(getpid()));
        if (!fs::exists(dir_.parent_path() / "blkio.throttle.read_bps_device")) return;
        fs::create_directory(dir_);
        struct stat st {};
        if (stat(device.c_str(), &st) != 0) return;
        mltest::writeFile(dir_ / "blkio.throttle.read_bps_device", std::to_string(major(st.st_rdev)) + ":" +
                                                                       std::to_string(minor(st.st_rdev)) + " " +
                                                                       std::to_string(bytesPerSecond) + "\n");
        ok_ = true;
    }
    ~ReadThrottle() {
        leave();
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    bool ok() const { return ok_; }
    void enter() { mltest::writeFile(dir_ / "cgroup.procs", std::to_string(getpid()) + "\n"); }
    void leave() {
        if (ok_) mltest::writeFile(dir_.parent_path() / "cgroup.procs", std::to_string(getpid()) + "\n");
    }

private:
    fs::path dir_;
    bool ok_ = false;
};

}  // namespace

// While workers copy a large file the progress line keeps coming, about once
// a second, its fraction growing with the data copied; 1.0000 comes at the end.
TEST(Progress, FollowsTheDataOfLargeFilesCopiedByWorkers) {
    ML_REQUIRE_ROOT();
    VolumePair p("ext4", 200, "ext4", 200);
    mltest::TreeBuilder(p.src.mountPoint()).patternFile("large", 120u << 20, 7);
    ASSERT_EQ(mltest::sh("sync -f '" + p.src.mountPoint().string() + "'").status, 0);
    int fd = open((p.src.mountPoint() / "large").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
    ReadThrottle throttle(p.src.device(), 40u << 20);
    if (!throttle.ok()) GTEST_SKIP() << "no blkio throttling here";
    throttle.enter();
    CopyProcess run({"-p", "-c", "all", p.src.mountPoint().string(), p.dst.mountPoint().string()}, &p.cfg);
    throttle.leave();
    ASSERT_EQ(run.wait(), 0) << run.err();
    std::vector<std::pair<double, long>> lines;  // fraction, seconds
    std::istringstream in(run.out());
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(":PROGRESS:", 0) != 0) continue;
        std::vector<std::string> f;
        std::istringstream fields(line.substr(10));
        for (std::string x; std::getline(fields, x, ':');) f.push_back(x);
        ASSERT_EQ(f.size(), 9u) << line;
        lines.emplace_back(std::stod(f[0]), std::stol(f[8]));
    }
    ASSERT_GE(lines.size(), 2u) << run.out();
    // The last line is 1.0000 unless the one before it came in the same second
    // and less than a hundredth behind.
    EXPECT_GE(lines.back().first, 0.99) << run.out();
    std::set<long> secondsWhileCopying;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_LT(lines[i].first, 1.0) << "line " << i << " of " << run.out();
        if (i > 0) {
            EXPECT_GE(lines[i].first, lines[i - 1].first) << run.out();
        }
        if (lines[i].first > 0.05 && lines[i].first < 0.95) secondsWhileCopying.insert(lines[i].second);
    }
    EXPECT_GE(secondsWhileCopying.size(), 2u) << "no progress while the data was copied: " << run.out();
}

namespace {

// The data ranges of a file, as SEEK_DATA and SEEK_HOLE find them.
std::vector<std::pair<off_t, off_t>> dataRanges(const fs::path& p) {
    std::vector<std::pair<off_t, off_t>> v;
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return v;
    off_t end = lseek(fd, 0, SEEK_END);
    for (off_t at = 0; at < end;) {
        off_t d = lseek(fd, at, SEEK_DATA);
        if (d < 0) break;
        off_t h = lseek(fd, d, SEEK_HOLE);
        v.emplace_back(d, h);
        at = h;
    }
    close(fd);
    return v;
}

class SparseTarget : public testing::TestWithParam<std::string> {};

}  // namespace

// A sparse file keeps its data ranges and allocates no more than the source
// on every target file system, also when its data starts at odd offsets
// (xfs keeps preallocation after data written at the end of a file).
TEST_P(SparseTarget, DataRangesAndAllocationMatchTheSource) {
    ML_REQUIRE_ROOT();
    const std::string fsType = GetParam();
    VolumePair p("ext4", 96, fsType, fsType == "xfs" ? 320 : fsType == "btrfs" ? 160 : 96);
    const uint64_t k64 = 64 << 10, m = 1 << 20;
    mltest::TreeBuilder(p.src.mountPoint())
        .sparseFile("sparse", 256 * m, {{4096, k64}, {64 * m + 4096, k64}, {200 * m + 4096, k64}});
    auto r = runCopy({"-c", "all", p.src.mountPoint().string(), p.dst.mountPoint().string()}, &p.cfg);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat s {
    }, t{};
    ASSERT_EQ(stat((p.src.mountPoint() / "sparse").c_str(), &s), 0);
    ASSERT_EQ(stat((p.dst.mountPoint() / "sparse").c_str(), &t), 0);
    EXPECT_EQ(t.st_size, s.st_size);
    EXPECT_LE(t.st_blocks, s.st_blocks) << "source " << s.st_blocks * 512 / 1024 << " KiB, target "
                                        << t.st_blocks * 512 / 1024 << " KiB";
    EXPECT_EQ(dataRanges(p.dst.mountPoint() / "sparse"), dataRanges(p.src.mountPoint() / "sparse"));
    EXPECT_TRUE(mltest::readFile(p.dst.mountPoint() / "sparse") == mltest::readFile(p.src.mountPoint() / "sparse"));
}

INSTANTIATE_TEST_SUITE_P(Volumes, SparseTarget, testing::Values("ext4", "xfs", "btrfs"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

// The stand-ins of the tools a Time Machine folder and a stop run exist and
// say nothing, so no line on standard error fails the run.
TEST(SmallFaults, TimeMachineFolderRunsTheKextToolsQuietly) {
    ML_REQUIRE_ROOT();
    VolumePair p;
    mltest::TreeBuilder b(p.src.mountPoint());
    b.dir("Backups.backupdb");
    b.dir("Backups.backupdb/machine");
    b.file("Backups.backupdb/machine/entry", "entry\n");
    auto r = p.copy("different");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mltest::readFile(p.dst.mountPoint() / "Backups.backupdb/machine/entry"), "entry\n");
}

// How many fatal reports a run's error output holds.
static size_t fatalReports(const std::string& err) {
    size_t reports = 0;
    for (size_t at = err.find("MLCopy: "); at != std::string::npos; at = err.find("MLCopy: ", at + 1)) ++reports;
    return reports;
}

// Several copies that fail at once on a full target end the run with one
// fatal report, not one per copy.
TEST(SmallFaults, FullTargetWithoutDeletionReportsOnce) {
    ML_REQUIRE_ROOT();
    VolumePair p("ext4", 96, "ext4", 16);
    mltest::TreeBuilder b(p.src.mountPoint());
    for (int i = 0; i < 60; ++i) b.patternFile("f" + std::to_string(i), 1 << 20, static_cast<unsigned>(i + 1));
    auto r = runCopy({"-c", "all", p.src.mountPoint().string(), p.dst.mountPoint().string()}, &p.cfg);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(fatalReports(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

// A target that runs out of inodes fails the run with the error of the file
// that found it so, however many copies were being opened at once, and leaves
// no half-made copy behind.
TEST(SmallFaults, TargetOutOfInodesFailsTheRunOnce) {
    ML_REQUIRE_ROOT();
    VolumePair p("ext4", 48, "ext4", 48, {"-N", "128"});
    mltest::TreeBuilder b(p.src.mountPoint());
    for (int d = 0; d < 4; ++d) {
        std::string dir = "d" + std::to_string(d);
        b.dir(dir);
        for (int i = 0; i < 100; ++i) b.file(dir + "/f" + std::to_string(i), "x" + std::to_string(i) + "\n");
    }
    auto r = runCopy({"-c", "all", p.src.mountPoint().string(), p.dst.mountPoint().string()}, &p.cfg);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(fatalReports(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error copying "), std::string::npos) << r.err;
    size_t copied = 0;
    for (const auto& e : fs::recursive_directory_iterator(p.dst.mountPoint())) {
        EXPECT_EQ(e.path().filename().string().rfind(".mlcopy-", 0), std::string::npos) << e.path();
        if (e.is_regular_file()) {
            ++copied;
            auto rel = fs::relative(e.path(), p.dst.mountPoint());
            EXPECT_EQ(mltest::readFile(e.path()), mltest::readFile(p.src.mountPoint() / rel)) << rel;
        }
    }
    EXPECT_GT(copied, 0u);
    EXPECT_LT(copied, 400u);
}

// Pipes and device nodes keep their extended attributes (only trusted and
// security ones are allowed there), and a change to one is copied.
TEST(SmallFaults, AttributesOfPipesAndDevicesAreCopied) {
    ML_REQUIRE_ROOT();
    VolumePair p;
    mltest::TreeBuilder b(p.src.mountPoint());
    b.fifo("pipe");
    b.device("null-like", false, 1, 3);
    b.xattr("pipe", "trusted.pipe-note", "for the pipe");
    b.xattr("null-like", "trusted.dev-note", "for the device");
    ASSERT_EQ(p.copy("different").status, 0);
    auto d = mltest::compareTrees(p.src.mountPoint(), p.dst.mountPoint());
    EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
    b.xattr("pipe", "trusted.pipe-note", "changed");
    auto r = p.copy("different");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(copiedItems(r.out), 1) << r.out;
    d = mltest::compareTrees(p.src.mountPoint(), p.dst.mountPoint());
    EXPECT_TRUE(d.empty()) << mltest::describeDifferences(d);
}
