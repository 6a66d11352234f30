// A fatal error on a worker thread ends the whole run: the walk and the other
// workers stop before the error is reported, so that nothing is written to the
// target after it and no line follows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "tests/support/CopyEngineRunner.h"
#include "tests/support/TestSupport.h"

using namespace mlcopytest;

namespace {

struct timespec now() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

bool later(const struct statx_timestamp& a, const struct timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > static_cast<uint32_t>(b.tv_nsec));
}

// Items of the tree changed (made, renamed, linked, given metadata) after `moment`.
std::vector<std::string> changedAfter(const fs::path& root, const struct timespec& moment) {
    std::vector<std::string> changed;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct statx sx {};
        if (statx(AT_FDCWD, it->path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_CTIME | STATX_MTIME, &sx) != 0) continue;
        if (later(sx.stx_ctime, moment) || later(sx.stx_mtime, moment)) changed.push_back(it->path().string());
    }
    return changed;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    if (start < text.size()) result.push_back(text.substr(start));
    return result;
}

}  // namespace

TEST(FatalStop, FullTargetOnAWorkerStopsTheWalkBeforeTheErrorIsReported) {
    ML_REQUIRE_ROOT();
    // Room for many empty files, not for the one large file.
    VolumePair volumes("ext4", 160, "ext4", 64, {"-N", "40000"});
    const fs::path src = volumes.src.mountPoint(), dst = volumes.dst.mountPoint();

    // The large file comes first in the walk (the oldest item) and is copied
    // by a worker; the walk meanwhile goes on into many folders of empty files.
    {
        std::mt19937 random(7);
        std::string data(16 << 20, '\0');
        for (char& c : data) c = static_cast<char>(random());
        mltest::writeFile(src / "large.bin", data);
        struct timespec old[2] = {{978307200, 0}, {978307200, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (src / "large.bin").c_str(), old, 0), 0);
    }
    for (int folder = 0; folder < 10; ++folder) {
        fs::path dir = src / ("d" + std::to_string(folder));
        fs::create_directory(dir);
        for (int i = 0; i < 3000; ++i) mltest::writeFile(dir / ("f" + std::to_string(i)), "");
        // The target's folders already hold blocks for that many names (a
        // folder keeps them when emptied): the empty files need no free block,
        // so the large file is the one that fails.
        fs::path tdir = dst / dir.filename();
        fs::create_directory(tdir);
        for (int i = 0; i < 3000; ++i) mltest::writeFile(tdir / ("f" + std::to_string(i)), "");
        for (int i = 0; i < 3000; ++i) fs::remove(tdir / ("f" + std::to_string(i)));
    }
    // What the target can still take: 6 MiB.
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(dst.c_str(), &vfs), 0);
    const off_t room = static_cast<off_t>(vfs.f_bavail * vfs.f_frsize) - (6 << 20);
    ASSERT_GT(room, 0);
    {
        int fd = open((dst / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(posix_fallocate(fd, 0, room), 0);
        close(fd);
    }
    sync();

    // Long exit pauses: a walk that went on after the error would have time
    // to write.
    CopyProcess run({"-p", "-c", "all", src.string(), dst.string()}, &volumes.cfg, {"MLCOPY_EXIT_PAUSE_MS=1000"});
    const std::string fatal = "Error copying " + (src / "large.bin").string() + " to " + (dst / "large.bin").string() +
                              " of type 8 due to error 28";
    ASSERT_TRUE(run.waitForOutput(fatal + "\n", std::chrono::seconds(120))) << run.out();
    const struct timespec reported = now();
    EXPECT_EQ(run.wait(), 1);

    EXPECT_NE(run.err().find("MLCopy: " + fatal + "\n\n"), std::string::npos) << run.err();
    auto outLines = lines(run.out());
    ASSERT_FALSE(outLines.empty());
    EXPECT_EQ(outLines.back(), fatal) << "lines followed the error";
    EXPECT_FALSE(fs::exists(dst / "large.bin"));
    const auto changed = changedAfter(dst, reported);
    EXPECT_TRUE(changed.empty()) << changed.size() << " items written after the error, first " << changed.front();
    // The walk was stopped on its way, not done before the error.
    size_t copied = 0;
    for (int folder = 0; folder < 10; ++folder) {
        fs::path dir = dst / ("d" + std::to_string(folder));
        if (fs::exists(dir)) copied += static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
    }
    EXPECT_LT(copied, 30000u);
}
