#include "agent/Agent.h"

#include "agent/CallerCheck.h"
#include "agent/ChildEnvironment.h"
#include "agent/CommandReader.h"
#include "agent/FileMode.h"
#include "agent/WakeMode.h"
#include "platform/LogChannel.h"
#include "platform/base/Posix.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mlagent {
namespace {

// The process id of the latest attempt to start a command: 0 before the first,
// -1 after a failed one. Read by the quit path to decide on the hang-up.
std::atomic<pid_t> gLastChild{0};
// Set once the quit path runs, so that the command loop no longer answers a
// command that the hang-up ends.
std::atomic<bool> gQuitting{false};
// The starter of the agent; a change of parent means the starter has gone.
pid_t gOriginalParent = 0;
// /dev/null for the commands' standard input when the agent's own is not its
// command pipe (-1: the commands keep the pipe). A socket there would make
// bash read start-up files, and anything else is the caller's, not ours.
int gCommandInput = -1;

void writeAll(int fd, const void* data, std::size_t size) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void writeText(int fd, const std::string& s) { writeAll(fd, s.data(), s.size()); }

void sleepSeconds(unsigned seconds) {
    timespec left{static_cast<time_t>(seconds), 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

// "****FAILED****: result=%d errno=%d (%s)\n", in one write.
void writeFailureLine(int result, int messageErrno) {
    char line[256];
    int current = errno;
    std::snprintf(line, sizeof line, "****FAILED****: result=%d errno=%d (%s)\n", result, current,
                  std::strerror(messageErrno));
    writeAll(2, line, std::strlen(line));
}

void reportCommandFailure(const std::string& command, int result, int error) {
    writeAll(1, "/bin/bash -c", 12);
    writeText(1, command);
    writeAll(1, "\n", 1);
    // The pause lets the client take in the output pipe before the error line.
    sleepSeconds(2);
    writeFailureLine(result, error);
}

[[noreturn]] void onQuitSignal() {
    gQuitting = true;
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    char line[160];
    std::snprintf(line, sizeof line, "Total Resources used-- I/O blocks in: %li I/O blocks out: %li", usage.ru_inblock,
                  usage.ru_oublock);
    platform::LogChannel::writeSystemLog(platform::LogLevel::Info, line);
    if (gLastChild.load() != 0) {
        sleepSeconds(2);
        // Only ever our own group: when the agent could not lead a group of its
        // own, the group is its starter's and must not be hung up.
        if (::getpgrp() == ::getpid()) ::kill(-::getpid(), SIGHUP);
    }
    ::_exit(0);
}

// The signal the kernel sends when the starter goes. It is sent as well when
// only the starter's thread that started the agent ends, so it is not the quit
// signal itself: it leads to the quit only when the starter has really gone.
int parentDeathSignal() { return SIGRTMIN + 1; }

bool orphaned();

// The quit signal stays blocked in every thread and is taken here, so that the
// quit path can log and sleep outside a signal handler.
void quitWaiter() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, parentDeathSignal());
    for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        if (sig == SIGQUIT || (sig == parentDeathSignal() && orphaned())) onQuitSignal();
    }
}

void stopWatcher(int controlFd) {
    char buffer[kCommandBufferSize];
    for (;;) {
        ssize_t n = ::read(controlFd, buffer, kCommandBufferSize - 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buffer[n] = '\0';
        // One read holding the stop word and nothing else.
        if (static_cast<std::size_t>(n) == sizeof kStopWord - 1 &&
            std::memcmp(buffer, kStopWord, sizeof kStopWord - 1) == 0) {
            ::kill(::getpid(), SIGQUIT);
            return;
        }
    }
}

bool orphaned() {
    pid_t parent = ::getppid();
    return parent == 1 || parent != gOriginalParent;
}

void orphanWatcher() {
    while (!orphaned()) sleepSeconds(120);
    ::kill(::getpid(), SIGQUIT);
}

void watchParent() {
    // The kernel tells us at once when the starter ends, also when a subreaper
    // and not the first process takes the agent over; the 120 s look at the
    // parent stays as the fallback.
    ::prctl(PR_SET_PDEATHSIG, parentDeathSignal());
    if (orphaned()) ::kill(::getpid(), SIGQUIT);
    std::thread(orphanWatcher).detach();
}

void closeDescriptorsFrom3Except(int keep) {
    auto closeRange = [](unsigned first, unsigned last) {
        if (first > last) return;
        if (::syscall(SYS_close_range, first, last, 0) == 0) return;
        long max = ::sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 65536) max = 65536;
        for (long fd = first; fd <= static_cast<long>(std::min<unsigned>(last, max)); ++fd)
            ::close(static_cast<int>(fd));
    };
    if (keep >= 3) {
        closeRange(3, static_cast<unsigned>(keep) - 1);
        closeRange(static_cast<unsigned>(keep) + 1, ~0U);
    } else {
        closeRange(3, ~0U);
    }
}

void runCommand(const std::string& command, const std::vector<std::string>& environment) {
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char bash[] = "bash", noProfile[] = "--noprofile", noRc[] = "--norc", dashC[] = "-c";
    char* argv[] = {bash, noProfile, noRc, dashC, const_cast<char*>(command.c_str()), nullptr};

    // The child reports a failed exec through this pipe; it closes on a good one.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        gLastChild = -1;
        writeText(2, "MLAgent could not fork process \n");
        reportCommandFailure(command, -1, e);
        return;
    }
    platform::UniqueFd reportRead(report[0]), reportWrite(report[1]);
    errno = 0;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGHUP, SIG_DFL);
        // A starter that ignores broken pipes must not pass that on to commands.
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::geteuid() == 0) {
            // Root in full: no group of the caller stays with the command.
            ::setgroups(0, nullptr);
            ::setgid(0);
        }
        ::setuid(::geteuid());
        if (gCommandInput >= 0) ::dup2(gCommandInput, 0);
        closeDescriptorsFrom3Except(reportWrite.get());
        ::execve("/bin/bash", argv, envp.data());
        int e = errno;
        writeAll(reportWrite.get(), &e, sizeof e);
        ::_exit(127);
    }
    gLastChild = pid;
    reportWrite.reset();
    if (pid < 0) {
        int e = errno;
        writeText(2, "MLAgent could not fork process \n");
        reportCommandFailure(command, -1, e);
        return;
    }
    int execErrno = 0;
    ssize_t got;
    do {
        got = ::read(reportRead.get(), &execErrno, sizeof execErrno);
    } while (got < 0 && errno == EINTR);
    reportRead.reset();

    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    if (gQuitting) {
        // The quit path ends the process; nothing more is answered.
        for (;;) ::pause();
    }
    if (got == static_cast<ssize_t>(sizeof execErrno)) {
        errno = 0;
        reportCommandFailure(command, -1, execErrno);
    } else if (status == 0) {
        writeAll(1, kDoneMarker, sizeof kDoneMarker - 1);
    } else {
        reportCommandFailure(command, status, errno);
    }
}

bool parseStartupLine(const std::string& line, int fds[3]) {
    const char* p = line.c_str();
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(p, &end, 0);
        if (end == p || errno != 0 || v < 0 || v > 1 << 20) return false;
        fds[i] = static_cast<int>(v);
        p = end;
    }
    return true;
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

// The starter's own open file under `fd`, duplicated into this process. pkexec,
// which becomes the agent, passes only 0 to 2 on, so a client behind it names
// its own end of the control pipe and keeps it open until the agent has
// answered. pidfd_getfd takes the very open file, with the access the starter
// has to it: nothing the starter could not hand over itself, unlike reopening
// /proc/PID/fd/N, which as root would open the file anew with root's rights.
int descriptorFromParent(int fd) {
#if defined(SYS_pidfd_getfd)
    platform::UniqueFd pidfd = platform::pidfdOpen(gOriginalParent);
    if (!pidfd) return -1;
    // Still our parent after the pidfd was taken: the pidfd is the starter's,
    // not that of a later process given its number.
    if (::getppid() != gOriginalParent) {
        errno = ESRCH;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0));
#else
    (void)fd;
    errno = ENOSYS;
    return -1;
#endif
}

bool isPipe(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

void writeStartFailure(const char* what) {
    char text[160];
    std::snprintf(text, sizeof text, "MLAgent %i could not take its pipes: %s \n", ::getpid(), what);
    writeAll(2, text, std::strlen(text));
}

// The refusal of a command that no part of may run: a line saying why, then
// the failure line.
void refuseCommand(const char* why, int error) {
    char text[96];
    std::snprintf(text, sizeof text, "MLAgent refused a command %s \n", why);
    writeAll(2, text, std::strlen(text));
    errno = 0;
    writeFailureLine(-1, error);
}

int commandMode() {
    const bool root = ::geteuid() == 0;
    // Who the caller is comes first: until it has passed, the agent takes,
    // opens and writes nothing but its refusal on its own error output, which
    // the caller gave it.
    if (root) {
        if (auto refusal = refusalForCaller(::getuid(), gOriginalParent)) {
            writeText(2, *refusal);
            errno = EPERM;
            writeFailureLine(256, EPERM);
            return 1;
        }
    }
    if (const char* value = std::getenv("STDIN_PIPE_READ_FD")) {
        int fd = std::atoi(value);
        if (fd != 0) ::dup2(fd, 0);
    }
    CommandReader reader(0);
    std::string line;
    int fds[3];
    // Without three descriptor numbers nothing can be answered: the client sees
    // an empty answer and takes it as a failed start.
    if (reader.readStartupLine(line) < 0 || !parseStartupLine(line, fds)) return 1;
    // A named descriptor this process does not have is the starter's; which
    // ones those are is settled before any is taken, so that a copy taken
    // cannot pass for another named number. All are in hand before the
    // answer: the client lets go of its ends once it has the process id.
    // Only a caller that is root itself (pkexec's start) has its pipes taken,
    // from the parent that started the agent, and only pipes: a setuid start
    // passes its descriptors on, and nothing else of a parent is ours to use.
    const bool mayTake = root && ::getuid() == 0;
    bool taken[3];
    platform::UniqueFd copies[3];  // what was taken from the starter
    for (int i = 0; i < 3; ++i) taken[i] = !isOpen(fds[i]);
    for (int i = 0; i < 3; ++i) {
        if (!taken[i]) continue;
        if (!mayTake) {
            writeStartFailure(std::strerror(EBADF));
            return 1;
        }
        const int named = fds[i];
        copies[i].reset(descriptorFromParent(named));
        fds[i] = copies[i].get();
        if (fds[i] < 0 || !isPipe(fds[i])) {
            char what[64];
            if (fds[i] < 0)
                std::snprintf(what, sizeof what, "%s", std::strerror(errno));
            else
                std::snprintf(what, sizeof what, "descriptor %i is not a pipe", named);
            writeStartFailure(what);
            return 1;
        }
    }
    const int outFd = fds[0], errFd = fds[1], controlFd = fds[2];
    const bool outTaken = taken[0], errTaken = taken[1];
    // The stop watcher reads the control pipe for as long as the agent lives.
    copies[2].release();
    if (outFd != 1 && ::dup2(outFd, 1) < 0) return 1;
    if (errFd != 2 && ::dup2(errFd, 2) < 0) return 1;
    // Copies taken from the starter are ours alone; 1 and 2 now hold them.
    copies[0].reset();
    copies[1].reset();

    char pidText[32];
    std::snprintf(pidText, sizeof pidText, "%i", ::getpid());
    writeAll(1, pidText, std::strlen(pidText));

    if (!root) {
        // Without root rights the agent can do nothing its caller cannot.
        char text[96];
        std::snprintf(text, sizeof text, "MLAgent %i is not running as root. \n", ::getpid());
        writeAll(2, text, std::strlen(text));
        writeFailureLine(256, errno);
        return 1;
    }

    if (!isPipe(0)) gCommandInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    std::thread(stopWatcher, controlFd).detach();
    watchParent();

    const std::vector<std::string> environment = childEnvironment(environ, ::getuid() == 0);
    std::string command;
    for (;;) {
        auto result = reader.next(command);
        if (result == CommandReader::Result::EndOfInput) break;
        if (result == CommandReader::Result::TooLong) {
            char why[64];
            std::snprintf(why, sizeof why, "of more than %zu bytes", kCommandBufferSize - 1);
            refuseCommand(why, E2BIG);
            continue;
        }
        if (result == CommandReader::Result::HoldsNul) {
            refuseCommand("holding a NUL byte", EINVAL);
            continue;
        }
        runCommand(command, environment);
    }
    if (outFd != 1 && !outTaken) ::close(outFd);
    if (errFd != 2 && !errTaken) ::close(errFd);
    ::close(1);
    ::close(2);
    return 0;
}

}  // namespace

int agentMain(int argc, char** argv) {
    // Root's unlock and lock of the agent's own file: nothing of command mode.
    if (argc == 3 && isFileModeWord(argv[1])) return fileModeVerb(argv[1], argv[2]);
    gOriginalParent = ::getppid();
    ::setpgid(0, 0);
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    sigaddset(&quit, parentDeathSignal());
    ::pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    std::thread(quitWaiter).detach();
    ::signal(SIGHUP, SIG_IGN);

    if (argc == 1) return commandMode();
    if (argc == 3) return wakeMode(argv[1], argv[2]);
    return 1;
}

}  // namespace mlagent
