/*
 * Runs a child program through posix_spawn, feeds its input, gathers its output and reports how it
 * ended. The setters on Task store settings in a shared State; launch() turns them into pipes,
 * file actions and spawn attributes, starts the child and hands the State to a collector thread.
 * That thread polls the pipes and the child together, passes data to the handlers, applies the
 * timeout, reaps the child and then wakes the waiters. Settings have to be in place before
 * launch(); the termination handler alone is exchanged under the lock. The thread holds its own
 * reference to the State, so a Task may be destroyed while its child still runs.
 */
#include "platform/Task.h"

#include "platform/base/Posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

extern char** environ;

namespace platform {

namespace {

// Moves a descriptor to `lowest` or above, so that placing the child's descriptors
// (all below `lowest`) can never overwrite one we still have to hand it.
int moveAbove(int fd, int lowest) {
    // A negative descriptor passes through, so an unset one stays unset. Otherwise the original is
    // closed after duplication and the caller must use the returned number.
    if (fd < 0 || fd >= lowest) return fd;
    int n = fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    ::close(fd);
    return n;
}

// Both ends are close-on-exec, so another child spawned meanwhile does not inherit them and hold
// the pipe open.
bool makePipe(int p[2], int lowest) {
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    p[0] = moveAbove(p[0], lowest);
    p[1] = moveAbove(p[1], lowest);
    return p[0] >= 0 && p[1] >= 0;
}

// Resets the variable to -1, which is what makes a second call on the same variable harmless.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A trailing '*' makes the pattern a prefix: "LC_*" accepts "LC_ALL" but not "LC", whose first
// three characters are just "LC". A '*' elsewhere is compared literally.
bool nameMatches(const std::string& pattern, std::string_view name) {
    if (!pattern.empty() && pattern.back() == '*')
        return name.substr(0, pattern.size() - 1) == std::string_view(pattern).substr(0, pattern.size() - 1);
    return name == pattern;
}

}  // namespace

// Decodes a waitpid status. A normal exit fills exitCode, a death by signal fills signal and
// coreDumped; for any other status the defaults stay.
TaskStatus TaskStatus::fromWaitStatus(int st) {
    TaskStatus s;
    if (WIFEXITED(st)) {
        s.exited = true;
        s.exitCode = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        s.signal = WTERMSIG(st);
        s.coreDumped = WCOREDUMP(st);
    }
    return s;
}

// Settings, running state and result of one task. The Task and the collector thread share it
// through a shared_ptr, and whichever lets go last destroys it.
struct Task::State {
    // Preparation.
    std::string launchPath;
    std::vector<std::string> arguments;
    std::optional<std::string> argv0;
    // Chooses the base environment: the parent's, envReplace alone, or those of the parent's
    // variables that match envWhitelist. The overrides are applied on top in every mode.
    enum class EnvMode { Inherit, Replace, Whitelist } envMode = EnvMode::Inherit;
    std::map<std::string, std::string> envReplace;
    std::vector<std::string> envWhitelist;
    // A value sets the variable, nullopt removes it from the child's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> envOverrides;
    std::string cwd;
    Stream inMode = Stream::Null, outMode = Stream::Collect, errMode = Stream::Collect;
    std::optional<std::string> inText;
    int inFd = -1, outFd = -1, errFd = -1;  // caller's descriptors (not owned)
    // Governs only whether output is stored in the result; the data and line handlers run either
    // way.
    bool collect = true;
    LineHandler lineHandler;
    DataHandler dataHandler;
    TerminationHandler terminationHandler;
    // Pairs of (descriptor here, number in the child).
    std::vector<std::pair<int, int>> passed;
    // Unset leaves the child in our process group; 0 gives it a new group whose id is its own pid.
    std::optional<pid_t> pgid;
    std::optional<std::chrono::milliseconds> timeout;
    int timeoutSignal = SIGKILL;

    // Running.
    pid_t pid = -1;
    // Stays negative when no pidfd could be had; the collector then checks the child with waitid
    // at intervals.
    int pidfd = -1;
    int inW = -1, outR = -1, errR = -1;                 // ends the collector uses
    int callerIn = -1, callerOut = -1, callerErr = -1;  // ends for the caller to take
    // Unfinished last line of each stream, index 0 for output and 1 for error.
    std::string lineBuf[2];
    mutable std::mutex mu;
    std::condition_variable cv;
    // These become true in this order. Between reaped and done the termination handler runs, so a
    // task can have stopped running while waiters are still blocked.
    bool launched = false, reaped = false, done = false;
    // The collector fills this in without the lock; waiters on other threads read it after they
    // have seen done.
    TaskResult result;
    std::thread collector;
    std::mutex joinMu;                           // one joiner at a time
    std::atomic<std::thread::id> collectorId{};  // set by the collecting thread itself

    // The caller ends closed here are those nobody took, since taking one leaves -1 behind. The
    // collector closes its own pipe ends itself.
    ~State() {
        closeFd(pidfd);
        closeFd(callerIn);
        closeFd(callerOut);
        closeFd(callerErr);
    }

    std::vector<std::string> buildEnvironment() const {
        std::vector<std::pair<std::string, std::string>> env;
        // Overwrites an existing name in place, so a name occurs once in the result and the last
        // value set wins.
        auto set = [&](const std::string& k, const std::string& v) {
            for (auto& e : env)
                if (e.first == k) {
                    e.second = v;
                    return;
                }
            env.emplace_back(k, v);
        };
        if (envMode == EnvMode::Replace) {
            for (auto& [k, v] : envReplace) set(k, v);
        } else {
            for (char** e = environ; e && *e; ++e) {
                std::string_view kv(*e);
                // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
                // Entries without '=' are dropped.
                auto eq = kv.find('=');
                if (eq == std::string_view::npos) continue;
                std::string k(kv.substr(0, eq));
                if (envMode == EnvMode::Whitelist) {
                    bool keep = false;
                    for (auto& p : envWhitelist) keep = keep || nameMatches(p, k);
                    if (!keep) continue;
                }
                set(k, std::string(kv.substr(eq + 1)));
            }
        }
        for (auto& [k, v] : envOverrides) {
            if (v) {
                set(k, *v);
            } else {
                std::erase_if(env, [&](auto& e) { return e.first == k; });
            }
        }
        std::vector<std::string> out;
        out.reserve(env.size());
        for (auto& [k, v] : env) out.push_back(k + "=" + v);
        return out;
    }

    // Hands one chunk to the result, the data handler and the line handler, on the collector
    // thread. Lines are passed without their newline and may span chunks: "ab\nc" then "d\n"
    // yields "ab" at once, keeps "c", and yields "cd" from the second chunk.
    void deliver(Which w, const char* data, size_t n) {
        std::string_view chunk(data, n);
        if (collect) (w == Which::Out ? result.out : result.err).append(chunk);
        if (dataHandler) dataHandler(w, chunk);
        if (lineHandler) {
            std::string& buf = lineBuf[w == Which::Out ? 0 : 1];
            size_t start = 0;
            for (size_t i = 0; i < n; ++i) {
                if (data[i] != '\n') continue;
                // With nothing held over, the line is passed as a view straight into the read
                // buffer, valid only during the call.
                if (buf.empty()) {
                    lineHandler(w, std::string_view(data + start, i - start));
                } else {
                    buf.append(data + start, i - start);
                    lineHandler(w, buf);
                    buf.clear();
                }
                start = i + 1;
            }
            buf.append(data + start, n - start);
        }
    }

    // Delivers a last line that had no newline. Output ending in a newline leaves the buffer
    // empty, so no extra empty line is reported.
    void endOfStream(Which w) {
        std::string& buf = lineBuf[w == Which::Out ? 0 : 1];
        if (lineHandler && !buf.empty()) lineHandler(w, buf);
        buf.clear();
    }

    // Reads what is there now; false at end of stream (the descriptor is closed then).
    bool readAvailable(int& fd, Which w) {
        char buf[65536];
        // Reads until the pipe is empty, which relies on launch() having made the descriptor
        // non-blocking; otherwise the last read would wait for more data.
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                deliver(w, buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            closeFd(fd);
            endOfStream(w);
            return false;
        }
    }

    bool exitedNow() {
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            return ::poll(&p, 1, 0) > 0;
        }
        // WNOWAIT leaves the child unreaped, so the later waitpid still gets its status. With
        // WNOHANG waitid also returns 0 when nothing has ended; the zeroed si_pid tells the two
        // apart.
        siginfo_t si{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
    }

    void collectLoop() {
        collectorId = std::this_thread::get_id();
        // A child that stops reading must not kill us with SIGPIPE; the signal is
        // directed at this thread, so blocking it here is enough.
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

        const std::string& text = inText ? *inText : std::string();
        size_t written = 0;
        // Empty input closes the pipe right away, so the child sees end of file instead of
        // waiting.
        if (inW >= 0 && text.empty()) closeFd(inW);
        const bool limited = timeout.has_value();
        const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
        bool signalled = false, exited = false;

        while (!exited) {
            pollfd p[4];
            int n = 0, iIn = -1, iOut = -1, iErr = -1, iPid = -1;
            // Only open descriptors go into the poll set, so the slots shift from round to round;
            // the index variables remember them, and -1 means not polled.
            if (inW >= 0) {
                iIn = n;
                p[n++] = {inW, POLLOUT, 0};
            }
            if (outR >= 0) {
                iOut = n;
                p[n++] = {outR, POLLIN, 0};
            }
            if (errR >= 0) {
                iErr = n;
                p[n++] = {errR, POLLIN, 0};
            }
            if (pidfd >= 0) {
                iPid = n;
                p[n++] = {pidfd, POLLIN, 0};
            }
            int wait = -1;
            if (pidfd < 0) wait = 20;  // no pidfd: look at the child now and then
            if (limited && !signalled) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
                // The cast cuts fractions off, so one is added: with 2.7 ms left the wait is 3,
                // and with 0.4 ms left it is 1 rather than a spin of zero-length polls.
                left = std::max<long long>(0, left + 1);
                wait = wait < 0 ? static_cast<int>(left) : std::min(wait, static_cast<int>(left));
            }
            int r = ::poll(p, static_cast<nfds_t>(n), wait);
            if (r < 0 && errno != EINTR) break;
            // Tested after each poll, even one that returned data, so a child that keeps writing
            // does not escape the limit. The signal is sent once; after that the loop goes on
            // until the child ends.
            if (limited && !signalled && std::chrono::steady_clock::now() >= deadline) {
                signalled = true;
                result.status.timedOut = true;
                // Process group 0 made the child the leader of its own group, so the negative pid
                // reaches its descendants in that group too.
                if (pgid && *pgid == 0) ::kill(-pid, timeoutSignal);
                ::kill(pid, timeoutSignal);
            }
            // After a timeout or an interrupted poll the revents fields say nothing, so they are
            // not looked at.
            if (r <= 0) {
                if (pidfd < 0 && exitedNow()) exited = true;
                continue;
            }
            if (iIn >= 0 && p[iIn].revents) {
                // On the writing end of a pipe this means the reader is gone, so the rest of the
                // input is dropped.
                if (p[iIn].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                    closeFd(inW);
                } else {
                    // Writes at most 64 KiB per round and returns to polling. Writing everything
                    // first could deadlock: the child blocks on a full output pipe while we block
                    // on its full input pipe.
                    ssize_t w = ::write(inW, text.data() + written, std::min<size_t>(text.size() - written, 65536));
                    if (w > 0)
                        written += static_cast<size_t>(w);
                    else if (w < 0 && errno != EINTR && errno != EAGAIN)
                        closeFd(inW);
                    // Closing the pipe is what tells the child that its input is complete.
                    if (written >= text.size()) closeFd(inW);
                }
            }
            if (iOut >= 0 && p[iOut].revents) readAvailable(outR, Which::Out);
            if (iErr >= 0 && p[iErr].revents) readAvailable(errR, Which::Err);
            if (iPid >= 0 && (p[iPid].revents & POLLIN)) exited = true;
            if (pidfd < 0 && exitedNow()) exited = true;
        }
        // The child has ended: everything it wrote is in the pipes now. Take that,
        // without waiting for processes it may have left behind holding them open.
        closeFd(inW);
        if (outR >= 0) readAvailable(outR, Which::Out);
        if (errR >= 0) readAvailable(errR, Which::Err);
        // Still open here means another process holds the writing end. We stop listening and
        // deliver any unfinished line as the last one.
        if (outR >= 0) {
            closeFd(outR);
            endOfStream(Which::Out);
        }
        if (errR >= 0) {
            closeFd(errR);
            endOfStream(Which::Err);
        }

        int st = 0;
        {
            // Under the lock, so that sendSignal never hits a pid already given back.
            std::lock_guard lk(mu);
            pid_t w;
            do {
                w = ::waitpid(pid, &st, 0);
            } while (w < 0 && errno == EINTR);
            reaped = true;
        }
        // fromWaitStatus builds a fresh status, so the timeout mark has to be carried across.
        bool timedOut = result.status.timedOut;
        result.status = TaskStatus::fromWaitStatus(st);
        result.status.timedOut = timedOut;
        result.pid = pid;

        TerminationHandler handler;
        {
            std::lock_guard lk(mu);
            handler = std::move(terminationHandler);
        }
        // Called without the lock, so the handler may use isRunning() or sendSignal() on this task
        // without deadlocking.
        if (handler) handler(result);
        {
            std::lock_guard lk(mu);
            // Set only after the handler has returned, so waiters on other threads wake up with
            // the handler's work finished.
            done = true;
        }
        cv.notify_all();
    }
};

Task::Task() : s_(std::make_shared<State>()) {}

Task::Task(std::string launchPath, std::vector<std::string> arguments) : Task() {
    s_->launchPath = std::move(launchPath);
    s_->arguments = std::move(arguments);
}

// Does not wait for a running child: the thread is joined if it has finished and detached
// otherwise.
Task::~Task() {
    if (!s_) return;
    std::lock_guard j(s_->joinMu);
    if (s_->collector.joinable()) {
        // The handler may destroy its own Task; a thread cannot join itself, so it is detached.
        if (s_->collectorId.load() == std::this_thread::get_id()) {
            s_->collector.detach();
        } else {
            std::unique_lock lk(s_->mu);
            if (s_->done) {
                lk.unlock();
                s_->collector.join();
            } else {
                // The thread keeps the state alive until it has reaped the child.
                lk.unlock();
                s_->collector.detach();
            }
        }
    }
}

// Leaves the source without a State; after that it can only be destroyed or assigned to.
Task::Task(Task&&) noexcept = default;
Task& Task::operator=(Task&& o) noexcept {
    if (this != &o) {
        // Moves the old State into a temporary, whose destructor joins or detaches the old
        // collector as usual.
        Task gone(std::move(*this));
        s_ = std::move(o.s_);
    }
    return *this;
}

void Task::setLaunchPath(std::string path) { s_->launchPath = std::move(path); }
void Task::setArguments(std::vector<std::string> args) { s_->arguments = std::move(args); }
void Task::setArgv0(std::string name) { s_->argv0 = std::move(name); }
const std::string& Task::launchPath() const { return s_->launchPath; }
const std::vector<std::string>& Task::arguments() const { return s_->arguments; }

void Task::inheritEnvironment() { s_->envMode = State::EnvMode::Inherit; }
void Task::setEnvironment(std::map<std::string, std::string> env) {
    s_->envMode = State::EnvMode::Replace;
    s_->envReplace = std::move(env);
}
void Task::setEnvironmentWhitelist(std::vector<std::string> names) {
    s_->envMode = State::EnvMode::Whitelist;
    s_->envWhitelist = std::move(names);
}
void Task::setEnvironmentVariable(const std::string& name, std::optional<std::string> value) {
    // Drops an earlier override of the same name, so the last call wins, whether it sets or
    // removes.
    std::erase_if(s_->envOverrides, [&](auto& e) { return e.first == name; });
    s_->envOverrides.emplace_back(name, std::move(value));
}
std::vector<std::string> Task::childEnvironment() const { return s_->buildEnvironment(); }

void Task::setCurrentDirectory(std::string dir) { s_->cwd = std::move(dir); }

void Task::setStandardInput(Stream s) {
    s_->inMode = s;
    s_->inText.reset();
    s_->inFd = -1;
}
void Task::setStandardInputText(std::string text) {
    s_->inMode = Stream::Collect;  // a pipe we feed
    s_->inText = std::move(text);
    s_->inFd = -1;
}
void Task::setStandardInputDescriptor(int fd) {
    // launch() looks at the descriptor before the mode, so Inherit matters only when the
    // descriptor is negative.
    s_->inMode = Stream::Inherit;
    s_->inText.reset();
    s_->inFd = fd;
}
void Task::setStandardOutput(Stream s) {
    // Sending output to itself has no meaning, so ToStdout falls back to collecting.
    s_->outMode = s == Stream::ToStdout ? Stream::Collect : s;
    s_->outFd = -1;
}
void Task::setStandardError(Stream s) {
    s_->errMode = s;
    s_->errFd = -1;
}
void Task::setStandardOutputDescriptor(int fd) {
    s_->outMode = Stream::Inherit;
    s_->outFd = fd;
}
void Task::setStandardErrorDescriptor(int fd) {
    s_->errMode = Stream::Inherit;
    s_->errFd = fd;
}
void Task::setCollectOutput(bool collect) { s_->collect = collect; }
void Task::setLineHandler(LineHandler h) { s_->lineHandler = std::move(h); }
void Task::setDataHandler(DataHandler h) { s_->dataHandler = std::move(h); }
void Task::setTerminationHandler(TerminationHandler h) {
    // Locked because the collector takes the handler under the same lock; one set after that point
    // is not called.
    std::lock_guard lk(s_->mu);
    s_->terminationHandler = std::move(h);
}
void Task::passDescriptor(int parentFd, int childFd) { s_->passed.emplace_back(parentFd, childFd); }
void Task::setProcessGroup(pid_t pgid) { s_->pgid = pgid; }
void Task::setTimeout(std::chrono::milliseconds limit, int signal) {
    s_->timeout = limit;
    s_->timeoutSignal = signal;
}

// Prepares the descriptors, the attributes and the argument arrays, spawns, then starts the
// collector. A failure before or at the spawn leaves launched false.
std::expected<void, MLError> Task::launch() {
    State& s = *s_;
    if (s.launched) return std::unexpected(MLError(kPOSIXErrorDomain, EALREADY, "task already launched"));
    if (s.launchPath.empty()) return std::unexpected(MLError(kPOSIXErrorDomain, EINVAL, "no launch path"));
    for (auto& [from, to] : s.passed)
        if (to < 3 || from < 0)
            return std::unexpected(MLError(kPOSIXErrorDomain, EBADF, "descriptors 0-2 are given through the streams"));

    std::vector<int> toClose;  // child's ends, closed here after the spawn
    // Closes whatever has been opened so far. The error code arrives by value, so these closes
    // cannot change it.
    auto fail = [&](int err, const std::string& what) {
        for (int fd : toClose) ::close(fd);
        closeFd(s.inW);
        closeFd(s.outR);
        closeFd(s.errR);
        closeFd(s.callerIn);
        closeFd(s.callerOut);
        closeFd(s.callerErr);
        return std::unexpected(posixError(err, what));
    };

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    struct FaGuard {
        posix_spawn_file_actions_t* f;
        ~FaGuard() { posix_spawn_file_actions_destroy(f); }
    } faGuard{&fa};

    // Every descriptor the child gets comes from one at `lowest` or above, and every
    // place it goes to is below that.
    int highest = 2;
    // With a descriptor passed to child number 5, lowest is 6; with none passed it is 3, just
    // above the standard streams.
    for (auto& pd : s.passed) highest = std::max(highest, pd.second);
    const int lowest = highest + 1;
    // Works on a duplicate, so the caller's own descriptor stays open and keeps its number.
    auto lifted = [&](int fd) {
        int n = fcntl(fd, F_DUPFD_CLOEXEC, lowest);
        if (n >= 0) toClose.push_back(n);
        return n;
    };
    int inFd = s.inFd, outFd = s.outFd, errFd = s.errFd;
    if ((inFd >= 0 && (inFd = lifted(inFd)) < 0) || (outFd >= 0 && (outFd = lifted(outFd)) < 0) ||
        (errFd >= 0 && (errFd = lifted(errFd)) < 0))
        return fail(errno, "descriptor");
    std::vector<std::pair<int, int>> passed;
    for (auto& [from, to] : s.passed) {
        int n = lifted(from);
        if (n < 0) return fail(errno, "descriptor");
        passed.emplace_back(n, to);
    }

    // Standard input.
    int childOut = -1;
    // Text comes first, then a given descriptor, then the mode. Inherit without a descriptor adds
    // no action, and the child keeps our standard input.
    if (s.inText) {
        int p[2];
        if (!makePipe(p, lowest)) return fail(errno, "pipe");
        toClose.push_back(p[0]);
        s.inW = p[1];
        // Only our end becomes non-blocking; the child's end of the pipe has its own flags and
        // reads normally.
        fcntl(s.inW, F_SETFL, O_NONBLOCK);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    } else if (inFd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, inFd, 0);
    } else if (s.inMode == Stream::CallerPipe) {
        int p[2];
        if (!makePipe(p, lowest)) return fail(errno, "pipe");
        toClose.push_back(p[0]);
        s.callerIn = p[1];
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    } else if (s.inMode == Stream::Null || s.inMode == Stream::Collect) {
        // Collect without text has nothing to feed, so the child gets an empty input.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }

    // Standard output.
    if (outFd >= 0) {
        childOut = outFd;
    } else if (s.outMode == Stream::Collect || s.outMode == Stream::CallerPipe) {
        int p[2];
        if (!makePipe(p, lowest)) return fail(errno, "pipe");
        toClose.push_back(p[1]);
        childOut = p[1];
        if (s.outMode == Stream::Collect) {
            s.outR = p[0];
            fcntl(s.outR, F_SETFL, O_NONBLOCK);
        } else {
            s.callerOut = p[0];
        }
    }
    if (childOut >= 0)
        posix_spawn_file_actions_adddup2(&fa, childOut, 1);
    else if (s.outMode == Stream::Null)
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);

    // Standard error.
    if (errFd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    } else if (s.errMode == Stream::ToStdout) {
        // Error shares the output's descriptor, which keeps both in one stream in the order
        // written. When output is plainly inherited there is no such descriptor, and the child's
        // number 1 is duplicated instead.
        if (childOut >= 0)
            posix_spawn_file_actions_adddup2(&fa, childOut, 2);
        else if (s.outMode == Stream::Null)
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else if (s.errMode == Stream::Collect || s.errMode == Stream::CallerPipe) {
        int p[2];
        if (!makePipe(p, lowest)) return fail(errno, "pipe");
        toClose.push_back(p[1]);
        if (s.errMode == Stream::Collect) {
            s.errR = p[0];
            fcntl(s.errR, F_SETFL, O_NONBLOCK);
        } else {
            s.callerErr = p[0];
        }
        posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    } else if (s.errMode == Stream::Null) {
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }

    for (auto& [from, to] : passed) posix_spawn_file_actions_adddup2(&fa, from, to);
    // Nothing leaks into the child but what it is given.
    for (int fd = 3; fd < lowest; ++fd)
        if (std::none_of(passed.begin(), passed.end(), [&](auto& pd) { return pd.second == fd; }))
            posix_spawn_file_actions_addclose(&fa, fd);
    // Has to follow the duplications, whose sources lie in this range. With number 5 passed and
    // lowest 6, the child closes 3 and 4 above and everything from 6 here.
    posix_spawn_file_actions_addclosefrom_np(&fa, lowest);
    // Changes the directory in the child only; ours stays as it is.
    if (!s.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, s.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    struct AttrGuard {
        posix_spawnattr_t* a;
        ~AttrGuard() { posix_spawnattr_destroy(a); }
    } attrGuard{&attr};
    // The child starts with no signal blocked and default handling, whatever the launching thread
    // has blocked or ignored. The sets below take effect only through these flags.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (s.pgid) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, *s.pgid);
    }
    posix_spawnattr_setflags(&attr, flags);

    // envp holds pointers into these strings, so they must stay alive and unchanged until the
    // spawn returns.
    std::vector<std::string> envStrings = s.buildEnvironment();
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = s.argv0.value_or(s.launchPath);
    std::vector<char*> argv;
    argv.push_back(arg0.data());
    for (auto& a : s.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // A bare name is searched for in PATH; a name with a slash is used as a path.
    int rc = s.launchPath.find('/') == std::string::npos
                 ? posix_spawnp(&pid, s.launchPath.c_str(), &fa, &attr, argv.data(), envp.data())
                 : posix_spawn(&pid, s.launchPath.c_str(), &fa, &attr, argv.data(), envp.data());
    if (rc != 0) return fail(rc, "cannot start " + s.launchPath);
    // Our copies of the child's ends must go: while we held a writing end, the output pipe would
    // never report end of file.
    for (int fd : toClose) ::close(fd);
    toClose.clear();

    s.pid = pid;
    // The child has not been reaped yet, so its pid cannot have been reused. The State now owns
    // the descriptor and closes it.
    s.pidfd = pidfdOpen(pid).release();
    s.result.pid = pid;
    {
        std::lock_guard lk(s.mu);
        s.launched = true;
    }
    // The thread's own reference keeps the State valid after the Task is gone. It starts last
    // because it reads pid and pidfd without the lock.
    auto keep = s_;
    s.collector = std::thread([keep] { keep->collectLoop(); });
    return {};
}

// Returns a reference into the State, not a copy. Before launch() it returns the untouched default
// result at once.
const TaskResult& Task::waitUntilExit() {
    // From the termination handler itself: the child is reaped and the result complete.
    if (s_->collectorId.load() == std::this_thread::get_id()) return s_->result;
    std::unique_lock lk(s_->mu);
    if (!s_->launched) return s_->result;
    s_->cv.wait(lk, [&] { return s_->done; });
    lk.unlock();
    {
        // Several threads may wait together; the first one joins, and the others then find nothing
        // left to join.
        std::lock_guard j(s_->joinMu);
        if (s_->collector.joinable()) s_->collector.join();
    }
    return s_->result;
}

// Gives nullopt if the task was not launched or the deadline passes first. The child is not
// signalled and can be waited for again.
std::optional<TaskResult> Task::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(s_->mu);
    if (!s_->launched) return std::nullopt;
    if (!s_->cv.wait_until(lk, deadline, [&] { return s_->done; })) return std::nullopt;
    lk.unlock();
    return waitUntilExit();
}

// The error covers a failed start only; a non-zero exit code or a death by signal is a normal
// result, found in its status.
std::expected<TaskResult, MLError> Task::run() {
    auto l = launch();
    if (!l) return std::unexpected(l.error());
    return waitUntilExit();
}

bool Task::hasLaunched() const {
    std::lock_guard lk(s_->mu);
    return s_->launched;
}

bool Task::isRunning() const {
    std::lock_guard lk(s_->mu);
    // Turns false as soon as the child is reaped, which can be before waitUntilExit() returns.
    return s_->launched && !s_->reaped;
}

pid_t Task::processIdentifier() const { return s_->pid; }
int Task::processDescriptor() const { return s_->pidfd; }

bool Task::sendSignal(int sig) {
    std::lock_guard lk(s_->mu);
    // Once reaped the pid may belong to someone else: never signal it then.
    if (!s_->launched || s_->reaped) return false;
    // The collector reaps under the same lock, so the pid still belongs to our child during this
    // call.
    return ::kill(s_->pid, sig) == 0;
}
bool Task::terminate() { return sendSignal(SIGTERM); }
bool Task::interrupt() { return sendSignal(SIGINT); }

// Passes ownership of the pipe end to the caller, who must close it. A second call, or a stream
// not set to CallerPipe, gives -1.
int Task::takeStandardInput() { return std::exchange(s_->callerIn, -1); }
int Task::takeStandardOutput() { return std::exchange(s_->callerOut, -1); }
int Task::takeStandardError() { return std::exchange(s_->callerErr, -1); }

// Runs argv[0] with the remaining elements as arguments and blocks until it ends. Without input
// the child reads from /dev/null.
std::expected<TaskResult, MLError> Task::run(const std::vector<std::string>& argv, std::optional<std::string> input) {
    if (argv.empty()) return std::unexpected(MLError(kPOSIXErrorDomain, EINVAL, "no program"));
    Task t(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    if (input) t.setStandardInputText(std::move(*input));
    return t.run();
}

std::vector<std::string> Task::lines(std::string_view text, bool dropEmpty) {
    std::vector<std::string> out = splitLines(text, CarriageReturn::keep);
    // Removes empty lines wherever they occur, not only at the end.
    if (dropEmpty) std::erase_if(out, [](const std::string& line) { return line.empty(); });
    return out;
}

}  // namespace platform
