// The diskutil stand-in's mount, unmount and eject verbs on real loop devices,
// judged by exit status, output and the mount table.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/Config.h"
#include "platform/Plist.h"
#include "tests/support/PrivateVolumesRoot.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
namespace plist = platform::plist;
using mltest::LoopVolume;

namespace {
using mltest::findmnt;
std::string trim(std::string s) { return mltest::trimmed(std::move(s)); }
std::string diskutil() { return mltest::bundleTool("diskutil"); }

// A private VolumesRoot for the tool, through its platform configuration.
class DiskutilTool : public mltest::PrivateVolumesRoot {
protected:
    DiskutilTool() : PrivateVolumesRoot("mldiskutil") {}
};

std::string uniqueLabel(const char* base) { return std::string(base) + std::to_string(getpid() % 100000); }
}  // namespace

TEST_F(DiskutilTool, MountsUnderTheVolumesRootByTheNamingRuleAndUnmounts) {
    ML_REQUIRE_ROOT();
    std::string label = uniqueLabel("MLDu");
    LoopVolume a("ext4", 16, label), b("ext4", 16, label);
    auto r = mltest::run({diskutil(), "mount", a.bsdName()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Volume " + label + " on " + a.bsdName() + " mounted\n");
    EXPECT_EQ(findmnt(a.device()), (root / label).string());
    // The second volume of the same name gets the next free folder; a device node works too.
    r = mltest::run({diskutil(), "mount", b.device()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(findmnt(b.device()), (root / (label + " 1")).string());
    // Mounting a mounted volume changes nothing and succeeds.
    r = mltest::run({diskutil(), "mount", a.bsdName()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(findmnt(a.device()), (root / label).string());

    // Unmount by BSD name or by mount point.
    r = mltest::run({diskutil(), "unmount", a.bsdName()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Volume " + label + " on " + a.bsdName() + " unmounted\n");
    EXPECT_EQ(findmnt(a.device()), "");
    r = mltest::run({diskutil(), "unmount", "force", (root / (label + " 1")).string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(findmnt(b.device()), "");
    // Unmounting what is not mounted fails.
    r = mltest::run({diskutil(), "unmount", a.bsdName()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("failed to unmount"), std::string::npos) << r.err;
}

TEST_F(DiskutilTool, FailuresExitNonZeroWithoutTheWordOnStandardOutput) {
    ML_REQUIRE_ROOT();
    LoopVolume blank("none", 8);
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    for (const Case& c : {Case{{"mount", blank.bsdName()}, "failed to mount"},
                          Case{{"mount", "nosuchdisk99"}, "Unable to find disk"}, Case{{"mount"}, "Usage"},
                          Case{{"eject", "nosuchdisk99"}, "Unable to find disk"}, Case{{"frobnicate"}, "Usage"}}) {
        std::vector<std::string> argv{diskutil()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = mltest::run(argv);
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(findmnt(blank.device()), "");
}

TEST_F(DiskutilTool, EjectUnmountsAndLetsTheImageGo) {
    ML_REQUIRE_ROOT();
    // A device of our own: ejecting frees it, so no fixture may free it again.
    mltest::TempDir img("mldiskutil-img");
    fs::path image = img.path() / "eject.img";
    ASSERT_EQ(mltest::run({"truncate", "-s", "16M", image.string()}).status, 0);
    std::string label = uniqueLabel("MLDuEj");
    ASSERT_EQ(mltest::run({"mkfs.ext4", "-q", "-F", "-L", label, image.string()}).status, 0);
    auto att = mltest::run({"losetup", "--find", "--show", image.string()});
    ASSERT_EQ(att.status, 0);
    std::string device = trim(att.out);
    std::string bsd = fs::path(device).filename().string();
    auto r = mltest::run({diskutil(), "mount", bsd});
    ASSERT_EQ(r.status, 0) << r.err;
    r = mltest::run({diskutil(), "eject", (root / label).string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Disk " + bsd + " ejected\n");
    EXPECT_EQ(findmnt(device), "");
    // Asked by image, not by device: another test may already have the freed
    // device. A detach while another program has the device open (a disk
    // listing probing it) completes as that program closes it.
    std::string still;
    for (int i = 0; i < 50; ++i) {
        still = trim(mltest::run({"losetup", "-n", "-O", "NAME", "-j", image.string()}).out);
        if (still.empty()) break;
        ::usleep(100'000);
    }
    EXPECT_EQ(still, "");
    if (!still.empty()) mltest::run({"losetup", "-d", still});
}
