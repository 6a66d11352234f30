// The agent's own unlock and lock: run as root on a bundle's agent file, they
// set or drop the setuid bit on that very file, opened without following a
// link, and only when it is the bundle's agent (its recorded digest), owned by
// root, with one name, and writable by nobody else. Every refusal changes
// nothing.
#include "agent/tests/AgentHarness.h"
#include "tests/support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace mlagent::test {
namespace {

namespace fs = std::filesystem;

// The part of a file's state that the tests compare before and after a call.
struct FileState {
    uid_t owner = 0;
    mode_t mode = 0;
    bool operator==(const FileState&) const = default;
};
// Octal makes a failed comparison readable: 4755 rather than 2541.
void PrintTo(const FileState& s, std::ostream* os) { *os << "owner " << s.owner << " mode " << std::oct << s.mode; }

FileState stateOf(const fs::path& p) {
    struct stat st {};
    // With lstat a symbolic link reports its own state, not its target's, so the link case checks
    // the link and the agent separately.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // The mask drops the file type but keeps the set-id and sticky bits: 0104755 becomes 04755,
    // which plain 0777 would cut to 0755.
    return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

// A bundle of its own for each test, next to an unrelated program. The members are initialised in
// the order declared, so dir must stay before macos, and macos before agent and digest.
struct AgentCopy {
    mltest::TempDir dir{"mlagent-mode"};
    fs::path macos = dir / "Mirrorlark.app" / "Contents" / "MacOS";
    fs::path agent = macos / "MLAgent";
    fs::path digest = macos / "MLAgent.sha256";
    fs::path other = dir / "other";

    AgentCopy() {
        fs::create_directories(macos);
        copyAgentInto(macos, 0755);
        fs::copy_file("/bin/bash", other);
        ::chmod(other.c_str(), 0755);
        // Opens each folder from MacOS up to the temporary folder itself, and stops before that
        // folder's parent. Without search permission on all of them, the cases run as user 65534
        // could not reach the agent.
        for (fs::path p = macos; p != dir.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    }
    // Runs `program` with the verb on `target`; the two differ where a case asks one program to
    // change another file.
    mltest::CommandResult verb(const fs::path& program, const std::string& word, const fs::path& target,
                               uid_t as = 0) const {
        std::vector<std::string> argv;
        // setpriv gives up root before it executes the program. If the agent's mode is 04755, it
        // then starts with real uid 65534 and effective uid 0, the state that the real-uid check
        // in fileModeVerb has to catch.
        if (as != 0) {
            const std::string id = std::to_string(as);
            argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
        }
        argv.insert(argv.end(), {program.string(), word, target.string()});
        return mltest::run(argv);
    }
};

// The copy starts at 0755, so 04755 shows that unlock added the bit, and the lock that follows
// starts from the state unlock left.
TEST(AgentFileMode, UnlockSetsTheSetuidBitOnTheAgentAndLockDropsItKeepingRootTheOwner) {
    ML_REQUIRE_ROOT();
    AgentCopy copy;
    ASSERT_TRUE(fs::exists(copy.digest)) << "the build records the agent's digest beside it";
    auto r = copy.verb(copy.agent, "unlock", copy.agent);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stateOf(copy.agent), (FileState{0, 04755}));
    r = copy.verb(copy.agent, "lock", copy.agent);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stateOf(copy.agent), (FileState{0, 0755}));
}

// Checks the record against an independent tool. sha256sum prints the file name after the digest,
// so only its first 64 characters are compared, plus the single newline the record ends with.
TEST(AgentFileMode, TheRecordedDigestIsTheAgentsSha256) {
    ML_REQUIRE_ROOT();
    auto r = mltest::run({"/usr/bin/sha256sum", agentPath()});
    ASSERT_EQ(r.status, 0);
    ASSERT_TRUE(fs::exists(agentPath() + ".sha256"));
    EXPECT_EQ(mltest::readFile(agentPath() + ".sha256"), r.out.substr(0, 64) + "\n");
}

// One way to make unlock refuse. An empty function means that nothing is prepared, or that the
// agent itself is used.
struct Refused {
    const char* name;
    std::function<void(AgentCopy&)> prepare;
    // The program run and the file named (default: the agent for both).
    std::function<fs::path(const AgentCopy&)> program, target;
    // Matched as a part of standard error, so a refusal for some other reason fails the case.
    const char* reason;  // words of the refusal
    uid_t as = 0;
};
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class AgentFileModeRefusal : public ::testing::TestWithParam<Refused> {};

TEST_P(AgentFileModeRefusal, UnlockRefusesAndMakesNothingSetuid) {
    ML_REQUIRE_ROOT();
    const Refused& c = GetParam();
    AgentCopy copy;
    if (c.prepare) c.prepare(copy);
    const fs::path program = c.program ? c.program(copy) : copy.agent;
    const fs::path target = c.target ? c.target(copy) : copy.agent;
    // Taken after prepare, so the owner or mode a case sets up is the baseline: the case that
    // starts at 04755 must still be at 04755 afterwards.
    const FileState agentBefore = stateOf(copy.agent), otherBefore = stateOf(copy.other),
                    targetBefore = stateOf(target);
    auto r = copy.verb(program, "unlock", target, c.as);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(stateOf(copy.agent), agentBefore);
    EXPECT_EQ(stateOf(copy.other), otherBefore);
    EXPECT_EQ(stateOf(target), targetBefore);
}

// fileModeVerb checks in a fixed order: caller, link, file type, identity, owner, write bits,
// number of names, digest. Each row passes the checks before the one it aims at; the second name,
// for example, is added to a root-owned 0755 file. A missing and a differing digest share one
// message, so those two rows expect the same words.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgentFileModeRefusal,
    ::testing::Values(Refused{"OwnedByAUser",
                              [](AgentCopy& c) { ASSERT_EQ(::chown(c.agent.c_str(), 65534, 65534), 0); },
                              {},
                              {},
                              "not owned by root"},
                      Refused{"WritableByTheGroup",
                              [](AgentCopy& c) { ASSERT_EQ(::chmod(c.agent.c_str(), 0775), 0); },
                              {},
                              {},
                              "writable by others"},
                      Refused{"WritableByOthers",
                              [](AgentCopy& c) { ASSERT_EQ(::chmod(c.agent.c_str(), 0757), 0); },
                              {},
                              {},
                              "writable by others"},
                      Refused{"ASecondName",
                              [](AgentCopy& c) { fs::create_hard_link(c.agent, c.dir / "second"); },
                              {},
                              {},
                              "more than one name"},
                      Refused{"ASymbolicLink", [](AgentCopy& c) { fs::create_symlink(c.agent, c.dir / "link"); },
                              [](const AgentCopy& c) { return c.dir / "link"; },
                              [](const AgentCopy& c) { return c.dir / "link"; }, "symbolic link"},
                      Refused{"AnotherFile", {}, {}, [](const AgentCopy& c) { return c.other; }, "not this agent"},
                      Refused{"ADifferentDigest",
                              [](AgentCopy& c) { mltest::writeFile(c.digest, std::string(64, '0') + "\n"); },
                              {},
                              {},
                              "recorded digest"},
                      Refused{"NoDigest", [](AgentCopy& c) { fs::remove(c.digest); }, {}, {}, "recorded digest"},
                      Refused{"CalledByAUserThroughTheSetuidBit",
                              [](AgentCopy& c) { ASSERT_EQ(::chmod(c.agent.c_str(), 04755), 0); },
                              {},
                              {},
                              "only root",
                              65534}),
    [](const auto& info) { return std::string(info.param.name); });

// The caller check comes before the verbs part, so lock is refused like unlock. The bit is set
// with chmod rather than by an unlock, which keeps this test independent of that verb.
TEST(AgentFileMode, LockCalledByAUserThroughTheSetuidBitChangesNothing) {
    ML_REQUIRE_ROOT();
    AgentCopy copy;
    ASSERT_EQ(::chmod(copy.agent.c_str(), 04755), 0);
    auto r = copy.verb(copy.agent, "lock", copy.agent, 65534);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("only root"), std::string::npos) << r.err;
    // The effective uid of 0 would have let fchmod succeed, so a bit still set shows that the
    // refusal came first.
    EXPECT_EQ(stateOf(copy.agent), (FileState{0, 04755}));
}

}  // namespace
}  // namespace mlagent::test
