/*
 * Tests two ways of running a tool and collecting its output as lines, MLShellTask and
 * ProcessRunner, and the path comparisons that go component by component. One table of shell
 * scripts with expected lines drives the direct shell call, the callback form and ProcessRunner,
 * so all three must agree on blank lines, merged streams, bad UTF-8 and large output. A missing
 * result means that the tool did not start or that its output could not be decoded, while an empty
 * list means a run that printed nothing.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/MLShellTask.h"
#include "foundation/MLStringCompare.h"
#include "foundation/ProcessRunner.h"

namespace {

using Lines = std::optional<std::vector<std::string>>;

// Builds the lines that "seq 1 n" prints: 3 gives "1", "2", "3", and 0 gives an empty list.
std::vector<std::string> numbers(int n)
{
    std::vector<std::string> v;
    for (int i = 1; i <= n; ++i) v.push_back(std::to_string(i));
    return v;
}

// A nullopt in lines means the output as a whole is refused, which is not the same as an empty
// list.
struct OutputCase {
    const char* name;
    const char* script;
    Lines lines;
};

// Standard output and standard error arrive as one stream, in writing order.
const std::vector<OutputCase>& outputCases()
{
    // Built once and handed out by reference, since one case alone holds 200000 strings. The
    // doubled backslashes leave the escapes to the shell's printf. The bytes 377 and 376 (octal)
    // never occur in UTF-8, and they cost the whole output, the good line "ok" included.
    static const std::vector<OutputCase> cases = {
        {"blank lines dropped, stderr in place", "printf 'a\\n\\nb\\n'; printf 'c\\n' >&2",
         std::vector<std::string>{"a", "b", "c"}},
        {"interleaved streams", "echo 1; echo 2 >&2; echo 3; echo 4 >&2",
         std::vector<std::string>{"1", "2", "3", "4"}},
        {"nothing printed", "true", std::vector<std::string>{}},
        {"no final line feed", "printf 'x\\ny'", std::vector<std::string>{"x", "y"}},
        {"not UTF-8", "printf 'ok\\n\\377\\376\\n'", std::nullopt},
        {"UTF-8 kept", "printf '\\303\\234ber\\n'", std::vector<std::string>{"\xc3\x9c" "ber"}},
        {"more than a pipe holds", "seq 1 200000", numbers(200000)},
    };
    return cases;
}

// Turns the callback form into a blocking call. The callback captures this function's locals by
// reference, so the function must not return before the callback has run. The optional outputs are
// filled before done is set, so the caller can read them without a lock afterwards.
Lines asyncShell(const std::string& script, platform::TaskResult* resultOut = nullptr,
                 std::thread::id* threadOut = nullptr)
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Lines got;
    auto task = MLShellTask::shellWithLaunchPath("/bin/sh", {"-c", script},
                                                 [&](const platform::TaskResult& r, MLShellTask::Lines lines) {
                                                     std::lock_guard lk(m);
                                                     got = std::move(lines);
                                                     if (resultOut) *resultOut = r;
                                                     if (threadOut) *threadOut = std::this_thread::get_id();
                                                     done = true;
                                                     // Notified with the mutex still held: the waiter
                                                     // needs that mutex to leave the wait, so it cannot
                                                     // return and destroy cv during this call.
                                                     cv.notify_all();
                                                 });
    EXPECT_TRUE(task);
    std::unique_lock lk(m);
    // The predicate covers a callback that finished before the wait began, as well as spurious
    // wake-ups.
    cv.wait(lk, [&] { return done; });
    return got;
}

}  // namespace

TEST(ShellTask, OutputLinesOfBothForms)
{
    for (const auto& c : outputCases()) {
        EXPECT_EQ(MLShellTask::shellWithLaunchPath("/bin/sh", {"-c", c.script}), c.lines) << c.name;
        EXPECT_EQ(asyncShell(c.script), c.lines) << c.name;
    }
}

TEST(ShellTask, CompletionGetsStatusOnAnotherThread)
{
    platform::TaskResult r;
    std::thread::id where;
    // A status other than 0 does not discard the output: the line "out" arrives together with exit
    // code 3.
    EXPECT_EQ(asyncShell("echo out; exit 3", &r, &where), std::vector<std::string>{"out"});
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.exitCode, 3);
    EXPECT_GT(r.pid, 0);
    EXPECT_NE(where, std::this_thread::get_id());
}

TEST(ShellTask, ProgramThatCannotStart)
{
    bool called = false;
    int status = 0;
    auto task = MLShellTask::shellWithLaunchPath("/nonexistent/tool", {}, [&](const platform::TaskResult& r, MLShellTask::Lines lines) {
        called = true;
        status = r.status.exitCode;
        EXPECT_FALSE(lines);
    });
    // Read without any waiting, so the completion has to run before shellWithLaunchPath returns
    // when the launch fails.
    EXPECT_TRUE(called);
    // 127 is also the status a shell gives for a command it cannot find.
    EXPECT_EQ(status, 127);
    // Even after a failed launch the callback form returns a task object that can be asked about
    // its state, while the direct form below returns no lines.
    EXPECT_FALSE(task->hasLaunched());
    EXPECT_FALSE(MLShellTask::shellWithLaunchPath("/nonexistent/tool", {}));
}

TEST(ProcessRunner, OutputLines)
{
    for (const auto& c : outputCases()) {
        ProcessRunner p("/bin/sh", {"-c", c.script});
        EXPECT_EQ(p.runCollectingLines(), c.lines) << c.name;
        // Holds for the case that is not UTF-8 too: output that cannot be decoded leaves the
        // tool's own status a success.
        EXPECT_TRUE(p.terminationStatus().succeeded()) << c.name;
    }
    EXPECT_EQ(ProcessRunner::outputLines("a\n\nb\n"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ProcessRunner::outputLines(""), std::vector<std::string>{});
    EXPECT_EQ(ProcessRunner::outputLines("\n\n"), std::vector<std::string>{});
}

TEST(ProcessRunner, StandardInputIsReadToItsEnd)
{
    // Without arguments cat copies its input and ends only at end of file, so a run that returns
    // shows that the input was closed after the text.
    ProcessRunner p("/bin/cat");
    EXPECT_EQ(p.withStandardInput("secret pass phrase\n").runCollectingLines(),
              std::vector<std::string>{"secret pass phrase"});
    // The input is fed while the tool runs, so it may be larger than a pipe holds.
    std::string big;
    for (int i = 1; i <= 300000; ++i) big += std::to_string(i) + "\n";
    // The text has 1,988,895 bytes. Because cat writes back while it is still being fed, input and
    // output must be served together; writing all the input first would block both sides once the
    // pipes were full.
    ASSERT_GT(big.size(), 1u << 20);
    EXPECT_EQ(ProcessRunner("/bin/cat").withStandardInput(big).runCollectingLines(), numbers(300000));
    // Without a text the tool reads an empty input and does not wait.
    EXPECT_EQ(ProcessRunner("/bin/cat").runCollectingLines(), std::vector<std::string>{});
}

TEST(ProcessRunner, LaunchPathAndArgumentsGivenToTheRunReplaceThePreparedOnes)
{
    ProcessRunner p("/bin/echo", {"prepared"});
    // nullopt keeps the launch path, so only the arguments change.
    EXPECT_EQ(p.runCollectingLines(std::nullopt, std::vector<std::string>{"given"}), std::vector<std::string>{"given"});
    // The replacement lasts beyond its own run: a later run without parameters prints "given"
    // again, not "prepared".
    EXPECT_EQ(p.runCollectingLines(), std::vector<std::string>{"given"});
    // With -c and no further operand, $0 is the name the shell was started by, so the printed line
    // proves which program ran.
    EXPECT_EQ(p.runCollectingLines("/bin/sh", std::vector<std::string>{"-c", "echo $0; exit 4"}),
              std::vector<std::string>{"/bin/sh"});
    EXPECT_EQ(p.terminationStatus().exitCode, 4);
    EXPECT_EQ(p.launchPath(), "/bin/sh");
}

TEST(ProcessRunner, ProgramThatCannotStart)
{
    ProcessRunner p("/nonexistent/tool");
    EXPECT_FALSE(p.runCollectingLines());
    // Asserted rather than expected, because the next line dereferences the error.
    ASSERT_TRUE(p.launchError());
    EXPECT_EQ(p.launchError()->code, ENOENT);
    EXPECT_EQ(p.terminationStatus().exitCode, 127);
}

TEST(ProcessRunner, RunnersOnSeveralThreadsAtOnce)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and no lock or
    // reallocation is involved.
    std::vector<Lines> results(6);
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([i, &results] {
            // Each runner prints a different number of lines, from 20000 to 20005, so output that
            // reached the wrong runner would show.
            results[i] = ProcessRunner("/bin/sh", {"-c", "seq 1 " + std::to_string(20000 + i)}).runCollectingLines();
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i], numbers(20000 + i));
}

TEST(PathComponents, Comparisons)
{
    // The root counts as a component of its own, while trailing and doubled slashes add none.
    EXPECT_EQ(pathComponents("/Volumes/A/"), (std::vector<std::string>{"/", "Volumes", "A"}));
    EXPECT_EQ(pathComponents("/"), std::vector<std::string>{"/"});
    EXPECT_EQ(pathComponents("/Volumes//A"), (std::vector<std::string>{"/", "Volumes", "A"}));
    // prefix tells whether url is other or lies below it. Only whole components count, so
    // /Volumes/AB is not inside /Volumes/A although its text begins the same.
    struct Case {
        const char* url;
        const char* other;
        unsigned options;
        bool equal, prefix;
    } cases[] = {
        {"/Volumes/A", "/Volumes/A/", 0, true, true},
        {"/Volumes/A/b", "/Volumes/A", 0, false, true},
        {"/Volumes/AB", "/Volumes/A", 0, false, false},
        {"/Volumes/A", "/Volumes/A/b", 0, false, false},
        {"/volumes/a", "/Volumes/A", MLCaseInsensitiveSearch, true, true},
        {"/volumes/a", "/Volumes/A", 0, false, false},
        {"/", "/", 0, true, true},
        {"/Volumes/A", "/", 0, false, true},
        {"/Volumes/\xc3\x9c", "/Volumes/U\xcc\x88", 0, true, true},              // composed and decomposed
        {"/Volumes/\xc3\x9c", "/Volumes/U\xcc\x88", MLLiteralSearch, false, false},
        {"/Volumes/\xc3\xbc" "ber/x", "/VOLUMES/\xc3\x9c" "BER", MLCaseInsensitiveSearch, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathComponentsEqual(c.url, c.other, c.options), c.equal) << c.url << " = " << c.other;
        EXPECT_EQ(hasPathComponentsPrefix(c.url, c.other, c.options), c.prefix) << c.url << " in " << c.other;
    }
}
