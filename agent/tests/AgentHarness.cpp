/*
 * Forks and executes the agent with its pipes wired up, and gives tests timed access to what it
 * writes. The constructor builds pipes, environment and argument list before the fork; a test then
 * sends the start-up line, reads the pid answer and exchanges commands. Whatever arrives goes
 * through pump() and readInto() into out_ and err_, which the wait functions search. There is no
 * reader thread, so the pipes are drained only while a test waits or pumps. The exit status is
 * collected once and kept, and the destructor kills and reaps what is left.
 */
#include "agent/tests/AgentHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace mlagent::test {

std::string agentPath() { return std::string(ML_BUNDLE_DIR) + "/Contents/MacOS/MLAgent"; }
std::string launcherPath() { return MLAGENT_TEST_LAUNCHER; }

std::string copyAgentInto(const std::string& folder, unsigned mode) {
    const std::filesystem::path copy = std::filesystem::path(folder) / "MLAgent";
    std::filesystem::copy_file(agentPath(), copy);
    // The error code overload keeps a missing digest from throwing; the copy then simply has none
    // beside it.
    std::error_code ec;
    std::filesystem::copy_file(agentPath() + ".sha256", copy.string() + ".sha256", ec);
    // The owner is changed first because Linux clears the set-user-ID and set-group-ID bits of an
    // executable on chown, which would undo part of `mode`.
    if (::chown(copy.c_str(), 0, 0) != 0 || ::chmod(copy.c_str(), mode) != 0)
        throw std::runtime_error("cannot make the agent copy root's");
    return copy.string();
}

std::string failedLine(int result, int currentErrno, int messageErrno) {
    return "****FAILED****: result=" + std::to_string(result) + " errno=" + std::to_string(currentErrno) + " (" +
           std::strerror(messageErrno) + ")\n";
}

namespace {

void makePipe(int& readEnd, int& writeEnd) {
    int p[2];
    // Close-on-exec is the default for every end, so that a program started by the tests inherits
    // just those the constructor opens up again with keepOpenOnExec().
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    readEnd = p[0];
    writeEnd = p[1];
}

// Repeats after short writes and interruptions until all bytes are out. A reader that has gone
// shows up as an exception, since SIGPIPE is ignored by the constructor.
void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("write to agent failed: ") + std::strerror(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void makeSocket(int& readEnd, int& writeEnd) {
    int p[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) throw std::runtime_error("socketpair failed");
    readEnd = p[0];
    writeEnd = p[1];
}

// Close-on-exec is the one descriptor flag there is, so writing 0 clears it without a read first.
void keepOpenOnExec(int fd) { ::fcntl(fd, F_SETFD, 0); }

}  // namespace

AgentProcess::AgentProcess(AgentOptions options) {
    // A write into the pipe of an agent that has gone must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    if (options.commandSocket)
        makeSocket(commandRead_, commandWrite_);
    else
        makePipe(commandRead_, commandWrite_);
    makePipe(outRead_, outWrite_);
    makePipe(errRead_, errWrite_);
    makePipe(controlRead_, controlWrite_);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        // Entries without an equals sign are skipped, and emplace keeps the first of two entries
        // with the same name.
        if (eq) env.emplace(std::string(*e, eq - *e), eq + 1);
    }
    // The erase matters when the harness itself was started with this variable: the old value
    // would otherwise pass through to the agent.
    if (options.commandPipeVariable)
        env["STDIN_PIPE_READ_FD"] = std::to_string(commandRead_);
    else
        env.erase("STDIN_PIPE_READ_FD");
    // Applied after the pipe variable, so a test can override that too; a name both set and unset
    // ends up unset.
    for (auto& [k, v] : options.setEnvironment) env[k] = v;
    for (auto& k : options.unsetEnvironment) env.erase(k);
    std::vector<std::string> envText;
    for (auto& [k, v] : env) envText.push_back(k + "=" + v);
    // The pointers refer into envText, so they are taken only once it is complete. A later
    // push_back could move the strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The first element is what execve runs, without a PATH search, so a prefix must begin with a
    // full path. With an empty prefix that is the agent itself.
    std::vector<std::string> argvText = options.prefix;
    argvText.push_back(options.program);
    argvText.insert(argvText.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::vector<int> extra = options.inheritExtra;
    const bool intermediate = options.intermediateParent;
    const bool standardOnly = options.standardDescriptorsOnly;
    childPid_ = ::fork();
    if (childPid_ < 0) throw std::runtime_error("fork failed");
    if (childPid_ == 0) {
        // The middle process only sleeps, so a test can kill the agent's parent without ending
        // itself. It keeps copies of all pipe ends, so closing the command pipe is not seen as end
        // of input while it lives.
        if (intermediate) {
            pid_t inner = ::fork();
            // _exit leaves the stdio buffers copied by the fork unflushed, which would otherwise
            // print the test's pending output twice.
            if (inner < 0) ::_exit(126);
            if (inner > 0)
                for (;;) ::pause();
        }
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(commandRead_, 0);
        ::dup2(outWrite_, 1);
        ::dup2(errWrite_, 2);
        // Descriptors 0 to 2 are already in place, so everything from 3 up can go.
        if (standardOnly) {
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
        } else {
            // The fork copied the descriptor table, so these keep the harness's numbers in the
            // agent. That is what makes the numbers in the start-up line and in STDIN_PIPE_READ_FD
            // valid there.
            for (int fd : {commandRead_, outWrite_, errWrite_, controlRead_}) keepOpenOnExec(fd);
            for (int fd : extra) keepOpenOnExec(fd);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    viaIntermediate_ = intermediate;
    // Behind an intermediate the fork result is not the agent's pid; agentPid_ stays -1 until
    // readPidAnswer() learns it.
    if (intermediate)
        intermediatePid_ = childPid_;
    else
        agentPid_ = childPid_;
    ::close(commandRead_);
    // The ends that now belong to the agent; their numbers stay valid in it,
    // or, behind pkexec, in this process until the agent has answered.
    holdingEnds_ = standardOnly;
    // A write end left open here would keep the output pipes from reaching end of file after the
    // agent has ended.
    if (!holdingEnds_) {
        ::close(outWrite_);
        ::close(errWrite_);
        ::close(controlRead_);
    }
}

void AgentProcess::releaseHeldEnds() {
    if (!holdingEnds_) return;
    // Cleared before closing, so a second call, such as the destructor's, cannot close numbers
    // that have been given out again.
    holdingEnds_ = false;
    ::close(outWrite_);
    ::close(errWrite_);
    ::close(controlRead_);
}

// Nothing is signalled once exitStatus_ is set, because the pid has then been reaped and may
// belong to another process.
AgentProcess::~AgentProcess() {
    if (agentPid_ > 0 && !exitStatus_) {
        // The whole group is killed only if the agent leads one, which takes along processes it
        // started in that group.
        if (::getpgid(agentPid_) == agentPid_) ::kill(-agentPid_, SIGKILL);
        ::kill(agentPid_, SIGKILL);
    }
    if (intermediatePid_ > 0) {
        ::kill(intermediatePid_, SIGKILL);
        while (::waitpid(intermediatePid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
    if (!viaIntermediate_ && childPid_ > 0 && !exitStatus_) {
        ::kill(childPid_, SIGKILL);
        while (::waitpid(childPid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
    // An agent handed to this process as its subreaper.
    if (viaIntermediate_ && agentPid_ > 0 && !exitStatus_) ::waitpid(agentPid_, nullptr, 0);
    // Ends closed earlier by a test hold -1 and are skipped.
    for (int fd : {commandWrite_, outRead_, errRead_, controlWrite_})
        if (fd >= 0) ::close(fd);
    releaseHeldEnds();
}

// With output 6, error 8 and control 9 the line is "6 8 9 ", ending in a space and without newline
// or NUL.
void AgentProcess::sendStartupLine() {
    std::string line =
        std::to_string(outWrite_) + " " + std::to_string(errWrite_) + " " + std::to_string(controlRead_) + " ";
    sendRaw(line);
}

// Takes what has arrived once the first chunk is there and accepts it only if the whole text is a
// positive number: "4711" gives 4711, while "4711" with a newline gives nothing. The text is
// dropped either way.
std::optional<pid_t> AgentProcess::readPidAnswer(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (out_.empty() && outOpen_ && Clock::now() < deadline) pump(20ms);
    if (out_.empty()) return std::nullopt;
    std::string text = out();
    // Emptied so that later checks of out() see command output alone.
    out_.clear();
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || v <= 0) return std::nullopt;
    agentPid_ = static_cast<pid_t>(v);
    return agentPid_;
}

pid_t AgentProcess::handshake() {
    sendStartupLine();
    auto pid = readPidAnswer();
    if (!pid) throw std::runtime_error("no pid answer from the agent; stderr: " + err());
    return *pid;
}

// "echo hi" with its NUL is 8 bytes; pieces of 3 and 4 give writes of 3, 4 and 1. Without pieces
// the writes are 512 bytes each, so 1001 bytes go out as 512 and 489.
void AgentProcess::sendCommand(const std::string& text, const std::vector<std::size_t>& pieces,
                               std::chrono::milliseconds gap) {
    std::string data = text;
    data.push_back('\0');
    std::size_t at = 0, i = 0;
    while (at < data.size()) {
        std::size_t size = pieces.empty() ? 512 : (i < pieces.size() ? pieces[i] : data.size() - at);
        // A piece larger than what is left is cut to the remainder.
        size = std::min(size, data.size() - at);
        if (i > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
        writeAll(commandWrite_, data.data() + at, size);
        at += size;
        ++i;
    }
}

void AgentProcess::sendRaw(const std::string& bytes) { writeAll(commandWrite_, bytes.data(), bytes.size()); }

void AgentProcess::sendControl(const std::string& bytes) { writeAll(controlWrite_, bytes.data(), bytes.size()); }

void AgentProcess::closeCommandPipe() {
    if (commandWrite_ >= 0) ::close(commandWrite_);
    // The -1 makes a repeated call harmless and tells the destructor that there is nothing to
    // close.
    commandWrite_ = -1;
}

void AgentProcess::closeControlPipe() {
    if (controlWrite_ >= 0) ::close(controlWrite_);
    controlWrite_ = -1;
}

// End of file and real errors both mark the pipe as finished, so pump() stops polling it; an
// interrupted read leaves it open for the next round.
void AgentProcess::readInto(int fd, std::vector<Chunk>& into, bool& open) {
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0)
        into.push_back({Clock::now(), std::string(buffer, static_cast<std::size_t>(n))});
    else if (n == 0 || errno != EINTR)
        open = false;
}

// Runs for the full timeout even when data arrives early, collecting everything in between.
void AgentProcess::pump(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p[2];
        int n = 0, io = -1, ie = -1;
        if (outOpen_) {
            io = n;
            p[n++] = {outRead_, POLLIN, 0};
        }
        if (errOpen_) {
            ie = n;
            p[n++] = {errRead_, POLLIN, 0};
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // With both pipes finished the remaining time is slept through, so callers that loop on
        // pump() do not spin.
        if (n == 0) {
            if (left.count() > 0) std::this_thread::sleep_for(left);
            return;
        }
        // A negative timeout would make poll wait without end, hence the floor of 0, which still
        // takes one look.
        int r = ::poll(p, n, static_cast<int>(std::max<long>(0, left.count())));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        // A hang-up is read as well: data may still be buffered, and the read that returns 0 is
        // what closes the flag.
        if (io >= 0 && (p[io].revents & (POLLIN | POLLHUP | POLLERR))) readInto(outRead_, out_, outOpen_);
        if (ie >= 0 && (p[ie].revents & (POLLIN | POLLHUP | POLLERR))) readInto(errRead_, err_, errOpen_);
        if (Clock::now() >= deadline) return;
    }
}

std::string AgentProcess::joined(const std::vector<Chunk>& chunks) {
    std::string s;
    for (auto& c : chunks) s += c.bytes;
    return s;
}

// Searches the chunks joined in order, so a needle split over two reads is found and gets the
// later one's time. `chunks` must be out_ or err_, since pump() adds to those. The text is
// searched before the deadline is checked, so a zero timeout still finds what has arrived.
std::optional<Clock::time_point> AgentProcess::waitFor(const std::vector<Chunk>& chunks, const std::string& needle,
                                                       std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        std::string text;
        for (auto& c : chunks) {
            text += c.bytes;
            if (text.find(needle) != std::string::npos) return c.at;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        pump(20ms);
    }
}

std::optional<Clock::time_point> AgentProcess::waitForOut(const std::string& needle,
                                                          std::chrono::milliseconds timeout) {
    return waitFor(out_, needle, timeout);
}

std::optional<Clock::time_point> AgentProcess::waitForErr(const std::string& needle,
                                                          std::chrono::milliseconds timeout) {
    return waitFor(err_, needle, timeout);
}

std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds timeout) {
    if (exitStatus_) return exitStatus_;
    pid_t target = viaIntermediate_ ? agentPid_ : childPid_;
    // Without this check a target of -1 would make waitpid reap any child of the test.
    if (target <= 0) return std::nullopt;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(target, &status, WNOHANG);
        if (r == target) {
            // Kept because a process can be reaped only once; later calls answer from here.
            exitStatus_ = status;
            return status;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        // Draining the pipes while waiting keeps the agent from blocking on a full pipe and so
        // never ending.
        pump(20ms);
    }
}

void AgentProcess::killIntermediate() {
    if (intermediatePid_ <= 0) return;
    ::kill(intermediatePid_, SIGKILL);
    // Once the parent is reaped, the agent has already been handed to its new parent.
    while (::waitpid(intermediatePid_, nullptr, 0) < 0 && errno == EINTR) {}
    intermediatePid_ = -1;
}

}  // namespace mlagent::test
