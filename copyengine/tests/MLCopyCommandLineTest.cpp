// The command line, start-up checks and stops of MLCopy, with real volumes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "copyengine/Options.h"
#include "copyengine/volume/DiskWatch.h"
#include "tests/support/CopyEngineRunner.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TreeBuilder.h"

using namespace mlcopytest;
using mltest::LoopVolume;

namespace {

const std::string kUsageLine = std::string(mlcopy::kUsage) + "\n";

struct Volumes {
    LoopVolume src{"ext4", 32, "Src Vol"};
    LoopVolume dst{"ext4", 32, "Dst Vol"};
    Volumes() {
        src.mount();
        dst.mount();
    }
    std::string s() const { return src.mountPoint().string(); }
    std::string d() const { return dst.mountPoint().string(); }
};

bool targetUntouched(const LoopVolume& v) {
    for (auto& e : fs::directory_iterator(v.mountPoint()))
        if (e.path().filename() != "lost+found") return false;
    return true;
}

}  // namespace

TEST(MLCopyCommandLine, UsageAndBadWords) {
    PlatformConfig cfg;
    struct Row {
        std::vector<std::string> args;
        std::string out;  // expected standard output (exact)
        bool usageOnErr;  // the usage text ends standard error
    } rows[] = {
        {{}, "", true},
        {{"/only-one"}, "", true},
        {{"-h"},
         "MLCopy is used to clone a source item to a target item.  Specific\n"
         "files maybe be optionally excluded or symlinked through a directives file.\n",
         true},
        {{"-c", "sometimes", "/a", "/b"},
         "Invalid copy argument sometimes, valid arguments are \u201call\u201d, \u201cnewer\u201d, "
         "\u201cdifferent\u201d\n",
         true},
        {{"-a", "maybe", "/a", "/b"},
         "Invalid \u201c-a\u201d acl control argument maybe, valid arguments are \u201ccopy\u201d or "
         "\u201cskip\u201d\n",
         true},
        {{"-z", "/a", "/b"}, "", true},
        {{"-c"}, "", true},
    };
    for (auto& row : rows) {
        auto r = runCopy(row.args, &cfg);
        std::string what = row.args.empty() ? "(none)" : row.args[0];
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.out, row.out) << what;
        if (row.usageOnErr) {
            ASSERT_GE(r.err.size(), kUsageLine.size()) << what;
            EXPECT_EQ(r.err.substr(r.err.size() - kUsageLine.size()), kUsageLine) << what;
        }
    }
}

TEST(MLCopyCommandLine, ParsesOptionsAndIgnoreLists) {
    struct Row {
        std::vector<std::string> args;
        mlcopy::CopyMode mode;
        bool acls;
        int level;
        std::vector<int> ignore;  // after the default for 10.13 and later
    } rows[] = {
        {{"s", "d"}, mlcopy::CopyMode::all, true, 0, {1}},
        {{"-c", "Newer", "-a", "SKIP", "s", "d"}, mlcopy::CopyMode::newer, false, 0, {1}},
        {{"-c", "DIFFERENT", "-v", "-v", "s", "d"}, mlcopy::CopyMode::different, true, 2, {1}},
        {{"-i", " ", "s", "d"}, mlcopy::CopyMode::all, true, 0, {1}},
        {{"-i", "1,13", "s", "d"}, mlcopy::CopyMode::all, true, 0, {1, 13}},
        {{"-i", "5", "-i", "x,7", "s", "d"}, mlcopy::CopyMode::all, true, 0, {5, 0, 7, 1}},
        {{"-c", "all", "-c", "newer", "s", "d"}, mlcopy::CopyMode::newer, true, 0, {1}},
    };
    for (auto& row : rows) {
        std::vector<std::string> argv{"MLCopy"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        std::vector<char*> av;
        for (auto& a : argv) av.push_back(a.data());
        int status = -1;
        auto o = mlcopy::parseOptions(static_cast<int>(av.size()), av.data(), status);
        ASSERT_TRUE(o) << row.args[0];
        mlcopy::addDefaultIgnoredErrors(*o, true);
        EXPECT_EQ(o->copyMode, row.mode);
        EXPECT_EQ(o->shouldCopyACLs, row.acls);
        EXPECT_EQ(o->reportingLevel, row.level);
        EXPECT_EQ(o->errorsToIgnore, row.ignore) << row.args[0] << " " << row.args[1];
        EXPECT_EQ(o->operands.size(), 2u);
    }
    // Before 10.13 a blank list stays empty.
    std::vector<std::string> argv{"MLCopy", "-i", " ", "s", "d"};
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    int status;
    auto o = mlcopy::parseOptions(5, av.data(), status);
    ASSERT_TRUE(o);
    mlcopy::addDefaultIgnoredErrors(*o, false);
    EXPECT_TRUE(o->errorsToIgnore.empty());
    EXPECT_EQ(mlcopy::standardizePath("/a/./b/../c//d/"), "/a/c/d");
}

TEST(MLCopyCommandLine, BannerLinesAndParentRefusal) {
    ML_REQUIRE_ROOT();
    Volumes v;
    mltest::TempDir scripts("mlcopyscript");
    fs::path script = scripts / "s.dset";
    mltest::writeFile(
        script, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Directives</key><array/></dict></plist>");
    struct Row {
        std::vector<std::string> args;
        std::string systemVersion;
        std::string out;
    } rows[] = {
        {{"-i", " "}, "12.0", "Will ignore error code 1 encountered while copying files and directories\n"},
        {{"-i", " "}, "10.12", ""},
        {{"-i", "1,13"}, "12.0", "Will ignore error codes 1,13 encountered while copying files and directories\n"},
        {{"-x", "-d", script.string(), "-l", "-a", "skip"},
         "10.12",
         "Copying all files with delete using script: " + script.string() +
             "\nExtended logging is enabled\n"
             "ACLs from Src Vol will not be copied to Dst Vol.\n"},
        {{"-c", "newer", "-d", script.string()},
         "10.12",
         "Copying newer files using script: " + script.string() + "\n"},
    };
    for (auto& row : rows) {
        // No trusted parent: the check refuses after the banner, before any copying.
        PlatformConfig untrusted(false, row.systemVersion);
        auto args = row.args;
        args.push_back(v.s());
        args.push_back(v.d());
        auto r = runCopy(args, &untrusted);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, row.out);
        // The test program is no application: the refusal names it by its process.
        EXPECT_EQ(r.err, "MLCopy can not be used without Mirrorlark, parent: " + std::to_string(getpid()) + "\n");
    }
    EXPECT_TRUE(targetUntouched(v.dst));
    // With no configuration at all the check refuses as well.
    auto r = runCopy({v.s(), v.d()}, nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("MLCopy can not be used without Mirrorlark, parent: "), std::string::npos);
    EXPECT_TRUE(targetUntouched(v.dst));
}

TEST(MLCopyCommandLine, RefusesStartupVolumeSameVolumeAndMissingVolumes) {
    ML_REQUIRE_ROOT();
    Volumes v;
    PlatformConfig cfg;
    auto r = runCopy({v.s(), "/"}, &cfg);
    EXPECT_EQ(r.status, 1);
    const std::string msg =
        "You can\u2018t copy to / since it\u2018s the startup volume. Doing so would cause a system crash\n";
    EXPECT_EQ(r.out, msg);
    EXPECT_EQ(r.err, msg);

    // Two folders of one volume, and a volume onto itself.
    fs::create_directories(v.dst.mountPoint() / "a");
    fs::create_directories(v.dst.mountPoint() / "b");
    mltest::writeFile(v.dst.mountPoint() / "a/file", "x");
    for (auto pair : {std::pair{v.d() + "/a", v.d() + "/b"}, std::pair{v.d(), v.d()}}) {
        r = runCopy({"-x", pair.first, pair.second}, &cfg);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("source and target are the same volume"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::is_empty(v.dst.mountPoint() / "b"));
    EXPECT_TRUE(fs::exists(v.dst.mountPoint() / "a/file"));

    r = runCopy({"/nonexistent/source", v.d()}, &cfg);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unable to access source volume: /nonexistent/source\n");
    r = runCopy({v.s(), "/nonexistent/target"}, &cfg);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unable to access target volume: /nonexistent/target\n");
}

namespace {

// A source that takes a while to copy, so that a stop lands in the middle.
void fillSlowSource(const LoopVolume& v) {
    mltest::TreeBuilder b(v.mountPoint());
    b.buildBulkTree("bulk", 4000, 50);
}

}  // namespace

TEST(MLCopyStops, TargetUnmountedMidCopyEndsWithStatusOneOnBothStreams) {
    ML_REQUIRE_ROOT();
    LoopVolume src("ext4", 128, "Src");
    LoopVolume dst("ext4", 128, "Dst");
    src.mount();
    dst.mount();
    fillSlowSource(src);
    PlatformConfig cfg;
    CopyProcess p({"-p", "-x", src.mountPoint().string(), dst.mountPoint().string()}, &cfg);
    ASSERT_TRUE(p.waitForOutput(":PROGRESS:")) << p.err();
    ASSERT_EQ(kill(p.pid(), SIGSTOP), 0);
    // The engine's open descriptor keeps a plain unmount from succeeding.
    auto plain = mltest::run({"umount", dst.mountPoint().string()});
    EXPECT_NE(plain.status, 0);
    // A lazy detach goes through anyway; the watch must stop the copy.
    auto lazy = mltest::run({"umount", "-l", dst.mountPoint().string()});
    ASSERT_EQ(lazy.status, 0) << lazy.err;
    kill(p.pid(), SIGCONT);
    int status = p.wait();
    EXPECT_EQ(status, 1) << p.out().substr(p.out().size() > 2000 ? p.out().size() - 2000 : 0);
    std::string msg = std::string(mlcopy::kEjectedMessage) + "\n";
    EXPECT_NE(p.out().find(msg), std::string::npos);
    EXPECT_NE(p.err().find(msg), std::string::npos);
    EXPECT_NE(p.out().find("mount changed!"), std::string::npos);
    EXPECT_EQ(p.out().find("Cloned  "), std::string::npos);  // it did not finish
}

TEST(MLCopyStops, HangUpMidCopyExitsNonZero) {
    ML_REQUIRE_ROOT();
    LoopVolume src("ext4", 128, "Src");
    LoopVolume dst("ext4", 128, "Dst");
    src.mount();
    dst.mount();
    fillSlowSource(src);
    PlatformConfig cfg;
    for (int sig : {SIGHUP, SIGQUIT}) {
        CopyProcess p({"-p", src.mountPoint().string(), dst.mountPoint().string()}, &cfg);
        ASSERT_TRUE(p.waitForOutput(":PROGRESS:")) << p.err();
        ASSERT_EQ(kill(p.pid(), sig), 0);
        int status = p.wait();
        EXPECT_NE(status, 0);
        EXPECT_EQ(status, 128 + sig);
        EXPECT_EQ(p.out().find("Cloned  "), std::string::npos);
        EXPECT_EQ(p.err(), "");  // the stand-in of kextload exists and is quiet
    }
}

TEST(MLCopyStops, WatchSeesTheTargetGoAway) {
    ML_REQUIRE_ROOT();
    LoopVolume dst("ext4", 16, "Dst");
    dst.mount();
    auto facts = mlcopy::volumeForPath(dst.mountPoint().string());
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->bsdName, dst.bsdName());
    EXPECT_EQ(mlcopy::checkTarget(*facts), mlcopy::TargetState::present);
    dst.unmount();
    EXPECT_EQ(mlcopy::checkTarget(*facts), mlcopy::TargetState::unmounted);
    dst.detach();
    // Another process probing the device may hold it a moment longer; the
    // watch looks again and again, and so does this test.
    auto state = mlcopy::checkTarget(*facts);
    for (int i = 0; i < 100 && state != mlcopy::TargetState::vanished; ++i) {
        usleep(20 * 1000);
        state = mlcopy::checkTarget(*facts);
    }
    EXPECT_EQ(state, mlcopy::TargetState::vanished);
}
