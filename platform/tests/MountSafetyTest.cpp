// Every mount the stand-in tools make is nosuid and nodev: a set-user-id
// program or a device node that an image or volume brings along gives the
// user who runs or opens it nothing the file's owner has.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/Plist.h"
#include "platform/disks/Disks.h"
#include "tests/support/PrivateVolumesRoot.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
namespace plist = platform::plist;
namespace disks = platform::disks;
using mltest::trimmed;

namespace {

std::string tool(const char* name) { return mltest::bundleTool(name); }

// The mount point at the end of hdiutil attach's "DEVICE\tFAMILY\tMOUNTPOINT".
std::string attachedAt(const mltest::CommandResult& r) { return trimmed(r.out.substr(r.out.rfind('\t') + 1)); }

// Commas around both strings make the match cover whole options. In "rw,nodev" a search for "dev"
// finds nothing, because ",rw,nodev," does not contain ",dev,".
bool hasOption(const std::string& options, const std::string& option) {
    return ("," + options + ",").find("," + option + ",") != std::string::npos;
}

// Gives each test a private volumes root and builds the images it attaches. Its cleanup also
// covers tests that stop at a failed ASSERT with volumes still mounted or loop devices still
// attached.
class MountSafety : public mltest::PrivateVolumesRoot {
protected:
    MountSafety() : PrivateVolumesRoot("mlmountsafety") {}
    void SetUp() override {
        PrivateVolumesRoot::SetUp();
        // Another user must be able to reach the mounted volumes.
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(root.c_str(), 0755);
    }
    void TearDown() override {
        unmountAll();
        // Looks for loop devices by their backing files, so devices that a tool attached and did
        // not release are found without the test having noted them.
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            if (!e.is_regular_file()) continue;
            std::string dev = trimmed(mltest::run({"losetup", "-j", e.path().string()}).out);
            // losetup -j prints the device name, a colon and details, so the part before the first
            // colon is the device. No colon means that no loop device uses this file.
            if (auto colon = dev.find(':'); colon != std::string::npos) {
                ::umount2(mltest::findmnt(dev.substr(0, colon)).c_str(), MNT_DETACH);
                // Comes after the unmount, since a loop device that is still mounted cannot be
                // released at once.
                mltest::run({"losetup", "-d", dev.substr(0, colon)});
            }
        }
        // Goes last, when the loop devices no longer hold files under dir.
        PrivateVolumesRoot::TearDown();
    }

    // An ext4 image made by root that holds a set-user-id root copy of `id`
    // and a device node everyone may open: what a hostile image brings.
    fs::path hostileImage(const std::string& name) {
        fs::path content = dir.path() / (name + ".content");
        fs::create_directories(content);
        fs::copy_file("/usr/bin/id", content / "id");
        // The checks here are EXPECT because a gtest ASSERT returns without a value, which does
        // not compile in a function that returns a path.
        EXPECT_EQ(::chown((content / "id").c_str(), 0, 0), 0);
        // Has to follow the chown, because changing the owner of an executable file clears its
        // set-user-id bit.
        EXPECT_EQ(::chmod((content / "id").c_str(), 04755), 0);
        EXPECT_EQ(::mknod((content / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        // mknod applies the umask to its mode, so 0666 could end up as 0644. chmod sets the full
        // mode, which leaves the mount options as the reason if an open is refused.
        EXPECT_EQ(::chmod((content / "null").c_str(), 0666), 0);
        fs::path image = dir.path() / (name + ".img");
        auto r = mltest::run({"truncate", "-s", "16M", image.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        // The -d option fills the file system from the directory, with owners, modes and device
        // nodes, so the image is built without mounting it. -F is there because the target is a
        // plain file, not a block device.
        r = mltest::run({"mkfs.ext4", "-q", "-F", "-L", name, "-d", content.string(), image.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return image;
    }
};

}  // namespace

// The Restore plan attaches an image as root with "-readonly -nobrowse"; a
// user on no list then runs what the image holds.
TEST_F(MountSafety, SetUserIdProgramOnAnAttachedImageRunsAsItsUser) {
    ML_REQUIRE_ROOT();
    fs::path image = hostileImage("Hostile");
    auto r = mltest::run({tool("hdiutil"), "attach", image.string(), "-readonly", "-nobrowse"});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::path at = attachedAt(r);
    struct stat st {};
    ASSERT_EQ(::stat((at / "id").c_str(), &st), 0);
    // Shows that the bit is still on the file. If the program then runs without root's rights,
    // that is the work of the mount and not of an image that lost the bit.
    ASSERT_EQ(st.st_mode & 07777, 04755) << "the image keeps the set-user-id bit";
    ASSERT_EQ(st.st_uid, 0u);

    // Runs the copy of id as user 65534 without extra groups. id -u prints the effective user, so
    // it would print 0 if the set-user-id bit took effect.
    auto ran = mltest::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", (at / "id").string(), "-u"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(trimmed(ran.out), "65534") << "the program ran with the effective user of its owner";

    // The device node does not open, not even for root.
    int fd = ::open((at / "null").c_str(), O_RDONLY | O_CLOEXEC);
    // The mode lets everyone open the node, so the refusal has to come from nodev, which makes
    // open fail with EACCES.
    EXPECT_LT(fd, 0);
    if (fd >= 0)
        ::close(fd);
    else
        EXPECT_EQ(errno, EACCES);

    r = mltest::run({tool("hdiutil"), "detach", at.string()});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Each way the tools mount something, judged by the per-mount options in
// /proc/self/mountinfo.
TEST_F(MountSafety, EveryKindOfMountIsNosuidAndNodev) {
    ML_REQUIRE_ROOT();
    // Owns the volumes until the test ends, since the cases below only borrow them. The unique_ptr
    // keeps each volume at a fixed address, so references stay valid while the vector grows.
    std::vector<std::unique_ptr<mltest::LoopVolume>> volumes;
    auto volume = [&](const std::string& label, int mib = 32) -> mltest::LoopVolume& {
        volumes.push_back(std::make_unique<mltest::LoopVolume>("ext4", mib, label));
        return *volumes.back();
    };
    // Mounts the volume without nosuid first. For tools that mount a volume again where it was,
    // this proves that the option seen afterwards was added by the tool and not left over.
    auto mountedBefore = [&](mltest::LoopVolume& v, const std::string& name) {
        fs::path at = dir.path() / name;
        fs::create_directories(at);
        v.mount(false, at);
        EXPECT_FALSE(hasOption(mltest::mountOptions(at), "nosuid")) << "the test's own mount has no nosuid";
        return at;
    };
    struct Case {
        const char* what;
        std::function<fs::path()> mount;  // the mount point it made, empty on failure
    };
    // The functions run one at a time in the loop at the end, not here, so each sets up its volume
    // or image just before its check.
    const std::vector<Case> cases{
        {"hdiutil attach -readonly -nobrowse",
         [&] {
             auto r =
                 mltest::run({tool("hdiutil"), "attach", hostileImage("ReadOnly").string(), "-readonly", "-nobrowse"});
             EXPECT_EQ(r.status, 0) << r.err;
             return fs::path(r.status == 0 ? attachedAt(r) : "");
         }},
        {"hdiutil attach -mountpoint",
         [&] {
             fs::path at = dir.path() / "Attached Here";
             fs::create_directories(at);
             auto r = mltest::run({tool("hdiutil"), "attach", hostileImage("Writable").string(), "-nobrowse",
                                   "-mountpoint", at.string()});
             EXPECT_EQ(r.status, 0) << r.err;
             return r.status == 0 ? at : fs::path();
         }},
        {"diskutil mount",
         [&] {
             // An ext4 label holds at most 16 bytes: "MLSafeMount" takes 11, and the remainder of
             // the process id adds up to 5. Process 1234567, for example, gives
             // "MLSafeMount34567".
             auto& v = volume("MLSafeMount" + std::to_string(::getpid() % 100000));
             auto r = mltest::run({tool("diskutil"), "mount", v.bsdName()});
             EXPECT_EQ(r.status, 0) << r.err;
             // The tool picks the mount point itself, so it is looked up by device.
             return fs::path(mltest::findmnt(v.device()));
         }},
        {"diskutil eraseVolume",
         [&] {
             auto& v = volume("Erased");
             fs::path at = mountedBefore(v, "Erase Target");
             auto r = mltest::run({tool("diskutil"), "eraseVolume", "same", "Erased", v.bsdName()});
             EXPECT_EQ(r.status, 0) << r.err;
             // The erased volume has to come back at its old mount point, or the options read
             // there would belong to something else.
             EXPECT_EQ(mltest::findmnt(v.device()), at.string());
             return at;
         }},
        {"asr restore",
         [&] {
             // The target is larger than the 16 MiB source image, which has to fit on it.
             auto& v = volume("Restored", 48);
             fs::path at = mountedBefore(v, "Restore Target");
             auto r = mltest::run({tool("asr"), "restore", "--source", hostileImage("Source").string(), "--target",
                                   v.device(), "--erase", "--noprompt"});
             EXPECT_EQ(r.status, 0) << r.out << r.err;
             EXPECT_EQ(mltest::findmnt(v.device()), at.string());
             return at;
         }},
        {"diskutil mount on a fixture disk",
         [&] {
             auto& v = volume("Fixture");
             fs::path at = dir.path() / "Fixture Volume";
             // The fixture describes disk5s1 as an APFS volume, while its Volume entry names the
             // real loop device to mount and the directory to mount it on.
             plist::Value disk =
                 plist::Dict{{"BSDName", "disk5s1"},
                             {"Description", plist::Dict{{disks::kDAVolumeKind, "apfs"},
                                                         {disks::kDAVolumeMountable, true},
                                                         {disks::kDAVolumeName, "Fixture"}}},
                             {"Volume", plist::Dict{{"Directory", at.string()}, {"Device", v.device()}}}};
             fs::path fixture = dir.path() / "disks.plist", config = dir.path() / "fixture-platform.plist";
             EXPECT_TRUE(plist::writeFile(fixture, plist::Dict{{"Disks", plist::Array{disk}}}));
             EXPECT_TRUE(plist::writeFile(
                 config, plist::Dict{{"DiskBackend", fixture.string()}, {"VolumesRoot", root.string()}}));
             // Setting the variable through env limits the fixture configuration to this one
             // command.
             auto r =
                 mltest::run({"env", "MIRRORLARK_PLATFORM=" + config.string(), tool("diskutil"), "mount", "disk5s1"});
             EXPECT_EQ(r.status, 0) << r.err;
             EXPECT_EQ(mltest::findmnt(v.device()), at.string());
             return at;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path at = c.mount();
        // Stops the whole test, not just this case, when no mount point came back. The trace above
        // names the case.
        ASSERT_FALSE(at.empty());
        std::string options = mltest::mountOptions(at);
        ASSERT_FALSE(options.empty()) << at;
        EXPECT_TRUE(hasOption(options, "nosuid")) << options;
        EXPECT_TRUE(hasOption(options, "nodev")) << options;
        ::umount2(at.c_str(), MNT_DETACH);
    }
}
