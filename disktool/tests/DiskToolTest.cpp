// The real MLDiskTool against a loop-mounted ext4 volume.
#include "foundation/DiskVolume.h"
#include "tests/support/TestSupport.h"

#include <sys/mount.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;
using Info = std::array<unsigned char, 32>;

// Must match the usage text in the tool's main.cpp byte for byte, because the error cases compare
// the whole error stream with it. A change to either needs the same change in the other.
const char* kUsage =
    "usage: MLDiskTool [-g] [-s] [-m] [-d] device | mountPath | UUID\n"
    "\t-g\tget volume UUID\n"
    "\t-s\tset volume UUID\n"
    "\t-m\tget mount path for volume\n"
    "\t-d\tget device for volume\n"
    "\t-i\tunset kHasCustomIcon Finder bit for volume\n"
    "\t-I\tset kHasCustomIcon Finder bit for volume\n";

// Identifiers are looked up among every volume of the machine, where other test
// runs may be setting theirs at the same time: each test takes its own.
std::string uniqueIdentifier() {
    // Seeded once per process, so later calls continue one sequence, while test runs in parallel
    // start from different seeds.
    static std::mt19937_64 random{std::random_device{}()};
    char text[20];
    // The high half is masked to 31 bits and then has bit 28 set, so its first digit is 1, 3, 5 or
    // 7: a draw of 0x2ABCDEF0 becomes 3ABCDEF0. The identifier is therefore never all zeros, which
    // the lookup does not match. Upper-case digits with zero padding give the sixteen characters
    // that -g prints, so tests can compare the text directly.
    std::snprintf(text, sizeof text, "%08llX%08llX", (random() & 0x7FFFFFFFULL) | 0x10000000ULL,
                  random() & 0xFFFFFFFFULL);
    return text;
}

std::string lowered(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string tool() { return std::string(ML_BUNDLE_DIR) + "/Contents/MacOS/MLDiskTool"; }

// The list is taken by value because the program's path is inserted in front of the arguments
// before the run.
mltest::CommandResult diskTool(std::vector<std::string> args) {
    args.insert(args.begin(), tool());
    return mltest::run(args);
}

// The result of the read is ignored: when the attribute is missing, the array keeps its zeros, so
// a volume without Finder information compares equal to an empty Info.
Info finderInfo(const fs::path& p) {
    Info info{};
    ::getxattr(p.c_str(), "user.com.apple.FinderInfo", info.data(), info.size());
    return info;
}

// Returns void because ASSERT_EQ needs that. A failed assertion leaves this helper but not the
// test that called it.
void setFinderInfo(const fs::path& p, const Info& info) {
    ASSERT_EQ(::setxattr(p.c_str(), "user.com.apple.FinderInfo", info.data(), info.size(), 0), 0);
}

// Finder information with every byte set, so that a change anywhere shows.
Info patterned() {
    Info info;
    // Gives 0xA0 to 0xBF over the 32 bytes, none of them zero; the two flag bytes are then
    // replaced.
    for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<unsigned char>(0xA0 + i);
    info[8] = 0x41;  // Finder flags 0x4101: custom icon clear
    info[9] = 0x01;
    return info;
}

// Members are destroyed in reverse order, so the loop volume goes before the temporary folder that
// holds its mount point. Keep `dir` declared first.
struct Volume {
    mltest::TempDir dir{"mldisktool"};
    std::unique_ptr<mltest::LoopVolume> loop;
    fs::path mountPoint;
    // The default folder name contains a space, so most tests also pass such a path through the
    // tool.
    explicit Volume(const std::string& folderName = "Backup Disk", bool readOnly = false) {
        loop = std::make_unique<mltest::LoopVolume>("ext4", 16, "MLToolTest");
        mountPoint = dir / folderName;
        fs::create_directories(mountPoint);
        loop->mount(readOnly, mountPoint);
    }
};

TEST(DiskTool, SetThenGetRoundTripWritesOnlyTheIdentifierBytes) {
    ML_REQUIRE_ROOT();
    Volume v;
    Info before = patterned();
    setFinderInfo(v.mountPoint, before);
    auto set = diskTool({"-s", "00000001000000FF", v.mountPoint.string()});
    EXPECT_EQ(set.status, 0) << set.out << set.err;
    EXPECT_EQ(set.out + set.err, "");
    Info after = finderInfo(v.mountPoint);
    Info expected = before;
    // The identifier is stored with its high half first and the most significant byte first:
    // 00000001 000000FF becomes 00 00 00 01 00 00 00 FF in bytes 24 to 31, the last eight of the
    // 32.
    const unsigned char id[8] = {0, 0, 0, 1, 0, 0, 0, 0xFF};
    std::copy(std::begin(id), std::end(id), expected.begin() + 24);
    EXPECT_EQ(after, expected);

    auto get = diskTool({"-g", v.mountPoint.string()});
    EXPECT_EQ(get.status, 0);
    EXPECT_EQ(get.out, "00000001000000FF") << "no line end";
    // Lower-case digits are the same identifier.
    EXPECT_EQ(diskTool({"-s", "abcdef0123456789", v.mountPoint.string()}).status, 0);
    EXPECT_EQ(diskTool({"-g", v.mountPoint.string()}).out, "ABCDEF0123456789");
}

TEST(DiskTool, CustomIconOptionsTouchOnlyBit0400) {
    ML_REQUIRE_ROOT();
    Volume v;
    const Info base = patterned();
    setFinderInfo(v.mountPoint, base);
    Info withIcon = base;
    // The flags are stored high byte first, so bit 0x0400 is bit 0x04 of byte 8: 0x41 | 0x04 =
    // 0x45. Byte 9 stays 0x01.
    withIcon[8] = 0x45;  // 0x4501
    // The second round sets a flag that is already set: it must succeed and change nothing, which
    // a toggle would fail.
    for (int i = 0; i < 2; ++i) {
        auto r = diskTool({"-I", v.mountPoint.string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(finderInfo(v.mountPoint), withIcon) << "after -I number " << i + 1;
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(diskTool({"-i", v.mountPoint.string()}).status, 0);
        EXPECT_EQ(finderInfo(v.mountPoint), base) << "after -i number " << i + 1;
    }
    // A root folder without Finder information gets one holding only the flag.
    ::removexattr(v.mountPoint.c_str(), "user.com.apple.FinderInfo");
    EXPECT_EQ(diskTool({"-I", v.mountPoint.string()}).status, 0);
    Info onlyFlag{};
    onlyFlag[8] = 0x04;
    EXPECT_EQ(finderInfo(v.mountPoint), onlyFlag);
}

TEST(DiskTool, MountPathWithApostropheIsOneShellWord) {
    ML_REQUIRE_ROOT();
    Volume v("it's \"mine\" $HOME");
    const std::string id = uniqueIdentifier();
    ASSERT_EQ(diskTool({"-s", id, v.mountPoint.string()}).status, 0);
    const std::string p = v.mountPoint.string();
    const std::string head = p.substr(0, p.find('\''));
    // A single quote cannot stand inside a single-quoted shell word, so the word is closed, an
    // escaped quote is added and the word is reopened: it's becomes 'it'\''s'. The double quotes
    // and the dollar sign need no escaping there.
    const std::string expected = "'" + head + "'\\'" + "'s \"mine\" $HOME'";
    for (const std::string& operand : {p, id, v.loop->device()}) {
        auto r = diskTool({"-m", operand});
        EXPECT_EQ(r.status, 0) << operand;
        EXPECT_EQ(r.out, expected) << operand;
    }
    // The shell reads it back as the path itself.
    auto echoed = mltest::run({"/bin/bash", "-c", "printf %s " + expected});
    // Equality also shows that $HOME was not expanded and that the spaces did not split the word.
    EXPECT_EQ(echoed.out, p);
}

TEST(DiskTool, LooksUpByDevicePathMountPathAndHexIdentifier) {
    ML_REQUIRE_ROOT();
    Volume v;
    const std::string id = uniqueIdentifier();
    ASSERT_EQ(diskTool({"-s", id, v.mountPoint.string()}).status, 0);
    const std::string device = v.loop->device();
    // The tool picks the lookup by prefix: /dev/ means a device, any other leading slash a mount
    // path, and the rest is read as hexadecimal. The lower-case form must find the same volume.
    for (const std::string& operand : {device, v.mountPoint.string(), id, lowered(id)}) {
        auto d = diskTool({"-d", operand});
        EXPECT_EQ(d.status, 0) << operand;
        EXPECT_EQ(d.out, device) << operand;
        EXPECT_EQ(diskTool({"-g", operand}).out, id) << operand;
    }
    // When several options are given, the last one decides.
    EXPECT_EQ(diskTool({"-d", "-g", device}).out, id);
    EXPECT_EQ(diskTool({"-g", "-d", device}).out, device);
}

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;  // "@MNT@" stands for the volume's mount path
    std::string out;
};
// Found by GoogleTest through argument-dependent lookup, so a failure shows the case's name
// instead of the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class DiskToolError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DiskToolError, PrintsErrorOnOutputAndUsageOnErrorStream) {
    ML_REQUIRE_ROOT();
    Volume v;
    const Info before = patterned();
    setFinderInfo(v.mountPoint, before);
    std::vector<std::string> args;
    // The cases are built before any volume is mounted, so the real mount path can be filled in
    // only here.
    for (auto a : GetParam().args) args.push_back(a == "@MNT@" ? v.mountPoint.string() : a);
    auto r = diskTool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, kUsage);
    // Compared with the full pattern, so a rejected identifier that was partly written would show
    // in the last eight bytes.
    EXPECT_EQ(finderInfo(v.mountPoint), before) << "nothing may be written";
}

// The tool checks for an operand, then looks up the volume, and validates the identifier last. The
// two malformed -s cases therefore need the mounted volume to get as far as their message: 12AB
// fails on length, while 00000001000000FG has sixteen characters and fails on the G. NoAction
// finds its volume too and prints just the usage text. The case names become test names, so they
// must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskToolError,
    ::testing::Values(ErrorCase{"NoOperand", {"-g"}, "Incorrect number of arguments specified.\n"},
                      ErrorCase{"NoArguments", {}, "Incorrect number of arguments specified.\n"},
                      ErrorCase{"UnknownMountPath",
                                {"-g", "/no/such/volume"},
                                "Unable to find disk volume for \u201c/no/such/volume\u201d\n"},
                      ErrorCase{"UnknownDevice",
                                {"-d", "/dev/nosuchdisk9"},
                                "Unable to find disk volume for \u201c/dev/nosuchdisk9\u201d\n"},
                      ErrorCase{"UnknownIdentifier",
                                {"-m", "FEDCBA9876543210"},
                                "Unable to find disk volume for \u201cFEDCBA9876543210\u201d\n"},
                      // Every volume without Finder information reads as 0/0: that is no identifier.
                      ErrorCase{"ZeroIdentifierNeverMatches",
                                {"-d", "0000000000000000"},
                                "Unable to find disk volume for \u201c0000000000000000\u201d\n"},
                      ErrorCase{
                          "SetWithTooFewDigits", {"-s", "12AB", "@MNT@"}, "Invalid volume UUID \u201c12AB\u201d\n"},
                      ErrorCase{"SetWithNonHexDigits",
                                {"-s", "00000001000000FG", "@MNT@"},
                                "Invalid volume UUID \u201c00000001000000FG\u201d\n"},
                      ErrorCase{"NoAction", {"@MNT@"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiskTool, StartupVolumeIdentifierWithoutLineEnd) {
    auto local = DiskVolume::mountedLocalVolumePaths();
    if (std::find(local.begin(), local.end(), "/") == local.end())
        GTEST_SKIP() << "the root file system here is not mounted from a disk";
    auto r = diskTool({"-g", "/"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Sixteen characters exactly: a line end would make it seventeen. Asserted, so the digit check
    // below runs on text of the right length.
    ASSERT_EQ(r.out.size(), 16u) << r.out;
    EXPECT_EQ(r.out.find_first_not_of("0123456789ABCDEF"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(DiskTool, UnknownOptionIsReportedAndIgnored) {
    ML_REQUIRE_ROOT();
    Volume v;
    // getopt reports -x on the error stream itself and the tool's default branch carries on, so -d
    // still takes effect and the status stays 0.
    auto r = diskTool({"-x", "-d", v.mountPoint.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, v.loop->device());
    EXPECT_NE(r.err.find("invalid option"), std::string::npos) << r.err;
}

TEST(DiskTool, FailedWriteIsAnErrorNotASuccess) {
    ML_REQUIRE_ROOT();
    Volume v("Read Only", true);
    // Clearing must fail as well, although a newly made volume has no flag set: the tool may not
    // report success because nothing would change.
    for (const char* option : {"-I", "-i"}) {
        auto r = diskTool({option, v.mountPoint.string()});
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_EQ(r.out, "Error setting finder info\n") << option;
    }
    auto r = diskTool({"-s", "00000001000000FF", v.mountPoint.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error setting finder info\n");
    // Reading still works on the read-only volume, and the zeros show that the refused identifier
    // was not stored.
    EXPECT_EQ(diskTool({"-g", v.mountPoint.string()}).out, "0000000000000000");
}

TEST(DiskTool, MemoryFileSystemIsNoLocalVolume) {
    ML_REQUIRE_ROOT();
    mltest::TempDir dir("mldisktool-tmpfs");
    // Asserted, since without the mount the lookup would fail for a plain folder and the test
    // would prove nothing about memory file systems.
    ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m"), 0);
    auto r = diskTool({"-d", dir.path().string()});
    ::umount2(dir.path().c_str(), MNT_DETACH);
    // Checked after the unmount, so the temporary folder is already released whatever the outcome.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to find disk volume for \u201c" + dir.path().string() + "\u201d\n");
}

}  // namespace
