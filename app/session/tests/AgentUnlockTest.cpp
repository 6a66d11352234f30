// Locking and unlocking the agent with real files: the agent file's owner and
// mode and the allow list after each switch, the unlocked test with its three
// parts, refusals that change nothing, and the whole path for users who are
// not root (through a fake pkexec, and through pkexec and a private polkit).
#include "app/session/runs/AuthTaskController.h"
#include "platform/Config.h"
#include "tests/support/PrivatePolkit.h"
#include "tests/support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

struct FileState {
    uid_t owner = 0;
    mode_t mode = 0;
    bool operator==(const FileState&) const = default;
};
void PrintTo(const FileState& s, std::ostream* os) { *os << "owner " << s.owner << " mode " << std::oct << s.mode; }

FileState stateOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

// A bundle of its own in a folder every user can reach: the agent, the client
// program as the application, and a platform configuration whose allow list is
// the bundle's own `list`.
struct UnlockBundle {
    mltest::TempDir dir{"mlunlock"};
    fs::path contents = dir / "Mirrorlark.app" / "Contents";
    fs::path agent = contents / "MacOS" / "MLAgent";
    fs::path client = contents / "MacOS" / "Mirrorlark";
    fs::path etc = dir / "etc";
    fs::path list = etc / "allowed-users";
    fs::path config = dir / "platform.plist";

    explicit UnlockBundle(const std::map<std::string, std::string>& extraConfig = {}) {
        fs::create_directories(contents / "MacOS");
        fs::create_directories(etc);
        fs::copy_file(fs::path(ML_BUNDLE_DIR) / "Contents" / "MacOS" / "MLAgent", agent);
        std::error_code ec;
        fs::copy_file(fs::path(ML_BUNDLE_DIR) / "Contents" / "MacOS" / "MLAgent.sha256", agent.string() + ".sha256",
                      ec);
        fs::copy_file(ML_SESSION_PRIVILEGED_CLIENT, client);
        fs::copy_file(fs::path(ML_BUNDLE_DIR) / "Contents" / "Info.plist", contents / "Info.plist");
        ::chmod(client.c_str(), 0755);
        for (fs::path p = contents / "MacOS"; p != dir.path().parent_path(); p = p.parent_path())
            ::chmod(p.c_str(), 0755);
        std::string keys = "<key>AllowedUsersFile</key><string>" + list.string() + "</string>";
        for (const auto& [k, v] : extraConfig) keys += "<key>" + k + "</key><string>" + v + "</string>";
        mltest::writeFile(config, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + keys +
                                      "</dict></plist>\n");
        ::chmod(config.c_str(), 0644);
    }
    void setAgent(uid_t owner, mode_t mode) const {
        ASSERT_EQ(::chown(agent.c_str(), owner, 0), 0);
        ASSERT_EQ(::chmod(agent.c_str(), mode), 0);
    }
    void setList(const std::string& text, mode_t mode = 0644) const {
        mltest::writeFile(list, text);
        ASSERT_EQ(::chmod(list.c_str(), mode), 0);
    }
    std::string listText() const { return fs::exists(list) ? mltest::readFile(list) : "<none>"; }
    // The client program with `verb`, as user `uid` (root: as it is).
    mltest::CommandResult client_(const std::string& verb, uid_t uid) const {
        std::vector<std::string> argv;
        if (uid != 0) {
            const std::string id = std::to_string(uid);
            argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
        }
        argv.insert(argv.end(), {"/usr/bin/env", "MIRRORLARK_PLATFORM=" + config.string(), client.string(), verb});
        return mltest::run(argv);
    }
};

// In this process: the shared client on a bundle's agent and allow list.
class AgentUnlock : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
        ::setenv("MIRRORLARK_PLATFORM", bundle.config.c_str(), 1);
        platform::Config::reloadForTesting();
        agent().setAgentPathForTesting(bundle.agent);
    }
    void TearDown() override {
        agent().setAgentPathForTesting(std::nullopt);
        ::unsetenv("MIRRORLARK_PLATFORM");
        platform::Config::reloadForTesting();
    }
    static AuthTaskController& agent() { return AuthTaskController::sharedTask(); }
    UnlockBundle bundle;
};

TEST_F(AgentUnlock, TogglingTwiceUnlocksThenLocksKeepingOtherUsers) {
    bundle.setAgent(0, 0755);
    bundle.setList("65534\n");
    ASSERT_FALSE(agent().isSUID());

    ASSERT_TRUE(agent().toggleSUID());
    EXPECT_EQ(stateOf(bundle.agent), (FileState{0, 04755}));
    EXPECT_EQ(bundle.listText(), "65534\nroot\n");
    EXPECT_EQ(stateOf(bundle.list), (FileState{0, 0644}));
    EXPECT_TRUE(agent().isSUID());

    ASSERT_TRUE(agent().toggleSUID());
    // Locked, the file stays root's: only the setuid bit goes.
    EXPECT_EQ(stateOf(bundle.agent), (FileState{0, 0755}));
    EXPECT_EQ(bundle.listText(), "65534\n");
    EXPECT_FALSE(agent().isSUID());
    // No temporary file of the list's writes stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(bundle.etc), fs::directory_iterator()), 1);
}

TEST_F(AgentUnlock, UnlockingMakesTheListFolderAndReplacesAnUntrustedList) {
    bundle.setAgent(0, 0555);
    fs::remove_all(bundle.etc);
    ASSERT_TRUE(agent().toggleSUID());
    EXPECT_EQ(stateOf(bundle.etc), (FileState{0, 0755}));
    EXPECT_EQ(bundle.listText(), "root\n");

    // A list others may write is not in force: unlocking writes a sound one with
    // the user alone. A symbolic link in its place is replaced, not followed.
    bundle.setAgent(0, 0555);
    bundle.setList("65534\n", 0666);
    ASSERT_TRUE(agent().toggleSUID());
    EXPECT_EQ(bundle.listText(), "root\n");
    EXPECT_EQ(stateOf(bundle.list), (FileState{0, 0644}));

    mltest::writeFile(bundle.dir / "elsewhere", "untouched\n");
    fs::remove(bundle.list);
    fs::create_symlink(bundle.dir / "elsewhere", bundle.list);
    bundle.setAgent(0, 0555);
    ASSERT_TRUE(agent().toggleSUID());
    EXPECT_FALSE(fs::is_symlink(bundle.list));
    EXPECT_EQ(bundle.listText(), "root\n");
    EXPECT_EQ(mltest::readFile(bundle.dir / "elsewhere"), "untouched\n");
}

TEST_F(AgentUnlock, AFailedStepAnswersNoAndGrantsNothing) {
    // chmod cannot change a file that is not there: no list entry is written.
    bundle.setAgent(0, 0555);
    agent().setAgentPathForTesting(bundle.dir / "missing" / "MLAgent");
    EXPECT_THROW(agent().toggleSUID(), std::runtime_error);  // the file cannot be examined
    EXPECT_FALSE(agent().setFileOwnerAndModeUsingPrivilegedOperation(0, 04755, bundle.dir / "missing" / "MLAgent"));
    EXPECT_EQ(bundle.listText(), "<none>");

    // A list folder that cannot be made fails the unlock after the file changed;
    // the user is not on any list, so the agent is still of no use to them.
    agent().setAgentPathForTesting(bundle.agent);
    fs::remove_all(bundle.etc);
    mltest::writeFile(bundle.etc, "a file where the folder belongs\n");
    EXPECT_FALSE(agent().toggleSUID());
    EXPECT_EQ(mltest::readFile(bundle.etc), "a file where the folder belongs\n");
}

// --- Users who are not root, through the client program ---

struct SuidCase {
    const char* name;
    uid_t owner;
    mode_t mode;
    std::string list;
    mode_t listMode;
    const char* answer;
};
void PrintTo(const SuidCase& c, std::ostream* os) { *os << c.name; }

class AgentUnlockedTest : public ::testing::TestWithParam<SuidCase> {};

TEST_P(AgentUnlockedTest, NeedsRootOwnerSetuidBitAndTheUserOnTheList) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    const auto& c = GetParam();
    UnlockBundle bundle;
    bundle.setAgent(c.owner, c.mode);
    bundle.setList(c.list, c.listMode);
    auto r = bundle.client_("issuid", kNobody);
    EXPECT_EQ(r.out, std::string(c.answer) + "\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentUnlockedTest,
                         ::testing::Values(SuidCase{"Unlocked", 0, 04755, "nobody\n", 0644, "YES"},
                                           SuidCase{"UnlockedByNumber", 0, 04555, "65534\n", 0644, "YES"},
                                           SuidCase{"NotRootOwned", kNobody, 04755, "nobody\n", 0644, "NO"},
                                           SuidCase{"NoSetuidBit", 0, 0755, "nobody\n", 0644, "NO"},
                                           SuidCase{"UserNotListed", 0, 04755, "root\n1000\n", 0644, "NO"},
                                           SuidCase{"ListOthersMayWrite", 0, 04755, "nobody\n", 0666, "NO"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stand-in for pkexec that records each command line and answers with
// `status` without running anything; with a stand-in for pkcheck that grants
// or refuses.
struct RefusalCase {
    const char* name;
    const char* pkexec;  // "missing", or the exit status of the stand-in
    int pkcheckStatus;
    bool pkexecCalled;  // once: the first step, refused
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class AgentUnlockRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AgentUnlockRefused, AnswersNoAndLeavesFileAndListAlone) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    const auto& c = GetParam();
    mltest::TempDir fakes("mlunlock-fake");
    ::chmod(fakes.path().c_str(), 0777);
    const fs::path calls = fakes / "calls";
    auto fake = [&](const std::string& name, const std::string& body) {
        mltest::writeFile(fakes / name, "#!/bin/sh\n" + body);
        ::chmod((fakes / name).c_str(), 0755);
        return (fakes / name).string();
    };
    std::string pkexec = std::string(c.pkexec) == "missing"
                             ? (fakes / "missing").string()
                             : fake("pkexec", "printf '%s' \"$*\" | tr '\\n' '~' >> '" + calls.string() +
                                                  "'\necho >> '" + calls.string() + "'\nexit " + c.pkexec + "\n");
    std::string pkcheck = fake("pkcheck", "exit " + std::to_string(c.pkcheckStatus) + "\n");
    UnlockBundle bundle({{"PkexecPath", pkexec}, {"PkcheckPath", pkcheck}});

    for (bool locked : {true, false}) {
        bundle.setAgent(0, locked ? 0755 : 04755);
        bundle.setList(locked ? "root\n" : "root\nnobody\n");
        fs::remove(calls);
        auto r = bundle.client_("toggle", kNobody);
        EXPECT_EQ(r.out, "NO\n") << r.err;
        EXPECT_EQ(stateOf(bundle.agent), (locked ? FileState{0, 0755} : FileState{0, 04755}));
        EXPECT_EQ(bundle.listText(), locked ? "root\n" : "root\nnobody\n");
        std::vector<std::string> seen;
        if (fs::exists(calls)) {
            std::istringstream in(mltest::readFile(calls));
            for (std::string line; std::getline(in, line);) seen.push_back(line);
        }
        // Unlocking starts with the agent's own unlock of its file; locking
        // with the list, which is written by a shell given the list's folder
        // and path as arguments.
        ASSERT_EQ(seen.size(), c.pkexecCalled ? 1u : 0u) << (locked ? "unlocking" : "locking");
        if (seen.empty()) continue;
        if (locked)
            EXPECT_EQ(seen[0], bundle.agent.string() + " unlock " + bundle.agent.string());
        else {
            EXPECT_TRUE(seen[0].starts_with("/bin/sh -c ")) << seen[0];
            EXPECT_TRUE(seen[0].ends_with(" sh " + bundle.etc.string() + " " + bundle.list.string())) << seen[0];
        }
    }
    // A privileged script is refused as well: its completion gets an error.
    auto script = bundle.client_("script", kNobody);
    EXPECT_EQ(script.out.substr(0, 20), "ERROR Authorization ") << script.out << script.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentUnlockRefused,
                         ::testing::Values(RefusalCase{"NoPkexec", "missing", 0, false},
                                           RefusalCase{"PolkitRefusesTheAction", "0", 1, false},
                                           RefusalCase{"NotAuthorized", "127", 0, true},
                                           RefusalCase{"DialogDismissed", "126", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The installed action of the agent, for the bundle's agent.
void addAgentAction(mltest::PrivatePolkit& polkit, const UnlockBundle& bundle) {
    std::string policy =
        mltest::readFile(fs::path(ML_SOURCE_DIR) / "resources" / "polkit" / "com.fennik.Mirrorlark.agent.policy.in");
    policy.replace(policy.find("@ML_AGENT_PATH@"), std::string("@ML_AGENT_PATH@").size(), bundle.agent.string());
    polkit.addAction("com.fennik.Mirrorlark.agent", policy);
}

// The whole path with pkexec and polkit: one user may administer (the rule
// says so), another may not. The allowed user unlocks the agent, is then
// served by it as root without being asked, and locks it again; the plain
// agent then still serves them as root through pkexec, which hands it only
// descriptors 0 to 2, and stops at the stop word during a command (its control
// pipe taken from the client). The other user is refused at every step,
// starts included, and changes nothing.
TEST(AgentUnlockPolkit, AnAllowedUserUnlocksUsesAndLocksTheAgentAndAnotherIsRefused) {
    if (auto why = mltest::PrivatePolkit::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    mltest::PrivatePolkit polkit(
        "polkit.addRule(function(action, subject) {\n"
        "  if (subject.user == 'mlpkalice' && (action.id == 'com.fennik.Mirrorlark.agent' ||\n"
        "                                      action.id == 'org.freedesktop.policykit.exec'))\n"
        "    return polkit.Result.YES;\n"
        "  return polkit.Result.NO;\n"
        "});\n");
    UnlockBundle bundle;
    addAgentAction(polkit, bundle);

    // The agent's list is the fixed one (in the namespace's own /etc), and so is
    // the client's, which has no platform configuration here.
    auto r = polkit.run(R"SH(
agent=$1; client=$2
unset MIRRORLARK_PLATFORM
useradd -M -s /bin/sh mlpkalice; useradd -M -s /bin/sh mlpkbob
chmod 755 "$agent"
c() { runuser -u "$1" -- "$client" "$2" | tr '\n' ' '; echo; }
show() { echo "file $(stat -c '%U %a' "$agent") list [$(tr '\n' ' ' < /etc/mirrorlark/allowed-users 2>/dev/null)]"; }
echo "alice toggle $(c mlpkalice toggle)"; show
echo "alice issuid $(c mlpkalice issuid)"
echo "alice start $(c mlpkalice start)"
echo "bob issuid $(c mlpkbob issuid)"
echo "bob start $(c mlpkbob start)"
echo "bob toggle $(c mlpkbob toggle)"; show
echo "alice toggle $(c mlpkalice toggle)"; show
echo "alice issuid $(c mlpkalice issuid)"
echo "alice start $(c mlpkalice start)"
echo "alice stop $(c mlpkalice stop)"
echo "bob start $(c mlpkbob start)"
)SH",
                        {bundle.agent.string(), bundle.client.string()});
    EXPECT_EQ(r.out,
              "alice toggle YES \n"
              "file root 4755 list [mlpkalice ]\n"
              "alice issuid YES \n"
              "alice start YES 0 \n"
              "bob issuid NO \n"
              "bob start NO \n"
              "bob toggle NO \n"
              "file root 4755 list [mlpkalice ]\n"
              "alice toggle YES \n"
              "file root 755 list []\n"
              "alice issuid NO \n"
              "alice start YES 0 \n"
              "alice stop YES STOPPED \n"
              "bob start NO \n")
        << r.err << polkit.daemonLog();
}

// The attack on locking: a user who may unlock locks the agent, then tries to
// make it their own program (write it, or put bash in its place) so that the
// next unlock makes that program setuid root. Locked, the file stays root's and
// cannot be written; where the user owns the folder and replaces the file, or
// leaves a link to a root-owned program there, the unlock refuses and makes
// nothing setuid.
TEST(AgentUnlockPolkit, ALockedAgentCannotBeTurnedIntoASetuidProgramOfTheUser) {
    if (auto why = mltest::PrivatePolkit::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    mltest::PrivatePolkit polkit(
        "polkit.addRule(function(action, subject) {\n"
        "  if (subject.user == 'mlpkmallory') return polkit.Result.YES;\n"
        "  return polkit.Result.NO;\n"
        "});\n");
    UnlockBundle bundle;
    addAgentAction(polkit, bundle);

    auto r = polkit.run(R"SH(
agent=$1; client=$2; dir=$3
unset MIRRORLARK_PLATFORM
cd /
useradd -M -s /bin/sh mlpkmallory
chmod 755 "$agent"
c() { runuser -u mlpkmallory -- "$client" toggle | tr '\n' ' '; echo; }
as() { runuser -u mlpkmallory -- /bin/sh -c "$@"; }
show() { echo "file $(stat -c '%U %a' "$agent") bash $(cmp -s "$agent" /bin/bash && echo yes || echo no) list [$(tr '\n' ' ' < /etc/mirrorlark/allowed-users 2>/dev/null)]"; }
echo "unlock $(c)"; echo "lock $(c)"; show
as 'chmod u+w "$1"; cp /bin/bash "$1"' sh "$agent" 2>/dev/null
show
echo "unlock $(c)"; show
echo "lock $(c)"
chown mlpkmallory "$(dirname "$agent")"
as 'rm -f "$1"; cp /bin/bash "$1"' sh "$agent"
echo "unlock $(c)"; show
cp /bin/bash "$dir/rootbash"; chmod 755 "$dir/rootbash"
as 'rm -f "$1"; ln -s "$2" "$1"' sh "$agent" "$dir/rootbash"
echo "unlock $(c)"
echo "rootbash $(stat -c '%U %a' "$dir/rootbash")"
echo "setuid files $(find "$dir" -perm -4000 | wc -l)"
)SH",
                        {bundle.agent.string(), bundle.client.string(), bundle.dir.path().string()});
    EXPECT_EQ(r.out,
              "unlock YES \n"
              "lock YES \n"
              "file root 755 bash no list []\n"
              "file root 755 bash no list []\n"
              "unlock YES \n"
              "file root 4755 bash no list [mlpkmallory ]\n"
              "lock YES \n"
              "unlock NO \n"
              "file mlpkmallory 755 bash yes list []\n"
              "unlock NO \n"
              "rootbash root 755\n"
              "setuid files 0\n")
        << r.err << polkit.daemonLog();
}

}  // namespace
