// The ":PROGRESS:" line and the summary lines, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "copyengine/support/Progress.h"
#include "tests/support/CopyEngineRunner.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"

using mlcopy::Counters;
using mlcopy::ProgressReporter;

namespace {

// Collects what the reporter writes in memory, so a test can compare it byte for byte. The stream
// keeps the addresses of buf and len and updates both on a flush or close, so a Capture must stay
// where it is and must not be copied.
struct Capture {
    char* buf = nullptr;
    size_t len = 0;
    // Must stay declared after buf and len: members are initialised in order, and their
    // initialisers would otherwise overwrite what open_memstream stored.
    FILE* f = open_memstream(&buf, &len);
    ~Capture() {
        // Closing comes first, because fclose may still write to the buffer; the buffer belongs to
        // the caller and is freed afterwards.
        fclose(f);
        free(buf);
    }
    std::string text() {
        // buf and len are valid only after a flush. The stream is not rewound, so the text holds
        // everything since the start and the expectations grow from step to step.
        fflush(f);
        return std::string(buf, len);
    }
};

}  // namespace

// Drives one reporter through a start, throttled refreshes, the end and the summary, with the
// clock and the source's total supplied by lambdas. report(0) derives the fraction from the
// counters, a positive value is printed as given, and -1 prints the summary.
TEST(Progress, GoldenLines) {
    Counters c;
    c.total.files = 1234;
    c.total.blocks = 200000;
    int64_t now = 1000;
    Capture cap;
    ProgressReporter r(
        c, true, cap.f, [&] { return now; }, [] { return int64_t(200000); });
    r.report(0.001f);
    EXPECT_EQ(cap.text(), ":PROGRESS:0.0010:1234:0:0:0:0.000000:0.000000:0.000000:0\n");

    // Same second, less than a hundredth further: nothing.
    c.read.blocks = 1000;
    c.read.files = 10;
    r.report(0);
    EXPECT_EQ(cap.text(), ":PROGRESS:0.0010:1234:0:0:0:0.000000:0.000000:0.000000:0\n");

    // A hundredth further: a line.
    c.read.blocks = 20000;
    c.read.files = 40;
    // Symlinks count in the third and fifth fields, 40 + 2 = 42 and 8 + 1 = 9, but not in the
    // fourth, which stays at the 30 written files.
    c.read.symlinks = 2;
    c.write.files = 30;
    c.write.blocks = 15000;
    c.skip.files = 8;
    c.skip.symlinks = 1;
    c.skip.blocks = 5000;
    r.report(0);
    std::string two =
        ":PROGRESS:0.0010:1234:0:0:0:0.000000:0.000000:0.000000:0\n"
        ":PROGRESS:0.1000:1234:42:30:9:10.240000:7.680000:2.560000:0\n";
    EXPECT_EQ(cap.text(), two);

    // A new second prints even without progress.
    now = 1003;
    r.report(0);
    EXPECT_EQ(cap.text(), two + ":PROGRESS:0.1000:1234:42:30:9:10.240000:7.680000:2.560000:3\n");

    now = 1007;
    // Directories leave the progress line at 42 and 30. In the summary they count among the
    // evaluated items, 5 + 40 + 2 = 47, but not among the copied ones, 30 + 1 = 31.
    c.read.dirs = 5;
    c.write.dirs = 4;
    c.write.symlinks = 1;
    // Seven seconds after the start at 1000, 10.24 MB / 7 gives the rate of 1.46 MB/s.
    r.report(1.0f);
    r.report(-1.0f);
    EXPECT_EQ(cap.text(), two +
                              ":PROGRESS:0.1000:1234:42:30:9:10.240000:7.680000:2.560000:3\n"
                              ":PROGRESS:1.0000:1234:42:30:9:10.240000:7.680000:2.560000:7\n"
                              "Evaluated 47 items occupying 0.01 GB (5 directories, 40 files, 2 symlinks)\n"
                              "Copied  31 items totaling  0.01 GB (4 directories, 30 files, 1 symlinks)\n"
                              "Cloned  0.01 GB of data in 7 seconds at an effective transfer rate of 1.46 MB/s\n");
}

TEST(Progress, ShortRunDividesByOneSecondAndNothingWithoutTheOption) {
    Counters c;
    c.skip.blocks = 4000000;  // 2.048 GB unchanged
    c.skip.files = 3;
    c.read.files = 3;
    c.read.blocks = 4000000;
    Capture cap;
    // The clock stands still, so the elapsed time is 0; the summary uses 1 second instead and 2048
    // MB / 1 gives 2048.00 MB/s.
    ProgressReporter r(c, true, cap.f, [] { return int64_t(50); }, {});
    r.report(-1.0f);
    EXPECT_EQ(cap.text(),
              "Evaluated 3 items occupying 2.05 GB (0 directories, 3 files, 0 symlinks)\n"
              "Copied  0 items totaling  0.00 GB (0 directories, 0 files, 0 symlinks)\n"
              "Cloned  2.05 GB of data in 1 seconds at an effective transfer rate of 2048.00 MB/s\n");
    Capture quiet;
    // With the second argument false, neither a progress value nor the summary request may write a
    // byte.
    ProgressReporter off(c, false, quiet.f, [] { return int64_t(50); }, {});
    off.report(0.001f);
    off.report(-1.0f);
    EXPECT_EQ(quiet.text(), "");
}

// A real run: the first line at 0.0010 and 0 seconds, the last at 1.0000,
// then the three summary lines; field 4 counts written files.
TEST(Progress, RealRunLines) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume src("ext4", 32, "S"), dst("ext4", 32, "D");
    src.mount();
    dst.mount();
    mltest::TreeBuilder b(src.mountPoint());
    b.dir("a");
    // Five files of 8192 bytes make about 0.04 MB, hence the 0.00 GB in the summary and a written
    // amount that starts with "0.".
    for (int i = 0; i < 5; ++i) b.patternFile("a/f" + std::to_string(i), 8192, i);
    b.symlink("a/l", "f1");
    mlcopytest::PlatformConfig cfg;
    auto r = mlcopytest::runCopy({"-p", src.mountPoint().string(), dst.mountPoint().string()}, &cfg);
    ASSERT_EQ(r.status, 0) << r.err;
    // The total number of files comes from the volume, so the pattern accepts any number there;
    // the other counts must still be zero.
    std::regex first("(^|\n):PROGRESS:0\\.0010:[0-9]+:0:0:0:0\\.000000:0\\.000000:0\\.000000:0\n");
    EXPECT_TRUE(std::regex_search(r.out, first)) << r.out;
    // 5 files and 1 symlink give the 6 evaluated entries, followed by the 5 written files. Times
    // and rates vary between runs and are matched loosely.
    std::regex last(
        ":PROGRESS:1\\.0000:[0-9]+:6:5:[0-9]+:[0-9.]+:0\\.[0-9]+:[0-9.]+:[0-9]+\n"
        "Evaluated 9 items occupying 0\\.00 GB \\(3 directories, 5 files, 1 symlinks\\)\n"
        "Copied  6 items totaling  0\\.00 GB \\(2 directories, 5 files, 1 symlinks\\)\n"
        "Cloned  0\\.00 GB of data in [0-9]+ seconds at an effective transfer rate of [0-9.]+ MB/s\n$");
    EXPECT_TRUE(std::regex_search(r.out, last)) << r.out;
    // Without -p: no progress and no summary.
    auto q = mlcopytest::runCopy({src.mountPoint().string(), dst.mountPoint().string()}, &cfg);
    EXPECT_EQ(q.out.find(":PROGRESS:"), std::string::npos);
    EXPECT_EQ(q.out.find("Evaluated"), std::string::npos);
}

// The walk's own data steps can account for every block before the target's
// flush is done; the line shows the whole only once, at the end, however long
// the flush takes and wherever the refreshed total of the source lies.
TEST(Progress, WholeOnlyAtTheEnd) {
    struct Case {
        int64_t readBlocks, totalBlocks;
        const char* during;
    };
    // The first two rows reach 1.0 and 1.2 and are held at 0.9999. The third, 0.99995, could round
    // up to 1.0000 in four digits and is held too. The last, 0.99, passes unchanged.
    for (const Case& k : {Case{200000, 200000, "0.9999"}, Case{240000, 200000, "0.9999"},
                          Case{199990, 200000, "0.9999"}, Case{198000, 200000, "0.9900"}}) {
        Counters c;
        c.total.blocks = k.totalBlocks;
        int64_t now = 100;
        Capture cap;
        ProgressReporter r(
            c, true, cap.f, [&] { return now; }, [&] { return k.totalBlocks; });
        r.report(0.001f);
        c.read.blocks = k.readBlocks;
        // Prints within the starting second, because the fraction has moved by more than a
        // hundredth.
        r.report(0);  // the last data step
        now = 101;    // the flush takes two seconds
        r.report(0);
        now = 102;
        r.report(1.0f);
        std::string out = cap.text();
        std::string mid = std::string(":PROGRESS:") + k.during + ":0:0:0:0:";
        EXPECT_NE(out.find(mid), std::string::npos) << out;
        size_t whole = out.find(":PROGRESS:1.0000:");
        ASSERT_NE(whole, std::string::npos) << out;
        // Together these checks require a single 1.0000 line, nothing after it, and no earlier
        // line that begins with 1.0.
        EXPECT_EQ(out.find(":PROGRESS:1.0000:", whole + 1), std::string::npos) << out;
        EXPECT_EQ(out.find('\n', whole) + 1, out.size()) << out;
        EXPECT_EQ(out.find(":PROGRESS:1.0"), whole) << out;
    }
}
