/*
 * Compares what Processes reports about live processes with what the test knows from starting them
 * or from calls such as getpid and getsid. The children are long sleeps or a shell running one, so
 * they stay alive while they are read, and are then signalled and waited for. Where a result
 * depends on the child's program, the test first polls until exec has happened. The remaining
 * tests cover ids that name no process and the list of all processes.
 */
#include "platform/Processes.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Task.h"
#include "tests/support/TestSupport.h"

using platform::Processes;
using platform::Task;
using namespace std::chrono_literals;

namespace {

// Waits until the child has replaced the spawned image with its own program.
void waitForExec(pid_t pid, const std::string& exe) {
    // Up to 500 rounds of 5 ms, about 2.5 s. Running out is not reported here; the caller's own
    // expectations then fail on the wrong image.
    for (int i = 0; i < 500; ++i) {
        auto e = Processes::executablePath(pid);
        if (e && *e == exe) return;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

TEST(Processes, FactsOfARealChild) {
    auto before = std::chrono::system_clock::now();
    // The shell stays (it runs `sleep` as a child), so its own arguments stay as given,
    // the empty ones and the one with spaces included.
    Task t("/bin/sh", {"-c", "sleep 30; :", "mltest-name", "a b", "ü", ""});
    // Makes argv[0] differ from the program path, so arguments() and executablePath() cannot be
    // mistaken for one another.
    t.setArgv0("mltest-shell");
    // This is the child's whole environment, so PATH is included for the shell to find sleep. The
    // value "two = words" checks that an entry is split at its first '=' only.
    t.setEnvironment({{"MLTEST_ONE", "1"}, {"MLTEST_TWO", "two = words"}, {"PATH", "/usr/bin:/bin"}});
    t.setProcessGroup(0);
    ASSERT_TRUE(t.launch());
    pid_t pid = t.processIdentifier();
    // The path is resolved first because /bin/sh is often a symbolic link, while the kernel
    // reports the file it leads to.
    waitForExec(pid, std::filesystem::canonical("/bin/sh").string());

    auto args = Processes::arguments(pid);
    ASSERT_TRUE(args) << args.error().describe();
    EXPECT_EQ(*args, (std::vector<std::string>{"mltest-shell", "-c", "sleep 30; :", "mltest-name", "a b", "ü", ""}));

    auto env = Processes::environment(pid);
    ASSERT_TRUE(env) << env.error().describe();
    EXPECT_EQ(env->at("MLTEST_ONE"), "1");
    EXPECT_EQ(env->at("MLTEST_TWO"), "two = words");

    // The fallback -1 is no process id, so an error shows up as a failed comparison.
    EXPECT_EQ(Processes::parent(pid).value_or(-1), getpid());
    EXPECT_EQ(Processes::processGroup(pid).value_or(-1), pid);
    EXPECT_EQ(Processes::uid(pid).value_or(12345), getuid());
    EXPECT_EQ(Processes::effectiveUid(pid).value_or(12345), geteuid());
    EXPECT_EQ(Processes::executablePath(pid).value_or(""), std::filesystem::canonical("/bin/sh"));

    auto started = Processes::startTime(pid);
    ASSERT_TRUE(started);
    // Clock ticks are coarse (10 ms) and boot time whole seconds.
    EXPECT_GT(*started, before - 2s);
    EXPECT_LT(*started, std::chrono::system_clock::now() + 2s);

    auto st = Processes::stat(pid);
    ASSERT_TRUE(st);
    // The kernel takes this name from the path that was executed, so it is neither argv[0] nor the
    // target of a /bin/sh link.
    EXPECT_EQ(st->name, "sh");
    // A new process group does not start a new session, so the child keeps the session of the
    // test.
    EXPECT_EQ(st->session, getsid(0));

    t.terminate();
    t.waitUntilExit();
}

TEST(Processes, StatOfAProgramWhoseNameHoldsBracketsAndSpaces) {
    // The fields after the name are found from its last ')'.
    mltest::TempDir dir;
    // Nine characters, within the 15 the kernel keeps of a name. Cutting at the first ')' would
    // give the name "x", then take 1 as the state and 2 as the parent.
    const std::filesystem::path program = dir / "x) 1 2 (y";
    std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), program);
    Task t(program.string(), {"30"});
    t.setProcessGroup(0);
    ASSERT_TRUE(t.launch());
    pid_t pid = t.processIdentifier();
    waitForExec(pid, program.string());
    auto st = Processes::stat(pid);
    ASSERT_TRUE(st) << st.error().describe();
    EXPECT_EQ(st->name, "x) 1 2 (y");
    EXPECT_EQ(st->parent, getpid());
    EXPECT_EQ(st->processGroup, pid);
    EXPECT_EQ(st->session, getsid(0));
    EXPECT_NE(st->startTicks, 0u);
    t.terminate();
    t.waitUntilExit();
}

TEST(Processes, GroupMembersOfARealGroup) {
    Task leader("sleep", {"30"});
    leader.setProcessGroup(0);
    ASSERT_TRUE(leader.launch());
    pid_t pgid = leader.processIdentifier();
    Task member("sleep", {"30"});
    // The leader must already be running, because its pid is the group id that the second child
    // joins.
    member.setProcessGroup(pgid);
    ASSERT_TRUE(member.launch());
    auto members = Processes::groupMembers(pgid);
    ASSERT_TRUE(members) << members.error().describe();
    std::vector<pid_t> expected{pgid, member.processIdentifier()};
    // groupMembers answers in ascending order, and the later child may have the smaller pid once
    // pids have wrapped round.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*members, expected);
    EXPECT_EQ(Processes::processGroup(member.processIdentifier()).value_or(-1), pgid);
    // A negative pid signals the whole group, which ends both children with one call.
    kill(-pgid, SIGKILL);
    // Both are waited for before the next query, since an ended child that is not yet reaped keeps
    // its /proc entry and its group.
    leader.waitUntilExit();
    member.waitUntilExit();
    auto gone = Processes::groupMembers(pgid);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ESRCH);
}

TEST(Processes, ErrorsCarryTheErrno) {
    // INT_MAX lies above the pids Linux hands out, and 0 and -4 cannot name a single process,
    // though kill() would read them as groups. Each must give ESRCH.
    for (pid_t bad : {static_cast<pid_t>(INT_MAX), static_cast<pid_t>(0), static_cast<pid_t>(-4)}) {
        auto a = Processes::arguments(bad);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().domain, "NSPOSIXErrorDomain");
        EXPECT_EQ(a.error().code, ESRCH);
        EXPECT_EQ(Processes::environment(bad).error().code, ESRCH);
        EXPECT_EQ(Processes::parent(bad).error().code, ESRCH);
        EXPECT_EQ(Processes::executablePath(bad).error().code, ESRCH);
        EXPECT_EQ(Processes::startTime(bad).error().code, ESRCH);
        EXPECT_EQ(Processes::uid(bad).error().code, ESRCH);
    }
}

TEST(Processes, ListsThisProcess) {
    auto all = Processes::all();
    // binary_search needs sorted input, so this also relies on all() returning pids in ascending
    // order.
    EXPECT_TRUE(std::binary_search(all.begin(), all.end(), getpid()));
    EXPECT_EQ(Processes::executablePath(getpid()).value_or(""), std::filesystem::canonical("/proc/self/exe"));
}
