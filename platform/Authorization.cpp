/*
 * Builds command lines that run a program as root and starts them, either with its own fork and
 * exec (spawn) or through Task (run, preAuthorize, installFile). privilegedCommandLine() puts
 * pkexec in front when the process is not root, and spawn() and run() both go through it. Neither
 * needs preAuthorize() first, since pkexec asks polkit itself. authorized_ remembers the last
 * answer for this object: preAuthorize() and run() update it, while spawn() neither reads nor
 * changes it.
 */
#include "platform/Authorization.h"

#include "platform/Config.h"
#include "platform/Processes.h"
#include "platform/base/Posix.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

extern char** environ;

namespace platform {

namespace {

// Marks every descriptor from 3 on close-on-exec (async-signal-safe: runs in the
// forked child).
void closeOnExecFrom3() {
    // Descriptors are marked rather than closed, because the child still needs its report pipe
    // until the exec. The loop below does the same work one by one where the kernel refuses the
    // call.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    long max = ::sysconf(_SC_OPEN_MAX);
    // sysconf() gives -1 when there is no fixed limit; the cap keeps the loop bounded then and for
    // very large limits.
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// The helper's path: a setuid program never takes it from a configuration the
// caller chose.
std::string helperPath(std::string_view key, const char* fixed) {
    if (::getuid() == ::geteuid()) {
        std::string p = Config::shared().string(key);
        if (!p.empty()) return p;
    }
    return fixed;
}

// The code is pkexec's exit status, so a caller can tell a dismissed dialog (126) from a missing
// authorization (127).
MLError refusal(int code) {
    return MLError("Authorization", code, "The request for administrator rights was refused.");
}

// Makes the folder, writes standard input into a temporary file beside the
// target, flushes it, renames it over the target and flushes the folder (the
// same rule as an atomic write in this process); "$1" is the folder, "$2" the
// target.
constexpr const char* kInstallScript =
    "set -eu\n"
    "umask 022\n"
    "mkdir -p -m 755 -- \"$1\"\n"
    "tmp=$(mktemp -- \"$1/.install.XXXXXX\")\n"
    "trap 'rm -f -- \"$tmp\"' EXIT\n"
    "cat > \"$tmp\"\n"
    "chown 0:0 -- \"$tmp\"\n"
    "chmod 644 -- \"$tmp\"\n"
    "sync -- \"$tmp\"\n"
    "mv -f -T -- \"$tmp\" \"$2\"\n"
    "trap - EXIT\n"
    "sync -- \"$1\" || :\n";

}  // namespace

bool Authorization::isRoot() { return ::geteuid() == 0; }

std::string Authorization::pkexecPath() { return helperPath("PkexecPath", "/usr/bin/pkexec"); }

std::string Authorization::pkcheckPath() { return helperPath("PkcheckPath", "/usr/bin/pkcheck"); }

std::vector<std::string> Authorization::privilegedCommandLine(const std::string& program,
                                                              const std::vector<std::string>& arguments) {
    std::vector<std::string> argv;
    if (!isRoot()) argv.push_back(pkexecPath());
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

std::vector<std::string> Authorization::preAuthorizationCommandLine() {
    // The start time makes the subject this very process, not whichever
    // process gets its number later.
    auto st = Processes::stat(::getpid());
    // Process 4242 of uid 1000, started at tick 98765, becomes "4242,98765,1000". The real uid is
    // used, not the effective one.
    std::string process =
        std::to_string(::getpid()) + "," + std::to_string(st ? st->startTicks : 0) + "," + std::to_string(::getuid());
    return {pkcheckPath(), "--action-id", kAuthorizationAction, "--process", process, "--allow-user-interaction"};
}

bool Authorization::preAuthorize() {
    // A yes is kept until free() or a refused run() clears it; a no is not kept, so the next call
    // asks again.
    if (authorized_) return true;
    if (isRoot()) return authorized_ = true;
    // Without pkexec nothing could use the right.
    if (::access(pkexecPath().c_str(), X_OK) != 0 || ::access(pkcheckPath().c_str(), X_OK) != 0)
        return authorized_ = false;
    auto r = Task::run(preAuthorizationCommandLine());
    // A pkcheck that could not be started counts as a refusal too.
    authorized_ = r && r->status.succeeded();
    return authorized_;
}

std::expected<pid_t, MLError> Authorization::spawn(const std::string& program,
                                                   const std::vector<std::string>& arguments, StandardDescriptors std,
                                                   const std::vector<int>& keepOpen) {
    // Checked before anything starts, so a refused call leaves no process behind. Root skips the
    // check because no pkexec stands in between.
    if (!isRoot())
        for (int fd : keepOpen)
            if (fd > 2)
                return std::unexpected(
                    MLError(kPOSIXErrorDomain, EBADF, "pkexec passes only standard input, output and error on"));
    return spawnProcess(privilegedCommandLine(program, arguments), std, keepOpen);
}

std::expected<pid_t, MLError> Authorization::spawnProcess(const std::vector<std::string>& argvIn,
                                                          StandardDescriptors std, const std::vector<int>& keepOpen) {
    if (argvIn.empty()) return std::unexpected(posixError(EINVAL));
    // execve() wants writable char pointers, so they point into this copy, which must not change
    // or go away before the exec. The array is built before the fork because the child of a
    // threaded process may not allocate memory.
    std::vector<std::string> argvText = argvIn;
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) return std::unexpected(posixError(errno));
    // A negative number stands for /dev/null; the one descriptor, open for reading and writing,
    // serves all three.
    const int in = std.in >= 0 ? std.in : devnull.get();
    const int out = std.out >= 0 ? std.out : devnull.get();
    const int err = std.err >= 0 ? std.err : devnull.get();
    const std::vector<int> keep = keepOpen;
    // The child reports a failed exec through this pipe (closed on a good exec).
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(posixError(errno));
    UniqueFd reportRead(report[0]), reportWrite(report[1]);
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(posixError(errno));
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        closeOnExecFrom3();
        // This has to follow the blanket marking, which would otherwise set the flag on these
        // descriptors again.
        for (int fd : keep) ::fcntl(fd, F_SETFD, 0);
        ::execve(argv[0], argv.data(), environ);
        // Saved first, because write() may change errno.
        int e = errno;
        (void)!::write(reportWrite.get(), &e, sizeof e);
        ::_exit(127);
    }
    devnull.reset();
    // The parent must drop its own write end, or the read below would never see the end of the
    // pipe after a good exec.
    reportWrite.reset();
    int childErrno = 0;
    ssize_t n;
    do n = ::read(reportRead.get(), &childErrno, sizeof childErrno);
    while (n < 0 && errno == EINTR);
    reportRead.reset();
    // A good exec closes the pipe and read() gives 0. A missing program sends one int, ENOENT,
    // which becomes the returned error.
    if (n == sizeof childErrno) {
        int status = 0;
        // The failed child is reaped here because the caller never learns its pid. After a good
        // start the caller gets the pid and has to wait for it.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return std::unexpected(posixError(childErrno));
    }
    return pid;
}

std::expected<TaskResult, MLError> Authorization::run(const std::string& program,
                                                      const std::vector<std::string>& arguments,
                                                      std::optional<std::string> input) {
    auto r = Task::run(privilegedCommandLine(program, arguments), std::move(input));
    if (!r) return r;
    // pkexec's refusal statuses: a program of ours that ends with one of them
    // behind pkexec counts as refused as well, which is a failure either way.
    if (!isRoot() && r->status.exited &&
        (r->status.exitCode == kPkexecNotAuthorized || r->status.exitCode == kPkexecDismissed)) {
        authorized_ = false;
        return std::unexpected(refusal(r->status.exitCode));
    }
    // Another status, even a failing one such as 1, does not count as a refusal: pkexec got past
    // the question of rights.
    if (!isRoot()) authorized_ = true;
    return r;
}

std::expected<void, MLError> Authorization::installFile(const std::string& path, const std::string& content) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // "sh" fills $0, so the folder is $1 and the path $2: "/etc/mirrorlark/allowed-users" gives
    // "/etc/mirrorlark" as $1, and a bare "list" gives ".". The content travels over standard
    // input, which keeps it out of the process list.
    auto r = run("/bin/sh", {"-c", kInstallScript, "sh", folder.empty() ? "." : folder, path}, content);
    if (!r) return std::unexpected(r.error());
    if (!r->status.succeeded()) {
        // The script runs with "set -e", so this is the text of the step that failed; its closing
        // newlines would only spoil the message.
        std::string text = r->err;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return std::unexpected(MLError(kPOSIXErrorDomain, r->status.shellStatus(),
                                       text.empty() ? "The file could not be written." : text, {{"Path", path}}));
    }
    return {};
}

}  // namespace platform
