// The agent client in a process of its own, so that tests can run it as a user
// who is not root. It must be started as Contents/MacOS/Mirrorlark of a bundle,
// whose MLAgent it then uses.
//   PrivilegedClient toggle | issuid | preauthorize | start | stop | script [PATH]
// prints one answer line (YES/NO, or the agent's output lines) and exits 0;
// "start" prints the lines of "id -u" from the agent; "stop" stops the agent
// during a long command and then prints "STOPPED" when the agent has gone
// within ten seconds, else "RUNNING".
#include "app/session/headless/HeadlessDefaults.h"
#include "app/session/runs/AuthTaskController.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

#include <signal.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

namespace {

const char* yesNo(bool b) { return b ? "YES" : "NO"; }

int startAndAsk() {
    auto& agent = AuthTaskController::sharedTask();
    std::vector<std::string> out;
    bool done = false;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        AuthTaskController::kStandardOutputNotification, nullptr, [&](const platform::Notification& n) {
            for (auto& l : std::any_cast<std::vector<std::string>>(n.object)) {
                if (l == "****DONE****")
                    done = true;
                else
                    out.push_back(l);
            }
        });
    if (!agent.startAuthorizedTask()) {
        std::puts("NO");
        return 0;
    }
    agent.runCommand("id -u");
    platform::RunLoop::main().runUntil([&] { return done; },
                                       std::chrono::steady_clock::now() + std::chrono::seconds(20));
    agent.stopTask();
    platform::NotificationCenter::defaultCenter().removeObserver(token);
    std::puts(done ? "YES" : "NO");
    for (const auto& l : out) std::puts(l.c_str());
    return 0;
}

int stopWhileRunning() {
    auto& agent = AuthTaskController::sharedTask();
    bool started = false;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        AuthTaskController::kStandardOutputNotification, nullptr, [&](const platform::Notification& n) {
            for (auto& l : std::any_cast<std::vector<std::string>>(n.object)) started = started || l == "started";
        });
    if (!agent.startAuthorizedTask()) {
        std::puts("NO");
        return 0;
    }
    const pid_t pid = agent.toolPID();
    // Only the stop word can end the agent before the command does.
    agent.runCommand("echo started; sleep 30; echo not-stopped");
    platform::RunLoop::main().runUntil([&] { return started; },
                                       std::chrono::steady_clock::now() + std::chrono::seconds(20));
    agent.stopTask();
    platform::NotificationCenter::defaultCenter().removeObserver(token);
    // The agent is root: while it lives, asking about it is refused.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone) ::usleep(50000);
    }
    std::puts(started ? "YES" : "NO");
    std::puts(gone ? "STOPPED" : "RUNNING");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    installHeadlessDefaults();
    const std::string verb = argv[1];
    auto& agent = AuthTaskController::sharedTask();
    try {
        if (verb == "toggle")
            std::puts(yesNo(agent.toggleSUID()));
        else if (verb == "issuid")
            std::puts(yesNo(agent.isSUID()));
        else if (verb == "preauthorize")
            std::puts(yesNo(agent.preAuthorize()));
        else if (verb == "start")
            return startAndAsk();
        else if (verb == "stop")
            return stopWhileRunning();
        else if (verb == "script") {
            agent.executeBashScriptWithPrivilege(argc > 2 ? argv[2] : "/dev/null", {},
                                                 [](std::optional<MLError> e, std::optional<std::string> out) {
                                                     if (e)
                                                         std::printf("ERROR %s %ld\n", e->domain.c_str(), e->code);
                                                     else
                                                         std::printf("OK %s", out.value_or("").c_str());
                                                 });
        } else
            return 64;
    } catch (const std::exception& e) {
        std::printf("EXCEPTION %s\n", e.what());
    }
    std::fflush(stdout);
    return 0;
}
