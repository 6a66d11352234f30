// Start-up, stop, orphan watch, environment and descriptors of the real agent.
#include "agent/tests/AgentHarness.h"
#include "platform/base/ScopeExit.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace mlagent::test {
namespace {

namespace fs = std::filesystem;

// Negative when b lies before a; parts of a millisecond are cut off.
long millisBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// A command that says when it starts and, on the hang-up, says so on its error
// output and ends.
const char* kWaitsForHangUp = "trap 'echo got-hangup >&2; exit 0' HUP; echo started; while :; do sleep 0.05; done";

// The stop word goes out in a single write with nothing around it, the form that the variants
// further down depart from.
TEST(AgentStop, ExactStopWordStopsAndHangsUpTheRunningCommand) {
    ML_REQUIRE_ROOT();
    AgentProcess agent;
    agent.handshake();
    agent.sendCommand(kWaitsForHangUp);
    // The script sets its trap before it prints, so this line proves that a hang-up will be caught
    // rather than kill the shell silently.
    ASSERT_TRUE(agent.waitForOut("started\n"));
    auto sent = Clock::now();
    agent.sendControl("%%%-IAWO-%%%");
    auto hungUp = agent.waitForErr("got-hangup\n", 8s);
    ASSERT_TRUE(hungUp) << agent.err();
    // The end point is when the chunk with the message was read, not when this thread got round to
    // looking at it.
    long pause = millisBetween(sent, *hungUp);
    // The lower bound leaves 200 ms below the nominal 2 s, the upper one 3 s for a loaded machine.
    EXPECT_GE(pause, 1800) << "the hang-up comes about 2 s after the stop";
    EXPECT_LE(pause, 5000);
    // The wait starts after the hang-up was seen, so these 5 s do not include the pause before it.
    auto status = agent.waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // The command was ended by the stop, not answered.
    EXPECT_EQ(agent.out(), "started\n");
}

// The counterpart of the test above: here the pause must not happen.
TEST(AgentStop, IdleAgentStopsAtOnce) {
    ML_REQUIRE_ROOT();
    AgentProcess agent;
    agent.handshake();
    auto sent = Clock::now();
    agent.sendControl("%%%-IAWO-%%%");
    auto status = agent.waitExit(5s);
    // The limit of 5 s only keeps a hanging agent from blocking the run; the real bound is the
    // elapsed time checked below.
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // No command was ever started: no hang-up and no pause for it.
    EXPECT_LT(millisBetween(sent, Clock::now()), 1500);
}

// Runs a command with a known amount of disk output, stops the agent and reads the totals from its
// log.
TEST(AgentStop, QuitLogsTheChildrenResourceUsage) {
    ML_REQUIRE_ROOT();
    mltest::TempDir dir("mlagent-log");
    // The property list sends the log to a file in the temporary folder, and the environment
    // variable below tells the agent where the list is.
    mltest::writeFile(dir / "platform.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>LogFile</key><string>" +
                          (dir / "log.txt").string() + "</string></dict></plist>\n");
    AgentOptions options;
    options.setEnvironment = {{"MIRRORLARK_PLATFORM", (dir / "platform.plist").string()}};
    AgentProcess agent(options);
    agent.handshake();
    // The blocks go to the build folder's disk: a /tmp in memory (tmpfs)
    // counts no block I/O at all.
    const std::string blocks = std::string(ML_BUILD_DIR) + "/agent-blocks-" + std::to_string(::getpid());
    // Removes the file on every way out of the test, including a failed assertion.
    platform::ScopeExit removeBlocks([&] { std::filesystem::remove(blocks); });
    // The 16 blocks of 64 KiB make 1 MiB, and fsync has dd push them to the disk before it ends,
    // so that they are counted for it. dd reports its statistics on the error output, which must
    // stay empty for the last check.
    agent.sendCommand("dd if=/dev/zero of=" + blocks + " bs=64k count=16 conv=fsync 2>/dev/null");
    ASSERT_TRUE(agent.waitForOut("****DONE****\n")) << agent.err();
    agent.sendControl("%%%-IAWO-%%%");
    // The log is read only after the exit, when the lines written while quitting are in it.
    ASSERT_TRUE(agent.waitExit(8s));
    std::string log = mltest::readFile(dir / "log.txt");
    // Searching for the text leaves room for whatever the log puts in front of it on the line.
    auto at = log.find("Total Resources used-- I/O blocks in: ");
    ASSERT_NE(at, std::string::npos) << log;
    // Starting from -1 means that a value left unset cannot pass for a count of zero.
    long in = -1, out = -1;
    ASSERT_EQ(std::sscanf(log.c_str() + at, "Total Resources used-- I/O blocks in: %ld I/O blocks out: %ld", &in, &out),
              2)
        << log;
    // Zero is a fair result for input: dd reads from /dev/zero, and its program file may already
    // be in the page cache.
    EXPECT_GE(in, 0);
    EXPECT_GT(out, 0) << "the waited-for command wrote 1 MiB";
    // Nothing of the log reaches the client's pipes.
    EXPECT_EQ(agent.out(), "****DONE****\n");
    EXPECT_EQ(agent.err(), "");
}

// One control message that must be ignored, with each element of `writes` sent as a write of its
// own.
struct NotAStopWord {
    const char* name;
    std::vector<std::string> writes;
};
// Found by GoogleTest through the argument's namespace; without it a failing case would be shown
// as raw bytes.
void PrintTo(const NotAStopWord& v, std::ostream* os) { *os << v.name; }

class AgentStopWordVariant : public ::testing::TestWithParam<NotAStopWord> {};

// Sends the near miss, gives the agent time to react, then checks both that it lives and that it
// still runs commands.
TEST_P(AgentStopWordVariant, DoesNotStopTheAgent) {
    ML_REQUIRE_ROOT();
    AgentProcess agent;
    agent.handshake();
    for (auto& w : GetParam().writes) {
        agent.sendControl(w);
        // The pause lets the agent read one part before the next is sent; two quick writes could
        // arrive joined and form the real stop word.
        agent.pump(150ms);
    }
    agent.pump(300ms);
    // A zero timeout checks once without waiting, since the time to stop was already given above.
    EXPECT_FALSE(agent.waitExit(0ms)) << "the agent stopped";
    // Being alive is not enough: an agent that had begun to stop could still exist but no longer
    // answer.
    agent.sendCommand("echo still-serving");
    EXPECT_TRUE(agent.waitForOut("still-serving\n****DONE****\n")) << agent.out() << agent.err();
}

// The stop word has 12 characters, so the explicit length of 13 takes in the NUL. Without a length
// the string would end before it and be the exact stop word.
INSTANTIATE_TEST_SUITE_P(Variants, AgentStopWordVariant,
                         ::testing::Values(NotAStopWord{"WithNewline", {"%%%-IAWO-%%%\n"}},
                                           NotAStopWord{"InTwoReads", {"%%%-IAWO", "-%%%"}},
                                           NotAStopWord{"WithTextBefore", {"x%%%-IAWO-%%%"}},
                                           NotAStopWord{"WithNulAfter", {std::string("%%%-IAWO-%%%\0", 13)}},
                                           NotAStopWord{"OtherWord", {"%%%-STOP-%%%"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AgentStop, ControlPipeClosedKeepsServing) {
    ML_REQUIRE_ROOT();
    AgentProcess agent;
    agent.handshake();
    // Ending the control pipe only ends the stop watcher.
    agent.closeControlPipe();
    // Time for the agent to notice the end of the control pipe before it is asked to work.
    agent.pump(200ms);
    agent.sendCommand("echo ok");
    EXPECT_TRUE(agent.waitForOut("ok\n****DONE****\n"));
}

// SIGQUIT must lead to the same delayed hang-up as the stop word. One command has already finished
// by then, so the second shows that an earlier completed command does not get in the way.
TEST(AgentStop, QuitSignalFromOutsideHangsUpAfterACommand) {
    ML_REQUIRE_ROOT();
    AgentProcess agent;
    pid_t pid = agent.handshake();
    agent.sendCommand("true");
    ASSERT_TRUE(agent.waitForOut("****DONE****\n"));
    agent.sendCommand(kWaitsForHangUp);
    // The DONE line of the first command is already in the output, so the second is recognised by
    // its own text.
    ASSERT_TRUE(agent.waitForOut("started\n"));
    auto sent = Clock::now();
    // Sent to the agent's pid alone, not to its group, so the command can learn of it only through
    // the agent.
    ASSERT_EQ(::kill(pid, SIGQUIT), 0);
    auto hungUp = agent.waitForErr("got-hangup\n", 8s);
    ASSERT_TRUE(hungUp);
    // The same 200 ms of slack below the nominal 2 s as for the stop word.
    EXPECT_GE(millisBetween(sent, *hungUp), 1800);
    ASSERT_TRUE(agent.waitExit(5s));
}

// Kills the process between harness and agent and expects the agent to end by itself. The harness
// keeps its end of the command pipe open, so end of input cannot be the reason for the exit.
TEST(AgentLifecycle, KilledParentMakesAgentQuitUnderASubreaper) {
    ML_REQUIRE_ROOT();
    // This process takes the agent over when its parent dies, as a session
    // manager or container init would: the parent is then not pid 1.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    AgentOptions options;
    // The agent is then a grandchild, and its pid is known only from the handshake.
    options.intermediateParent = true;
    AgentProcess agent(options);
    agent.handshake();
    agent.sendCommand("echo up");
    // Shows that the agent serves normally behind an intermediate before the parent is taken away.
    ASSERT_TRUE(agent.waitForOut("up\n****DONE****\n"));
    agent.sendCommand(kWaitsForHangUp);
    ASSERT_TRUE(agent.waitForOut("started\n"));
    auto killed = Clock::now();
    agent.killIntermediate();
    // This wait works only because the agent has become a child of this process; without the
    // subreaper setting waitpid would refuse it.
    auto status = agent.waitExit(8s);
    ASSERT_TRUE(status) << "the agent did not notice that its parent died";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // Covers noticing the death, the pause around the hang-up and the exit together.
    EXPECT_LT(millisBetween(killed, Clock::now()), 6000);
    // It had started a command, so that command was hung up.
    EXPECT_TRUE(agent.waitForErr("got-hangup\n", 3s)) << agent.err();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// On Linux a parent-death signal is tied to the thread that forked, not to its process. An agent
// that took such a signal as proof of being orphaned would quit here.
TEST(AgentLifecycle, EndOfTheStartingThreadAloneIsNoOrphaning) {
    ML_REQUIRE_ROOT();
    // The starter's thread that started the agent ends; the starter lives on.
    std::unique_ptr<AgentProcess> agent;
    // The join makes sure that the thread has ended before the agent is observed.
    std::thread([&] {
        agent = std::make_unique<AgentProcess>();
        agent->handshake();
    }).join();
    // Long enough for a wrong reaction to show, as the agent must be seen not to quit.
    agent->pump(500ms);
    EXPECT_FALSE(agent->waitExit(0ms)) << "the agent quit while its starter lives";
    agent->sendCommand("echo still-here");
    EXPECT_TRUE(agent->waitForOut("still-here\n****DONE****\n")) << agent->err();
}

// Closing the command pipe is a regular way to end the agent. Only the end itself is required
// here, not a particular exit status.
TEST(AgentLifecycle, EndOfInputEndsAgentAndDropsPartialCommand) {
    ML_REQUIRE_ROOT();
    mltest::TempDir dir("mlagent-eoi");
    AgentProcess agent;
    agent.handshake();
    agent.sendRaw("touch " + (dir / "partial").string());  // no NUL: never complete
    // Lets the agent read the unfinished text first, so that it meets the end of input with a
    // partial command in hand.
    agent.pump(200ms);
    agent.closeCommandPipe();
    auto status = agent.waitExit(5s);
    ASSERT_TRUE(status);
    // Had the leftover been run as a command, touch would have created this file.
    EXPECT_FALSE(fs::exists(dir / "partial"));
    EXPECT_EQ(agent.out(), "");
    EXPECT_EQ(agent.err(), "");
}

// With the variable removed, descriptor 0 is the agent's only hint of where its commands come
// from.
TEST(AgentLifecycle, StartupLineFromGivenStandardInputWithoutVariable) {
    ML_REQUIRE_ROOT();
    AgentOptions options;
    options.commandPipeVariable = false;
    AgentProcess agent(options);
    agent.handshake();
    agent.sendCommand("echo plain-stdin");
    EXPECT_TRUE(agent.waitForOut("plain-stdin\n****DONE****\n")) << agent.err();
}

// Does without handshake(), which consumes the answer and would refuse one with a newline without
// showing it.
TEST(AgentLifecycle, PidAnswerIsTheAgentsProcessIdWithoutNewline) {
    ML_REQUIRE_ROOT();
    AgentProcess agent;
    agent.sendStartupLine();
    // Waits the whole time instead of stopping at the first byte, so that anything sent after the
    // number is caught too.
    agent.pump(300ms);
    std::string answer = agent.out();
    // No answer was parsed here, so pid() is still the value fork returned and serves as an
    // independent reference.
    EXPECT_EQ(answer, std::to_string(agent.pid()));
    // It leads a process group of its own.
    EXPECT_EQ(::getpgid(agent.pid()), agent.pid());
}

// A start that must be refused, either for its argument count or for its start-up line.
struct BadStart {
    const char* name;
    std::vector<std::string> arguments;
    std::string startupLine;
};
void PrintTo(const BadStart& v, std::ostream* os) { *os << v.name; }

class AgentBadStart : public ::testing::TestWithParam<BadStart> {};

// The command pipe stays open throughout, so the agent has to give up on what it was given and not
// on an end of input.
TEST_P(AgentBadStart, EndsWithStatusOneAndNoOutput) {
    ML_REQUIRE_ROOT();
    AgentOptions options;
    options.arguments = GetParam().arguments;
    AgentProcess agent(options);
    // The cases with arguments send nothing: they must fail without a start-up line.
    if (!GetParam().startupLine.empty()) agent.sendRaw(GetParam().startupLine);
    auto status = agent.waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    // Collects what was still in the pipes at the exit, so that the two checks for silence mean
    // something.
    agent.pump(100ms);
    EXPECT_EQ(agent.out(), "");
    EXPECT_EQ(agent.err(), "");
}

// The third case is one number short, the fourth has three words where numbers belong.
INSTANTIATE_TEST_SUITE_P(Cases, AgentBadStart,
                         ::testing::Values(BadStart{"OneArgument", {"wake"}, ""},
                                           BadStart{"ThreeArguments", {"wake", "01/02/30 03:04:05", "x"}, ""},
                                           BadStart{"StartupLineWithTwoNumbers", {}, "1 2 "},
                                           BadStart{"StartupLineWithoutNumbers", {}, "one two three "}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the commands' environment holds, by variable name.
std::set<std::string> namesIn(const std::string& envOutput) {
    // Splits at the first equals sign, so "LANG=C.UTF-8" gives LANG. Lines without one, such as
    // the DONE line, and lines that begin with one are passed over. A set is enough because only
    // presence is asked for.
    std::set<std::string> names;
    std::istringstream in(envOutput);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos && eq > 0) names.insert(line.substr(0, eq));
    }
    return names;
}

// Starts the agent with six variables that must arrive and eight that must not, then lets env list
// what a command really gets.
TEST(AgentEnvironment, OnlyWhitelistedVariablesReachCommands) {
    ML_REQUIRE_ROOT();
    mltest::TempDir dir("mlagent-env");
    // A start-up file that bash would read if BASH_ENV reached it.
    mltest::writeFile(dir / "bashenv", "echo BASH_ENV-WAS-READ\n");
    AgentOptions options;
    // These also apply to the agent process itself. LD_PRELOAD therefore holds a single space,
    // which is a separator and names no library: the variable is present, yet the loader has
    // nothing to load or complain about.
    options.setEnvironment = {
        {"PATH", "/bin:/sbin:/usr/bin:/usr/sbin"},
        {"HOME", "/root"},
        {"LANG", "C.UTF-8"},
        {"LC_TIME", "C"},
        {"TZ", "UTC"},
        {"MIRRORLARK_PLATFORM", (dir / "platform.plist").string()},
        {"BASH_ENV", (dir / "bashenv").string()},
        {"ENV", (dir / "bashenv").string()},
        {"SHELLOPTS", "xtrace"},
        {"LD_PRELOAD", " "},
        {"LD_LIBRARY_PATH", dir.path().string()},
        {"DYLD_LIBRARY_PATH", dir.path().string()},
        {"IFS", "x"},
        {"MLAGENT_TEST_SECRET", "leaked"},
    };
    AgentProcess agent(options);
    agent.handshake();
    // The full path makes the result independent of PATH, and env as a separate program shows
    // exported variables only.
    agent.sendCommand("/usr/bin/env");
    ASSERT_TRUE(agent.waitForOut("****DONE****\n")) << agent.err();
    std::string out = agent.out();
    // Checked apart from the names, since bash could read the file and still not pass the variable
    // on.
    EXPECT_EQ(out.find("BASH_ENV-WAS-READ"), std::string::npos);
    EXPECT_EQ(agent.err(), "") << "xtrace or loader output means a variable leaked";
    auto names = namesIn(out);
    for (const char* kept : {"PATH", "HOME", "LANG", "LC_TIME", "TZ", "MIRRORLARK_PLATFORM"})
        EXPECT_TRUE(names.count(kept)) << kept << " should reach commands";
    // STDIN_PIPE_READ_FD is not in the list above; the harness sets it for the agent, and it must
    // stop there as well.
    for (const char* dropped : {"BASH_ENV", "ENV", "SHELLOPTS", "LD_PRELOAD", "LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH",
                                "IFS", "MLAGENT_TEST_SECRET", "STDIN_PIPE_READ_FD"})
        EXPECT_FALSE(names.count(dropped)) << dropped << " reached a command";
    // The value given equals the expected one, so this does not tell a passed path from a fixed
    // one; the next test uses a different path for that.
    EXPECT_NE(out.find("PATH=/bin:/sbin:/usr/bin:/usr/sbin\n"), std::string::npos);
}

// A caller's home and path never reach root's commands, and root's shell reads
// no start-up file: bash reads ~/.bashrc when its standard input is a socket,
// so the command channel here is one.
TEST(AgentEnvironment, CommandsGetRootsHomeAFixedPathAndReadNoStartupFiles) {
    ML_REQUIRE_ROOT();
    mltest::TempDir dir("mlagent-home");
    // Its existence is the evidence: a start-up file that prints nothing would leave no trace in
    // the output.
    const fs::path marker = dir / "startup-file-was-read";
    // Covers the files for login and for other shells, so the result does not depend on which kind
    // of shell the agent starts.
    for (const char* file : {".bashrc", ".bash_profile", ".bash_login", ".profile"})
        mltest::writeFile(dir / file, "touch '" + marker.string() + "'\n");
    fs::create_directories(dir / "bin");
    AgentOptions options;
    options.commandSocket = true;
    // Bash reads ~/.bashrc for a network-like standard input only while SHLVL is below 2. Starting
    // at 0 keeps the condition true, so that the test can catch such a read even when it is itself
    // run from nested shells.
    options.setEnvironment = {
        {"HOME", dir.path().string()}, {"PATH", (dir / "bin").string() + ":/bin:/usr/bin"}, {"SHLVL", "0"}};
    AgentProcess agent(options);
    agent.handshake();
    agent.sendCommand(
        "echo \"home=$HOME\"; echo \"path=$PATH\"; "
        "if [ -S /dev/stdin ]; then echo stdin=socket; else echo stdin=other; fi");
    ASSERT_TRUE(agent.waitForOut("****DONE****\n")) << agent.err();
    // The last part, stdin=other, shows that the command does not get the socket as its input
    // either.
    EXPECT_EQ(agent.out(), "home=/root\npath=/bin:/sbin:/usr/bin:/usr/sbin\nstdin=other\n****DONE****\n");
    EXPECT_FALSE(fs::exists(marker)) << "root's shell read a start-up file of the caller's home";
    EXPECT_EQ(agent.err(), "");
}

// The constructor resets SIGPIPE to default in the child, so a shell in front sets it to ignored
// again. Ignored signals survive exec, which carries the setting into the agent. The shell gets
// the agent's path as $0 and replaces itself with it, so the pid stays the same.
TEST(AgentLifecycle, CommandsGetDefaultBrokenPipeEvenWhenTheStarterIgnoresIt) {
    ML_REQUIRE_ROOT();
    AgentOptions options;
    // The harness starts the agent with broken pipes ignored, as the application does.
    options.prefix = {"/bin/sh", "-c", "trap '' PIPE; exec \"$0\" \"$@\""};
    AgentProcess agent(options);
    agent.handshake();
    // Here /proc/self is grep itself, a child of the command's shell, so the mask is the one
    // programs inherit.
    agent.sendCommand("grep SigIgn /proc/self/status");
    ASSERT_TRUE(agent.waitForOut("****DONE****\n")) << agent.err();
    // SIGPIPE is bit 13 (0x1000) of the ignored mask; SIGHUP (0x1) is back to default too.
    std::string line = agent.out().substr(0, agent.out().find('\n'));
    // The value is hexadecimal after a colon and a tab: "SigIgn: 0000000000001000" parses to
    // 0x1000, which would mean that SIGPIPE is ignored. stoull skips the white space.
    unsigned long long ignored = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    EXPECT_EQ(ignored & 0x1000ULL, 0ULL) << line;
    EXPECT_EQ(ignored & 0x1ULL, 0ULL) << line;
}

// Gives the agent one descriptor beyond its pipes and checks that neither that one nor the pipes
// show up in a command.
TEST(AgentDescriptors, OnlyStandardDescriptorsReachCommands) {
    ML_REQUIRE_ROOT();
    int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(extra, 0);
    // Takes the lowest free number from 200 up, clear of the low numbers in common use but inside
    // the range the command scans.
    int high = ::fcntl(extra, F_DUPFD_CLOEXEC, 200);
    ::close(extra);
    AgentOptions options;
    // The constructor clears close-on-exec for it in the child only; in the harness the flag
    // stays.
    options.inheritExtra = {high};
    AgentProcess agent(options);
    agent.handshake();
    // Looks at every descriptor number of the command's shell without opening any.
    agent.sendCommand("for ((n=0; n<1024; n++)); do [ -e /proc/$$/fd/$n ] && echo fd$n; done; true");
    ASSERT_TRUE(agent.waitForOut("****DONE****\n")) << agent.err();
    // The pipe numbers from the start-up line must be missing here as well, not just the extra
    // descriptor.
    EXPECT_EQ(agent.out(), "fd0\nfd1\nfd2\n****DONE****\n");
    // The agent itself did hold the inherited one.
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(agent.pid()) + "/fd/" + std::to_string(high)));
    ::close(high);
}

// The pipe a descriptor of process `pid` names ("pipe:[inode]"); both ends of
// one pipe name the same.
std::string linkOf(pid_t pid, int fd) {
    // A link that cannot be read, for example because the process has ended, gives an empty string
    // instead of an exception.
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

struct TakenCase {
    const char* name;
    bool outputAndErrorToo;  // else the start-up line names 1 and 2 for them
};
void PrintTo(const TakenCase& c, std::ostream* os) { *os << c.name; }

class AgentTakesFromStarter : public ::testing::TestWithParam<TakenCase> {};

// As behind pkexec, the agent has only 0 to 2; the starter holds the ends the
// start-up line names until the pid answer, and the agent serves and stops
// through them afterwards.
TEST_P(AgentTakesFromStarter, NamedDescriptorsTheAgentLacksAreTheStarters) {
    ML_REQUIRE_ROOT();
    AgentOptions options;
    // The numbers in the start-up line then mean nothing in the agent's own table and have to be
    // looked up in its starter.
    options.standardDescriptorsOnly = true;
    // The variable would name a number that is closed before the agent starts.
    options.commandPipeVariable = false;
    AgentProcess agent(options);
    const bool all = GetParam().outputAndErrorToo;
    // Gives for example "1 2 9 " in the first case and "6 8 9 " in the second; only the control
    // pipe is foreign to the agent in both.
    agent.sendRaw((all ? std::to_string(agent.outputFd()) + " " + std::to_string(agent.errorFd()) : "1 2") + " " +
                  std::to_string(agent.controlFd()) + " ");
    // Used directly because handshake() would send a start-up line of its own with all three
    // harness numbers.
    auto pid = agent.readPidAnswer();
    ASSERT_TRUE(pid) << agent.err();
    // Must be read before the ends are released, since the number no longer leads to the pipe
    // afterwards.
    const std::string controlPipe = linkOf(::getpid(), agent.controlFd());
    // From here on the harness has no copy of these ends, so everything below works through the
    // agent's own.
    agent.releaseHeldEnds();

    bool holdsControl = false;
    // All descriptors are searched because the agent's copy need not have the starter's number.
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/fd"))
        holdsControl = holdsControl || fs::read_symlink(e.path()).string() == controlPipe;
    EXPECT_TRUE(holdsControl) << controlPipe;

    agent.sendCommand("echo served; echo on-error >&2");
    EXPECT_TRUE(agent.waitForOut("served\n****DONE****\n")) << agent.err();
    EXPECT_TRUE(agent.waitForErr("on-error\n"));
    // Closes the circle: the word reaches the agent only through the control pipe it took.
    agent.sendControl("%%%-IAWO-%%%");
    auto status = agent.waitExit(10s);
    ASSERT_TRUE(status) << "the stop word did not arrive through the taken control pipe";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentTakesFromStarter,
                         ::testing::Values(TakenCase{"ControlPipeOnly", false}, TakenCase{"AllThree", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AgentDescriptors, ANumberNeitherTheAgentNorItsStarterHasIsAFailedStart) {
    ML_REQUIRE_ROOT();
    AgentOptions options;
    options.standardDescriptorsOnly = true;
    AgentProcess agent(options);
    // 1 and 2 exist in the agent, so the third number alone must make the start fail.
    agent.sendRaw("1 2 900 ");
    auto status = agent.waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    agent.pump(100ms);
    EXPECT_EQ(agent.out(), "");
    // The error output was inherited as descriptor 2, so the message arrives although the pipes
    // could not be taken.
    EXPECT_NE(agent.err().find("could not take its pipes"), std::string::npos) << agent.err();
}

// A descriptor taken from the starter keeps the starter's access: one it may
// only read stays unwritable for the root agent, which therefore cannot put
// its answer into the file behind it.
TEST(AgentDescriptors, ATakenDescriptorKeepsTheStartersAccess) {
    ML_REQUIRE_ROOT();
    mltest::TempDir dir("mlagent-taken");
    mltest::writeFile(dir / "readonly", "untouched\n");
    // Opened for reading although the test runs as root, so the limit lies in the descriptor and
    // not in the file's permissions.
    int readOnly = ::open((dir / "readonly").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    AgentOptions options;
    options.standardDescriptorsOnly = true;
    AgentProcess agent(options);
    // Names the file as the output, the place where the pid answer would be written.
    agent.sendRaw(std::to_string(readOnly) + " 2 " + std::to_string(agent.controlFd()) + " ");
    // Nothing more will be sent, so the agent ends whether or not it accepted the line. That is
    // why the exit status is not checked.
    agent.closeCommandPipe();
    auto status = agent.waitExit(10s);
    ::close(readOnly);
    ASSERT_TRUE(status);
    // The unchanged text is the point of the test; the pipe the harness reads must stay empty too.
    EXPECT_EQ(mltest::readFile(dir / "readonly"), "untouched\n");
    agent.pump(100ms);
    EXPECT_EQ(agent.out(), "");
}

// Only pipes are taken from the starter: a number that names a file of the
// starter, even one it may write, gets nothing written into it.
TEST(AgentDescriptors, ADescriptorOfTheStarterThatIsNoPipeIsNotTaken) {
    ML_REQUIRE_ROOT();
    mltest::TempDir dir("mlagent-nopipe");
    mltest::writeFile(dir / "file", "");
    ::chmod((dir / "file").c_str(), 0600);
    // Writable and in append mode, so a single byte written by the agent would be seen in the
    // empty file.
    int file = ::open((dir / "file").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(file, 0);
    // The lowest free number from 77 up, away from the agent's own 0 to 2, so it can be found only
    // in the starter.
    int number = ::fcntl(file, F_DUPFD_CLOEXEC, 77);
    ::close(file);
    AgentOptions options;
    options.standardDescriptorsOnly = true;
    options.commandPipeVariable = false;
    AgentProcess agent(options);
    const std::string n = std::to_string(number);
    // The file stands for both output and error, while the control number is a real pipe; the
    // refusal therefore comes from the file.
    agent.sendRaw(n + " " + n + " " + std::to_string(agent.controlFd()) + " ");
    auto status = agent.waitExit(10s);
    ::close(number);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(mltest::readFile(dir / "file"), "");
    agent.pump(100ms);
    EXPECT_EQ(agent.out(), "");
    // The message goes to the inherited descriptor 2, not to the error descriptor that was named
    // and refused.
    EXPECT_NE(agent.err().find("could not take its pipes"), std::string::npos) << agent.err();
}

// setpriv gives up root and then executes the agent in the same process, so the pid stays the one
// that was forked.
TEST(AgentPrivilege, NonRootAgentAnswersPidThenNotRootLines) {
    ML_REQUIRE_ROOT();
    AgentOptions options;
    options.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    AgentProcess agent(options);
    // The answer must come even without root; handshake() throws if it does not.
    pid_t pid = agent.handshake();
    auto status = agent.waitExit(5s);
    ASSERT_TRUE(status);
    // Takes in the last of the error text, which may still be in the pipe after the exit.
    agent.pump(100ms);
    // The space before the line break belongs to the expected text. The failure line follows
    // directly, with result 256 and the message text for error number 0.
    EXPECT_EQ(agent.err(), "MLAgent " + std::to_string(pid) + " is not running as root. \n" + failedLine(256, 0, 0));
    EXPECT_EQ(agent.out(), "");
}

}  // namespace
}  // namespace mlagent::test
