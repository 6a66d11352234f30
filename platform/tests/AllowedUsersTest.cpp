/*
 * Exercises the list of users from three sides: the decision for one uid against real files, where
 * the mode, the owner, links and the folder count as much as the text; the configured path of the
 * list; and the edits made to a list in memory. The file checks change owners and modes, so they
 * need root. The other two run without it.
 */
#include "platform/AllowedUsers.h"
#include "platform/Config.h"
#include "tests/support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

struct ListCase {
    const char* name;
    std::string content;
    mode_t mode;
    uid_t owner;
    bool nobodyAllowed;
};
// Lets GoogleTest name the case in its messages instead of dumping the struct's bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class AllowedUsersList : public ::testing::TestWithParam<ListCase> {};

TEST_P(AllowedUsersList, DecidesForNobody) {
    ML_REQUIRE_ROOT();
    const auto& c = GetParam();
    mltest::TempDir dir("mlallowed");
    fs::path list = dir / "allowed-users";
    mltest::writeFile(list, c.content);
    // Set explicitly because chmod, unlike file creation, is not narrowed by the umask: 0646 and
    // 0664 must arrive with their write bits.
    ASSERT_EQ(::chmod(list.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(list.c_str(), c.owner, 0), 0);
    EXPECT_EQ(platform::isUserAllowed(65534, list), c.nobodyAllowed);
}

// "  nobody " must match after trimming, "65534" without a final newline, while "nobodyelse" shows
// that a mere prefix is no match. The last three rows list the user properly and fail only on mode
// or owner.
INSTANTIATE_TEST_SUITE_P(Cases, AllowedUsersList,
                         ::testing::Values(ListCase{"ByName", "root\n  nobody \n", 0644, 0, true},
                                           ListCase{"ByNumber", "65534", 0600, 0, true},
                                           ListCase{"NotListed", "root\n1000\nnobodyelse\n", 0644, 0, false},
                                           ListCase{"Empty", "", 0644, 0, false},
                                           ListCase{"WritableByOthers", "nobody\n", 0646, 0, false},
                                           ListCase{"WritableByGroup", "nobody\n", 0664, 0, false},
                                           ListCase{"NotOwnedByRoot", "nobody\n", 0644, 65534, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AllowedUsers, MissingListSymlinkAndOpenFolderAllowNobody) {
    ML_REQUIRE_ROOT();
    mltest::TempDir dir("mlallowed");
    EXPECT_FALSE(platform::isUserAllowed(65534, dir / "missing"));

    mltest::writeFile(dir / "real", "nobody\n");
    fs::create_symlink(dir / "real", dir / "link");
    // The same content passes by its own path, so the refusal below is due to the link alone.
    EXPECT_TRUE(platform::isUserAllowed(65534, dir / "real"));
    EXPECT_FALSE(platform::isUserAllowed(65534, dir / "link"));

    // A root-owned list in a folder others may write could be swapped.
    fs::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0777);
    mltest::writeFile(dir / "open" / "allowed-users", "nobody\n");
    EXPECT_FALSE(platform::isUserAllowed(65534, dir / "open" / "allowed-users"));
    EXPECT_EQ(platform::readAllowedUsers(dir / "real"), std::vector<std::string>{"nobody"});
}

TEST(AllowedUsers, ConfiguredFileForProcessesThatAreNotSetuid) {
    mltest::TempDir dir("mlallowed");
    mltest::writeFile(dir / "platform.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>AllowedUsersFile</key><string>" +
                          (dir / "list").string() + "</string></dict></plist>\n");
    ::setenv("MIRRORLARK_PLATFORM", (dir / "platform.plist").c_str(), 1);
    // Reloaded after each change of the variable, so the temporary path does not linger for later
    // tests in this process.
    platform::Config::reloadForTesting();
    EXPECT_EQ(platform::allowedUsersFile(), dir / "list");
    ::unsetenv("MIRRORLARK_PLATFORM");
    platform::Config::reloadForTesting();
}

}  // namespace

namespace {

TEST(AllowedUsers, EditsAddByNameAndRemoveEveryLineNamingTheUser) {
    using List = std::vector<std::string>;
    struct Case {
        List before;
        uid_t uid;
        List added, removed;
    };
    const Case cases[] = {
        {{"root"}, 65534, {"root", "nobody"}, {"root"}},
        {{"65534", "root"}, 65534, {"65534", "root"}, {"root"}},
        {{"nobody", "nobodyelse", "65534"}, 65534, {"nobody", "nobodyelse", "65534"}, {"nobodyelse"}},
        // A uid without a name goes on by number.
        {{}, 3999999, {"3999999"}, {}},
    };
    for (const auto& c : cases) {
        // Both edits start from the same list, so the removal does not undo the addition. A user
        // already listed by name or number is not added twice, and removal drops both forms:
        // nobody, nobodyelse, 65534 leaves nobodyelse.
        EXPECT_EQ(platform::withUserAllowed(c.before, c.uid), c.added) << c.uid;
        EXPECT_EQ(platform::withUserRemoved(c.before, c.uid), c.removed) << c.uid;
    }
    EXPECT_EQ(platform::allowedUsersText({"root", "nobody"}), "root\nnobody\n");
    EXPECT_EQ(platform::allowedUsersText({}), "");
}

}  // namespace
