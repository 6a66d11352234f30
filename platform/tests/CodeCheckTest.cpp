/*
 * Checks which running processes are accepted as legitimate callers. The answer depends on the
 * environment and on the bundle of the process that asks, so the question is put by a separate
 * process: the test program, or a copy of it inside a bundle, started as a probe. The tests keep a
 * few long-running programs alive, pass their pids with the expected verdicts in an environment
 * variable, and expect the probe to exit with 0, meaning no mismatch. Those programs must still be
 * running when the probe looks at them.
 */
#include "platform/CodeCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Processes.h"
#include "platform/Task.h"
#include "platform/tests/Probe.h"
#include "tests/support/TestSupport.h"

using platform::CodeCheck;
using platform::Task;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks every "pid:expected" of MLTEST_CHECK (expected 1 = legitimate, 0 = refused).
ML_PROBE(codecheck_pids) {
    // An unset variable reads as an empty list: the loop never runs and the probe reports no
    // failures.
    std::istringstream in(std::getenv("MLTEST_CHECK") ? std::getenv("MLTEST_CHECK") : "");
    std::string item;
    int failures = 0;
    while (std::getline(in, item, ',')) {
        // atoi stops at the colon, so "1234:1" gives pid 1234 and an expected acceptance.
        pid_t pid = std::atoi(item.c_str());
        bool want = item.substr(item.find(':') + 1) == "1";
        auto r = CodeCheck::check(pid);
        if (r.has_value() != want) {
            std::fprintf(stderr, "pid %d: expected %s, got %s\n", pid, want ? "legitimate" : "refused",
                         r ? "legitimate" : r.error().describe().c_str());
            ++failures;
        } else if (!r && r.error().domain == "NSOSStatusErrorDomain" &&
                   r.error().code != CodeCheck::kRequirementFailed) {
            // The process was refused as expected, but for the wrong reason: an OSStatus error
            // must carry kRequirementFailed. Errors of other domains are let through.
            ++failures;
        }
    }
    return failures;
}

namespace {

// Until the child has called exec, its pid still shows the program that started it, and a check
// would judge the wrong one. Polls up to 500 times 5 ms, about 2.5 seconds, then returns without
// an error. The path is made canonical because /bin/sh is often a symbolic link.
void waitForExec(pid_t pid, const fs::path& exe) {
    auto want = fs::canonical(exe);
    for (int i = 0; i < 500; ++i) {
        auto e = platform::Processes::executablePath(pid);
        if (e && *e == want) return;
        std::this_thread::sleep_for(5ms);
    }
}

// Keeps a program running for the length of a scope. The constructor returns once the program has
// replaced the forked child or the wait has run out; the destructor kills it and waits, so no
// process outlives the test.
struct Sleeper {
    Task task;
    explicit Sleeper(const fs::path& program, std::vector<std::string> args = {"30"}) : task(program.string(), args) {
        EXPECT_TRUE(task.launch());
        waitForExec(task.processIdentifier(), program);
    }
    ~Sleeper() {
        task.sendSignal(9);
        task.waitUntilExit();
    }
    pid_t pid() const { return task.processIdentifier(); }
};

platform::TaskResult runCheck(const fs::path& program, const std::string& checks, const std::string& config = {}) {
    Task t(program.string());
    t.setEnvironmentVariable("MLTEST_PROBE", "codecheck_pids");
    t.setEnvironmentVariable("MLTEST_CHECK", checks);
    // An empty config is passed on as no value, not as an empty string, so that the probe runs
    // without a configuration.
    t.setEnvironmentVariable("MIRRORLARK_PLATFORM", config.empty() ? std::optional<std::string>() : config);
    auto r = t.run();
    EXPECT_TRUE(r);
    return r ? *r : platform::TaskResult{};
}

// Writes one entry in the form the probe reads: pid 1234 expected to be refused becomes "1234:0".
std::string check(pid_t pid, bool legitimate) { return std::to_string(pid) + ":" + (legitimate ? "1" : "0"); }

}  // namespace

TEST(CodeCheck, AcceptsATrustedParentAndRefusesAShell) {
    mltest::TempDir dir("codecheck");
    // The configuration has to hold the resolved path, since /bin may itself be a link.
    auto sleepPath = fs::canonical("/bin/sleep");
    mltest::writeFile(dir / "platform.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>TrustedParents</key><array><string>" +
                          sleepPath.string() +
                          "</string></array>"
                          "</dict></plist>\n");
    Sleeper trusted(sleepPath);
    // The trailing ":" keeps the shell alive as the parent of sleep. With sleep as the last
    // command, some shells replace themselves with it, and the process would then be the listed
    // program.
    Sleeper shell("/bin/sh", {"-c", "sleep 30; :"});
    auto r = runCheck(mlprobe::selfPath(),
                      check(trusted.pid(), true) + "," + check(shell.pid(), false) + "," + check(getpid(), false),
                      (dir / "platform.plist").string());
    EXPECT_EQ(r.status.exitCode, 0) << r.err;
    // Without the configuration nothing outside a bundle is trusted.
    r = runCheck(mlprobe::selfPath(), check(trusted.pid(), false));
    EXPECT_EQ(r.status.exitCode, 0) << r.err;
    // The test program is in no bundle.
    EXPECT_FALSE(CodeCheck::applicationExecutable());
    // Far above the highest pid Linux hands out, so no such process can exist.
    auto gone = CodeCheck::check(static_cast<pid_t>(0x7ffffff0));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ESRCH);
}

TEST(CodeCheck, OwnBundleApplicationAndItsOwnership) {
    ML_REQUIRE_ROOT();
    mltest::TempDir dir("codecheck");
    fs::path bundle = dir / "Mirrorlark.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::create_directories(bundle / "Contents" / "Helpers");
    fs::path app = bundle / "Contents" / "MacOS" / "Mirrorlark";
    // Same content and same folder as the application, but not the name in CFBundleExecutable, so
    // it must be refused in each case.
    fs::path other = bundle / "Contents" / "MacOS" / "MLOther";
    fs::path checker = bundle / "Contents" / "Helpers" / "checker";
    mltest::writeFile(bundle / "Contents" / "Info.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>CFBundleExecutable</key><string>Mirrorlark</string></dict></plist>\n");
    fs::copy_file("/bin/sleep", app);
    fs::copy_file("/bin/sleep", other);
    // The probe has to run from inside this bundle, because the application it accepts is that of
    // its own bundle.
    fs::copy_file(mlprobe::selfPath(), checker);
    ::chmod(app.c_str(), 0755);
    ::chmod(bundle.c_str(), 0755);
    Sleeper application(app);
    Sleeper notTheApp(other);
    Sleeper shell("/bin/sh", {"-c", "sleep 30; :"});
    const uid_t nobody = 65534;

    // With a bundle owned by root, the application must be root's too and writable by nobody else:
    // 0775 and 0757 each add one write bit to 0755 and are refused. With a bundle owned by a user
    // these demands fall away, and even 0777 passes.
    struct Case {
        const char* what;
        uid_t bundleOwner;
        uid_t appOwner;
        mode_t appMode;
        bool legitimate;
    } cases[] = {
        {"installed, root-owned 0755", 0, 0, 0755, true},        {"installed, group-writable", 0, 0, 0775, false},
        {"installed, world-writable", 0, 0, 0757, false},        {"installed, owned by a user", 0, nobody, 0755, false},
        {"user's bundle, writable", nobody, nobody, 0777, true},
    };
    for (auto& c : cases) {
        // The programs keep running while owner and mode change beneath them. A verdict that
        // differs between cases therefore comes from the state of the files at the time of the
        // check.
        ASSERT_EQ(::chown(bundle.c_str(), c.bundleOwner, 0), 0);
        ASSERT_EQ(::chown(app.c_str(), c.appOwner, 0), 0);
        ASSERT_EQ(::chmod(app.c_str(), c.appMode), 0);
        auto r = runCheck(checker, check(application.pid(), c.legitimate) + "," + check(notTheApp.pid(), false) + "," +
                                       check(shell.pid(), false));
        EXPECT_EQ(r.status.exitCode, 0) << c.what << ": " << r.err;
    }
}
