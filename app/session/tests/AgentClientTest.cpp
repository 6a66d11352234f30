// The agent client against the real MLAgent (as root, started directly): the
// start-up exchange, commands and their lines, the length limit, the stop
// word, failed starts and the splitting of the agent's output into lines.
#include "app/session/runs/AuthTaskController.h"
#include "foundation/MLException.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "tests/support/TestSupport.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::optional<std::vector<std::string>>;

// Pins the splitting rules: a newline ends a line, and four dots end one that keeps three of them.
// "....10....20" therefore gives "..." and "10...", with "20" left over. Blank lines and lines
// that are not valid UTF-8 are dropped, but the spaces around other text stay.
TEST(AgentClientLines, SplitsAtNewlinesAndFourDots) {
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::vector<std::string>> lines;  // per read; empty: none
        std::optional<std::string> tail;              // after the last read
    };
    const std::vector<Case> cases = {
        {{"abc\n\ndef", "ghi\n"}, {{"abc"}, {"defghi"}}, std::nullopt},
        {{"....10....20"}, {{"...", "10..."}}, std::string("20")},
        {{"   \n"}, {{}}, std::nullopt},
        {{"\xff\xfe\nok\n"}, {{"ok"}}, std::nullopt},
        {{"  indented stays  \n"}, {{"  indented stays  "}}, std::nullopt},
        {{"half", " a line", "\n"}, {{}, {}, {"half a line"}}, std::nullopt},
        {{"..", "..x\n"}, {{}, {"...", "x"}}, std::nullopt},
        {{"word\n\t \nlast"}, {{"word"}}, std::string("last")},
    };
    for (const auto& c : cases) {
        // One tail is carried through all reads of a case, because an unfinished line waits there
        // for the next read. "def" from the first read and "ghi\n" from the second come out as
        // "defghi". Dots join in the same way: ".." and "..x\n" give "..." and "x".
        std::optional<std::string> tail;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            Lines got = AuthTaskController::crackLines(c.reads[i], tail);
            // A read that completes no line must answer with no value at all, not with an empty
            // list.
            if (c.lines[i].empty())
                EXPECT_FALSE(got) << c.reads[i];
            else {
                ASSERT_TRUE(got) << c.reads[i];
                EXPECT_EQ(*got, c.lines[i]) << c.reads[i];
            }
        }
        EXPECT_EQ(tail, c.tail) << c.reads.front();
    }
    // No data leaves the tail alone.
    std::optional<std::string> tail = "kept";
    EXPECT_FALSE(AuthTaskController::crackLines("", tail));
    EXPECT_EQ(tail, std::optional<std::string>("kept"));
}

// Collects the agent's lines as the notifications bring them.
struct LineCollector {
    // Both observers capture this, so the collector must outlive its registrations; the destructor
    // removes them by token.
    LineCollector() {
        auto& nc = platform::NotificationCenter::defaultCenter();
        tokens.push_back(nc.addObserver(AuthTaskController::kStandardOutputNotification, nullptr,
                                        [this](const platform::Notification& n) {
                                            // The lists have no lock. They rely on delivery on the
                                            // main thread, the same one on which the tests wait
                                            // and read.
                                            EXPECT_TRUE(platform::dispatch::isMainThread());
                                            for (auto& l : std::any_cast<std::vector<std::string>>(n.object))
                                                out.push_back(l);
                                        }));
        tokens.push_back(nc.addObserver(AuthTaskController::kStandardErrorNotification, nullptr,
                                        [this](const platform::Notification& n) {
                                            for (auto& l : std::any_cast<std::vector<std::string>>(n.object))
                                                err.push_back(l);
                                        }));
    }
    ~LineCollector() {
        for (auto t : tokens) platform::NotificationCenter::defaultCenter().removeObserver(t);
    }
    // Runs the main loop while it waits, so that notifications can arrive in the meantime. The
    // match is on the whole line and looks at everything collected so far, so clear out before
    // waiting for a second "****DONE****", or the earlier one ends the wait at once.
    bool waitForOut(const std::string& line, std::chrono::milliseconds timeout = 10s) {
        return platform::RunLoop::main().runUntil([&] { return std::find(out.begin(), out.end(), line) != out.end(); },
                                                  std::chrono::steady_clock::now() + timeout);
    }
    bool waitForErr(std::chrono::milliseconds timeout = 10s) {
        return platform::RunLoop::main().runUntil([&] { return !err.empty(); },
                                                  std::chrono::steady_clock::now() + timeout);
    }
    std::vector<std::string> out, err;
    std::vector<platform::NotificationCenter::Token> tokens;
};

// Polls every 50 ms until the process has ended or the time is up. It reads /proc because the
// state is visible there even before an ended process is reaped.
bool processGone(pid_t pid, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (!fs::exists(fs::path("/proc") / std::to_string(pid), ec)) return true;
        // A zombie has ended as well.
        std::string stat = mltest::readFile(fs::path("/proc") / std::to_string(pid) / "stat");
        // The name in parentheses may itself hold spaces or a ")", so the last ")" is the reliable
        // mark. The state letter is two characters on: in "812 (MLAgent) Z 1" the mark is at 12
        // and the "Z" at 14.
        auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class AgentClient : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves out the test body, but TearDown still runs and has to cope with an
        // agent that was never started.
        if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    }
    void TearDown() override {
        // The process ID has to be read before stopTask, which resets it. The negative ID then
        // kills the whole process group, including commands a failed test left running. The check
        // for a positive ID matters, since kill with 0 would hit the test's own group.
        pid_t pid = agent().toolPID();
        agent().stopTask();
        if (pid > 0) ::kill(-pid, SIGKILL);
        // The controller is shared by all tests in this process, so a path set by one test would
        // carry over into the next.
        agent().setAgentPathForTesting(std::nullopt);
    }
    static AuthTaskController& agent() { return AuthTaskController::sharedTask(); }
    LineCollector lines;
};

TEST_F(AgentClient, StartsRunsCommandsAndStops) {
    EXPECT_FALSE(agent().isRunning());
    EXPECT_EQ(agent().toolPID(), AuthTaskController::kNotRunning);
    ASSERT_TRUE(agent().startAuthorizedTask());
    pid_t pid = agent().toolPID();
    ASSERT_GT(pid, 0);
    // The exe link names the program really running under that ID, which shows that the answer is
    // the agent's own process and not a shell or helper in between.
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe"), agent().agentPath());
    // Starting the agent also changes this process's environment: the search path is set to a
    // fixed list and the number of a pipe descriptor is published.
    EXPECT_STREQ(std::getenv("PATH"), "/bin:/sbin:/usr/bin:/usr/sbin");
    EXPECT_NE(std::getenv("STDIN_PIPE_READ_FD"), nullptr);
    // Starting again keeps the running agent.
    EXPECT_TRUE(agent().startAuthorizedTask());
    EXPECT_EQ(agent().toolPID(), pid);

    ASSERT_TRUE(agent().runCommand("echo hello; echo world"));
    ASSERT_TRUE(lines.waitForOut("****DONE****"));
    EXPECT_EQ(lines.out, (std::vector<std::string>{"hello", "world", "****DONE****"}));

    // 1,200 bytes travel in three pieces and arrive as one command.
    lines.out.clear();
    // "echo " adds 5 bytes to the 1,195, which makes the 1,200.
    std::string big(1195, 'x');
    ASSERT_TRUE(agent().runCommand("echo " + big));
    ASSERT_TRUE(lines.waitForOut("****DONE****"));
    EXPECT_EQ(lines.out.front(), big);
    EXPECT_TRUE(lines.err.empty());

    agent().stopTask();
    EXPECT_FALSE(agent().isRunning());
    EXPECT_EQ(agent().toolPID(), AuthTaskController::kNotRunning);
    EXPECT_TRUE(processGone(pid, 5s));
    // Stopping what is stopped does nothing.
    agent().stopTask();
    EXPECT_FALSE(agent().runCommand("echo nobody hears"));
    // Any late error line needs a running loop to be delivered. Without this pause the check below
    // would pass even if one were on its way.
    platform::RunLoop::main().runFor(200ms);
    EXPECT_TRUE(lines.err.empty());
}

TEST_F(AgentClient, RefusesACommandLongerThanTheAgentReads) {
    ASSERT_TRUE(agent().startAuthorizedTask());
    // "echo " takes 5 of the permitted bytes, so the whole command is exactly at the limit of
    // 2047. One more "y" makes the 2048 that the error line has to name.
    std::string longest = "echo " + std::string(AuthTaskController::kMaxCommandLength - 5, 'y');
    ASSERT_EQ(longest.size(), 2047u);
    EXPECT_FALSE(agent().runCommand(longest + "y"));
    ASSERT_TRUE(lines.waitForErr());
    EXPECT_NE(lines.err.front().find("2048 bytes not sent"), std::string::npos) << lines.err.front();
    // Nothing of it reached the agent, which still takes the longest command there is.
    ASSERT_TRUE(agent().runCommand(longest));
    ASSERT_TRUE(lines.waitForOut("****DONE****"));
    // Dropping the first 5 characters leaves the echoed text. Comparing the complete list also
    // shows that the refused command left no output behind.
    EXPECT_EQ(lines.out, (std::vector<std::string>{longest.substr(5), "****DONE****"}));
}

// The agent takes a command up to its NUL byte: one inside a command would
// make the rest a command of its own, run without the runtime's prefix. Such a
// command is not sent at all.
TEST_F(AgentClient, RefusesACommandWithANulByte) {
    ASSERT_TRUE(agent().startAuthorizedTask());
    mltest::TempDir dir("mlagent-nul");
    const fs::path marker = dir.path() / "second part ran";
    std::string first = "echo first";
    // Padding with spaces puts the NUL byte at offset 511, the position the error line must
    // report. The shell would ignore the spaces.
    first.resize(511, ' ');
    // The NUL is built as a string of length 1, because a C string literal would end at it and add
    // nothing.
    const std::string command = first + std::string(1, '\0') + "touch '" + marker.string() + "'";
    EXPECT_FALSE(agent().runCommand(command));
    ASSERT_TRUE(lines.waitForErr());
    EXPECT_NE(lines.err.front().find("NUL byte at 511 not sent"), std::string::npos) << lines.err.front();
    ASSERT_TRUE(agent().runCommand("echo next"));
    ASSERT_TRUE(lines.waitForOut("****DONE****"));
    // Had the part before the NUL been sent, "first" would show up here; had the part after it
    // run, the marker file would exist.
    EXPECT_EQ(lines.out, (std::vector<std::string>{"next", "****DONE****"}));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(AgentClient, StopWordEndsARunningCommand) {
    mltest::TempDir dir("mlagent-stop");
    ASSERT_TRUE(agent().startAuthorizedTask());
    // Kept now because toolPID no longer gives it after stopTask. It also serves as the process
    // group looked for further down.
    pid_t pid = agent().toolPID();
    // The second command is the probe: if ending sleep merely let the shell go on, the file
    // "after" would appear.
    ASSERT_TRUE(agent().runCommand("sleep 30; touch '" + (dir / "after").string() + "'"));
    // Gives the shell time to start sleep, so that the stop meets a command in progress.
    std::this_thread::sleep_for(300ms);
    agent().stopTask();
    // The agent hangs up its command 2 s after the stop word and ends.
    EXPECT_TRUE(processGone(pid, 6s));
    // Its command's processes have ended too (ended ones may wait a moment to be reaped).
    std::string living;
    // Up to 20 looks, 50 ms apart, allow about a second for the rest of the group to end.
    for (int i = 0; i < 20; ++i) {
        living.clear();
        // The empty column titles suppress the header line, so the output can be read as plain
        // triples of group, state and process ID. Zombies are left out of the count because they
        // have already ended.
        auto ps = mltest::run({"/bin/ps", "-eo", "pgid=,stat=,pid="});
        std::istringstream in(ps.out);
        std::string pgid, stat, member;
        while (in >> pgid >> stat >> member)
            if (pgid == std::to_string(pid) && stat.find('Z') == std::string::npos) living += member + " ";
        if (living.empty()) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(living, "");
    EXPECT_FALSE(fs::exists(dir / "after"));
}

TEST_F(AgentClient, AnAnswerThatIsNoProcessIdIsAFailedStart) {
    mltest::TempDir dir("mlagent-fake");
    struct Case {
        const char* what;
        const char* script;
    };
    // Each script breaks the start-up answer in another way: no number, no answer at all, a number
    // with something after it, and a number that is no usable process ID. Where the script sleeps,
    // it is still alive after answering, so the answer itself must cause the failure and not an
    // early exit.
    const Case cases[] = {
        {"words", "#!/bin/sh\nprintf 'abc'\nsleep 5\n"},
        {"empty", "#!/bin/sh\nexit 0\n"},
        {"number and more", "#!/bin/sh\nprintf '12x'\nsleep 5\n"},
        {"zero", "#!/bin/sh\nprintf '0'\nsleep 5\n"},
    };
    for (const auto& c : cases) {
        fs::path fake = dir / "MLAgent";
        mltest::writeFile(fake, c.script);
        ::chmod(fake.c_str(), 0755);
        agent().setAgentPathForTesting(fake);
        EXPECT_FALSE(agent().startAuthorizedTask()) << c.what;
        EXPECT_FALSE(agent().isRunning()) << c.what;
        // A failed start must leave nothing behind that would accept a command.
        EXPECT_FALSE(agent().runCommand("true")) << c.what;
    }
    // A missing agent file cannot be examined.
    agent().setAgentPathForTesting(dir / "missing");
    EXPECT_THROW(agent().startAuthorizedTask(), std::runtime_error);
}

// An agent file that cannot be examined raises the named exception, so that a
// handler keyed on the name sees it.
TEST_F(AgentClient, AnUnexaminableAgentRaisesStatFailed) {
    mltest::TempDir dir("mlagent-stat");
    agent().setAgentPathForTesting(dir / "missing");
    // The exception is caught by hand because its name and reason are compared, which a plain
    // check of the type could not do. The specific handler stands first; any other standard
    // exception lands in the second and fails the test.
    try {
        agent().isSUID();
        ADD_FAILURE() << "no exception";
    } catch (const MLException& e) {
        EXPECT_EQ(e.name(), "STAT-FAILED");
        EXPECT_EQ(e.reason(), "Couldn\u2019t retrieve file mode for MLAgent.");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not the named exception: " << e.what();
    }
}

TEST_F(AgentClient, SetuidStateNeedsRootOwnerAndTheSetuidBit) {
    mltest::TempDir dir("mlagent-mode");
    fs::path copy = dir / "MLAgent";
    // Works on a copy, so the owner and mode of the real agent stay as they are. In each step
    // below chown comes before chmod, because Linux clears the setuid bit of an executable when
    // its owner changes.
    fs::copy_file(agent().agentPath(), copy);
    agent().setAgentPathForTesting(copy);
    ::chown(copy.c_str(), 0, 0);
    ::chmod(copy.c_str(), 04755);
    EXPECT_TRUE(agent().isSUID());
    ::chmod(copy.c_str(), 0755);
    EXPECT_FALSE(agent().isSUID());
    ::chown(copy.c_str(), 65534, 65534);
    ::chmod(copy.c_str(), 04755);
    // The bit is set here, but the owner is user 65534, so the bit alone is not enough.
    EXPECT_FALSE(agent().isSUID());
    // The setuid file starts by fork and exec.
    ::chown(copy.c_str(), 0, 0);
    ::chmod(copy.c_str(), 04755);
    ASSERT_TRUE(agent().startAuthorizedTask());
    ASSERT_TRUE(agent().runCommand("id -u"));
    ASSERT_TRUE(lines.waitForOut("****DONE****"));
    // The command's own user ID is the proof that the agent started this way works as root.
    EXPECT_EQ(lines.out.front(), "0");
}

}  // namespace

namespace {

TEST(AgentClientPrivileged, ScriptsRunAsRootWithTheirStatusAndOutput) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    mltest::TempDir dir("mlpriv");
    auto script = [&](const std::string& name, const std::string& text) {
        mltest::writeFile(dir / name, text);
        return (dir / name).string();
    };
    auto& agent = AuthTaskController::sharedTask();
    // The flag tells a completion that never ran from one that ran with neither error nor output.
    struct Outcome {
        bool called = false;
        std::optional<MLError> error;
        std::optional<std::string> out;
    };
    auto runIt = [&](const std::optional<std::string>& path, std::vector<std::string> args) {
        Outcome o;
        // The completion writes to a local by reference and the result is returned right after, so
        // this depends on the call finishing its completion before it returns.
        agent.executeBashScriptWithPrivilege(path, args, [&](std::optional<MLError> e, std::optional<std::string> out) {
            o.called = true;
            o.error = std::move(e);
            o.out = std::move(out);
        });
        return o;
    };
    // printf repeats its format for each argument, so the bars show the borders: "a b" arrives as
    // one argument and the output ends in "a b|c|". The leading 0 is the user ID.
    auto good = runIt(script("good.sh", "id -u; printf '%s|' \"$@\"\n"), {"a b", "c"});
    ASSERT_TRUE(good.called);
    EXPECT_FALSE(good.error);
    EXPECT_EQ(good.out, std::optional<std::string>("0\na b|c|"));

    // The exit status becomes the error code, and what was printed before the failure is kept
    // under "CommandLog". An empty argument list is reported as "nil".
    auto bad = runIt(script("bad.sh", "echo partial; exit 3\n"), {});
    ASSERT_TRUE(bad.called);
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(bad.error->code, 3);
    EXPECT_EQ(bad.error->userInfo["CommandLog"], "partial\n");
    EXPECT_EQ(bad.error->userInfo["Command"], (dir / "bad.sh").string());
    EXPECT_EQ(bad.error->userInfo["Arguments"], "nil");

    auto missing = runIt((dir / "missing.sh").string(), {});
    ASSERT_TRUE(missing.error);
    EXPECT_NE(missing.error->code, 0);  // the shell's own status for a script it cannot open
}

}  // namespace

namespace {

// The bundle's shim through the runner the application calls it with: its
// named operations run, and anything else gets the shim's own refusal (64).
TEST(AgentClientPrivileged, ShimOperationsRunThroughThePrivilegedRunner) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    auto& agent = AuthTaskController::sharedTask();
    struct Case {
        std::string command;
        std::vector<std::string> arguments;
        int status;
    };
    // Only the first case is a valid call. The others have one argument too many, a disk name
    // carrying a second shell command, a disk that does not exist, and a program that is none of
    // the named operations.
    const std::vector<Case> cases{
        {"reset_tcc_daemon", {}, 0},
        {"reset_tcc_daemon", {"extra"}, 64},
        {"convert_volume_to_apfs", {"loop0; reboot"}, 64},
        {"convert_volume_to_apfs", {"nosuchdisk99"}, 64},
        {"/bin/sh", {"-c", "id"}, 64},
    };
    for (const auto& c : cases) {
        bool called = false;
        std::optional<MLError> error;
        agent.executeBashCommandWithPrivilege(c.command, c.arguments,
                                              [&](std::optional<MLError> e, std::optional<std::string>) {
                                                  called = true;
                                                  error = std::move(e);
                                              });
        const std::string what = c.command + " " + ::testing::PrintToString(c.arguments);
        // Checked first, because without a completion the empty error would look like success in
        // the case that expects status 0.
        ASSERT_TRUE(called) << what;
        if (c.status == 0) {
            // The message is evaluated only when the check fails, and then error holds a value to
            // describe.
            EXPECT_FALSE(error) << what << ": " << error->describe();
        } else {
            ASSERT_TRUE(error) << what;
            EXPECT_EQ(error->domain, "NSPOSIXErrorDomain") << what;
            EXPECT_EQ(error->code, c.status) << what;
        }
    }
}

}  // namespace
