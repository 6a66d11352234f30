#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "foundation/RunningApplication.h"
#include "platform/Plist.h"
#include "platform/Processes.h"
#include "platform/Task.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using Kind = KernelProcArgsError::Kind;

namespace {

// Waits until `pid` runs `exe` and its argument area is in place: for a moment
// during exec the new executable shows while the arguments still read empty.
void waitForExec(pid_t pid, const fs::path& exe) {
    for (int i = 0; i < 500; ++i) {
        auto e = platform::Processes::executablePath(pid);
        auto a = platform::Processes::arguments(pid);
        if (e && *e == exe && a && !a->empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

KernelProcArgsError argumentsError(pid_t pid) {
    try {
        RunningApplication::argumentsForProcessIdentifier(pid);
    } catch (const KernelProcArgsError& e) {
        return e;
    }
    ADD_FAILURE() << "no error for pid " << pid;
    return KernelProcArgsError(Kind::procInfoError);
}

pid_t unusedPid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;  // reaped: free until the kernel wraps round
}

// A bundle whose main executable (and, when asked, a tool beside it) is a copy of
// the test helper, so that the process really runs from inside the bundle.
struct FakeBundle {
    mltest::TempDir dir{"mlfakeapp"};
    fs::path bundle, app, tool;
    FakeBundle(const std::string& name, const std::string& identifier) {
        bundle = dir / (name + ".app");
        fs::create_directories(bundle / "Contents" / "MacOS");
        platform::plist::Value info =
            platform::plist::Dict{{"CFBundleExecutable", name}, {"CFBundleIdentifier", identifier}};
        EXPECT_TRUE(platform::plist::writeFile(bundle / "Contents" / "Info.plist", info, platform::plist::Format::XML));
        app = bundle / "Contents" / "MacOS" / name;
        tool = bundle / "Contents" / "MacOS" / "MLTool";
        fs::copy_file(ML_FOUNDATION_TEST_HELPER, app);
        fs::copy_file(ML_FOUNDATION_TEST_HELPER, tool);
    }
};

struct HelperRun {
    std::vector<std::string> out;  // the helper's output lines
    std::vector<std::string> log;  // the LogFile's messages (time and process cut off)
};

HelperRun runWithLog(std::vector<std::string> argv) {
    mltest::TempDir d("mlparentlog");
    auto cfgFile = d / "platform.plist", logFile = d / "log.txt";
    platform::plist::Value cfg = platform::plist::Dict{{"LogFile", logFile.string()}};
    EXPECT_TRUE(platform::plist::writeFile(cfgFile, cfg, platform::plist::Format::XML));
    argv.insert(argv.begin(), {"/usr/bin/env", "MIRRORLARK_PLATFORM=" + cfgFile.string()});
    auto r = mltest::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    HelperRun run;
    run.out = platform::Task::lines(r.out, true);
    std::istringstream in(fs::exists(logFile) ? mltest::readFile(logFile) : "");
    for (std::string line; std::getline(in, line);) {
        auto p = line.find("] ");         // after "<program>[<pid>]"
        auto q = line.find("] ", p + 2);  // after "[<subsystem>:<category>]"
        run.log.push_back(q == std::string::npos ? line : line.substr(q + 2));
        EXPECT_NE(line.find("<Error> [com.fennik.Mirrorlark.Utilities:NSRunningApplicationExtensions]"),
                  std::string::npos)
            << line;
    }
    return run;
}

}  // namespace

TEST(ProcessArguments, OfARealChild) {
    platform::Task t("/bin/sleep", {"100"});
    t.setEnvironment({{"MLTEST_ONLY", "one variable"}});
    ASSERT_TRUE(t.launch());
    pid_t pid = t.processIdentifier();
    fs::path exe = fs::canonical("/bin/sleep");
    waitForExec(pid, exe);

    auto all = RunningApplication::argumentsForProcessIdentifier(pid);
    EXPECT_EQ(all, (std::vector<std::string>{exe.string(), "/bin/sleep", "100", "MLTEST_ONLY=one variable"}));
    EXPECT_EQ(RunningApplication::processArguments(pid),
              (std::vector<std::string>{"/bin/sleep", "100", "MLTEST_ONLY=one variable"}));
    t.terminate();
    t.waitUntilExit();
}

TEST(ProcessArguments, EmptyPiecesDroppedEnvironmentInOrder) {
    platform::Task t("/bin/sh", {"-c", "sleep 100; :", "", "x"});
    t.setEnvironment({{"B_SECOND", "2"}, {"A_FIRST", "1"}});
    t.setProcessGroup(0);  // so that the shell's sleep goes with it
    ASSERT_TRUE(t.launch());
    waitForExec(t.processIdentifier(), fs::canonical("/bin/sh"));
    auto args = RunningApplication::processArguments(t.processIdentifier());
    ASSERT_GE(args.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
              (std::vector<std::string>{"/bin/sh", "-c", "sleep 100; :", "x"}));
    // The environment keeps the order the process got it in.
    std::vector<std::string> env(args.begin() + 4, args.end());
    auto a = std::find(env.begin(), env.end(), "A_FIRST=1"), b = std::find(env.begin(), env.end(), "B_SECOND=2");
    EXPECT_TRUE(a != env.end() && b != env.end());
    ::kill(-t.processIdentifier(), SIGKILL);
    t.waitUntilExit();
}

TEST(ProcessArguments, Errors) {
    EXPECT_EQ(argumentsError(unusedPid()), KernelProcArgsError(Kind::procArgsError, ESRCH));
    EXPECT_EQ(KernelProcArgsError(Kind::procArgsError, ESRCH).description(), "procArgsError(3)");

    // A zombie has no argument area: its count is 0.
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    for (int i = 0; i < 500 && platform::Processes::stat(zombie).value_or(platform::ProcessStat{}).state != 'Z'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(argumentsError(zombie), KernelProcArgsError(Kind::invalidCountError));
    waitpid(zombie, nullptr, 0);

    // An argument that is not UTF-8.
    platform::Task t("/bin/sleep", {"100"});
    t.setArgv0("sleep\xff");
    ASSERT_TRUE(t.launch());
    waitForExec(t.processIdentifier(), fs::canonical("/bin/sleep"));
    EXPECT_EQ(argumentsError(t.processIdentifier()), KernelProcArgsError(Kind::decodeError));
    EXPECT_EQ(KernelProcArgsError(Kind::decodeError, 5).description(), "decodeError");
    t.sendSignal(SIGKILL);
    t.waitUntilExit();
}

TEST(ProcessesInGroup, ParentsOfEveryMember) {
    // A shell leading its own group runs three children: the group's parents are
    // the shell's own parent (this test) and three times the shell.
    platform::Task t("/bin/sh", {"-c", "sleep 30 & sleep 30 & sleep 30 & wait"});
    t.setProcessGroup(0);
    ASSERT_TRUE(t.launch());
    pid_t shell = t.processIdentifier();
    std::vector<pid_t> parents;
    for (int i = 0; i < 500; ++i) {
        parents = RunningApplication::processesInGroup(shell);
        if (parents.size() == 4 && std::count(parents.begin(), parents.end(), shell) == 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::sort(parents.begin(), parents.end());
    std::vector<pid_t> expected = {getpid(), shell, shell, shell};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(parents, expected);
    ::kill(-shell, SIGKILL);
    t.waitUntilExit();
    EXPECT_EQ(RunningApplication::processesInGroup(unusedPid()), std::vector<pid_t>{});
}

TEST(RunningApplication, OnlyBundleMainExecutablesAreApplications) {
    FakeBundle b("Fake", "com.example.fake");
    platform::Task app(b.app.string(), {"pause"});
    ASSERT_TRUE(app.launch());
    waitForExec(app.processIdentifier(), fs::canonical(b.app));
    auto found = RunningApplication::runningApplicationWithProcessIdentifier(app.processIdentifier());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bundleIdentifier(), "com.example.fake");
    EXPECT_EQ(found->bundleURL(), b.bundle);
    EXPECT_FALSE(RunningApplication::runningApplicationWithProcessIdentifier(getpid()));  // the test program
    EXPECT_FALSE(RunningApplication::runningApplicationWithProcessIdentifier(unusedPid()));
    EXPECT_EQ(RunningApplication::currentApplication().processIdentifier(), getpid());
    app.sendSignal(SIGKILL);
    app.waitUntilExit();
}

// The application starts a shell that leads a new process group (as the agent
// does); a tool in that group finds the application as the leader's parent,
// although other members of the group were started by the shell.
TEST(ParentApplication, TheGroupLeadersParentIsTheGenuineApplication) {
    FakeBundle b("Mirrorlark", "com.fennik.Mirrorlark");
    HelperRun r = runWithLog({b.app.string(), "as-app", b.tool.string(), "parent-app"});
    ASSERT_EQ(r.out.size(), 2u);
    ASSERT_TRUE(r.out[0].starts_with("app-pid "));
    std::string appPid = r.out[0].substr(8);
    EXPECT_EQ(r.out[1], "app " + appPid + " com.fennik.Mirrorlark legitimate");
    EXPECT_EQ(r.log, std::vector<std::string>{});
}

TEST(ParentApplication, AnotherApplicationIsRefusedWithACatalogue) {
    FakeBundle b("Fake", "com.example.fake");
    HelperRun r = runWithLog({b.app.string(), "as-app", b.tool.string(), "parent-app"});
    ASSERT_EQ(r.out.size(), 2u);
    std::string appPid = r.out[0].substr(8);
    EXPECT_EQ(r.out[1], "app " + appPid + " com.example.fake refused");
    ASSERT_GE(r.log.size(), 4u);
    EXPECT_EQ(r.log[0],
              "SecCodeCheckValidity failed with status code: -67050 while verifying signature for pid " + appPid + ".");
    EXPECT_TRUE(r.log[1].starts_with("SecCodeCheckValidity failed with error ")) << r.log[1];
    // "Cataloging 3 processes in process group G for pid P": shell, sleep, tool.
    EXPECT_TRUE(r.log[2].starts_with("Cataloging 3 processes in process group ")) << r.log[2];
    ASSERT_EQ(r.log.size(), 6u);
    int leaderEntries = 0, shellEntries = 0;
    for (std::size_t i = 3; i < r.log.size(); ++i) {
        EXPECT_TRUE(r.log[i].starts_with(">entry ")) << r.log[i];
        if (r.log[i] == ">entry " + appPid + " " + fs::canonical(b.app).string()) ++leaderEntries;
        if (r.log[i].ends_with(" " + fs::canonical("/bin/sh").string())) ++shellEntries;
    }
    EXPECT_EQ(leaderEntries, 1);
    EXPECT_EQ(shellEntries, 2);
}

TEST(ParentApplication, NoApplicationAtTheHeadOfTheGroup) {
    // The group's leader is a shell that this test program (no application) started.
    HelperRun r =
        runWithLog({"/usr/bin/setsid", "-w", "/bin/sh", "-c", "\"$0\" parent-app; :", ML_FOUNDATION_TEST_HELPER});
    EXPECT_EQ(r.out, std::vector<std::string>{"nil"});
    ASSERT_EQ(r.log.size(), 2u);
    EXPECT_TRUE(r.log[0].starts_with("Unable to instantiate NSRunningApplication instance for pid ")) << r.log[0];
    EXPECT_TRUE(r.log[1].starts_with("Kernel info: [\"")) << r.log[1];
}
