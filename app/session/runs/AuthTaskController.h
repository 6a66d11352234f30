#pragma once
// The application's one client of the root command agent MLAgent: starts it
// with root rights (by fork and exec when the agent file is setuid root and
// the user is on the allow list, else through platform::Authorization), feeds
// it one command at a time, turns its standard output and standard error into
// line notifications on the main thread, notices when it dies, and stops it
// with the stop word.
//
//   auto& agent = AuthTaskController::sharedTask();
//   if (agent.startAuthorizedTask()) agent.runCommand("echo hello");
//   // observers of "Standard Output Data Notification" get {"hello"}, then
//   // {"****DONE****"}; the object is a std::vector<std::string>.
//   agent.stopTask();
#include "platform/Authorization.h"
#include "platform/Dispatch.h"

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class AuthTaskController {
public:
    static constexpr const char* kStandardOutputNotification = "Standard Output Data Notification";
    static constexpr const char* kStandardErrorNotification = "Standard Error Data Notification";
    static constexpr const char* kStopWord = "%%%-IAWO-%%%";
    static constexpr const char* kIOQueueLabel = "com.fennik.mirrorlark.agentPipes";
    static constexpr pid_t kNotRunning = -99;
    // The agent reads a command of at most this many bytes before its NUL.
    static constexpr std::size_t kMaxCommandLength = 2047;
    static constexpr std::size_t kWritePiece = 512;

    static AuthTaskController& sharedTask();

    // The bundle's Contents/MacOS/MLAgent (tests may name another file).
    std::filesystem::path agentPath() const;
    void setAgentPathForTesting(std::optional<std::filesystem::path> path);

    // The agent file is the unlocked agent: owned by root, setuid, and the
    // calling user may use it (root, or on the allow list). Throws the
    // MLException named "STAT-FAILED" when the file cannot be examined.
    bool isSUID() const;
    // Obtains the right to run the agent as root (at once when root).
    bool preAuthorize();

    // The unlocked agent: owner root, setuid, read and execute for all, and
    // writable by root alone. The locked agent is the same file without the
    // setuid bit: it stays root's, so that no user can change it in between.
    static constexpr mode_t kUnlockedMode = 04755;
    static constexpr mode_t kLockedMode = 0755;
    // Unlocks the agent when isSUID() is false (the agent's own "unlock" of its
    // file, then the user goes onto the allow list), locks it otherwise (the
    // user comes off the list first, then the agent's "lock"). The agent runs
    // them as root on its own file, opened without following a link, and
    // unlocks only a regular root-owned file that no one else can write and
    // whose content is the bundle's agent. False when a step fails or the
    // rights are refused, which leaves the steps not yet made undone.
    bool toggleSUID();
    // Changes the owner (chown), then the mode (chmod) of `file` with privilege.
    bool setFileOwnerAndModeUsingPrivilegedOperation(uid_t owner, mode_t mode, const std::filesystem::path& file);

    // Starts the agent unless it runs; true when it runs afterwards. An empty
    // or non-numeric process-id answer is a failed start.
    bool startAuthorizedTask();
    // Sends one command (its bytes and one NUL, in pieces of at most 512
    // bytes). Not sent: the agent is not running (logged), or the command is
    // longer than the agent reads or holds a NUL byte (refused whole and
    // posted as an error line, so that a run fails). Answers whether it was sent.
    bool runCommand(const std::string& command);
    // Writes the stop word to the control pipe, forgets the rights and closes
    // the pipes; the agent then quits. Nothing when not running.
    void stopTask();

    bool isRunning() const { return toolPID_.load() != kNotRunning; }
    pid_t toolPID() const { return toolPID_.load(); }

    // Splits `data`, after the unfinished `tail` of the last read, into lines
    // ended by a newline or by a fourth consecutive "." (dropped; the line keeps
    // three dots). The new unfinished tail goes back through `tail`. Lines that
    // are empty, white space only or not UTF-8 are dropped; none when no line
    // is kept.
    static std::optional<std::vector<std::string>> crackLines(std::string_view data, std::optional<std::string>& tail);
    // Posts the lines (when any) as a notification named `topic` through the
    // main thread's notification queue, as soon as possible, not coalesced.
    static void postLines(const std::vector<std::string>& lines, const std::string& topic);
    // Logs at the error level and posts the text as one error line.
    void logChannelError(const std::string& text);

    const platform::dispatch::Queue& ioQueue() const { return ioQueue_; }

    // --- One-shot privileged commands ---
    // (error or none, output or none). A refused authorization is an error
    // (domain "Authorization"), never a silent success.
    using PrivilegedCompletion = std::function<void(std::optional<MLError>, std::optional<std::string>)>;
    // Runs the script as root with /bin/sh and the arguments, to its end; the
    // completion gets the script's standard output and, when it ended with a
    // non-zero status, an NSPOSIXErrorDomain error whose code is that status
    // (user info "Command", "Arguments" and "CommandLog"). Blocks the calling
    // thread; the completion runs on it.
    void executeBashScriptWithPrivilege(const std::optional<std::string>& scriptPath,
                                        const std::vector<std::string>& arguments, PrivilegedCompletion completion);
    // The bundle's shell shim ".bashshim" with the command and its arguments.
    void executeBashCommandWithPrivilege(const std::string& command, const std::vector<std::string>& arguments,
                                         PrivilegedCompletion completion);
    void executeBashCommandWithPrivilege(const std::string& command, PrivilegedCompletion completion) {
        executeBashCommandWithPrivilege(command, {}, std::move(completion));
    }

    struct Session;

private:
    AuthTaskController();
    void handleData(const std::shared_ptr<Session>& s, bool isError, std::string data);
    void handleDeath(const std::shared_ptr<Session>& s, int waitStatus);
    void watch(std::shared_ptr<Session> s);

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> agentPathOverride_;
    platform::Authorization authorization_;
    std::atomic<pid_t> toolPID_{kNotRunning};
    std::shared_ptr<Session> session_;
    platform::dispatch::Queue ioQueue_;
};
