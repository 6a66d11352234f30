/*
 * Runs real programs through Task and checks what comes back: collected output, exit status or
 * signal, errors from starting, and timeouts. Most tests set a task up and call run, which returns
 * once the child has ended; others call launch and later waitUntilExit, to act while the child is
 * alive. Large inputs and outputs go past pipe capacity to bring out deadlocks. Several tests also
 * check effects on the calling process, such as other children, signal settings and open
 * descriptors.
 */
#include "platform/Task.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

// POSIX leaves this declaration to the program; posix_spawn below needs it.
extern char** environ;

using platform::Task;
using namespace std::chrono_literals;

namespace {

// Builds what "seq 1 n" prints, with a newline after the last number too: sequence(3) is
// "1\n2\n3\n".
std::string sequence(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
    return s;
}

// WNOWAIT leaves the child unreaped, so the check can be repeated. With WNOHANG, waitid also
// returns 0 when the child has not ended; si_pid then stays 0, which is why it is compared.
bool zombieWaiting(pid_t pid) {
    siginfo_t si{};
    return waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
}

}  // namespace

TEST(Task, CollectsSeveralMiBOfOutput) {
    const int n = 1'000'000;  // about 6.9 MB, far beyond any pipe buffer
    std::atomic<long> lines{0};
    Task t("seq", {"1", std::to_string(n)});
    t.setLineHandler([&](Task::Which w, std::string_view) {
        if (w == Task::Which::Out) ++lines;
    });
    auto r = t.run();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_TRUE(r->status.succeeded());
    // The sizes are compared first, so lost output shows as a number: 6,888,896 bytes are
    // expected, 5,888,896 digits and 1,000,000 newlines.
    EXPECT_EQ(r->out.size(), sequence(n).size());
    EXPECT_EQ(r->out, sequence(n));
    EXPECT_EQ(lines.load(), n);
}

TEST(Task, FeedsStandardInputLargerThanAPipeBuffer) {
    std::string text;
    // The two-byte é can fall across two reads or writes, which must not change it.
    for (int i = 0; text.size() < 5u * 1024 * 1024; ++i) text += "line " + std::to_string(i) + " \xc3\xa9\n";
    auto r = Task::run({"cat"}, text);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_TRUE(r->status.succeeded());
    EXPECT_EQ(r->out.size(), text.size());
    // A plain boolean check keeps gtest from printing 5 MiB of text twice on failure.
    EXPECT_TRUE(r->out == text);
}

TEST(Task, NoDeadlockWhenChildWritesBeforeReadingInput) {
    // The child fills its error pipe before it reads a byte of its input: a parent
    // that writes all input first and reads afterwards would hang here.
    std::string input(3 * 1024 * 1024, 'x');
    // Three stages in a fixed order: 2,000,000 bytes to standard error, then all input is read and
    // counted, then 1,500,000 bytes to standard output. The parent must serve all three pipes
    // together.
    Task t("sh", {"-c", "head -c 2000000 /dev/zero >&2; wc -c; head -c 1500000 /dev/zero"});
    t.setStandardInputText(input);
    // Turns a deadlock into a failed expectation instead of a test that hangs.
    t.setTimeout(30s);
    auto r = t.run();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->status.timedOut);
    EXPECT_TRUE(r->status.succeeded());
    EXPECT_EQ(r->err.size(), 2000000u);
    ASSERT_GE(r->out.size(), 1500000u);
    // Standard output is the count from wc followed by 1,500,000 zero bytes. Cutting that tail
    // leaves the number, 3145728, and stol stops at the newline.
    EXPECT_EQ(std::stol(r->out.substr(0, r->out.size() - 1500000)), 3 * 1024 * 1024);
}

TEST(Task, ChildThatStopsReadingDoesNotHurtUs) {
    Task t("head", {"-c", "10"});
    // head ends after ten bytes, long before 4 MiB are written. The broken pipe must neither kill
    // this process with SIGPIPE nor turn the result into an error.
    t.setStandardInputText(std::string(4 * 1024 * 1024, 'y'));
    auto r = t.run();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.succeeded());
    EXPECT_EQ(r->out, std::string(10, 'y'));
}

TEST(Task, MergedStreamsKeepTheOrderOfWriting) {
    Task t("sh", {"-c", "echo a; echo b >&2; echo; echo c"});
    // Both streams share one pipe, which is what keeps "b" between "a" and the blank line. Two
    // separate pipes carry no order between them.
    t.setStandardError(Task::Stream::ToStdout);
    auto r = t.run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "a\nb\n\nc\n");
    EXPECT_EQ(r->err, "");
    // The final newline adds no empty last line, while the blank line inside is kept; passing true
    // drops it.
    EXPECT_EQ(Task::lines(r->out), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(Task::lines(r->out, true), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Task, SeparateStreams) {
    auto r = Task::run({"sh", "-c", "echo out; echo err >&2"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
}

TEST(Task, ExitStatusAndSignals) {
    // exitCode counts only when exited is true, and signal only when it is false; the other field
    // stays 0. In the kill scripts "$$" is the shell itself, so the task's direct child dies by
    // the signal.
    struct Case {
        const char* script;
        bool exited;
        int code;
        int signal;
    } cases[] = {
        {"exit 0", true, 0, 0},
        {"exit 3", true, 3, 0},
        {"exit 255", true, 255, 0},
        {"kill -TERM $$", false, 0, SIGTERM},
        {"kill -KILL $$", false, 0, SIGKILL},
        {"kill -INT $$", false, 0, SIGINT},
    };
    for (auto& c : cases) {
        auto r = Task::run({"sh", "-c", c.script});
        ASSERT_TRUE(r) << c.script;
        EXPECT_EQ(r->status.exited, c.exited) << c.script;
        EXPECT_EQ(r->status.exitCode, c.code) << c.script;
        EXPECT_EQ(r->status.signal, c.signal) << c.script;
        EXPECT_EQ(r->status.terminationStatus(), c.exited ? c.code : c.signal) << c.script;
        // The shell convention adds 128: SIGTERM (15) gives 143, SIGKILL (9) gives 137 and SIGINT
        // (2) gives 130, while terminationStatus gives the bare number.
        EXPECT_EQ(r->status.shellStatus(), c.exited ? c.code : 128 + c.signal) << c.script;
        EXPECT_GT(r->pid, 0);
    }
}

TEST(Task, ChildStartsWithDefaultSignalsEvenWhenWeIgnoreThem) {
    // A parent that ignores SIGINT must not hand that on to its tools.
    struct sigaction ign {
    }, old{};
    // An ignored signal stays ignored across exec, unlike one with a handler, so the task has to
    // reset it for the child.
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &old);
    // If SIGINT were still ignored, the kill would do nothing and the shell would reach "exit 0",
    // leaving signal at 0.
    auto r = Task::run({"sh", "-c", "kill -INT $$; exit 0"});
    // Restored before the assertions, so that a failure does not leave SIGINT ignored for later
    // tests.
    sigaction(SIGINT, &old, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.signal, SIGINT);
}

TEST(Task, ReapsOnlyItsOwnChild) {
    // Another child of this process that has already ended stays unreaped by the task.
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    pid_t other = -1;
    // Spawned directly, so that no Task knows of this child.
    ASSERT_EQ(posix_spawn(&other, "/bin/true", nullptr, nullptr, argv, environ), 0);
    for (int i = 0; i < 500 && !zombieWaiting(other); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(zombieWaiting(other));
    // A wait for any child, such as waitpid(-1), would pick up the waiting zombie and report its
    // status 0 instead of 7.
    for (int i = 0; i < 5; ++i) {
        auto r = Task::run({"sh", "-c", "exit 7"});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status.exitCode, 7);
    }
    Task longer("sleep", {"0.2"});
    ASSERT_TRUE(longer.launch());
    longer.waitUntilExit();
    EXPECT_TRUE(zombieWaiting(other)) << "the task reaped a child that was not its own";
    int st = 0;
    // The exit status is still there to collect, and collecting it here leaves no zombie behind.
    EXPECT_EQ(waitpid(other, &st, 0), other);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(Task, EnvironmentModes) {
    setenv("MLTEST_TASK_KEEP", "kept", 1);
    setenv("MLTEST_TASK_DROP", "dropped", 1);
    setenv("MLTEST_LCX_ONE", "1", 1);
    {
        Task t("/usr/bin/env");
        // Replaces the environment as a whole, so env prints these two entries and nothing
        // inherited.
        t.setEnvironment({{"A", "1"}, {"B", "two words"}});
        auto r = t.run();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->out, "A=1\nB=two words\n");
    }
    {
        Task t("/usr/bin/env");
        // A trailing '*' matches by prefix, so MLTEST_LCX_ONE passes while MLTEST_TASK_DROP is
        // left out. EXTRA is added although it is not on the list.
        t.setEnvironmentWhitelist({"MLTEST_TASK_KEEP", "MLTEST_LCX_*"});
        t.setEnvironmentVariable("EXTRA", "x");
        auto r = t.run();
        ASSERT_TRUE(r);
        auto lines = Task::lines(r->out);
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{"EXTRA=x", "MLTEST_LCX_ONE=1", "MLTEST_TASK_KEEP=kept"}));
    }
    {
        Task t("/usr/bin/env");
        // With no replacement or whitelist, the changes apply on top of the inherited environment:
        // nullopt removes a variable, a value overrides it, and MLTEST_LCX_ONE comes through
        // untouched.
        t.setEnvironmentVariable("MLTEST_TASK_DROP", std::nullopt);
        t.setEnvironmentVariable("MLTEST_TASK_KEEP", "changed");
        auto r = t.run();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->out.find("MLTEST_TASK_DROP"), std::string::npos);
        EXPECT_NE(r->out.find("MLTEST_TASK_KEEP=changed\n"), std::string::npos);
        EXPECT_NE(r->out.find("MLTEST_LCX_ONE=1\n"), std::string::npos);
    }
}

TEST(Task, WorkingDirectoryAndArgv0) {
    mltest::TempDir dir("tasktest");
    // With "sh -c" and no further operand, $0 is argv[0], so the output shows the custom name.
    Task t("/bin/sh", {"-c", "pwd; echo $0"});
    t.setCurrentDirectory(dir.path().string());
    t.setArgv0("custom-name");
    auto r = t.run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, dir.path().string() + "\ncustom-name\n");

    Task bad("/bin/true");
    bad.setCurrentDirectory((dir.path() / "missing").string());
    auto b = bad.run();
    // A directory that cannot be entered is an error from run(), not an exit status of the child.
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().code, ENOENT);
}

TEST(Task, MissingProgramIsAnError) {
    auto r = Task::run({"/nonexistent/mltest-program"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(r.error().code, ENOENT);
    // A task without a program must fail in the same way and not start anything.
    Task t;
    EXPECT_FALSE(t.run());
}

TEST(Task, TimeoutSignalsTheChild) {
    auto start = std::chrono::steady_clock::now();
    Task t("sleep", {"30"});
    t.setTimeout(200ms);
    auto r = t.run();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.timedOut);
    EXPECT_EQ(r->status.signal, SIGKILL);
    // The limit is loose for slow machines but well below the 30 s the child would take by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    Task quick("true");
    quick.setTimeout(10s);
    auto q = quick.run();
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->status.timedOut);
    EXPECT_TRUE(q->status.succeeded());
}

TEST(Task, LineHandlerSplitsAcrossReads) {
    std::vector<std::string> got;
    // The second line arrives in two pieces 0.1 s apart, "b" and then "b\n", and must be joined to
    // "bb". The last piece, "ccc", has no newline and is delivered when the stream ends.
    Task t("sh", {"-c", "printf 'a\\nb'; sleep 0.1; printf 'b\\n\\nccc'"});
    t.setLineHandler([&](Task::Which, std::string_view l) { got.emplace_back(l); });
    // The handler still gets each line, but r->out stays empty.
    t.setCollectOutput(false);
    auto r = t.run();
    ASSERT_TRUE(r);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "bb", "", "ccc"}));
    EXPECT_EQ(r->out, "");
}

TEST(Task, AsynchronousConversationThroughCallerPipes) {
    Task t("sh", {"-c", "while read x; do echo \"got $x\"; [ \"$x\" = quit ] && exit 4; done"});
    t.setStandardInput(Task::Stream::CallerPipe);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    std::optional<int> endedWith;
    // Lines arrive while the test thread is waiting on cv, so the handler runs on another thread
    // and the lock is needed.
    t.setLineHandler([&](Task::Which, std::string_view l) {
        std::lock_guard lk(mu);
        lines.emplace_back(l);
        cv.notify_all();
    });
    t.setTerminationHandler([&](const platform::TaskResult& r) {
        std::lock_guard lk(mu);
        endedWith = r.status.exitCode;
    });
    ASSERT_TRUE(t.launch());
    EXPECT_TRUE(t.isRunning());
    // The caller now owns this write end and has to close it, as is done below.
    int in = t.takeStandardInput();
    ASSERT_GE(in, 0);
    ASSERT_EQ(write(in, "one\n", 4), 4);
    {
        std::unique_lock lk(mu);
        // The predicate is checked before sleeping, so a line that arrived before the wait is not
        // missed.
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return lines.size() == 1; }));
        EXPECT_EQ(lines[0], "got one");
    }
    EXPECT_TRUE(t.isRunning());
    // A deadline that passes gives false and leaves the child running.
    EXPECT_FALSE(t.waitUntil(std::chrono::steady_clock::now() + 50ms));
    ASSERT_EQ(write(in, "quit\n", 5), 5);
    close(in);
    auto& r = t.waitUntilExit();
    EXPECT_EQ(r.status.exitCode, 4);
    EXPECT_EQ(r.out, "got one\ngot quit\n");
    EXPECT_FALSE(t.isRunning());
    // Read without the lock: this relies on the termination handler having finished before
    // waitUntilExit returns.
    EXPECT_EQ(endedWith, 4);
    EXPECT_FALSE(t.terminate()) << "a reaped child must never be signalled";
}

TEST(Task, OnlyGivenDescriptorsReachTheChild) {
    // Without close-on-exec, an ordinary fork and exec would hand this descriptor on, and it would
    // show up in the listing.
    int leaky = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaky, 0);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    Task t("sh", {"-c", "echo passed >&5; ls /proc/self/fd"});
    // The write end appears in the child as 5 even though it is close-on-exec here. The parent's
    // copy stays with the caller, who closes it.
    t.passDescriptor(p[1], 5);
    auto r = t.run();
    close(p[1]);
    close(leaky);
    ASSERT_TRUE(r);
    char buf[64] = {};
    ASSERT_GT(read(p[0], buf, sizeof buf - 1), 0);
    close(p[0]);
    EXPECT_STREQ(buf, "passed\n");
    // ls sees 0-2, the passed 5, and its own directory descriptor (3).
    auto fds = Task::lines(r->out);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3", "5"}));
}

TEST(Task, NewProcessGroupAndSignals) {
    Task t("sleep", {"30"});
    // Group 0 means a new group whose id is the child's own pid.
    t.setProcessGroup(0);
    ASSERT_TRUE(t.launch());
    pid_t pid = t.processIdentifier();
    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_GE(t.processDescriptor(), 0);
    EXPECT_TRUE(t.terminate());
    auto& r = t.waitUntilExit();
    EXPECT_EQ(r.status.signal, SIGTERM);
}

TEST(Task, DestroyingARunningTaskNeitherBlocksNorLeavesAZombie) {
    pid_t pid;
    auto start = std::chrono::steady_clock::now();
    {
        Task t("sleep", {"0.3"});
        ASSERT_TRUE(t.launch());
        pid = t.processIdentifier();
    }
    // The child sleeps 300 ms, so a destructor that waited for it would exceed 250 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        // A zombie keeps its /proc entry, so the entry disappears only after the child has been
        // reaped. The loop allows about 5 s for that.
        gone = !std::filesystem::exists("/proc/" + std::to_string(pid));
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

TEST(Task, StandardInputFromAndOutputToDescriptors) {
    mltest::TempDir dir("tasktest");
    mltest::writeFile(dir / "in", "from a file\n");
    int in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    Task t("sh", {"-c", "cat; echo to-err >&2"});
    t.setStandardInputDescriptor(in);
    t.setStandardOutputDescriptor(out);
    // Standard error follows standard output to the given descriptor, so both lines land in the
    // file and r->out stays empty.
    t.setStandardError(Task::Stream::ToStdout);
    auto r = t.run();
    close(in);
    close(out);
    ASSERT_TRUE(r);
    EXPECT_EQ(mltest::readFile(dir / "out"), "from a file\nto-err\n");
    EXPECT_EQ(r->out, "");
}

TEST(Task, LeftoverProcessesHoldingTheOutputDoNotKeepUsWaiting) {
    // The shell ends at once but leaves a background job that keeps the pipes open.
    auto start = std::chrono::steady_clock::now();
    auto r = Task::run({"sh", "-c", "sleep 3 & echo done"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "done\n");
    EXPECT_TRUE(r->status.succeeded());
    // The background sleep holds the pipes for 3 s, so waiting for end of file would go past the 2
    // s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Task, TerminationHandlerMayAskForTheResult) {
    Task t("sh", {"-c", "echo hi; exit 5"});
    std::atomic<int> seen{-1};
    // Calls back into the same task from its handler. The result must be ready before the handler
    // runs, or this inner wait would never return.
    t.setTerminationHandler([&](const platform::TaskResult&) { seen = t.waitUntilExit().status.exitCode; });
    ASSERT_TRUE(t.launch());
    EXPECT_EQ(t.waitUntilExit().out, "hi\n");
    // Already 5 here, so the outer waitUntilExit has also waited for the handler.
    EXPECT_EQ(seen.load(), 5);
}
