// The mount table as every library reads it: real tmpfs mounts in a private
// mount namespace, at mount points whose names the kernel escapes.
#include "platform/disks/MountTable.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
using namespace platform::disks;

namespace {

// Mounts made here vanish with this test's process, whatever becomes of it.
// The namespace's copies of other tests' loop mounts are let go at once, so
// that they hold no device of those tests busy.
void enterPrivateMountNamespace() {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    mltest::releaseLoopMountsInThisNamespace();
}

const MountEntry* entryAt(const std::vector<MountEntry>& table, const std::string& mountPoint) {
    const MountEntry* found = nullptr;
    for (const auto& e : table)
        if (e.mountPoint == mountPoint) found = &e;  // the topmost
    return found;
}

struct NameCase {
    const char* label;
    std::string folder;  // the mount point's last name
    std::string source;
};

class MountTableNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(MountTableNames, DecodesEscapedNamesAndKeepsTheOptions) {
    ML_REQUIRE_ROOT();
    enterPrivateMountNamespace();
    mltest::TempDir dir("mlmounttable");
    fs::path target = dir / GetParam().folder;
    fs::create_directory(target);
    ASSERT_EQ(::mount(GetParam().source.c_str(), target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700"),
              0);

    auto table = readMountInfo();
    const MountEntry* e = entryAt(table, target.string());
    ASSERT_NE(e, nullptr) << target;
    EXPECT_EQ(e->source, GetParam().source);
    EXPECT_EQ(e->fsType, "tmpfs");
    EXPECT_EQ(e->root, "/");
    EXPECT_NE(("," + e->mountOptions + ",").find(",nosuid,"), std::string::npos) << e->mountOptions;
    EXPECT_NE(("," + e->mountOptions + ",").find(",nodev,"), std::string::npos) << e->mountOptions;
    EXPECT_NE(e->superOptions.find("mode=700"), std::string::npos) << e->superOptions;
    EXPECT_EQ(e->sourceDevice, 0u);  // no block device behind a tmpfs
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(e->device, st.st_dev);

    // A path inside is held by that mount, by id and by prefix alike.
    fs::create_directory(target / "inner");
    auto holding = mountHolding((target / "inner").string(), table);
    ASSERT_TRUE(holding);
    EXPECT_EQ(holding->id, e->id);
    EXPECT_EQ(holding->mountPoint, target.string());
    ASSERT_EQ(::umount2(target.c_str(), MNT_DETACH), 0);
}

INSTANTIATE_TEST_SUITE_P(Names, MountTableNames,
                         ::testing::Values(NameCase{"Plain", "plain", "none"},
                                           NameCase{"Space", "with space", "my source"},
                                           NameCase{"Tab", "tab\there", "tmpfs"},
                                           NameCase{"Backslash", "back\\slash", "back\\src"},
                                           NameCase{"Newline", "new\nline", "none"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(MountTable, AStackedMountHidesTheOneBelow) {
    ML_REQUIRE_ROOT();
    enterPrivateMountNamespace();
    mltest::TempDir dir("mlmounttable");
    fs::path target = dir / "stacked";
    fs::create_directory(target);
    ASSERT_EQ(::mount("lower", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m"), 0);
    ASSERT_EQ(::mount("upper", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m"), 0);

    auto table = readMountInfo();
    auto holding = mountHolding(target.string(), table);
    ASSERT_TRUE(holding);
    EXPECT_EQ(holding->source, "upper");
    EXPECT_EQ(std::count_if(table.begin(), table.end(), [&](const MountEntry& e) { return e.mountPoint == target; }),
              2);
    ::umount2(target.c_str(), MNT_DETACH);
    ::umount2(target.c_str(), MNT_DETACH);
}

TEST(MountTable, TheRootIsListedAndHoldsWhatNoOtherMountDoes) {
    auto table = readMountInfo();
    ASSERT_FALSE(table.empty());
    EXPECT_NE(entryAt(table, "/"), nullptr);
    auto holding = mountHolding("/", table);
    ASSERT_TRUE(holding);
    EXPECT_EQ(holding->mountPoint, "/");
}

}  // namespace
