#pragma once
// Running another program: arguments, environment, working directory, standard
// input text and pipes for its output, started with posix_spawn. Each task waits
// for its own child only (by pid), so it never reaps a child that belongs to
// someone else in the process.
//
//   platform::Task t("/bin/ls", {"-l", "/"});
//   t.setStandardError(platform::Task::Stream::ToStdout);   // one merged stream
//   auto r = t.run();                                        // start, collect, wait
//   if (r && r->status.succeeded()) use(r->out);
//
// The asynchronous form starts the child with launch() and collects on a thread of
// the task's own; waitUntilExit() (or a termination handler) picks up the result.
// Every descriptor the task makes is close-on-exec, and the child gets only the
// descriptors it is given.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/MLError.h"

namespace platform {

// How a child ended.
struct TaskStatus {
    bool exited = false;  // ended by exit(); else by a signal
    int exitCode = 0;     // when exited
    int signal = 0;       // when ended by a signal
    bool coreDumped = false;
    bool timedOut = false;  // the task's time limit ran out and the child was signalled

    bool succeeded() const { return exited && exitCode == 0; }
    // The exit code, or the signal number when a signal ended it (as a task
    // object's termination status reads).
    int terminationStatus() const { return exited ? exitCode : signal; }
    // The shell's convention: the exit code, or 128 + the signal number.
    int shellStatus() const { return exited ? exitCode : 128 + signal; }
    static TaskStatus fromWaitStatus(int status);
};

struct TaskResult {
    pid_t pid = -1;
    TaskStatus status;
    std::string out;  // standard output (with standard error when merged into it)
    std::string err;  // standard error when collected separately
};

class Task {
public:
    enum class Stream {
        Inherit,     // the child shares ours
        Null,        // /dev/null
        Collect,     // a pipe the task reads: bytes collected and/or handed on by line
        CallerPipe,  // a pipe whose other end the caller takes (takeStandardInput/Output/Error)
        ToStdout,    // standard error only: into the same pipe or file as standard output
    };
    enum class Which { Out, Err };
    // Called on the task's collecting thread for every line (without its line feed);
    // a last line without a line feed comes at the end of the stream.
    using LineHandler = std::function<void(Which, std::string_view line)>;
    // Called on the task's collecting thread with every piece of data as it arrives.
    using DataHandler = std::function<void(Which, std::string_view data)>;
    using TerminationHandler = std::function<void(const TaskResult&)>;

    Task();
    // `launchPath`: an absolute or relative path; a bare name is searched in PATH.
    // `arguments`: without the program name (argv[0] is the launch path unless set).
    Task(std::string launchPath, std::vector<std::string> arguments = {});
    ~Task();  // never blocks: a running child is still collected and reaped by the task's thread
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    Task(Task&&) noexcept;
    Task& operator=(Task&&) noexcept;

    // --- Preparation (before launch) ---
    void setLaunchPath(std::string path);
    void setArguments(std::vector<std::string> args);
    void setArgv0(std::string name);
    const std::string& launchPath() const;
    const std::vector<std::string>& arguments() const;

    // Environment. Default: inherit ours. Overrides apply on top of each mode;
    // an override with no value removes the variable.
    void inheritEnvironment();
    void setEnvironment(std::map<std::string, std::string> env);  // replace entirely
    // Keep only the named variables of ours; a name ending in "*" keeps every
    // variable with that prefix ("LC_*").
    void setEnvironmentWhitelist(std::vector<std::string> names);
    void setEnvironmentVariable(const std::string& name, std::optional<std::string> value);
    // The environment the child gets, as NAME=VALUE strings (for inspection).
    std::vector<std::string> childEnvironment() const;

    void setCurrentDirectory(std::string dir);

    // Standard input: /dev/null by default.
    void setStandardInput(Stream s);              // Inherit, Null or CallerPipe
    void setStandardInputText(std::string text);  // written through a pipe, then closed
    void setStandardInputDescriptor(int fd);      // duplicated into the child
    // Output: Collect by default for both.
    void setStandardOutput(Stream s);
    void setStandardError(Stream s);
    void setStandardOutputDescriptor(int fd);
    void setStandardErrorDescriptor(int fd);
    // Keep collecting bytes into the result (default true); switch off for children
    // that talk for a long time and are read through handlers only.
    void setCollectOutput(bool collect);
    void setLineHandler(LineHandler h);
    void setDataHandler(DataHandler h);
    void setTerminationHandler(TerminationHandler h);

    // The child gets `parentFd` as its descriptor `childFd` (3 or above).
    void passDescriptor(int parentFd, int childFd);
    // Put the child in a process group: 0 makes it the leader of a new group.
    void setProcessGroup(pid_t pgid);
    // Time limit from launch; when it runs out the child (its group, when it leads
    // one of its own) gets `signal`, and the status says timedOut.
    void setTimeout(std::chrono::milliseconds limit, int signal = 9 /* SIGKILL */);

    // --- Running ---
    // Starts the child. Errors: NSPOSIXErrorDomain with the errno of the failure
    // (a missing program gives ENOENT).
    std::expected<void, MLError> launch();
    // Waits for the child (this pid only) and for the collection to finish.
    const TaskResult& waitUntilExit();
    // As waitUntilExit, but gives up at `deadline` (returns nothing then).
    std::optional<TaskResult> waitUntil(std::chrono::steady_clock::time_point deadline);
    // launch() then waitUntilExit().
    std::expected<TaskResult, MLError> run();

    bool isRunning() const;  // launched and not yet reaped
    bool hasLaunched() const;
    pid_t processIdentifier() const;  // -1 before launch
    // The task's descriptor of its child (pidfd), -1 where unavailable; valid while the task lives.
    int processDescriptor() const;
    bool sendSignal(int sig);
    bool terminate();  // SIGTERM
    bool interrupt();  // SIGINT

    // Ends of CallerPipe streams after launch; the caller owns (and closes) what it takes.
    int takeStandardInput();
    int takeStandardOutput();
    int takeStandardError();

    // Runs argv[0] with the rest as arguments, standard input from `input` (or
    // /dev/null), output and error collected separately.
    static std::expected<TaskResult, MLError> run(const std::vector<std::string>& argv,
                                                  std::optional<std::string> input = {});
    // Splits text at line feeds; a last piece without a line feed counts as a line.
    static std::vector<std::string> lines(std::string_view text, bool dropEmpty = false);

    struct State;

private:
    std::shared_ptr<State> s_;
};

}  // namespace platform
