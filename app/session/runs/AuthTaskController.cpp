/*
 * Starts a helper process, sends it commands through a pipe and publishes its output as
 * notifications. A start makes the pipes, launches the helper from a dedicated thread, writes a
 * line of descriptor numbers and waits for a process id in answer. A Session then holds the
 * descriptors, shared by the controller, a watcher thread and the blocks on the serial I/O queue.
 * The watcher reads output and notices the exit, while the queue cuts lines and reports an
 * unexpected end. Stopping and dying both detach the session under the mutex, so only one of them
 * closes the controller's ends.
 */
#include "app/session/runs/AuthTaskController.h"

#include "foundation/MLException.h"

#include "foundation/Log.h"
#include "foundation/Utf8.h"
#include "platform/AllowedUsers.h"
#include "platform/Bundle.h"
#include "platform/NotificationCenter.h"
#include "platform/Task.h"
#include "platform/base/Posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <thread>

namespace {

const Log& log() {
    static const Log l = LogFactory::utility("AuthTaskController");
    return l;
}

// Setting the variable to -1 makes a second call harmless; closing the old number again could hit
// a descriptor opened since.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A pipe may take only part of the data, so the loop goes on from where the last write ended. On
// failure, part of the data may already have been sent.
bool writeAll(int fd, const char* data, std::size_t size, int& error) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The agent is started from this one thread, which lives as long as the
// process: the kernel's parent-death notice that the agent asks for is tied to
// the thread that started it, and a thread that ends would look like a parent
// that went away.
class LauncherThread {
public:
    static LauncherThread& shared() {
        static LauncherThread* t = new LauncherThread;  // never destroyed: the thread outlives main
        return *t;
    }

    // Runs f on the launcher thread and blocks until its result is there, which is why the job may
    // capture locals by reference. f must not throw, since nothing catches it on that thread, and
    // must not call run() itself, which would wait for its own thread.
    template <class F>
    auto run(F f) -> decltype(f()) {
        using R = decltype(f());
        std::optional<R> result;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        {
            std::lock_guard lk(mu_);
            jobs_.push_back([&] {
                result.emplace(f());
                std::lock_guard dl(m);
                done = true;
                // Notified with m still held: the caller can't return and destroy cv and m until
                // this lock is released.
                cv.notify_all();
            });
        }
        cv_.notify_all();
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return done; });
        return std::move(*result);
    }

private:
    LauncherThread() {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lk(mu_);
                    cv_.wait(lk, [&] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                // Runs outside mu_, so other callers can queue jobs meanwhile. Jobs run one at a
                // time in the order they came.
                job();
            }
        }).detach();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

std::string describeExit(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
    return fmt::format("wait status {}", status);
}

}  // namespace

// Held by shared_ptr because the watcher and queued blocks may still use it after the controller
// has let go of it.
struct AuthTaskController::Session {
    pid_t spawned = -1;                      // the process started (the agent, or pkexec becoming it)
    pid_t answered = -1;                     // the pid the agent answered
    int stdinWrite = -1, controlWrite = -1;  // the client's ends (owned by the controller)
    int stdoutRead = -1, stderrRead = -1;    // read ends (owned by the watcher)
    // Becomes readable when the process exits. At -1 the watcher falls back on the end of both
    // output pipes.
    int pidfd = -1;
    // A byte written to wakeWrite, or its closing, ends the watcher's poll.
    int wakeRead = -1, wakeWrite = -1;
    // Set before the stop word is sent, so the exit that follows isn't reported as an unexpected
    // end.
    std::atomic<bool> stopping{false};
    // Touched only on the I/O queue.
    std::optional<std::string> stdOutBuffer, stdErrBuffer;
    bool deathReported = false;
};

AuthTaskController& AuthTaskController::sharedTask() {
    static AuthTaskController* c = new AuthTaskController;  // lives until the process ends
    return *c;
}

AuthTaskController::AuthTaskController() : ioQueue_(platform::dispatch::Queue::serial(kIOQueueLabel)) {
    // A write into the pipe of an agent that has gone must be an error the
    // client handles, never the end of the application.
    ::signal(SIGPIPE, SIG_IGN);
}

std::filesystem::path AuthTaskController::agentPath() const {
    std::lock_guard lk(mutex_);
    if (agentPathOverride_) return *agentPathOverride_;
    auto p = platform::Bundle::main().pathForAuxiliaryExecutable("MLAgent");
    return p ? *p : platform::Bundle::main().macOSPath() / "MLAgent";
}

void AuthTaskController::setAgentPathForTesting(std::optional<std::filesystem::path> path) {
    std::lock_guard lk(mutex_);
    agentPathOverride_ = std::move(path);
}

// True when the agent can be started directly: a regular file owned by root with the set-user-ID
// bit, and a caller who is root or on the allowed list. In the other cases startAuthorizedTask
// goes through authorization. A failed stat throws, and the exception passes through
// startAuthorizedTask as well.
bool AuthTaskController::isSUID() const {
    struct stat st {};
    if (::stat(agentPath().c_str(), &st) != 0)
        throw MLException("STAT-FAILED", "Couldn\u2019t retrieve file mode for MLAgent.");
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || !(st.st_mode & S_ISUID)) return false;
    uid_t uid = ::getuid();
    return uid == 0 || platform::isUserAllowed(uid);
}

bool AuthTaskController::preAuthorize() { return authorization_.preAuthorize(); }

// Blocks until the agent answers, closes its output or dies. Returns true at once when the agent
// is already running.
bool AuthTaskController::startAuthorizedTask() {
    if (isRunning()) return true;
    const bool suid = isSUID();
    if (!suid && !preAuthorize()) return false;

    // Every end still held here when the start fails closes with the scope.
    platform::UniqueFd command[2], output[2], error[2], control[2], wake[2];
    for (platform::UniqueFd* pipe : {command, output, error, control, wake}) {
        int ends[2];
        // Close-on-exec keeps unrelated child processes from inheriting these ends; a stray copy
        // of a write end would hold back the end-of-file that the readers wait for.
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            log().error(fmt::format("Can\u2019t make the agent's pipes: {}", std::strerror(errno)));
            return false;
        }
        pipe[0].reset(ends[0]);
        pipe[1].reset(ends[1]);
    }

    ::setenv("PATH", "/bin:/sbin:/usr/bin:/usr/sbin", 1);
    ::setenv("STDIN_PIPE_READ_FD", fmt::format("{}", command[0].get()).c_str(), 1);

    const std::string agent = agentPath().string();
    // The agent reads commands as its standard input and writes to the other two, so it gets the
    // read end of the first pipe and the write ends of the others.
    platform::Authorization::StandardDescriptors std{command[0].get(), output[1].get(), error[1].get()};
    // pkexec passes the agent only 0 to 2, which already are the output and
    // error ends; the agent takes the control pipe's end from this process
    // under the number the start-up line names, so that end stays open here
    // until the agent has answered.
    const bool behindPkexec = !suid && !platform::Authorization::isRoot();
    // Directly, the ends named in the start-up line reach the agent under these numbers.
    const std::vector<int> keep =
        behindPkexec ? std::vector<int>{}
                     : std::vector<int>{command[0].get(), output[1].get(), error[1].get(), control[0].get()};
    auto started = LauncherThread::shared().run([&]() -> std::expected<pid_t, MLError> {
        if (suid) return platform::Authorization::spawnProcess({agent}, std, keep);
        return authorization_.spawn(agent, {}, std, keep);
    });

    // Names the agent's output, error and control ends in that order. With descriptors 7, 9 and 11
    // the line is "7 9 11 ", or "1 2 11 " behind pkexec.
    const std::string startupLine = behindPkexec
                                        ? fmt::format("1 2 {} ", control[0].get())
                                        : fmt::format("{} {} {} ", output[1].get(), error[1].get(), control[0].get());
    // This process must drop its copies of the agent's ends, or the output pipes would never show
    // end-of-file after the agent is gone.
    command[0].reset();
    output[1].reset();
    error[1].reset();
    // Behind pkexec the agent takes its end of the control pipe from here: held until it answers.
    if (!behindPkexec) control[0].reset();

    // Kills a process that started but can't be used. A detached thread reaps it, so no zombie
    // stays and the caller doesn't wait. With -1 there is nothing to kill; the pipes close when
    // the start returns.
    auto fail = [&](pid_t pid) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            std::thread([pid] {
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
            }).detach();
        }
        return false;
    };

    if (!started) {
        if (suid)
            log().error(fmt::format("Can\u2019t launch child process: {}", started.error().localizedDescription));
        else
            log().error(fmt::format("Unable to launch MLAgent, error code={}\n", started.error().code));
        return fail(-1);
    }
    const pid_t spawned = *started;
    // The child has not been reaped yet, so its number can't have passed to another process.
    platform::UniqueFd pidfd = platform::pidfdOpen(spawned);

    int werr = 0;
    if (!writeAll(command[1].get(), startupLine.data(), startupLine.size(), werr)) {
        log().error(fmt::format("Unable to write the start-up line to MLAgent: {}", std::strerror(werr)));
        return fail(spawned);
    }

    // One read of the answer; the agent's end of the output pipe, or its death,
    // ends the wait.
    std::string answer;
    for (;;) {
        pollfd p[2] = {{output[0].get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
        int n = ::poll(p, pidfd ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        // Output is looked at before the process descriptor, so an answer written just before an
        // exit is still read. End-of-file leaves the answer empty, which counts as a failed start
        // below.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[256];
            ssize_t r;
            do r = ::read(output[0].get(), buffer, sizeof buffer);
            while (r < 0 && errno == EINTR);
            if (r > 0) answer.assign(buffer, static_cast<std::size_t>(r));
            break;
        }
        if (pidfd && (p[1].revents & POLLIN)) break;
    }
    control[0].reset();
    // The answer must be digits alone: "1234" is accepted, while "1234" with a newline after it is
    // not and gives pid 0.
    bool numeric = !answer.empty() && answer.size() <= 10;
    for (char c : answer) numeric = numeric && std::isdigit(static_cast<unsigned char>(c));
    long pid = numeric ? std::strtol(answer.c_str(), nullptr, 10) : 0;
    if (pid <= 0) {
        // A refused caller gets no answer; why is on the agent's error output.
        std::string why;
        ::fcntl(error[0].get(), F_SETFL, ::fcntl(error[0].get(), F_GETFL) | O_NONBLOCK);
        char buffer[512];
        ssize_t r;
        // The descriptor was made non-blocking, so a live agent that holds its error output open
        // can't stall this. The limit is tested before each read of up to 512 bytes, so the text
        // may reach 4607 bytes.
        while (why.size() < 4096 &&
               ((r = ::read(error[0].get(), buffer, sizeof buffer)) > 0 || (r < 0 && errno == EINTR)))
            if (r > 0) why.append(buffer, static_cast<std::size_t>(r));
        while (!why.empty() && why.back() == '\n') why.pop_back();
        log().error(
            fmt::format("MLAgent did not answer with its process id (answer \"{}\"); the agent is not started{}{}",
                        answer, why.empty() ? "" : ": ", why));
        return fail(spawned);
    }

    // From here the start no longer fails by itself, so the descriptors pass from the scope's
    // owners to the session, which must be closed by hand.
    auto s = std::make_shared<Session>();
    s->spawned = spawned;
    s->answered = static_cast<pid_t>(pid);
    s->stdinWrite = command[1].release();
    s->controlWrite = control[1].release();
    s->stdoutRead = output[0].release();
    s->stderrRead = error[0].release();
    s->pidfd = pidfd.release();
    s->wakeRead = wake[0].release();
    s->wakeWrite = wake[1].release();
    {
        // The session is stored before the watcher starts. An agent that dies at once then finds
        // itself in session_, and handleDeath can clear it.
        std::lock_guard lk(mutex_);
        session_ = s;
    }
    toolPID_.store(static_cast<pid_t>(pid));
    std::thread([this, s] { watch(s); }).detach();
    return isRunning();
}

// Reads both pipes and watches the agent's process; everything read goes to
// the I/O queue in the order it was read.
void AuthTaskController::watch(std::shared_ptr<Session> s) {
    // The watcher works on copies: closing sets these to -1 and takes the pipe out of the poll,
    // while the session's fields keep their old numbers.
    int out = s->stdoutRead, err = s->stderrRead;
    // Returns true only when data was read. End-of-file or an error closes the descriptor; EAGAIN,
    // met once drain has made it non-blocking, leaves it open.
    auto readOnce = [&](int& fd, bool isError) {
        char buffer[65536];
        ssize_t n;
        do n = ::read(fd, buffer, sizeof buffer);
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            std::string data(buffer, static_cast<std::size_t>(n));
            ioQueue_.async(
                [this, s, isError, data = std::move(data)]() mutable { handleData(s, isError, std::move(data)); });
            return true;
        }
        if (n < 0 && errno == EAGAIN) return false;
        if (n < 0) {
            int e = errno;
            ioQueue_.async([this, isError, e] {
                logChannelError(fmt::format("{} channel read handler error {} - {}", isError ? "stderr" : "stdout", e,
                                            std::strerror(e)));
            });
        }
        closeFd(fd);
        return false;
    };
    // What the pipes hold now, without waiting for writers that live on.
    auto drain = [&] {
        // Children of the agent may still hold the write ends, so waiting for end-of-file could
        // take forever. Each pipe is read until it is empty or ended.
        for (int* fd : {&out, &err}) {
            if (*fd < 0) continue;
            ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
            while (*fd >= 0 && readOnce(*fd, fd == &err)) {}
        }
    };
    int status = 0;
    bool exited = false;
    for (;;) {
        // Rebuilt on each pass because pipes drop out as they end. An index of -1 marks a source
        // that isn't polled this time.
        pollfd p[4];
        int n = 0, io = -1, ie = -1, ip = -1, iw = -1;
        if (out >= 0) {
            io = n;
            p[n++] = {out, POLLIN, 0};
        }
        if (err >= 0) {
            ie = n;
            p[n++] = {err, POLLIN, 0};
        }
        if (s->pidfd >= 0) {
            ip = n;
            p[n++] = {s->pidfd, POLLIN, 0};
        }
        iw = n;
        p[n++] = {s->wakeRead, POLLIN, 0};
        // Without a process descriptor, the end of both pipes stands for the agent's end.
        if (s->pidfd < 0 && out < 0 && err < 0) {
            while (::waitpid(s->spawned, &status, 0) < 0 && errno == EINTR) {}
            exited = true;
            break;
        }
        int r = ::poll(p, static_cast<nfds_t>(n), -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        // The exit is checked first and the pipes drained before the loop ends, so the agent's
        // last output is queued ahead of handleDeath. The descriptor is readable only once the
        // process has ended, so waitpid returns at once with the status.
        if (ip >= 0 && (p[ip].revents & POLLIN)) {
            drain();
            while (::waitpid(s->spawned, &status, 0) < 0 && errno == EINTR) {}
            exited = true;
            break;
        }
        if (p[iw].revents) {
            drain();
            break;
        }
        // Any event leads to a read, a hang-up too: the read then returns 0 and closes the pipe,
        // where an ignored hang-up would make poll return at once forever.
        if (io >= 0 && p[io].revents) readOnce(out, false);
        if (ie >= 0 && p[ie].revents) readOnce(err, true);
    }
    closeFd(out);
    closeFd(err);
    if (exited) {
        // Queued behind all the data blocks, so unfinished lines are complete before they are
        // flushed.
        if (!s->stopping.load()) ioQueue_.async([this, s, status] { handleDeath(s, status); });
    } else if (s->spawned > 0) {
        // Stopped on purpose: the agent quits on its own; reap it then.
        while (::waitpid(s->spawned, nullptr, 0) < 0 && errno == EINTR) {}
    }
    closeFd(s->pidfd);
    closeFd(s->wakeRead);
}

// Runs on the I/O queue. Each channel keeps its own unfinished tail, so output and error text
// never mix within a line.
void AuthTaskController::handleData(const std::shared_ptr<Session>& s, bool isError, std::string data) {
    auto& tail = isError ? s->stdErrBuffer : s->stdOutBuffer;
    auto lines = crackLines(data, tail);
    if (lines) postLines(*lines, isError ? kStandardErrorNotification : kStandardOutputNotification);
}

// Runs on the I/O queue, after the last data. A stop that came in between has already taken the
// session, so there is nothing to report.
void AuthTaskController::handleDeath(const std::shared_ptr<Session>& s, int waitStatus) {
    if (s->stopping.load() || s->deathReported) return;
    s->deathReported = true;
    // A last line the agent's output left unfinished still counts.
    if (s->stdOutBuffer) postLines({*std::exchange(s->stdOutBuffer, std::nullopt)}, kStandardOutputNotification);
    if (s->stdErrBuffer) postLines({*std::exchange(s->stdErrBuffer, std::nullopt)}, kStandardErrorNotification);
    {
        std::lock_guard lk(mutex_);
        // After a stop and a new start, session_ may be a newer one whose descriptors and process
        // id must stay as they are.
        if (session_ == s) {
            session_.reset();
            toolPID_.store(kNotRunning);
            closeFd(s->stdinWrite);
            closeFd(s->controlWrite);
            closeFd(s->wakeWrite);
        }
    }
    logChannelError(
        fmt::format("MLAgent (process {}) ended unexpectedly with {}", s->answered, describeExit(waitStatus)));
}

bool AuthTaskController::runCommand(const std::string& command) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lk(mutex_);
        s = session_;
    }
    if (!isRunning() || !s) {
        log().error("MLAgent is not running!");
        return false;
    }
    // The limit counts the command without its closing NUL, so a command of exactly
    // kMaxCommandLength bytes is accepted.
    if (command.size() > kMaxCommandLength) {
        logChannelError(fmt::format("Command of {} bytes not sent: the agent takes at most {} bytes", command.size(),
                                    kMaxCommandLength));
        return false;
    }
    // The agent ends a command at its NUL byte: one inside would make the
    // rest a command of its own, run without the runtime's prefix.
    if (auto nul = command.find('\0'); nul != std::string::npos) {
        logChannelError(fmt::format("Command with a NUL byte at {} not sent", nul));
        return false;
    }
    std::string data = command;
    data.push_back('\0');
    // The closing NUL travels as part of the data: kWritePiece bytes of command make two pieces,
    // the second holding just the NUL.
    for (std::size_t at = 0; at < data.size(); at += kWritePiece) {
        std::size_t size = std::min(kWritePiece, data.size() - at);
        int e = 0;
        int fd;
        {
            std::lock_guard lk(mutex_);
            // Read anew for each piece, because a stop or the agent's death may set it to -1
            // between two writes.
            fd = s->stdinWrite;
        }
        if (fd < 0 || !writeAll(fd, data.data() + at, size, e)) {
            log().error(fmt::format("Internal error - unable to write command to agent pipe due to exception {}",
                                    std::strerror(fd < 0 ? EBADF : e)));
            // Who runs as MLAgent now, for the log (no shell needed to find out).
            auto ps = platform::Task::run({"/bin/ps", "wwaux"});
            std::string found;
            if (ps)
                for (const auto& line : platform::Task::lines(ps->out, true))
                    if (line.find("MLAgent") != std::string::npos) found += line + "\n";
            if (found.empty())
                log().error("No MLAgent process!");
            else
                log().debug(fmt::format("MLAgent process\n{}", found));
        }
    }
    return true;
}

void AuthTaskController::stopTask() {
    if (!isRunning()) return;
    std::shared_ptr<Session> s;
    {
        std::lock_guard lk(mutex_);
        // Taking the session out under the lock lets just one of two simultaneous stops act on it,
        // and keeps handleDeath from closing the same descriptors.
        s = std::exchange(session_, nullptr);
    }
    if (s) {
        s->stopping.store(true);
        int e = 0;
        std::string word = kStopWord;
        if (s->controlWrite < 0 || !writeAll(s->controlWrite, word.data(), word.size(), e))
            log().error(fmt::format("Internal error - unable to write to control pipe due to exception {}",
                                    std::strerror(s->controlWrite < 0 ? EBADF : e)));
    }
    authorization_.free();
    toolPID_.store(kNotRunning);
    if (s) {
        std::lock_guard lk(mutex_);
        char one = 1;
        // Wakes the watcher, which drains the pipes and then waits for the agent to quit. The
        // result may be ignored, as closing wakeWrite below wakes it too.
        if (s->wakeWrite >= 0) (void)!::write(s->wakeWrite, &one, 1);
        closeFd(s->stdinWrite);
        closeFd(s->controlWrite);
        closeFd(s->wakeWrite);
    }
}

// Joins the kept tail with new data and cuts it into lines. What follows the last cut becomes the
// new tail, to be scanned again from its start next time. Returns none when no line with visible
// text is complete; empty data leaves the tail untouched.
std::optional<std::vector<std::string>> AuthTaskController::crackLines(std::string_view data,
                                                                       std::optional<std::string>& tail) {
    if (data.empty()) return std::nullopt;
    std::string work = tail ? *tail : std::string();
    tail.reset();
    work.append(data);
    std::vector<std::string> lines;
    std::size_t start = 0, dots = 0;
    for (std::size_t i = 0; i < work.size(); ++i) {
        char c = work[i];
        // A fourth dot in a row ends a line as a newline does, so progress text shows before its
        // line is finished. "Copying...." gives "Copying..." at once, and a newline right after it
        // adds only an empty line, dropped below.
        if (c == '\n' || (c == '.' && dots == 3)) {
            std::string line = work.substr(start, i - start);
            // Checked per whole line, since a read may split a multi-byte character. A line that
            // isn't valid UTF-8 is dropped.
            if (Utf8::isValid(line)) lines.push_back(std::move(line));
            start = i + 1;
            dots = 0;
            continue;
        }
        dots = c == '.' ? dots + 1 : 0;
    }
    if (start < work.size()) tail = work.substr(start);
    std::erase_if(lines, [](const std::string& l) {
        for (unsigned char c : l)
            if (!std::isspace(c)) return false;
        return true;
    });
    if (lines.empty()) return std::nullopt;
    return lines;
}

// Sends the batch as one notification whose object is the list of lines. Coalescing is turned off
// because two batches on the same topic carry different text.
void AuthTaskController::postLines(const std::vector<std::string>& lines, const std::string& topic) {
    if (lines.empty()) return;
    platform::Notification n;
    n.name = topic;
    n.object = lines;
    platform::NotificationCenter::defaultCenter().enqueue(std::move(n), platform::PostingStyle::AsSoonAsPossible,
                                                          platform::NoCoalescing);
}

// Channel trouble goes to the log and also to the error-output observers, who get it in the same
// form as a line from the agent.
void AuthTaskController::logChannelError(const std::string& text) {
    log().error(text);
    postLines({text}, kStandardErrorNotification);
}
