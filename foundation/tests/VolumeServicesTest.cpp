// The volume model's services that run tools or read resource values: Time
// Machine inclusion, local snapshots, resource values.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "foundation/MLDiskVolume.h"
#include "foundation/NumberText.h"
#include "foundation/URLResourceValues.h"
#include "foundation/tests/ToolBundle.h"
#include "platform/Bundle.h"
#include "platform/Config.h"
#include "platform/Plist.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using mltest::LoopVolume;

namespace {
// What the body writes to standard output.
template <class F>
std::string capturedStdout(F body) {
    // Text already buffered goes to the real output now; otherwise it would end up in the captured
    // file.
    fflush(stdout);
    // Keeps the real output open under another number so that it can be put back. Redirecting the
    // descriptor itself also catches what child processes print.
    int saved = dup(1);
    mltest::TempDir d("mlvm-stdout");
    std::string file = (d.path() / "out").string();
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    body();
    // What the body left in the buffer must reach the file before descriptor 1 is switched back.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return mltest::readFile(file);
}

// Holds TZ at one zone while it lives. Each change is followed by tzset(), which makes the C
// library take it up.
struct FixedZone {
    explicit FixedZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    ~FixedZone() {
        unsetenv("TZ");
        tzset();
    }
};
}  // namespace

TEST(TimeMachineInclusion, FirstLineDecides) {
    ML_REQUIRE_ROOT();
    LoopVolume lv("ext4", 16, "MLVMTM" + std::to_string(getpid() % 100000));
    ToolBundle b;
    fs::path calls = b.dir.path() / "calls";
    struct Case {
        const char* output;
        bool included;
    };
    // "[Included]" counts only on the first line: with "Checking..." ahead of it the answer is
    // false, as it is for no output at all.
    for (const Case& c : {Case{"[Included]    $2\\n", true}, Case{"[Excluded]    $2\\n", false},
                          Case{"Checking...\\n[Included]    $2\\n", false}, Case{"", false}}) {
        // Appends its arguments to calls, so that two runs would leave two lines. The doubled
        // backslash leaves \n for the script's printf, and $2 stands in double quotes, so the
        // shell puts the path there.
        b.tool("tmutil", "echo \"$1 $2\" >> '" + calls.string() + "'\nprintf \"" + c.output + "\"\n");
        // The round before left the volume mounted, so it is unmounted again for the check that no
        // tool runs.
        lv.unmount();
        auto off = MLDiskVolume::initWithBsdName(lv.bsdName());
        EXPECT_FALSE(off->volumeIsIncludedInTimeMachine());
        EXPECT_FALSE(fs::exists(calls)) << "an unmounted volume runs no tool";
        lv.mount();
        // A new object for each round: since the answer is kept, an older one would repeat the
        // answer of an earlier script.
        auto v = MLDiskVolume::initWithBsdName(lv.bsdName());
        EXPECT_EQ(v->volumeIsIncludedInTimeMachine(), c.included) << c.output;
        EXPECT_EQ(mltest::readFile(calls), "isexcluded " + lv.mountPoint().string() + "\n");
        // The answer is kept: a second read runs nothing.
        v->volumeIsIncludedInTimeMachine();
        EXPECT_EQ(mltest::readFile(calls), "isexcluded " + lv.mountPoint().string() + "\n");
        // The next round expects no file while the volume is unmounted and exactly one line after
        // its first read.
        fs::remove(calls);
    }
}

TEST(LocalSnapshots, BtrfsSnapshotsListedThroughTheTool) {
    ML_REQUIRE_ROOT();
    // The names carry no zone, so one is fixed: read as UTC, 2023-05-14 09:30:12 is 1684056612.
    FixedZone tz("UTC0");
    platform::Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR);
    LoopVolume lv("btrfs", 128, "MLVMSnap" + std::to_string(getpid() % 100000));
    lv.mount();
    fs::path mp = lv.mountPoint();
    fs::create_directories(mp / ".mlsnapshots");
    mltest::writeFile(mp / "file", "data");
    // The last name has no date, so three snapshots are made but only two may be listed.
    for (const char* name : {"com.apple.TimeMachine.2023-05-14-093012.local",
                             "com.apple.TimeMachine.2023-05-15-101500.local", "com.apple.TimeMachine.bogus"}) {
        auto r =
            mltest::run({"btrfs", "subvolume", "snapshot", "-r", mp.string(), (mp / ".mlsnapshots" / name).string()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    auto v = MLDiskVolume::initWithBsdName(lv.bsdName());
    const auto& snaps = v->volumeLocalSnapshots();
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[0]->id(), "com.apple.TimeMachine.2023-05-14-093012.local");
    EXPECT_EQ(snaps[0]->ts(), "2023-05-14-093012");
    EXPECT_EQ(std::chrono::system_clock::to_time_t(snaps[0]->date()), 1684056612);
    EXPECT_EQ(snaps[1]->ts(), "2023-05-15-101500");
    EXPECT_TRUE(*snaps[0] < *snaps[1]);
    // The list is that of the first read.
    mltest::run({"btrfs", "subvolume", "snapshot", "-r", mp.string(),
                 (mp / ".mlsnapshots/com.apple.TimeMachine.2023-05-16-000000.local").string()});
    EXPECT_EQ(v->volumeLocalSnapshots().size(), 2u);
    // A new object for the same device does read the third snapshot, which shows that the list is
    // kept by the object and not by the process.
    EXPECT_EQ(MLDiskVolume::initWithBsdName(lv.bsdName())->volumeLocalSnapshots().size(), 3u);
    for (auto& e : fs::directory_iterator(mp / ".mlsnapshots"))
        mltest::run({"btrfs", "subvolume", "delete", e.path().string()});
}

TEST(LocalSnapshots, OtherFileSystemsHaveNone) {
    ML_REQUIRE_ROOT();
    // Set here as well, so that the result does not depend on which test ran before.
    platform::Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR);
    LoopVolume lv("ext4", 16);
    lv.mount();
    EXPECT_TRUE(MLDiskVolume::initWithBsdName(lv.bsdName())->volumeLocalSnapshots().empty());
}

TEST(URLResourceValues, RefusedRequestsGoToTheLogNotToStandardOutput) {
    mltest::TempDir d("mlvm-res");
    std::string logFile = (d.path() / "log").string();
    platform::plist::Value cfg;
    cfg.set("LogFile", logFile);
    std::string cfgPath = (d.path() / "platform.plist").string();
    ASSERT_TRUE(platform::plist::writeFile(cfgPath, cfg).has_value());
    setenv("MIRRORLARK_PLATFORM", cfgPath.c_str(), 1);
    platform::Config::reloadForTesting();
    FileURL missing((d.path() / "no such file").string());
    // gtest prints failures to standard output too, so a failed EXPECT in this body would also
    // make out non-empty.
    std::string out = capturedStdout([&] {
        EXPECT_FALSE(stringResourceValue(missing, URLResourceKey::volumeLocalizedName));
        EXPECT_FALSE(boolResourceValue(missing, URLResourceKey::volumeIsBrowsable));
    });
    EXPECT_EQ(out, "");
    std::string log = mltest::readFile(logFile);
    EXPECT_NE(log.find("The file “no such file” couldn’t be opened because there is no such file."), std::string::npos)
        << log;
    // An item that exists answers; a key of another type reads as none.
    mltest::writeFile(d.path() / "x.dmg", "");
    FileURL file((d.path() / "x.dmg").string());
    EXPECT_EQ(stringResourceValue(file, URLResourceKey::localizedName), "x.dmg");
    // The value exists but is text; asking for it as a boolean gives nothing rather than a
    // conversion.
    EXPECT_FALSE(boolResourceValue(file, URLResourceKey::localizedName));
    EXPECT_TRUE(dataResourceValue(file, URLResourceKey::volumeIdentifier).has_value());
    unsetenv("MIRRORLARK_PLATFORM");
    platform::Config::reloadForTesting();
}

TEST(NumberText, FileSizesAndCounts) {
    struct Case {
        int64_t bytes;
        const char* text;
    };
    // Units step by 1000, and the unit is chosen after rounding: 999499 gives 999 KB, but 999500
    // would round to 1000 KB and so becomes 1 MB. Megabytes show one decimal, 33554432 as 33.6,
    // and gigabytes two, 500.107862016 as 500.11. Zero decimals are dropped, as in "64 MB".
    for (const Case& c :
         {Case{0, "Zero KB"}, Case{1, "1 byte"}, Case{999, "999 bytes"}, Case{1000, "1 KB"}, Case{1499, "1 KB"},
          Case{1500, "2 KB"}, Case{999499, "999 KB"}, Case{999500, "1 MB"}, Case{33554432, "33.6 MB"},
          Case{64000000, "64 MB"}, Case{500107862016, "500.11 GB"}, Case{2000000000000, "2 TB"}}) {
        EXPECT_EQ(fileSizeString(c.bytes), c.text) << c.bytes;
    }
    // Digits are not grouped: 1234567 has no separators.
    EXPECT_EQ(descriptionWithLocale(1234567), "1234567");
    EXPECT_EQ(descriptionWithLocale(-5), "-5");
}
