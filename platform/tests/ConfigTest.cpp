/*
 * Checks where Config gets its values: from built-in defaults, from a plist named by the
 * environment variable, or from neither when the process runs with differing user ids. A test that
 * uses a file writes it into a temporary directory, points the variable at it with EnvGuard and
 * then calls reloadForTesting, since the guard's constructor does not reload. The directory is
 * declared before the guard, so the guard is destroyed first and its last reload happens while the
 * directory still exists.
 */
#include "platform/Config.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

using namespace platform;

namespace {

// Points MIRRORLARK_PLATFORM somewhere for one test and restores it after.
class EnvGuard {
public:
    // A null value removes the variable for the test instead of setting it.
    explicit EnvGuard(const char* value) {
        // Copied into a string at once, because the pointer from getenv may not survive the setenv
        // below.
        if (const char* old = std::getenv(Config::kEnvironmentVariable)) old_ = old;
        if (value)
            setenv(Config::kEnvironmentVariable, value, 1);
        else
            unsetenv(Config::kEnvironmentVariable);
    }
    ~EnvGuard() {
        if (old_)
            setenv(Config::kEnvironmentVariable, old_->c_str(), 1);
        else
            unsetenv(Config::kEnvironmentVariable);
        // Comes after the variable is restored, so that later tests do not find this test's file
        // in the shared Config.
        Config::reloadForTesting();
    }

private:
    // Empty when the variable was not set at all, which the destructor must tell apart from a
    // variable set to an empty string.
    std::optional<std::string> old_;
};

}  // namespace

TEST(Config, DefaultsApplyForMissingKeys) {
    Config c;
    EXPECT_EQ(c.systemVersion(), "12.0");
    EXPECT_EQ(c.volumesRoot(), "/media");
    EXPECT_EQ(c.diskBackend(), "linux");
    EXPECT_FALSE(c.usesFixtureDisks());
    EXPECT_EQ(c.powerEventsFile(), "/var/lib/mirrorlark/power-events.plist");
    EXPECT_EQ(c.rtcWakeAlarm(), "/sys/class/rtc/rtc0/wakealarm");
    EXPECT_FALSE(c.logFile());
    EXPECT_EQ(c.snapshotSocket(), "/run/mirrorlark/SnapshotWarden.sock");
    EXPECT_TRUE(c.trustedParents().empty());
    EXPECT_TRUE(c.raw().isDict());
}

TEST(Config, ReadsTheFileNamedByTheEnvironment) {
    mltest::TempDir dir("config-env");
    auto file = dir / "platform.plist";
    // TrustedParents holds two strings and the integer 3. Two paths are expected back, so an entry
    // of the wrong type is skipped and does not spoil the list.
    plist::Value v = plist::Dict{
        {"SystemVersion", "14.2"},
        {"VolumesRoot", (dir / "Volumes").string()},
        {"DiskBackend", (dir / "disks.plist").string()},
        {"LogFile", (dir / "log.txt").string()},
        {"TrustedParents", plist::Array{"/usr/bin/one", "/usr/bin/two", 3}},
        {"Extra", "for another component"},
    };
    ASSERT_TRUE(plist::writeFile(file, v, plist::Format::Binary));

    EnvGuard env(file.c_str());
    const Config& c = Config::reloadForTesting();
    EXPECT_EQ(&c, &Config::shared());
    EXPECT_EQ(c.source(), file);
    EXPECT_TRUE(c.loadError().empty());
    EXPECT_EQ(c.systemVersion(), "14.2");
    EXPECT_EQ(c.volumesRoot(), dir / "Volumes");
    EXPECT_TRUE(c.usesFixtureDisks());
    EXPECT_EQ(c.diskBackend(), (dir / "disks.plist").string());
    EXPECT_EQ(c.logFile(), dir / "log.txt");
    // The file has no key for this one, so the default must show through beside the loaded values.
    EXPECT_EQ(c.snapshotSocket(), "/run/mirrorlark/SnapshotWarden.sock");
    EXPECT_EQ(c.trustedParents(), (std::vector<std::filesystem::path>{"/usr/bin/one", "/usr/bin/two"}));
    EXPECT_EQ(c.string("Extra"), "for another component");
    EXPECT_EQ(c.raw()["Extra"].asString(), "for another component");
}

TEST(Config, UnreadableFileGivesDefaultsAndSaysWhy) {
    mltest::TempDir dir("config-bad");
    auto file = dir / "platform.plist";
    mltest::writeFile(file, "this is not a plist");
    EnvGuard env(file.c_str());
    const Config& c = Config::reloadForTesting();
    EXPECT_EQ(c.systemVersion(), "12.0");
    EXPECT_FALSE(c.loadError().empty());

    // This time the file is a well-formed plist, but its root is an array. Parsing alone is not
    // enough: a root that is not a dictionary also gives defaults and an error.
    mltest::writeFile(file, plist::toXML(plist::Array{"not", "a", "dict"}));
    const Config& c2 = Config::reloadForTesting();
    EXPECT_EQ(c2.volumesRoot(), "/media");
    EXPECT_FALSE(c2.loadError().empty());
}

TEST(Config, OldReferencesSurviveAReload) {
    mltest::TempDir dir("config-reload");
    auto file = dir / "platform.plist";
    ASSERT_TRUE(plist::writeFile(file, plist::Dict{{"SystemVersion", "11.1"}}));
    EnvGuard env(file.c_str());
    const Config& first = Config::reloadForTesting();
    // The first reference is still held here. If a reload changed the object in place, it would
    // read 13.0 below.
    ASSERT_TRUE(plist::writeFile(file, plist::Dict{{"SystemVersion", "13.0"}}));
    const Config& second = Config::reloadForTesting();
    EXPECT_EQ(first.systemVersion(), "11.1");
    EXPECT_EQ(second.systemVersion(), "13.0");
    EXPECT_EQ(Config::shared().systemVersion(), "13.0");
}

// A process whose real user is not its effective user (as a setuid program
// is) neither takes the environment variable nor trusts extra parents.
TEST(Config, SetuidProcessesIgnoreTheEnvironment) {
    ML_REQUIRE_ROOT();
    mltest::TempDir dir("config-setuid");
    auto file = dir / "platform.plist";
    ASSERT_TRUE(
        plist::writeFile(file, plist::Dict{{"SystemVersion", "99.0"}, {"TrustedParents", plist::Array{"/bin/true"}}}));
    EnvGuard env(file.c_str());
    // The user ids change in a child, so the test process keeps its own. The child leaves through
    // _exit, which skips the destructors that would remove the directory, and each exit code from
    // 10 to 14 names the check that failed.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only the real user changes. The effective user stays root, so the file remains readable
        // and a missing 99.0 cannot be put down to permissions.
        if (setresuid(65534, 0, 0) != 0) _exit(10);
        Config c = Config::load();
        if (!c.isSetuid()) _exit(11);
        auto chosen = Config::chosenFile();
        if (chosen && *chosen == file) _exit(12);
        if (c.systemVersion() == "99.0") _exit(13);
        // Built straight from a dictionary, so the rule on trusted parents is tested apart from
        // the choice of file.
        Config direct(plist::Dict{{"TrustedParents", plist::Array{"/bin/true"}}}, {}, true);
        if (!direct.trustedParents().empty()) _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The same file is taken by an ordinary process.
    EXPECT_EQ(Config::reloadForTesting().systemVersion(), "99.0");
}
