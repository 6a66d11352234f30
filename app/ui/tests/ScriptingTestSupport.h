/*
 * Starts a D-Bus daemon in a temporary directory and drives client programs that send requests to
 * the application under test. The bus object comes first: its constructor points
 * DBUS_SESSION_BUS_ADDRESS at the new socket, and its destructor puts the old value back. A
 * client's answers arrive through a line handler in a list, which ask() watches while the
 * application's event loop runs; a mutex guards that list.
 */
#pragma once
// Support of the scripting tests: a private session bus and client
// processes that talk to the application over it.
#include "app/ui/tests/UiTestSupport.h"
#include "platform/Task.h"
#include "tests/support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mluitest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The four characters of a status code.
inline std::string fourCharacters(std::uint32_t c) {
    // The top byte comes first: 0x61626364 gives "abcd". The string has four characters whatever
    // their values, zero bytes included.
    return {char(c >> 24), char(c >> 16 & 0xff), char(c >> 8 & 0xff), char(c & 0xff)};
}

// A bus daemon of the test's own that any user may connect to; it is the
// session bus of this process while it lives.
class PrivateSessionBus {
public:
    // Mode 0755 on the directory lets a client under another user id reach the socket. The
    // environment changes even when the daemon fails to start, so a test must ask ready() before
    // it goes on.
    PrivateSessionBus() {
        ::chmod(dir_.path().c_str(), 0755);
        const fs::path socket = dir_ / "bus";
        mltest::writeFile(dir_ / "bus.conf", "<busconfig><type>session</type><listen>unix:path=" + socket.string() +
                                                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                                 "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                                                 "<allow receive_sender=\"*\"/></policy></busconfig>\n");
        daemon_.setArguments({"--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"});
        daemon_.setStandardOutput(platform::Task::Stream::Null);
        daemon_.setStandardError(platform::Task::Stream::Null);
        launched_ = daemon_.launch().has_value();
        // The socket's appearance is the sign that the daemon listens; 300 waits of 10 ms give it
        // about three seconds, and none is spent when the launch failed.
        for (int i = 0; launched_ && i < 300 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
        ready_ = launched_ && fs::exists(socket);
    }
    ~PrivateSessionBus() {
        if (old_)
            setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (launched_) {
            daemon_.terminate();
            daemon_.waitUntilExit();
        }
    }
    bool ready() const { return ready_; }

private:
    mltest::TempDir dir_{"mlui-bus"};
    platform::Task daemon_{"dbus-daemon"};
    bool launched_ = false, ready_ = false;
    // Empty when the variable was not set before; the destructor then removes it instead of
    // setting it.
    std::optional<std::string> old_;
};

// One client process: a request a line in, an answer a line out.
class Client {
public:
    // With a user id the client runs through setpriv, with the same number as group id and no
    // supplementary groups; without one it runs directly.
    explicit Client(std::optional<uid_t> asUser = std::nullopt) {
        std::vector<std::string> argv;
        if (asUser) {
            const std::string id = std::to_string(*asUser);
            argv = {"--reuid=" + id, "--regid=" + id, "--clear-groups", ML_SCRIPTING_CLIENT};
            task_.setLaunchPath("/usr/bin/setpriv");
        } else {
            task_.setLaunchPath(ML_SCRIPTING_CLIENT);
        }
        task_.setArguments(argv);
        task_.setStandardInput(platform::Task::Stream::CallerPipe);
        task_.setStandardError(platform::Task::Stream::Null);
        task_.setCollectOutput(false);
        task_.setLineHandler([this](platform::Task::Which w, std::string_view line) {
            if (w != platform::Task::Which::Out) return;
            std::lock_guard lk(mutex_);
            answers_.emplace_back(line);
        });
        launched_ = task_.launch().has_value();
        if (launched_) input_ = task_.takeStandardInput();
    }
    ~Client() { end(); }

    // Sends the request and lets the application's loop turn until the answer is in.
    std::string ask(const std::string& request, std::chrono::milliseconds timeout = 30s) {
        // The count marks which answer belongs to this request: with two answers already in, the
        // new one is answers_[2]. It is taken before the write, or a quick answer could be counted
        // as old.
        std::size_t before;
        {
            std::lock_guard lk(mutex_);
            before = answers_.size();
        }
        std::string line = request + "\n";
        if (input_ < 0 || ::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "(not sent)";
        if (!runUntil(
                [&] {
                    std::lock_guard lk(mutex_);
                    return answers_.size() > before;
                },
                timeout))
            return "(no answer)";
        std::lock_guard lk(mutex_);
        return answers_[before];
    }
    // Ends the client's input: it exits.
    void end() {
        // Closing comes before waiting, since the client exits at the end of its input. The
        // exchange and the cleared flag let the destructor call this again after a test has.
        if (input_ >= 0) ::close(std::exchange(input_, -1));
        if (launched_) {
            task_.waitUntilExit();
            launched_ = false;
        }
    }
    pid_t pid() const { return task_.processIdentifier(); }
    bool launched() const { return launched_; }

private:
    platform::Task task_;
    int input_ = -1;
    bool launched_ = false;
    std::mutex mutex_;
    std::vector<std::string> answers_;
};

}  // namespace mluitest
