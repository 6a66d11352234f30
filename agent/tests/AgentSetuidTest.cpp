// The setuid form of the agent: a copy made setuid root in a bundle of its own,
// started by a user who is not root. The allow list lives at its fixed place,
// so each case runs in a private mount namespace whose /etc is an overlay that
// holds the list the case needs; nothing of the machine's own /etc changes.
#include "agent/tests/AgentHarness.h"
#include "tests/support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

namespace mlagent::test {
namespace {

namespace fs = std::filesystem;

struct SetuidBundle {
    mltest::TempDir dir{"mlagent-suid"};
    fs::path macos = dir / "Mirrorlark.app" / "Contents" / "MacOS";
    fs::path agent = macos / "MLAgent";
    fs::path application = macos / "Mirrorlark";
    fs::path overlay = dir / "overlay";

    SetuidBundle() {
        fs::create_directories(macos);
        fs::create_directories(overlay);
        copyAgentInto(macos, 04755);
        fs::copy_file(launcherPath(), application);
        fs::copy_file(fs::path(ML_BUNDLE_DIR) / "Contents" / "Info.plist", macos.parent_path() / "Info.plist");
        ::chmod(application.c_str(), 0755);
        for (fs::path p = macos; p != dir.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    }

    // Starts `parent` (which starts the agent) as nobody, with `list` as the
    // allow list at its fixed place and `listMode` as its mode.
    AgentOptions options(const std::string& list, const char* listMode, const fs::path& parent,
                         std::vector<std::string> agentArguments = {}) const {
        std::string script =
            "set -e; mount -t tmpfs tmpfs \"$OV\"; mkdir \"$OV/u\" \"$OV/w\"; "
            "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$OV/u\",workdir=\"$OV/w\" /etc; "
            "mkdir -p /etc/mirrorlark; printf '%s' \"$LIST\" > /etc/mirrorlark/allowed-users; "
            "chmod " +
            std::string(listMode) +
            " /etc/mirrorlark/allowed-users; "
            "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"";
        AgentOptions o;
        o.prefix = {"/usr/bin/unshare",
                    "--mount",
                    "--propagation",
                    "private",
                    "/bin/sh",
                    "-c",
                    mltest::releaseLoopMountsShell() + script,
                    "sh",
                    parent.string()};
        o.program = agent.string();
        o.arguments = std::move(agentArguments);
        o.setEnvironment = {{"OV", overlay.string()},
                            {"LIST", list},
                            {"MIRRORLARK_PLATFORM", (dir / "platform.plist").string()},
                            {"LD_PRELOAD", " "},
                            {"BASH_ENV", "/etc/passwd"}};
        return o;
    }
};

bool canUseNamespaces() { return mltest::run({"/usr/bin/unshare", "--mount", "/bin/true"}).status == 0; }

TEST(AgentSetuid, AllowedUserWithTheApplicationAsParentIsServedAsFullRoot) {
    ML_REQUIRE_ROOT();
    if (!canUseNamespaces()) GTEST_SKIP() << "no mount namespaces";
    SetuidBundle bundle;
    AgentProcess agent(bundle.options("root\nnobody\n", "0644", bundle.application));
    agent.handshake();
    agent.sendCommand(
        "id -u; id -g; id -G; env | sort; "
        "for ((n=3; n<1024; n++)); do [ -e /proc/$$/fd/$n ] && echo fd$n; done; true");
    ASSERT_TRUE(agent.waitForOut("****DONE****\n")) << agent.out() << agent.err();
    std::string out = agent.out();
    EXPECT_EQ(out.substr(0, 6), "0\n0\n0\n") << out;
    // The caller is not root: its platform configuration does not reach commands.
    EXPECT_EQ(out.find("MIRRORLARK_PLATFORM="), std::string::npos) << out;
    EXPECT_EQ(out.find("LD_PRELOAD="), std::string::npos) << out;
    EXPECT_EQ(out.find("BASH_ENV="), std::string::npos) << out;
    EXPECT_NE(out.find("\nHOME=/root\n"), std::string::npos) << out;
    // Descriptors 0 to 2 alone reach the command.
    EXPECT_EQ(out.find("\nfd"), std::string::npos) << out;
    EXPECT_EQ(agent.err(), "");
}

struct Refusal {
    const char* name;
    std::string list;
    const char* mode;
    bool applicationParent;
    const char* reason;  // the words of the refusal line
    // A platform configuration in the caller's environment that would allow
    // the caller and its parent, were it read.
    bool permissiveConfiguration = false;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class AgentSetuidRefusal : public ::testing::TestWithParam<Refusal> {};

// A refused caller gets no process id: nothing is answered, taken or written
// before the check, and the refusal goes to the agent's own error output.
TEST_P(AgentSetuidRefusal, RefusesBeforeAnsweringAndRunsNothing) {
    ML_REQUIRE_ROOT();
    if (!canUseNamespaces()) GTEST_SKIP() << "no mount namespaces";
    const Refusal& r = GetParam();
    SetuidBundle bundle;
    if (r.permissiveConfiguration) {
        mltest::writeFile(bundle.dir / "list", "nobody\n65534\n");
        ::chmod((bundle.dir / "list").c_str(), 0644);
        mltest::writeFile(bundle.dir / "platform.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>AllowedUsersFile</key><string>" +
                              (bundle.dir / "list").string() +
                              "</string>"
                              "<key>TrustedParents</key><array><string>" +
                              launcherPath() +
                              "</string></array>"
                              "</dict></plist>\n");
        ::chmod((bundle.dir / "platform.plist").c_str(), 0644);
    }
    fs::path parent = r.applicationParent ? bundle.application : fs::path(launcherPath());
    AgentProcess agent(bundle.options(r.list, r.mode, parent));
    agent.sendStartupLine();
    agent.sendCommand("touch " + (bundle.dir / "ran").string());
    auto status = agent.waitExit(5s);
    ASSERT_TRUE(status);
    agent.pump(100ms);
    EXPECT_EQ(agent.out(), "");
    const std::string err = agent.err();
    const std::string head = "MLAgent ";
    ASSERT_TRUE(err.starts_with(head)) << err;
    const std::string pid = err.substr(head.size(), err.find(' ', head.size()) - head.size());
    std::string reason = *r.reason ? std::string(r.reason)
                                   : "parent process " + std::to_string(agent.childPid()) + " is not the application.";
    EXPECT_EQ(err, head + pid + " refused: " + reason + " \n" + failedLine(256, EPERM, EPERM));
    EXPECT_FALSE(fs::exists(bundle.dir / "ran"));
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentSetuidRefusal,
                         ::testing::Values(Refusal{"UserNotListed", "root\n1000\n", "0644", true,
                                                   "user 65534 is not on the allowed-users list."},
                                           Refusal{"ListWritableByOthers", "nobody\n", "0666", true,
                                                   "user 65534 is not on the allowed-users list."},
                                           Refusal{"ParentNotTheApplication", "nobody\n", "0644", false, ""},
                                           Refusal{"ConfiguredListAndParentsAreIgnored", "root\n", "0644", false,
                                                   "user 65534 is not on the allowed-users list.", true},
                                           Refusal{"ConfiguredParentsAreIgnored", "nobody\n", "0644", false, "", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The attack on the descriptor hand-over: a user who is not on the list starts
// the setuid agent under a root parent that holds a root-only file, and names
// that file's number in the start-up line. The agent must neither take it nor
// write into it.
TEST(AgentSetuid, AnUnlistedCallerUnderARootParentGetsNothingWrittenIntoTheParentsFiles) {
    ML_REQUIRE_ROOT();
    if (!canUseNamespaces()) GTEST_SKIP() << "no mount namespaces";
    SetuidBundle bundle;
    const fs::path secret = bundle.dir / "root-only";
    mltest::writeFile(secret, "");
    ::chmod(secret.c_str(), 0600);
    // The root shell opens the file as 77, starts the agent as nobody without
    // it, and stays the agent's parent while it runs.
    std::string script =
        "set -e; mount -t tmpfs tmpfs \"$OV\"; mkdir \"$OV/u\" \"$OV/w\"; "
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$OV/u\",workdir=\"$OV/w\" /etc; "
        "mkdir -p /etc/mirrorlark; printf 'root\\n' > /etc/mirrorlark/allowed-users; "
        "exec 77>>\"$SECRET\"; "
        "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\" 77>&-; "
        "sleep 1";
    AgentOptions o;
    o.prefix = {"/usr/bin/unshare",
                "--mount",
                "--propagation",
                "private",
                "/bin/bash",
                "-c",
                mltest::releaseLoopMountsShell() + script,
                "bash"};
    o.program = bundle.agent.string();
    o.setEnvironment = {{"OV", bundle.overlay.string()}, {"SECRET", secret.string()}};
    o.intermediateParent = false;
    AgentProcess agent(o);
    agent.sendRaw("77 77 77 ");
    agent.closeCommandPipe();
    ASSERT_TRUE(agent.waitExit(10s));
    agent.pump(100ms);
    EXPECT_EQ(mltest::readFile(secret), "") << "the agent wrote into its parent's file";
    EXPECT_EQ(agent.out(), "");
    EXPECT_NE(agent.err().find("refused: user 65534 is not on the allowed-users list."), std::string::npos)
        << agent.err();
}

// Wake mode started through the setuid file: an allowed user changes the
// system's schedule, any other user only with the rights it has (none). /etc and
// /var are overlays of the namespace; what the agent wrote shows in the upper
// layer of /var.
std::string setuidWake(const SetuidBundle& bundle, const std::string& list) {
    std::string script =
        "set -e; mount -t tmpfs tmpfs \"$OV\"; mkdir \"$OV/eu\" \"$OV/ew\" \"$OV/vu\" \"$OV/vw\"; "
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=\"$OV/eu\",workdir=\"$OV/ew\" /etc; "
        "mount -t overlay overlay -o lowerdir=/var,upperdir=\"$OV/vu\",workdir=\"$OV/vw\" /var; "
        "mkdir -p /etc/mirrorlark; printf '%s' \"$LIST\" > /etc/mirrorlark/allowed-users; "
        "rc=0; /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$AGENT\" wake \"$WHEN\" || rc=$?; "
        "echo \"status=$rc\"; "
        "if [ -e \"$OV/vu/lib/mirrorlark/power-events.plist\" ]; then echo scheduled; else echo nothing; fi";
    std::time_t t = std::time(nullptr) + 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%m/%d/%y %H:%M:00", &tm);
    auto r = mltest::run({"/usr/bin/env", "OV=" + bundle.overlay.string(), "LIST=" + list,
                          "AGENT=" + bundle.agent.string(), std::string("WHEN=") + when, "/usr/bin/unshare", "--mount",
                          "--propagation", "private", "/bin/sh", "-c", mltest::releaseLoopMountsShell() + script});
    return r.out + r.err;
}

TEST(AgentSetuid, WakeModeChangesTheScheduleOnlyForAllowedUsers) {
    ML_REQUIRE_ROOT();
    if (!canUseNamespaces()) GTEST_SKIP() << "no mount namespaces";
    // A wrong answer here would program the machine's own wake alarm.
    if (fs::exists("/sys/class/rtc/rtc0/wakealarm")) GTEST_SKIP() << "this machine has a real wake alarm";
    SetuidBundle bundle;
    EXPECT_EQ(setuidWake(bundle, "root\n"), "status=0\nnothing\n");
    EXPECT_EQ(setuidWake(bundle, "nobody\n"), "status=0\nscheduled\n");
}

}  // namespace
}  // namespace mlagent::test
