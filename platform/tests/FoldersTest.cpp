/*
 * Checks which paths the folders functions give, and what they create on disk, against throwaway
 * directories. The path tests set the environment through an EnvGuard before they call, since the
 * answers hang on the variables. The tests that make folders go on to stat the result, because the
 * mode matters as much as the place. The temporary folder lasts as long as its process, so its
 * removal is tested in a forked one.
 */
#include "platform/Folders.h"

#include "platform/tests/EnvGuard.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;
namespace fs = std::filesystem;

TEST(Folders, FollowTheXDGVariables) {
    mltest::TempDir dir("folders-xdg");
    mltest::EnvGuard env{{"HOME", (dir / "home").string()},
                         {"XDG_DATA_HOME", (dir / "data").string()},
                         {"XDG_CONFIG_HOME", (dir / "config").string()},
                         {"XDG_STATE_HOME", (dir / "state").string()}};
    // The data folder comes back bare, while the config and state folders get a Mirrorlark level
    // added.
    EXPECT_EQ(folders::applicationSupport(), dir / "data");
    EXPECT_EQ(folders::preferences(), dir / "config/Mirrorlark");
    EXPECT_EQ(folders::launchAgents(), dir / "config/Mirrorlark/LaunchAgents");
    EXPECT_EQ(folders::services(), dir / "data/applications");
    EXPECT_EQ(folders::logs(), dir / "state/Mirrorlark/Logs");
    EXPECT_EQ(folders::diagnosticReports(), dir / "state/Mirrorlark/Logs/DiagnosticReports");
}

TEST(Folders, UnsetEmptyOrRelativeVariablesTakeTheDefaults) {
    mltest::TempDir dir("folders-default");
    // An empty optional leaves the variable unset. A relative path counts as no value, as the XDG
    // rules ask for absolute ones.
    for (std::optional<std::string> value :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/path")}) {
        mltest::EnvGuard env{{"HOME", dir.path().string()},
                             {"XDG_DATA_HOME", value},
                             {"XDG_CONFIG_HOME", value},
                             {"XDG_STATE_HOME", value}};
        EXPECT_EQ(folders::home(), dir.path());
        EXPECT_EQ(folders::applicationSupport(), dir / ".local/share");
        EXPECT_EQ(folders::preferences(), dir / ".config/Mirrorlark");
        EXPECT_EQ(folders::services(), dir / ".local/share/applications");
        EXPECT_EQ(folders::logs(), dir / ".local/state/Mirrorlark/Logs");
    }
}

TEST(Folders, EnsureFolderMakesMissingParents) {
    mltest::TempDir dir("folders-ensure");
    auto deep = dir / "a/b/c";
    ASSERT_TRUE(folders::ensureFolder(deep, 0700));
    struct stat st {};
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits, so 040700 is compared as 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(folders::ensureFolder(deep));  // already there
    // A plain file in a parent's place cannot hold a folder, so this must fail with ENOTDIR.
    mltest::writeFile(dir / "file", "x");
    auto r = folders::ensureFolder(dir / "file/sub");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ENOTDIR);
}

TEST(Folders, TemporaryIsPrivateUnderTheRuntimeFolder) {
    mltest::TempDir runtime("folders-runtime");
    mltest::EnvGuard env{{"XDG_RUNTIME_DIR", runtime.path().string()}};
    auto t = folders::temporary();
    ASSERT_TRUE(t) << t.error().describe();
    EXPECT_EQ(*t, runtime / "Mirrorlark");
    struct stat st {};
    ASSERT_EQ(stat(t->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST(Folders, TemporaryFallsBackToAPrivateMkdtempFolder) {
    mltest::TempDir tmp("folders-tmp");
    mltest::TempDir runtime("folders-runtime-open");
    // A runtime folder whose Mirrorlark folder others could enter is not used.
    ASSERT_EQ(mkdir((runtime / "Mirrorlark").c_str(), 0755), 0);
    // The umask filters mkdir's mode. Under umask 077 the folder would come out as 0700 and be
    // private after all, so chmod sets the open mode for certain.
    ASSERT_EQ(chmod((runtime / "Mirrorlark").c_str(), 0755), 0);
    for (std::optional<std::string> rt : {std::optional<std::string>(), std::optional<std::string>(runtime.path())}) {
        mltest::EnvGuard env{{"XDG_RUNTIME_DIR", rt}, {"TMPDIR", tmp.path().string()}};
        auto t = folders::temporary();
        ASSERT_TRUE(t) << t.error().describe();
        EXPECT_EQ(t->parent_path(), tmp.path());
        EXPECT_TRUE(t->filename().string().starts_with("mirrorlark-"));
        struct stat st {};
        ASSERT_EQ(stat(t->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(*folders::temporary(), *t);  // one per process
    }
}

// A process that had to make a temporary folder of its own removes it, with
// what is in it, when it ends; a forked child that ends first leaves it alone.
TEST(Folders, TheMkdtempFolderGoesWithItsProcess) {
    mltest::TempDir tmp("folders-exit");
    mltest::EnvGuard env{{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp.path().string()}};
    // The removal happens when a process ends, so a process other than the test runner has to end.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto t = folders::temporary();
        // The codes 3, 4 and 5 tell the parent which step failed.
        if (!t) _exit(3);
        fs::create_directories(*t / "com.fennik.Mirrorlark" / "session");
        mltest::writeFile(*t / "com.fennik.Mirrorlark" / "session" / "file", "x");
        pid_t child = fork();
        // std::exit runs the exit handlers inherited through fork, which is what could wrongly
        // delete the parent's folder; _exit would skip them and prove nothing.
        if (child == 0) std::exit(0);
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) _exit(4);
        if (!fs::exists(*t / "com.fennik.Mirrorlark" / "session" / "file")) _exit(5);
        // A normal exit is needed here too, or the cleanup under test would not run.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The message is built only on failure, when the folder has an entry for the iterator to point
    // at.
    EXPECT_TRUE(fs::is_empty(tmp.path())) << fs::directory_iterator(tmp.path())->path();
}
