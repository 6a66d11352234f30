/*
 * Starts MLCopy as a child with a controlled environment and collects its output through two
 * pipes. The constructor spawns the process; waitForOutput and wait both read through pump, which
 * appends to the collected text and closes a pipe at its end. An exit status below zero means that
 * the child has not been reaped yet, and the destructor relies on this to decide whether to kill
 * it. The text from out() and err() is complete only after wait().
 */
#include "tests/support/CopyEngineRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace mlcopytest {

fs::path mlcopyPath() { return fs::path(ML_BUNDLE_DIR) / "Contents/MacOS/MLCopy"; }

void writePlatformConfig(const fs::path& file, platform::plist::Dict entries, bool trusted) {
    if (trusted) {
        // The link is resolved because the entry must be the test program's real path; it replaces
        // any TrustedParents the caller passed.
        std::string self = fs::read_symlink("/proc/self/exe").string();
        entries.set("TrustedParents", platform::plist::Value(platform::plist::Array{self}));
    }
    auto written = platform::plist::writeFile(file.string(), platform::plist::Value(std::move(entries)));
    if (!written) throw std::runtime_error("cannot write " + file.string());
}

PlatformConfig::PlatformConfig(bool trusted, const std::string& systemVersion) : dir_("mlcopycfg") {
    file_ = dir_.path() / "platform.plist";
    writePlatformConfig(
        file_, platform::plist::Dict{{"SystemVersion", systemVersion}, {"LogFile", (dir_.path() / "log.txt").string()}},
        trusted);
}

CopyProcess::CopyProcess(const std::vector<std::string>& args, const PlatformConfig* config,
                         const std::vector<std::string>& environment) {
    int o[2], e[2];
    // Close-on-exec keeps the child from holding spare pipe ends; the dup2 actions below give it
    // plain copies as descriptors 1 and 2.
    if (pipe2(o, O_CLOEXEC) || pipe2(e, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    // Group 0 makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&at, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> env;
    for (char** p = environ; *p; ++p) {
        // The lengths 20 and 21 take in the equals sign, so only these exact names are dropped.
        if (!strncmp(*p, "MIRRORLARK_PLATFORM=", 20) || !strncmp(*p, "MLCOPY_EXIT_PAUSE_MS=", 21)) continue;
        env.emplace_back(*p);
    }
    env.push_back("MLCOPY_EXIT_PAUSE_MS=10");
    env.push_back("MIRRORLARK_PLATFORM=" +
                  (config ? config->path().string() : std::string("/nonexistent/platform.plist")));
    for (const std::string& entry : environment) {
        // The name keeps its equals sign: "TZ=UTC" gives "TZ=", which does not match "TZDIR=/x".
        // Each entry must contain one, or the empty name would match every variable.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&name](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        env.push_back(entry);
    }
    // The pointers lead into the strings of env, which must not change from here until the spawn.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = mlcopyPath().string();
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, &at, av.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    // While the parent held a write end, reading would never reach the end of the output.
    close(o[1]);
    close(e[1]);
    outFd_ = o[0];
    errFd_ = e[0];
    if (rc != 0) throw std::runtime_error(std::string("spawn MLCopy: ") + strerror(rc));
}

CopyProcess::~CopyProcess() {
    // Once wait() has reaped the child its pid may belong to another process, so it is not
    // signalled then.
    if (status_ < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

void CopyProcess::pump(int timeoutMs) {
    pollfd p[2];
    int n = 0;
    if (outFd_ >= 0) p[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) p[n++] = {errFd_, POLLIN, 0};
    if (!n) return;
    if (poll(p, n, timeoutMs) <= 0) return;
    char buf[65536];
    for (int i = 0; i < n; ++i) {
        // A hang-up is read as well: data may remain, and the read that returns 0 is what closes
        // the pipe.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t k = read(p[i].fd, buf, sizeof buf);
        bool isOut = p[i].fd == outFd_;
        if (k > 0)
            (isOut ? out_ : err_).append(buf, static_cast<size_t>(k));
        else {
            close(p[i].fd);
            (isOut ? outFd_ : errFd_) = -1;
        }
    }
}

bool CopyProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // The whole output so far is searched, so text that arrived before the call counts too.
    while (out_.find(text) == std::string::npos) {
        if (outFd_ < 0 || std::chrono::steady_clock::now() > end) return false;
        pump(50);
    }
    return true;
}

// Both pipes are drained before waitpid, because a child blocked on a full pipe would never exit.
// The status is kept, so a second call returns it again.
int CopyProcess::wait() {
    while (outFd_ >= 0 || errFd_ >= 0) pump(1000);
    if (status_ < 0) {
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
        // Death by a signal is reported as shells do: SIGKILL, 9, gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
}

mltest::CommandResult runCopy(const std::vector<std::string>& args, const PlatformConfig* config) {
    CopyProcess p(args, config);
    mltest::CommandResult r;
    r.status = p.wait();
    r.out = p.out();
    r.err = p.err();
    return r;
}

long copiedItems(const std::string& out) {
    std::smatch m;
    // The pattern needs both blanks after "Copied"; "Copied  12 items totaling" gives 12.
    static const std::regex re("Copied  ([0-9]+) items totaling");
    if (!std::regex_search(out, m, re)) return -1;
    return std::stol(m[1]);
}

}  // namespace mlcopytest
