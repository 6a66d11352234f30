#include "platform/Authorization.h"

#include "platform/Config.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform {

namespace {

// Marks every descriptor from 3 on close-on-exec (async-signal-safe: runs in the
// forked child).
void closeOnExecFrom3()
{
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

bool Authorization::isRoot() { return ::geteuid() == 0; }

std::string Authorization::pkexecPath()
{
    // A setuid program never takes its helper's path from a configuration the
    // caller chose.
    if (::getuid() == ::geteuid()) {
        std::string p = Config::shared().string("PkexecPath");
        if (!p.empty()) return p;
    }
    return "/usr/bin/pkexec";
}

bool Authorization::preAuthorize()
{
    if (authorized_) return true;
    if (isRoot()) return authorized_ = true;
    if (::access(pkexecPath().c_str(), X_OK) != 0) return authorized_ = false;
    auto r = Task::run({pkexecPath(), "/bin/true"});
    authorized_ = r && r->status.succeeded();
    return authorized_;
}

std::expected<pid_t, MLError> Authorization::spawn(const std::string& program, const std::vector<std::string>& arguments,
                                                   StandardDescriptors std, const std::vector<int>& keepOpen)
{
    std::vector<std::string> argv;
    if (!isRoot()) argv.push_back(pkexecPath());
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto pid = spawnProcess(argv, std, keepOpen);
    return pid;
}

std::expected<pid_t, MLError> Authorization::spawnProcess(const std::vector<std::string>& argvIn,
                                                          StandardDescriptors std, const std::vector<int>& keepOpen)
{
    if (argvIn.empty()) return std::unexpected(MLError("NSPOSIXErrorDomain", EINVAL, std::strerror(EINVAL)));
    std::vector<std::string> argvText = argvIn;
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return std::unexpected(MLError("NSPOSIXErrorDomain", errno, std::strerror(errno)));
    const int in = std.in >= 0 ? std.in : devnull;
    const int out = std.out >= 0 ? std.out : devnull;
    const int err = std.err >= 0 ? std.err : devnull;
    const std::vector<int> keep = keepOpen;
    // The child reports a failed exec through this pipe (closed on a good exec).
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(devnull);
        return std::unexpected(MLError("NSPOSIXErrorDomain", e, std::strerror(e)));
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(devnull);
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(MLError("NSPOSIXErrorDomain", e, std::strerror(e)));
    }
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        closeOnExecFrom3();
        for (int fd : keep) ::fcntl(fd, F_SETFD, 0);
        ::execve(argv[0], argv.data(), environ);
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(devnull);
    ::close(report[1]);
    int childErrno = 0;
    ssize_t n;
    do n = ::read(report[0], &childErrno, sizeof childErrno);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == sizeof childErrno) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(MLError("NSPOSIXErrorDomain", childErrno, std::strerror(childErrno)));
    }
    return pid;
}

std::expected<TaskResult, MLError> Authorization::run(const std::string& program,
                                                      const std::vector<std::string>& arguments,
                                                      std::optional<std::string> input)
{
    std::vector<std::string> argv;
    if (!isRoot()) argv.push_back(pkexecPath());
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto r = Task::run(argv, std::move(input));
    if (!r) return r;
    if (!isRoot() && r->status.exited &&
        (r->status.exitCode == kPkexecNotAuthorized || r->status.exitCode == kPkexecDismissed)) {
        authorized_ = false;
        return std::unexpected(MLError("Authorization", r->status.exitCode, "The request for administrator rights was refused."));
    }
    if (!isRoot()) authorized_ = true;
    return r;
}

}  // namespace platform
