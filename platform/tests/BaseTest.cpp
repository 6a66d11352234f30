/*
 * Checks the small building blocks of the platform code against real files, descriptors and
 * processes: text splitting, owned descriptors, scope guards, error texts, whole-file reading,
 * atomic replacement and process descriptors. The file tests work in temporary folders and compare
 * both the content and what else lies in the folder, so a forgotten temporary file fails them. The
 * ownership test is skipped unless run as root, because it hands files to another user. Several
 * checks read errno directly after the call that sets it, so no other call may come between.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/base/Posix.h"
#include "platform/base/ScopeExit.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

struct SplitCase {
    std::string text;
    std::vector<std::string> lines;
};

class SplitLinesTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitLinesTest, Splits) { EXPECT_EQ(splitLines(GetParam().text), GetParam().lines); }

// A newline ends a line and does not start another: "a\n" gives one line, "\n" gives one empty
// line and empty text gives none. A carriage return is dropped only directly before a newline, so
// "a\rb\n" stays the single line "a\rb".
INSTANTIATE_TEST_SUITE_P(Cases, SplitLinesTest,
                         ::testing::Values(SplitCase{"", {}}, SplitCase{"\n", {""}}, SplitCase{"a", {"a"}},
                                           SplitCase{"a\n", {"a"}}, SplitCase{"a\nb", {"a", "b"}},
                                           SplitCase{"a\n\nb\n", {"a", "", "b"}}, SplitCase{"a\r\nb\r\n", {"a", "b"}},
                                           SplitCase{"a\rb\n", {"a\rb"}}, SplitCase{"\n\n", {"", ""}}));

// Spaces, tabs and newlines all separate, and a run of them counts once. Blanks at either end
// yield no empty field, so text of blanks alone gives an empty list.
TEST(Base, SplitFieldsSplitsAtRunsOfBlanks) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> fields;
    };
    for (const Case& c : std::vector<Case>{{"", {}},
                                           {" \t\n ", {}},
                                           {"a", {"a"}},
                                           {"  S 1  23\t4\n", {"S", "1", "23", "4"}},
                                           {"8 0 loop0 12 0 96 3\n", {"8", "0", "loop0", "12", "0", "96", "3"}}})
        EXPECT_EQ(splitFields(c.text), c.fields) << c.text;
}

TEST(Base, SplitLinesKeepsCarriageReturnsWhenAsked) {
    // Only newlines split here. The middle line is a lone "\r" and not empty, and the last one
    // keeps its "\r" though no newline follows.
    EXPECT_EQ(splitLines("a\r\n\r\nb\r", CarriageReturn::keep), (std::vector<std::string>{"a\r", "\r", "b\r"}));
    EXPECT_EQ(splitLines("a\r\n\nb\n", CarriageReturn::keep), (std::vector<std::string>{"a\r", "", "b"}));
}

// Names are sorted because a directory iterator gives no fixed order. Hidden files are listed too,
// so a temporary file with a leading dot would show up.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Base, UniqueFdClosesAndMovesOwnership) {
    // Kept outside the block so that the bare number can still be probed after its owners are
    // destroyed.
    int raw;
    {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        raw = fd.get();
        UniqueFd moved = std::move(fd);
        // The source must be empty after the move, or both destructors would close the same
        // number, the second perhaps hitting a descriptor opened in the meantime.
        EXPECT_FALSE(fd);
        EXPECT_EQ(moved.get(), raw);
        EXPECT_NE(::fcntl(raw, F_GETFD), -1);
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // After release the object no longer closes the descriptor, so the test has to do it.
    int released = kept.release();
    EXPECT_NE(::fcntl(released, F_GETFD), -1);
    ::close(released);
}

TEST(Base, ScopeExitRunsUnlessDismissed) {
    int runs = 0;
    {
        // The guard adds 1 and the dismissed one would add 10, so a dismissal without effect would
        // show as 11.
        ScopeExit a([&] { ++runs; });
        ScopeExit b([&] { runs += 10; });
        b.dismiss();
    }
    EXPECT_EQ(runs, 1);
}

TEST(Base, PosixErrorNamesWhatFailed) {
    EXPECT_EQ(posixError(ENOENT, "/x").localizedDescription, "/x: No such file or directory");
    EXPECT_EQ(posixError(EACCES).localizedDescription, "Permission denied");
    EXPECT_EQ(posixError(EACCES).domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(posixError(EACCES).code, EACCES);
}

TEST(Base, ReadFileReadsWholeFilesAndRefusesFolders) {
    mltest::TempDir dir;
    // The size and the zero byte in the middle would expose a reader that stops after one buffer
    // or treats the content as a C string.
    std::string big(300000, 'x');
    big[123456] = '\0';
    std::ofstream(dir.path() / "f", std::ios::binary) << big;
    EXPECT_EQ(readFile(dir.path() / "f").value(), big);
    EXPECT_EQ(readFile("/proc/self/comm").value().empty(), false);  // size 0 in stat, yet has bytes
    EXPECT_EQ(readFile(dir.path()).error().code, EISDIR);
    EXPECT_EQ(readFile(dir.path() / "missing").error().code, ENOENT);
}

TEST(Base, AtomicWriteReplacesAndLeavesNothingBehind) {
    mltest::TempDir dir;
    fs::path file = dir.path() / "settings.plist";
    ASSERT_TRUE(writeFileAtomically(file, "one", {.mode = 0600}));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::chmod(file.c_str(), 0640);
    // No mode is given this time, so the 0640 set just before must be carried over to the new
    // file.
    ASSERT_TRUE(writeFileAtomically(file, "two"));
    EXPECT_EQ(readFile(file).value(), "two");
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "a replaced file keeps its permissions";
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{"settings.plist"});

    // A rename that cannot happen (a folder in the way) fails with the path
    // and takes its temporary file with it.
    fs::create_directory(dir.path() / "busy");
    std::ofstream(dir.path() / "busy" / "inside") << "x";
    auto failed = writeFileAtomically(dir.path() / "busy", "three");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().localizedDescription.find((dir.path() / "busy").string()), std::string::npos);
    EXPECT_EQ(leftovers(dir.path()), (std::vector<std::string>{"busy", "settings.plist"}));
    // A missing parent folder is an error here; it is not created on the way.
    EXPECT_EQ(writeFileAtomically(dir.path() / "no" / "such", "x").error().code, ENOENT);
}

TEST(Base, AtomicWriteKeepsTheOwnerOnlyInTheOwnersFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    mltest::TempDir dir;
    const uid_t user = 65534;
    fs::path own = dir.path() / "own";
    fs::create_directory(own);
    // Folder and file both belong to the user. In that case a write by root must hand the new file
    // back to the same user and group, with its mode unchanged.
    ASSERT_EQ(::chown(own.c_str(), user, user), 0);
    fs::path file = own / "prefs";
    std::ofstream(file) << "old";
    ASSERT_EQ(::chown(file.c_str(), user, user), 0);
    ::chmod(file.c_str(), 0600);
    ASSERT_TRUE(writeFileAtomically(file, "new"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user);
    EXPECT_EQ(st.st_gid, user);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // In a shared sticky folder of root's, a user's file is not taken over.
    fs::path shared = dir.path() / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    fs::path planted = shared / "prefs";
    std::ofstream(planted) << "old";
    ASSERT_EQ(::chown(planted.c_str(), user, user), 0);
    ::chmod(planted.c_str(), 0666);
    // Here the folder belongs to root but the old file to the user. The result must be root's,
    // with the requested 0600 and not the old 0666, so the user keeps no hold on the new content.
    ASSERT_TRUE(writeFileAtomically(planted, "new", {.mode = 0600}));
    ASSERT_EQ(::stat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Base, PidfdFollowsAChildAndRefusesTheGone) {
    // The child only sleeps, so it surely exists when its descriptor is opened.
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    UniqueFd fd = pidfdOpen(child);
    ASSERT_TRUE(fd) << std::strerror(errno);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been reaped by now. Before waitpid it would remain as a zombie whose pid can
    // still be opened. Clearing errno shows that ESRCH comes from this call.
    errno = 0;
    EXPECT_FALSE(pidfdOpen(child));
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
