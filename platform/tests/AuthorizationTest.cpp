// Running programs as root: as root nothing is asked and the program runs
// directly, keeping exactly the descriptors it is given.
#include "platform/Authorization.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Reads until end of file. On a pipe that comes only when the last write end is closed, so a
// caller holding one itself must close it first or this blocks forever. A read error also ends the
// loop, and the bytes read so far are returned.
std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

TEST(Authorization, SpawnKeepsOnlyTheNamedDescriptors) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    int kept[2], other[2], out[2];
    // With close-on-exec on both ends of the pipes, a plain exec would drop them all. Any of these
    // numbers seen in the program was therefore handed on by spawn on purpose.
    ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    platform::Authorization auth;
    EXPECT_TRUE(auth.preAuthorize());
    // The program lists its descriptors (ls's own directory descriptor aside).
    auto pid =
        auth.spawn("/bin/sh", {"-c", "for f in /proc/self/fd/*; do echo ${f##*/}; done"}, {-1, out[1], -1}, {kept[1]});
    ASSERT_TRUE(pid) << pid.error().describe();
    ::close(out[1]);
    // Reading comes before waitpid, so the shell cannot stall on a full pipe while the test waits
    // for its exit.
    std::string listing = readAll(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::set<int> fds;
    std::istringstream in(listing);
    for (int fd; in >> fd;) fds.insert(fd);
    // Standard input and error were given as -1, yet the program must still find 0 and 2 open.
    EXPECT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2)) << listing;
    // The descriptor must keep the number it has in this process. Its partner kept[0] was not
    // named, so naming one end of a pipe must not carry the other along.
    EXPECT_TRUE(fds.contains(kept[1])) << listing;
    EXPECT_FALSE(fds.contains(kept[0])) << listing;
    EXPECT_FALSE(fds.contains(other[0]) || fds.contains(other[1])) << listing;
    for (int fd : {kept[0], kept[1], other[0], other[1], out[0]}) ::close(fd);
}

TEST(Authorization, FailedStartsAndRunsToTheEnd) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    platform::Authorization auth;
    // A program that cannot be started is reported by spawn itself, with the errno value as the
    // code, and not as the exit status of a child.
    auto missing = auth.spawn("/nonexistent/program", {}, {}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(missing.error().code, ENOENT);

    // A nonzero exit is still a successful run: the result holds a value, with 4 in the status and
    // the two output streams kept apart, final newlines included.
    auto r = auth.run("/bin/sh", {"-c", "id -u; echo err >&2; exit 4"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "0\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->status.exitCode, 4);
}

TEST(Authorization, InstallFileTakesAnyPathAsDataAndReplacesWhateverIsThere) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    mltest::TempDir dir("mlinstall");
    platform::Authorization auth;
    // Quotes, a command substitution and a leading dash in the path stay names.
    const std::string folder = (dir / "it's $(touch pwned) -d").string();
    // The folder does not exist yet, so installFile has to create it; its mode is checked below
    // along with that of the file.
    const std::string file = folder + "/-list";
    auto r = auth.installFile(file, "one\ntwo\n");
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(mltest::readFile(file), "one\ntwo\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists("pwned") || fs::exists(dir / "pwned"));

    // A file others could write, and a folder, are replaced or refused whole.
    ::chmod(file.c_str(), 0666);
    // The mode of the old file must not survive: 0666 becomes 0644 again, where
    // writeFileAtomically would keep the mode of the file it replaces.
    ASSERT_TRUE(auth.installFile(file, "three\n"));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(mltest::readFile(file), "three\n");
    fs::create_directory(dir / "folder");
    auto intoFolder = auth.installFile((dir / "folder").string(), "x\n");
    ASSERT_FALSE(intoFolder);
    EXPECT_EQ(intoFolder.error().domain, "NSPOSIXErrorDomain");
    // The file must not be moved into the folder under some other name, as a plain mv onto a
    // folder would do.
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    // Nothing is left of the temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
