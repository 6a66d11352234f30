/*
 * Checks how macOS paths and version facts are answered on Linux. systemVersionDictionary takes a
 * volume's own SystemVersion.plist or builds the same keys from os-release, and systemPath names a
 * file with that content. The tests build small volume roots in temporary directories and point
 * XDG_RUNTIME_DIR at another, so synthesised files land there. The last test maps macOS tool paths
 * to installed programs or to the bundle's own tools.
 */
#include "platform/SystemPaths.h"

#include "platform/Bundle.h"
#include "platform/Config.h"
#include "platform/tests/EnvGuard.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace platform;
namespace fs = std::filesystem;

namespace {

// The system's build as the shell reads os-release.
std::string shellBuildVersion() {
    // Reads the build a second way, to compare with the library's parser: BUILD_ID first, then
    // VERSION_CODENAME, then VERSION_ID. The ":-" form skips empty values as well as unset ones.
    auto r = mltest::sh(
        ". /etc/os-release 2>/dev/null || . /usr/lib/os-release; printf %s "
        "\"${BUILD_ID:-${VERSION_CODENAME:-$VERSION_ID}}\"");
    return r.out;
}

}  // namespace

TEST(SystemPaths, RunningSystemVersionIsSynthesised) {
    mltest::TempDir dir("syspaths-run");
    // The configured SystemVersion decides ProductVersion for the running system; the build still
    // comes from os-release.
    ASSERT_TRUE(plist::writeFile(dir / "platform.plist", plist::Dict{{"SystemVersion", "13.4"}}));
    mltest::EnvGuard env{{"MIRRORLARK_PLATFORM", (dir / "platform.plist").string()},
                         {"XDG_RUNTIME_DIR", dir.path().string()}};
    // The reload has to follow the guard, so that the configuration is read with
    // MIRRORLARK_PLATFORM already set.
    Config::reloadForTesting();
    const plist::Value expected =
        plist::Dict{{"ProductBuildVersion", shellBuildVersion()}, {"ProductName", "Linux"}, {"ProductVersion", "13.4"}};
    EXPECT_EQ(systemVersionDictionary(), expected);
    EXPECT_EQ(systemVersionDictionary("/"), expected);

    fs::path file = systemPath(kSystemVersionPlistPath);
    // The synthesised plist is written below XDG_RUNTIME_DIR, since Linux has no such file at the
    // macOS path.
    EXPECT_TRUE(file.string().starts_with(dir.path().string())) << file;
    auto onDisk = plist::readFile(file);
    ASSERT_TRUE(onDisk) << onDisk.error().describe();
    EXPECT_EQ(*onDisk, expected);
    // A path with no special mapping comes back unchanged.
    EXPECT_EQ(systemPath("/etc/hosts"), fs::path("/etc/hosts"));
    Config::reloadForTesting();
}

TEST(SystemPaths, AVolumesOwnSystemVersion) {
    mltest::TempDir runtime("syspaths-rt");
    mltest::EnvGuard env{{"XDG_RUNTIME_DIR", runtime.path().string()}};

    mltest::TempDir mac("syspaths-mac");
    fs::create_directories(mac / "System/Library/CoreServices");
    const plist::Value own =
        plist::Dict{{"ProductName", "Mac OS X"}, {"ProductVersion", "10.15.7"}, {"ProductBuildVersion", "19H2"}};
    ASSERT_TRUE(plist::writeFile(mac / "System/Library/CoreServices/SystemVersion.plist", own));
    // A volume with its own plist is taken at its word, name and build included, and systemPath
    // points to that very file instead of a synthesised one.
    EXPECT_EQ(systemVersionDictionary(mac.path()), own);
    EXPECT_EQ(systemPath(kSystemVersionPlistPath, mac.path()), mac / "System/Library/CoreServices/SystemVersion.plist");

    mltest::TempDir linux1("syspaths-linux1"), linux2("syspaths-linux2");
    fs::create_directories(linux1 / "etc");
    // Covers a comment line, both kinds of quotes and a value with spaces. With neither BUILD_ID
    // nor VERSION_CODENAME, the build falls back to VERSION_ID "11", while the version is padded
    // to "11.0". NAME is not used: ProductName is "Linux".
    mltest::writeFile(linux1 / "etc/os-release",
                      "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"11\"\nVERSION='11 (bullseye)'\n");
    fs::create_directories(linux2 / "usr/lib");
    // Here os-release exists only under usr/lib, VERSION_ID has no quotes, and the escaped quotes
    // in BUILD_ID must be undone to give rolling "x".
    mltest::writeFile(linux2 / "usr/lib/os-release", "VERSION_ID=39\nBUILD_ID=\"rolling \\\"x\\\"\"\n");
    const plist::Value v1 =
        plist::Dict{{"ProductBuildVersion", "11"}, {"ProductName", "Linux"}, {"ProductVersion", "11.0"}};
    const plist::Value v2 =
        plist::Dict{{"ProductBuildVersion", "rolling \"x\""}, {"ProductName", "Linux"}, {"ProductVersion", "39.0"}};
    EXPECT_EQ(systemVersionDictionary(linux1.path()), v1);
    EXPECT_EQ(systemVersionDictionary(linux2.path()), v2);
    // Each volume gets its own synthesised file.
    auto f1 = systemPath(kSystemVersionPlistPath, linux1.path());
    auto f2 = systemPath(kSystemVersionPlistPath, linux2.path());
    ASSERT_TRUE(f1 && f2);
    // Two volumes sharing one path would overwrite each other, and the first caller would then
    // read the second volume's version.
    EXPECT_NE(*f1, *f2);
    EXPECT_EQ(*plist::readFile(*f1), v1);
    EXPECT_EQ(*plist::readFile(*f2), v2);

    mltest::TempDir empty("syspaths-empty");
    // With neither a plist nor an os-release there is no answer; the running system's facts must
    // not stand in for the volume's.
    EXPECT_FALSE(systemVersionDictionary(empty.path()));
    EXPECT_FALSE(systemPath(kSystemVersionPlistPath, empty.path()));
}

// A system volume whose os-release carries only a major version still reads
// as a system: Debian's point release comes from etc/debian_version, any other
// single component is padded, and the build stays apart from the version.
TEST(SystemPaths, SingleComponentVersionsReadAsVersions) {
    mltest::TempDir runtime("syspaths-rt-deb");
    mltest::EnvGuard env{{"XDG_RUNTIME_DIR", runtime.path().string()}};
    // One os-release, an optional debian_version, and the version and build expected from the two.
    struct Case {
        const char* osRelease;
        const char* debianVersion;  // nullptr for no file
        const char* version;
        const char* build;
    };
    for (const Case& c : {
             // VERSION_ID 12 with debian_version 12.5 shares the major number, so the version
             // becomes 12.5. With no file, 13.1 or trixie/sid it is padded to 12.0. 22.04 already
             // has two components and stays. The build is BUILD_ID where there is one, as for
             // 39.20231106, and otherwise the codename.
             Case{"ID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n", "12.5\n", "12.5", "bookworm"},
             Case{"ID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n", nullptr, "12.0", "bookworm"},
             // A debian_version of another release, or one that is no version, is not taken.
             Case{"ID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n", "13.1\n", "12.0", "bookworm"},
             Case{"ID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n", "trixie/sid\n", "12.0", "bookworm"},
             Case{"ID=fedora\nVERSION_ID=39\nBUILD_ID=\"39.20231106\"\n", nullptr, "39.0", "39.20231106"},
             Case{"ID=ubuntu\nVERSION_ID=\"22.04\"\nVERSION_CODENAME=jammy\n", nullptr, "22.04", "jammy"},
         }) {
        // A fresh root for each case keeps one case's debian_version from being seen by the next.
        mltest::TempDir root("syspaths-deb");
        fs::create_directories(root / "etc");
        mltest::writeFile(root / "etc/os-release", c.osRelease);
        if (c.debianVersion) mltest::writeFile(root / "etc/debian_version", c.debianVersion);
        auto d = systemVersionDictionary(root.path());
        ASSERT_TRUE(d) << c.osRelease;
        // debianVersion may be null here; gtest prints a null character pointer as "(null)".
        EXPECT_EQ((*d)["ProductVersion"].asString(), c.version) << c.osRelease << c.debianVersion;
        EXPECT_EQ((*d)["ProductBuildVersion"].asString(), c.build) << c.osRelease;
    }
    // A debian_version that leads elsewhere is not read on.
    mltest::TempDir root("syspaths-deb-link");
    fs::create_directories(root / "etc");
    mltest::writeFile(root / "etc/os-release", "ID=debian\nVERSION_ID=12\n");
    // /dev/zero never reaches an end, so following the link and reading the whole file would not
    // return. The version falls back to 12.0.
    fs::create_symlink("/dev/zero", root / "etc/debian_version");
    auto d = systemVersionDictionary(root.path());
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["ProductVersion"].asString(), "12.0");
}

TEST(SystemPaths, ToolsMapToLinuxProgramsOrTheBundle) {
    // Set before any toolPath call, since platform tools are expected inside this bundle.
    Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR);
    for (const char* mac :
         {"/bin/bash", "/bin/sh", "/bin/rm", "/usr/sbin/chown", "/bin/chmod", "/usr/bin/awk", "/usr/bin/grep",
          "/usr/bin/tail", "/bin/cat", "/bin/ls", "/bin/ps", "/sbin/mount", "/usr/bin/crontab", "bash"}) {
        fs::path p = toolPath(mac);
        // crontab is not installed on every Linux system, so it is checked only where present.
        if (std::string(mac).ends_with("crontab") && !mltest::haveTool("crontab")) continue;
        // Only the file name has to survive: /bin/bash may resolve to /usr/bin/bash, and the bare
        // name "bash" must give a full path too.
        EXPECT_EQ(p.filename(), fs::path(mac).filename()) << mac;
        EXPECT_TRUE(p.string().starts_with("/usr/") || p.string().starts_with("/bin") ||
                    p.string().starts_with("/sbin"))
            << p;
        EXPECT_EQ(access(p.c_str(), X_OK), 0) << p;
    }
    auto r = mltest::run({toolPath("/bin/bash").string(), "-c", "echo ok"});
    EXPECT_EQ(r.out, "ok\n");

    for (const std::string& name : platformToolNames()) {
        fs::path expected = fs::path(ML_BUNDLE_DIR) / "Contents/Platform/bin" / name;
        EXPECT_EQ(toolPath(name), expected);
        EXPECT_TRUE(fs::exists(expected)) << expected;  // the build links every tool name
    }
    // A full macOS path leads to the same bundle program as the bare name, whatever folder it
    // names.
    EXPECT_EQ(toolPath("/usr/sbin/diskutil"), fs::path(ML_BUNDLE_DIR) / "Contents/Platform/bin/diskutil");
    EXPECT_EQ(toolPath("/usr/bin/tmutil"), fs::path(ML_BUNDLE_DIR) / "Contents/Platform/bin/tmutil");
    EXPECT_FALSE(isPlatformTool("bash"));
}
