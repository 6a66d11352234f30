// The tmutil stand-in over real btrfs and ext4 loop volumes.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const std::string kTool = std::string(ML_BUNDLE_DIR) + "/Contents/Platform/bin/tmutil";

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

mltest::CommandResult tmutil(std::vector<std::string> args, const std::string& tz = "UTC") {
    // A private, empty configuration: the Linux backend and this process's own TZ.
    std::vector<std::string> argv{"env", "TZ=" + tz, "MIRRORLARK_PLATFORM=/nonexistent/platform.plist", kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return mltest::run(argv);
}

TEST(Tmutil, LocalSnapshotsOfABtrfsVolumeAreListedOldestFirstAndDeleted) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume v("btrfs", 128, "TM");
    v.mount();
    const std::string mp = v.mountPoint().string();
    auto first = tmutil({"localsnapshot", mp}, "Asia/Tokyo");
    ASSERT_EQ(first.status, 0) << first.err;
    std::smatch m;
    std::string out1 = first.out;
    ASSERT_TRUE(
        std::regex_match(out1, m, std::regex("Created local snapshot with date: (\\d{4}-\\d{2}-\\d{2}-\\d{6})\n")))
        << out1;
    std::string d1 = m[1];
    // The name carries the local time of the zone the tool ran in.
    auto tokyoNow = mltest::run({"env", "TZ=Asia/Tokyo", "date", "+%Y-%m-%d-%H"}).out;
    EXPECT_EQ(d1.substr(0, 13), tokyoNow.substr(0, 13));
    auto second = tmutil({"localsnapshot", mp}, "Asia/Tokyo");
    ASSERT_EQ(second.status, 0) << second.err;
    std::string out2 = second.out;
    ASSERT_TRUE(std::regex_match(out2, m, std::regex("Created local snapshot with date: (\\S+)\n")));
    std::string d2 = m[1];
    EXPECT_NE(d1, d2);

    // Read-only btrfs snapshots in the volume's snapshot folder.
    std::string snap1 = mp + "/.mlsnapshots/com.apple.TimeMachine." + d1 + ".local";
    EXPECT_EQ(mltest::run({"btrfs", "property", "get", "-ts", snap1, "ro"}).out, "ro=true\n");
    // A folder that is no read-only snapshot, and a foreign snapshot, are not local snapshots.
    fs::create_directories(mp + "/.mlsnapshots/com.apple.TimeMachine.2020-01-01-000000.local");
    ASSERT_EQ(
        mltest::run({"btrfs", "subvolume", "snapshot", "-r", mp, mp + "/.mlsnapshots/com.tallowbrook.other"}).status,
        0);

    auto list = tmutil({"listlocalsnapshots", mp});
    ASSERT_EQ(list.status, 0);
    EXPECT_EQ(lines(list.out),
              (std::vector<std::string>{"Snapshots for disk " + mp + ":", "com.apple.TimeMachine." + d1 + ".local",
                                        "com.apple.TimeMachine." + d2 + ".local"}));

    // (A date names that snapshot on every mounted volume, other tests' too: the
    // fixture tests show that form; here a date no volume has.)
    EXPECT_NE(tmutil({"deletelocalsnapshots", "2001-01-01-000000"}).status, 0);
    EXPECT_NE(tmutil({"deletelocalsnapshots", "not-a-date"}).status, 0);

    auto all = tmutil({"deletelocalsnapshots", mp});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "Deleted local snapshot '" + d1 + "'\nDeleted local snapshot '" + d2 + "'\n");
    EXPECT_EQ(lines(tmutil({"listlocalsnapshots", mp}).out).size(), 1u);
    // The snapshot service's own snapshot is left alone.
    EXPECT_TRUE(fs::exists(mp + "/.mlsnapshots/com.tallowbrook.other"));
    mltest::run({"btrfs", "subvolume", "delete", mp + "/.mlsnapshots/com.tallowbrook.other"});
}

TEST(Tmutil, ThinningDeletesOldestFirstUntilTheAmountIsFree) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume v("btrfs", 256, "Thin");
    v.mount();
    const std::string mp = v.mountPoint().string();
    // A snapshot that alone holds 40 MiB: freeing that much needs only it.
    ASSERT_EQ(mltest::run({"dd", "if=/dev/urandom", "of=" + mp + "/big", "bs=1M", "count=40", "status=none"}).status,
              0);
    mltest::run({"sync"});
    auto a = tmutil({"localsnapshot", mp});
    ASSERT_EQ(a.status, 0) << a.err;
    fs::remove(mp + "/big");
    mltest::run({"sleep", "1"});
    ASSERT_EQ(tmutil({"localsnapshot", mp}).status, 0);
    auto before = lines(tmutil({"listlocalsnapshots", mp}).out);
    ASSERT_EQ(before.size(), 3u);
    auto thin = tmutil({"thinlocalsnapshots", mp, std::to_string(20 * 1024 * 1024), "1"});
    EXPECT_EQ(thin.status, 0) << thin.err;
    auto out = lines(thin.out);
    ASSERT_EQ(out.size(), 2u) << thin.out;
    EXPECT_EQ(out[0], "Thinned local snapshots:");
    EXPECT_EQ("com.apple.TimeMachine." + out[1] + ".local", before[1]);
    auto after = lines(tmutil({"listlocalsnapshots", mp}).out);
    EXPECT_EQ(after, (std::vector<std::string>{before[0], before[2]}));
}

// Thinning names a mounted volume: a file on one (garbage or empty), a folder
// inside one or a path that is not there fails alike and thins nothing.
TEST(Tmutil, ThinningAnythingButAMountedVolumeFails) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume v("btrfs", 128, "Thin");
    v.mount();
    const std::string mp = v.mountPoint().string();
    ASSERT_EQ(tmutil({"localsnapshot", mp}).status, 0);
    auto before = tmutil({"listlocalsnapshots", mp}).out;
    std::string garbage(4096, '\0');
    unsigned seed = 18;
    for (char& c : garbage) c = static_cast<char>(rand_r(&seed));
    mltest::writeFile(v.mountPoint() / "garbage.bin", garbage);
    mltest::writeFile(v.mountPoint() / "empty", "");
    fs::create_directories(v.mountPoint() / "folder");
    for (const char* name : {"garbage.bin", "empty", "folder", "missing"}) {
        std::string path = (v.mountPoint() / name).string();
        auto r = tmutil({"thinlocalsnapshots", path});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, path + ": No such file or directory\n") << name;
    }
    EXPECT_EQ(tmutil({"listlocalsnapshots", mp}).out, before);
    // The volume itself, also named with a trailing slash, is thinned.
    auto r = tmutil({"thinlocalsnapshots", mp + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).size(), 2u) << r.out;
}

TEST(Tmutil, AVolumeOtherThanBtrfsHasNoLocalSnapshots) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume v("ext4", 64, "Plain");
    v.mount();
    auto list = tmutil({"listlocalsnapshots", v.mountPoint().string()});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(lines(list.out).size(), 1u);
    auto make = tmutil({"localsnapshot", v.mountPoint().string()});
    EXPECT_EQ(make.status, 1);
    EXPECT_EQ(make.out, "");
    EXPECT_FALSE(fs::exists(v.mountPoint() / ".mlsnapshots"));
}

TEST(Tmutil, IsExcludedFollowsTheExclusionAttributeOfTheItemOrAFolderAbove) {
    mltest::TempDir d("mltmutil");
    fs::create_directories(d / "kept");
    fs::create_directories(d / "skipped/inner");
    auto set = mltest::run({"setfattr", "-n", "user.com.apple.metadata:com_apple_backup_excludeItem", "-v",
                            "com.apple.backupd", (d / "skipped").string()});
    if (set.status != 0) GTEST_SKIP() << "no user xattrs here: " << set.err;
    auto r = tmutil({"isexcluded", (d / "kept").string(), (d / "skipped").string(), (d / "skipped/inner").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"[Included]    " + (d / "kept").string(),
                                                      "[Excluded]    " + (d / "skipped").string(),
                                                      "[Excluded]    " + (d / "skipped/inner").string()}));
    auto missing = tmutil({"isexcluded", (d / "none").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(tmutil({"frobnicate"}).status, 1);
}

}  // namespace
