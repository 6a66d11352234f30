// The one process runner with real processes and pipes: run to the end,
// started with a completion, the shell forms and the tmutil runner; exit
// codes, signals, standard input, large outputs and the streams it leaves alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/process/ProcessRunner.h"
#include "foundation/tests/ToolBundle.h"
#include "tests/support/TestSupport.h"

namespace {

using Lines = ProcessRunner::Lines;

std::vector<std::string> numbers(int n) {
    std::vector<std::string> v;
    for (int i = 1; i <= n; ++i) v.push_back(std::to_string(i));
    return v;
}

struct OutputCase {
    const char* name;
    const char* script;
    Lines lines;
};

// Standard output and standard error arrive as one stream, in writing order.
const std::vector<OutputCase>& outputCases() {
    static const std::vector<OutputCase> cases = {
        {"blank lines dropped, stderr in place", "printf 'a\\n\\nb\\n'; printf 'c\\n' >&2",
         std::vector<std::string>{"a", "b", "c"}},
        {"interleaved streams", "echo 1; echo 2 >&2; echo 3; echo 4 >&2", std::vector<std::string>{"1", "2", "3", "4"}},
        {"nothing printed", "true", std::vector<std::string>{}},
        {"no final line feed", "printf 'x\\ny'", std::vector<std::string>{"x", "y"}},
        {"not UTF-8", "printf 'ok\\n\\377\\376\\n'", std::nullopt},
        {"UTF-8 kept", "printf '\\303\\234ber\\n'",
         std::vector<std::string>{"\xc3\x9c"
                                  "ber"}},
        {"more than a pipe holds", "seq 1 200000", numbers(200000)},
    };
    return cases;
}

// What a started runner hands its completion.
struct Ended {
    platform::TaskResult result;
    Lines lines;
    std::thread::id thread;
    std::shared_ptr<platform::Task> task;
};

// Starts through `begin` (start() or the shell form), lets `whileRunning` act
// on the started task, and waits for the completion.
Ended startAndWait(const std::function<std::shared_ptr<platform::Task>(ProcessRunner::Completion)>& begin,
                   const std::function<void(platform::Task&)>& whileRunning = {}) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Ended ended;
    ended.task = begin([&](const platform::TaskResult& r, Lines lines) {
        std::lock_guard lk(m);
        ended.result = r;
        ended.lines = std::move(lines);
        ended.thread = std::this_thread::get_id();
        done = true;
        cv.notify_all();
    });
    EXPECT_TRUE(ended.task);
    if (whileRunning && ended.task) whileRunning(*ended.task);
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return done; });
    return ended;
}

Ended started(const ProcessRunner& runner, const std::function<void(platform::Task&)>& whileRunning = {}) {
    return startAndWait([&](ProcessRunner::Completion c) { return runner.start(std::move(c)); }, whileRunning);
}

Ended shell(const std::string& launchPath, const std::vector<std::string>& arguments) {
    return startAndWait(
        [&](ProcessRunner::Completion c) { return ProcessRunner::shellWithLaunchPath(launchPath, arguments, c); });
}

// Descriptor `fd` of this process is `file` while the guard lives.
struct Redirect {
    int fd, saved;
    Redirect(int fd, const std::string& file, int flags) : fd(fd), saved(dup(fd)) {
        int f = open(file.c_str(), flags, 0600);
        dup2(f, fd);
        close(f);
    }
    ~Redirect() {
        dup2(saved, fd);
        close(saved);
    }
};

}  // namespace

TEST(ProcessRunner, OutputLinesOfEveryForm) {
    for (const auto& c : outputCases()) {
        ProcessRunner p("/bin/sh", {"-c", c.script});
        EXPECT_EQ(p.runCollectingLines(), c.lines) << c.name;
        EXPECT_TRUE(p.terminationStatus().succeeded()) << c.name;
        EXPECT_EQ(started(p).lines, c.lines) << c.name;
        EXPECT_EQ(ProcessRunner::shellWithLaunchPath("/bin/sh", {"-c", c.script}), c.lines) << c.name;
        EXPECT_EQ(shell("/bin/sh", {"-c", c.script}).lines, c.lines) << c.name;
    }
}

TEST(ProcessRunner, LineSplitting) {
    struct Case {
        const char* text;
        std::vector<std::string> outputLines, enumerated;
    } cases[] = {
        {"a\n\nb\n", {"a", "b"}, {"a", "", "b"}},
        {"", {}, {}},
        {"\n\n", {}, {"", ""}},
        {"x\ny", {"x", "y"}, {"x", "y"}},
        {"a\r\nb\rc", {"a\r", "b\rc"}, {"a", "b", "c"}},
        {"a\r\n\r\n", {"a\r", "\r"}, {"a", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessRunner::outputLines(c.text), c.outputLines) << c.text;
        EXPECT_EQ(ProcessRunner::enumerateLines(c.text), c.enumerated) << c.text;
    }
}

TEST(ProcessRunner, CompletionGetsTheStatusOnTheTasksThread) {
    for (const Ended& e : {started(ProcessRunner("/bin/sh", {"-c", "echo out; exit 3"})),
                           shell("/bin/sh", {"-c", "echo out; exit 3"})}) {
        EXPECT_EQ(e.lines, std::vector<std::string>{"out"});
        EXPECT_TRUE(e.result.status.exited);
        EXPECT_EQ(e.result.status.exitCode, 3);
        EXPECT_GT(e.result.pid, 0);
        EXPECT_EQ(e.result.pid, e.task->processIdentifier());
        EXPECT_NE(e.thread, std::this_thread::get_id());
    }
    ProcessRunner p("/bin/sh", {"-c", "echo out; exit 3"});
    EXPECT_EQ(p.runCollectingLines(), std::vector<std::string>{"out"});
    EXPECT_EQ(p.terminationStatus().exitCode, 3);
    EXPECT_GT(p.processIdentifier(), 0);
}

TEST(ProcessRunner, ProcessEndedByASignal) {
    // What it wrote before the signal still arrives.
    ProcessRunner p("/bin/sh", {"-c", "echo before; kill -TERM $$; echo after"});
    EXPECT_EQ(p.runCollectingLines(), std::vector<std::string>{"before"});
    EXPECT_FALSE(p.terminationStatus().exited);
    EXPECT_EQ(p.terminationStatus().signal, SIGTERM);
    EXPECT_FALSE(p.launchError());

    // The task a start hands back is the running process: signalling it ends it.
    Ended e = started(ProcessRunner("/bin/sleep", {"100"}), [](platform::Task& task) {
        EXPECT_TRUE(task.isRunning());
        EXPECT_TRUE(task.sendSignal(SIGKILL));
    });
    EXPECT_FALSE(e.result.status.exited);
    EXPECT_EQ(e.result.status.signal, SIGKILL);
    EXPECT_EQ(e.lines, std::vector<std::string>{});
    EXPECT_FALSE(e.task->isRunning());
}

TEST(ProcessRunner, ProgramThatCannotStart) {
    ProcessRunner p("/nonexistent/tool");
    EXPECT_FALSE(p.runCollectingLines());
    ASSERT_TRUE(p.launchError());
    EXPECT_EQ(p.launchError()->code, ENOENT);
    EXPECT_EQ(p.terminationStatus().exitCode, 127);
    EXPECT_EQ(p.processIdentifier(), -1);
    // A later run that starts clears the error.
    EXPECT_EQ(p.runCollectingLines("/bin/echo", std::vector<std::string>{"x"}), std::vector<std::string>{"x"});
    EXPECT_FALSE(p.launchError());

    // The started forms call the completion at once, on the calling thread.
    for (bool shellForm : {false, true}) {
        bool called = false;
        auto begin = [&](ProcessRunner::Completion c) {
            return shellForm ? ProcessRunner::shellWithLaunchPath("/nonexistent/tool", {}, std::move(c))
                             : ProcessRunner("/nonexistent/tool").start(std::move(c));
        };
        auto task = begin([&](const platform::TaskResult& r, Lines lines) {
            called = true;
            EXPECT_EQ(r.status.exitCode, 127);
            EXPECT_EQ(r.pid, -1);
            EXPECT_FALSE(lines);
        });
        EXPECT_TRUE(called) << shellForm;
        ASSERT_TRUE(task);
        EXPECT_FALSE(task->hasLaunched());
    }
    EXPECT_FALSE(ProcessRunner::shellWithLaunchPath("/nonexistent/tool", {}));
}

TEST(ProcessRunner, StandardInputIsReadToItsEnd) {
    ProcessRunner p("/bin/cat");
    EXPECT_EQ(p.withStandardInput("secret pass phrase\n").runCollectingLines(),
              std::vector<std::string>{"secret pass phrase"});
    // The input is fed while the tool runs, so it may be larger than a pipe holds.
    std::string big;
    for (int i = 1; i <= 300000; ++i) big += std::to_string(i) + "\n";
    ASSERT_GT(big.size(), 1u << 20);
    EXPECT_EQ(ProcessRunner("/bin/cat").withStandardInput(big).runCollectingLines(), numbers(300000));
    EXPECT_EQ(started(ProcessRunner("/bin/cat").withStandardInput(big)).lines, numbers(300000));
    // Without a text the tool reads an empty input and does not wait.
    EXPECT_EQ(ProcessRunner("/bin/cat").runCollectingLines(), std::vector<std::string>{});
}

TEST(ProcessRunner, LaunchPathAndArgumentsGivenToTheRunReplaceThePreparedOnes) {
    ProcessRunner p("/bin/echo", {"prepared"});
    EXPECT_EQ(p.runCollectingLines(std::nullopt, std::vector<std::string>{"given"}), std::vector<std::string>{"given"});
    EXPECT_EQ(p.runCollectingLines(), std::vector<std::string>{"given"});
    EXPECT_EQ(p.runCollectingLines("/bin/sh", std::vector<std::string>{"-c", "echo $0; exit 4"}),
              std::vector<std::string>{"/bin/sh"});
    EXPECT_EQ(p.terminationStatus().exitCode, 4);
    EXPECT_EQ(p.launchPath(), "/bin/sh");
}

TEST(ProcessRunner, RunnersOnSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<Lines> results(6);
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([i, &results] {
            results[i] = ProcessRunner("/bin/sh", {"-c", "seq 1 " + std::to_string(20000 + i)}).runCollectingLines();
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i], numbers(20000 + i));
}

TEST(ProcessRunner, StandardOutputOnlyLeavesTheOtherStreamsToThisProcess) {
    mltest::TempDir d("mlrunner-streams");
    std::string in = (d.path() / "in").string(), err = (d.path() / "err").string();
    mltest::writeFile(in, "from our input\n");
    const std::vector<std::string> script{"-c", "cat; echo to-stderr >&2; echo out; exit 5"};
    std::optional<platform::TaskResult> own, merged;
    {
        Redirect input(0, in, O_RDONLY);
        Redirect errors(2, err, O_WRONLY | O_CREAT | O_TRUNC);
        own = ProcessRunner("/bin/sh", script, ProcessRunner::Output::StandardOutputOnly).run();
        merged = ProcessRunner("/bin/sh", script).run();
    }
    ASSERT_TRUE(own);
    EXPECT_EQ(own->out, "from our input\nout\n");
    EXPECT_EQ(own->status.exitCode, 5);
    EXPECT_EQ(mltest::readFile(err), "to-stderr\n");
    // The merged runner reads nothing of ours and keeps the tool's errors.
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->out, "to-stderr\nout\n");
}

TEST(RunTmutil, LinesOfWhatTheToolPrints) {
    ToolBundle b;
    // Standard error is not read and the exit status is not examined.
    b.tool("tmutil", "printf 'one\\n\\ntwo\\r\\n'; echo noise >&2; exit 3\n");
    auto lines = runTmutil({"anything"});
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, (std::vector<std::string>{"one", "", "two"}));
    b.tool("tmutil", "exit 0\n");
    EXPECT_FALSE(runTmutil({"x"}));
    b.tool("tmutil", "printf '\\377\\376 not text\\n'\n");
    EXPECT_FALSE(runTmutil({"x"}));
    // Much more than a pipe holds arrives whole.
    b.tool("tmutil", "seq 1 50000\n");
    lines = runTmutil({"x"});
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, numbers(50000));
    // The arguments reach the tool as given.
    b.tool("tmutil", "for a in \"$@\"; do echo \"[$a]\"; done\n");
    lines = runTmutil({"isexcluded", "/a b"});
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, (std::vector<std::string>{"[isexcluded]", "[/a b]"}));
    // A tool that is not there prints nothing.
    std::filesystem::remove(b.path("tmutil"));
    EXPECT_FALSE(runTmutil({"x"}));
}
