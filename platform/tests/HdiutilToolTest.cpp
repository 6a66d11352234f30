// The hdiutil stand-in on real files and loop devices: a sparse image with a
// file system, attached and filled, converted to read-only squashfs images,
// which attach read-only; refusals leave nothing behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/Config.h"
#include "platform/Plist.h"
#include "tests/support/PrivateVolumesRoot.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
namespace plist = platform::plist;

namespace {
using mltest::findmnt;
std::string trim(std::string s) { return mltest::trimmed(std::move(s)); }
std::string hdiutil() { return mltest::bundleTool("hdiutil"); }

// Each test gets its own image folder, dir, and its own place for mount points, root. Mounts and
// loop devices belong to the kernel and outlive the tool that made them, so the teardown has to
// release both even after a test stopped halfway.
class Hdiutil : public mltest::PrivateVolumesRoot {
protected:
    Hdiutil() : PrivateVolumesRoot("mlhdiutil") {}
    // Unmounting comes first, because a loop device stays in use while its file system is mounted.
    // The base teardown comes last, since the loop in between needs the image files to ask losetup
    // about them.
    void TearDown() override {
        unmountAll();
        // Whatever loop device still holds one of the test's images goes.
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.is_regular_file()) {
                // losetup -j lists the device that holds a file, and prints nothing if there is
                // none.
                std::string dev = trim(mltest::run({"losetup", "-j", e.path().string()}).out);
                // The device name ends at the first colon: "/dev/loop3: ..." gives "/dev/loop3".
                // Without a colon there is nothing to detach.
                if (auto colon = dev.find(':'); colon != std::string::npos)
                    mltest::run({"losetup", "-d", dev.substr(0, colon)});
            }
        PrivateVolumesRoot::TearDown();
    }
    // "/dev/loopN\tFAMILY\tMOUNTPOINT" → the mount point.
    static std::string mountPointOf(const std::string& line) { return trim(line.substr(line.rfind('\t') + 1)); }
};
}  // namespace

TEST_F(Hdiutil, CreateAttachConvertDetach) {
    ML_REQUIRE_ROOT();
    fs::path image = dir.path() / "New Copy.sparseimage";
    auto r = mltest::run({hdiutil(), "create", "-size", "40m", "-fs", "ext4", "-volname", "My Copy", image.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "created: " + image.string() + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    // The size suffix m counts binary megabytes: 40 << 20 is 41943040 bytes.
    EXPECT_EQ(st.st_size, 40 << 20);
    // st_blocks counts units of 512 bytes that are really allocated, so a sparse file has fewer of
    // them than its length suggests.
    EXPECT_LT(st.st_blocks * 512, st.st_size) << "sparse";

    r = mltest::run({hdiutil(), "attach", image.string(), "-nobrowse"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.out.starts_with("/dev/loop")) << r.out;
    // The literal is a tab, then ext4, then a tab: the family column with both its separators.
    EXPECT_NE(r.out.find("\text4\t"), std::string::npos);
    std::string mounted = mountPointOf(r.out);
    EXPECT_EQ(mounted, (root / "My Copy").string());
    // The temporary stream is closed at the end of the statement, so the text has reached the file
    // system before the image is converted.
    std::ofstream(fs::path(mounted) / "file.txt") << "content";
    // Kept now, because r is overwritten by the next runs and the detach message is checked
    // against this name.
    std::string device = r.out.substr(0, r.out.find('\t'));

    // Converted while attached, at the default and at a named compression.
    for (auto [format, key, name] :
         {std::tuple{"UDZO", "zlib-level=9", "Final.dmg"}, std::tuple{"UDRO", "", "Plain.dmg"}}) {
        std::vector<std::string> argv{hdiutil(), "convert", image.string(), "-format", format};
        // The flag and its value go in as a pair, or not at all.
        if (*key) argv.insert(argv.end(), {"-imagekey", key});
        argv.insert(argv.end(), {"-o", (dir.path() / name).string()});
        r = mltest::run(argv);
        ASSERT_EQ(r.status, 0) << format << r.err;
        // With -p blkid probes the image's own bytes instead of its cache, and -o value prints the
        // bare type.
        EXPECT_EQ(trim(mltest::run({"blkid", "-p", "-s", "TYPE", "-o", "value", (dir.path() / name).string()}).out),
                  "squashfs");
    }
    r = mltest::run({hdiutil(), "detach", mounted});
    ASSERT_EQ(r.status, 0) << r.err;
    // The message names the device without its folder: dropping five characters turns "/dev/loop3"
    // into "loop3".
    EXPECT_EQ(r.out, "\"" + device.substr(5) + "\" ejected.\n");
    // Detaching has to free the loop device as well as unmount; an empty listing shows that it
    // did.
    EXPECT_EQ(trim(mltest::run({"losetup", "-j", image.string()}).out), "");

    // A read-only image attaches read-only and holds the files.
    r = mltest::run({hdiutil(), "attach", (dir.path() / "Final.dmg").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\tsquashfs\t"), std::string::npos);
    std::string ro = mountPointOf(r.out);
    // The file was written to the sparse image while it was mounted, so reading it here covers the
    // whole way through the conversion.
    EXPECT_EQ(mltest::readFile(fs::path(ro) / "file.txt"), "content");
    EXPECT_NE(trim(mltest::run({"findmnt", "-n", "-o", "OPTIONS", ro}).out).find("ro"), std::string::npos);
    r = mltest::run({hdiutil(), "detach", ro});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Hdiutil, Refusals) {
    ML_REQUIRE_ROOT();
    fs::path image = dir.path() / "x.sparseimage";
    std::ofstream(dir.path() / "exists.dmg") << "x";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The source image x.sparseimage is never made, yet the convert cases expect a complaint about
    // the format or the key. The options therefore have to be checked before the source is opened.
    std::vector<Case> cases{
        {{"create", "-size", "40m", "-fs", "vfat2", "-volname", "A", image.string()},
         "hdiutil: create: cannot make a vfat2 file system\n"},
        {{"create", "-size", "40m", "-fs", "ext4", "-volname", "A", (dir.path() / "exists.dmg").string()},
         "hdiutil: create failed - File exists: " + (dir.path() / "exists.dmg").string() + "\n"},
        {{"attach", (dir.path() / "missing.dmg").string()},
         "hdiutil: attach failed - No such file or directory: " + (dir.path() / "missing.dmg").string() + "\n"},
        {{"convert", image.string(), "-format", "UDBZ", "-o", "y"}, "hdiutil: convert: unsupported format UDBZ\n"},
        {{"convert", image.string(), "-format", "UDZO", "-imagekey", "zlib-level=0", "-o", "y"},
         "hdiutil: convert: unsupported image key zlib-level=0\n"},
        {{"detach", "/dev/nosuchdisk9"}, "hdiutil: detach failed - No such file or directory: /dev/nosuchdisk9\n"},
    };
    // Sizes past what a number or a file can hold, or that would wrap when multiplied out.
    for (const char* size : {"99999999999999999999", "99999999999g", "18446744073709551616b", "9223372036854775808",
                             "8589934592g", "-1m", "12x", "m", ""})
        cases.push_back({{"create", "-size", size, "-fs", "ext4", "-volname", "A", image.string()},
                         std::string("hdiutil: create: invalid size ") + size + "\n"});
    // Two of the sizes sit right on a limit. 18446744073709551616b is 2^64, one more than 64
    // unsigned bits hold. 8589934592g is 2^33 times 2^30, or 2^63 bytes, one more than a signed
    // file offset holds.
    for (const auto& c : cases) {
        std::vector<std::string> argv{hdiutil()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = mltest::run(argv);
        EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[2];
        EXPECT_EQ(r.err, c.err);
    }
    // Every create case but the one for exists.dmg names this path, so a half-made image from any
    // of them would show here.
    EXPECT_FALSE(fs::exists(image));
}

// A file that holds no file system fails to attach, and every way of failing
// lets go of the loop device it took.
TEST_F(Hdiutil, AFailedAttachLeavesNoLoopDevice) {
    ML_REQUIRE_ROOT();
    std::string random(1 << 20, '\0');
    // A fixed seed gives the same bytes on each run with the same C library, so a failure can be
    // repeated.
    unsigned seed = 18;
    for (char& c : random) c = static_cast<char>(rand_r(&seed));
    // A partition table whose one entry points far past the end of the file.
    std::string table(1 << 20, '\0');
    const unsigned char entry[16] = {0x80, 0, 0, 0, 0x83, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0x7f};
    std::copy(std::begin(entry), std::end(entry), table.begin() + 446);
    table[510] = '\x55';
    table[511] = '\xaa';
    // The three images fail in different ways: bytes without a known file system, a file of no
    // length, and a table that leads nowhere.
    for (const auto& [name, bytes] :
         {std::pair<std::string, std::string>{"random.dmg", random}, {"empty.dmg", ""}, {"table.dmg", table}}) {
        fs::path image = dir.path() / name;
        mltest::writeFile(image, bytes);
        auto r = mltest::run({hdiutil(), "attach", image.string(), "-nobrowse"});
        EXPECT_EQ(r.status, 1) << name << r.out;
        // rfind from position 0 is a test for the beginning of the text. The reason after the
        // prefix is left open, as it may differ between the three images.
        EXPECT_EQ(r.err.rfind("hdiutil: attach failed - ", 0), 0u) << name << ": " << r.err;
        EXPECT_EQ(trim(mltest::run({"losetup", "-j", image.string()}).out), "") << name;
    }
}
