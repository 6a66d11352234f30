/*
 * Starts a private SnapshotWarden process, talks to it over its Unix socket, and runs helper
 * programs and throw-away accounts for the tests. The Warden constructor writes the configuration
 * and allow list first, spawns the service with them, and returns once a connection succeeds; the
 * destructor stops the process. A request built by request() goes through rawRequest, which
 * encodes it, and rawExchange, which opens a connection for that one exchange, before the reply is
 * decoded. runWith collects a program's output through two pipes and ends it if it overruns its
 * time.
 */
#include "snapshots/tests/WardenFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace snaptest {

namespace plist = platform::plist;

fs::path wardenProgram() { return fs::path(ML_BUNDLE_DIR) / "Contents/XPCServices/SnapshotWarden"; }
fs::path toolProgram() { return fs::path(ML_BUNDLE_DIR) / "Contents/Helpers/MLSnapshotUtil"; }
fs::path launcherProgram() { return fs::path(ML_BUILD_DIR) / "snapshots/mlsnapshot_test_launcher"; }

platform::UniqueFd connectTo(const fs::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the zeroed array, so the path keeps its terminating null.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A failed connect drops the descriptor, so callers need only test whether it is set.
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
}

namespace {

// The pointers lead into the strings of v, so v must outlive them and stay unchanged until the
// spawn. The closing nullptr ends the list, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Reads until every writer has closed the pipe. A read error ends the loop as well, and what came
// before it is kept.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
}

}  // namespace

Warden::Warden(plist::Dict extraConfig) : dir_("mlwarden") {
    ::chmod(dir_.path().c_str(), 0755);
    socket_ = dir_ / "warden.sock";
    config_ = dir_ / "platform.plist";
    allowList_ = dir_ / "allowed-users";
    // The list must exist with a fixed mode, whatever the umask: the service tests expect a list
    // that others can write to be refused.
    mltest::writeFile(allowList_, "");
    ::chmod(allowList_.c_str(), 0644);
    plist::Value cfg = plist::Value(plist::Dict());
    cfg.set("SnapshotSocket", socket_.string());
    cfg.set("AllowedUsersFile", allowList_.string());
    cfg.set("TrustedParents", plist::Array{plist::Value(launcherProgram().string())});
    for (auto& e : extraConfig) cfg.set(e.key, e.value);
    // The configuration has to be on disk before the spawn, as the service learns its path from
    // the environment.
    if (!plist::writeFile(config_, cfg)) throw std::runtime_error("cannot write the test configuration");

    std::vector<std::string> argv{wardenProgram().string(), "--socket", socket_.string()};
    std::vector<std::string> env = environment();
    auto a = pointers(argv);
    auto e = pointers(env);
    if (::posix_spawn(&pid_, a[0], nullptr, nullptr, a.data(), e.data()) != 0)
        throw std::runtime_error("cannot start SnapshotWarden");
    // Tries to connect up to 500 times with 10 ms between tries, about five seconds in all. The
    // probe connection is a temporary and closes at once.
    for (int i = 0; i < 500; ++i) {
        if (connectTo(socket_)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("SnapshotWarden did not come up");
}

Warden::~Warden() {
    // A pid of -1 must never reach kill, which would signal every process it may. Waiting for the
    // exit keeps dir_, destroyed after this body, in place until the service is gone.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

void Warden::setAllowList(const std::string& text) {
    mltest::writeFile(allowList_, text);
    ::chmod(allowList_.c_str(), 0644);
}

std::vector<std::string> Warden::environment() const {
    return {"MIRRORLARK_PLATFORM=" + config_.string(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "TZ=UTC"};
}

// A failed connect, a failed write, a frame status other than ok and an unparsable reply all give
// none, so callers cannot tell them apart.
std::optional<plist::Value> rawExchange(const fs::path& socket, const plist::Value& request, int timeoutMs) {
    platform::UniqueFd fd = connectTo(socket);
    if (!fd) return std::nullopt;
    std::optional<plist::Value> answer;
    if (snapshots::writeFrame(fd.get(), plist::toBinary(request))) {
        std::string bytes;
        if (snapshots::readFrame(fd.get(), bytes, timeoutMs) == snapshots::FrameStatus::ok) {
            auto v = plist::parse(std::string_view(bytes));
            if (v) answer = *v;
        }
    }
    return answer;
}

std::expected<snapshots::Reply, MLError> rawRequest(const fs::path& socket, const snapshots::Request& r) {
    auto v = rawExchange(socket, snapshots::encodeRequest(r));
    if (!v) return std::unexpected(snapshots::connectionInvalidError());
    // The selector of the request decides which classes the reply may hold.
    return snapshots::decodeReply(*v, snapshots::replyClasses(r.selector));
}

mltest::CommandResult runWith(const std::vector<std::string>& argvIn, const std::vector<std::string>& envIn,
                              int timeoutSeconds) {
    std::vector<std::string> argv = argvIn, env = envIn;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on descriptors 1 and 2 only, so the child keeps no other write
    // end. The parent must close its own write ends too, or drain would never see the end of the
    // output.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = -1;
    auto a = pointers(argv);
    auto e = pointers(env);
    int rc = ::posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    mltest::CommandResult r;
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        // posix_spawnp returns the error number instead of setting errno.
        r.err = std::strerror(rc);
        return r;
    }
    std::string errText;
    // Both pipes are read at the same time; otherwise a child that fills the error pipe would
    // block while only its output was being read.
    std::thread errReader([&] { errText = drain(err[0]); });
    // A program that never ends is killed, so that no test waits for ever.
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::thread killer([&] {
        std::unique_lock lock(m);
        // wait_for returns false only if the time ran out with finished still unset. The flag is
        // set after waitpid, so a child that closes its output but runs on is still killed.
        if (!cv.wait_for(lock, std::chrono::seconds(timeoutSeconds), [&] { return finished; })) ::kill(pid, SIGKILL);
    });
    r.out = drain(out[0]);
    errReader.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    {
        std::lock_guard lock(m);
        finished = true;
    }
    cv.notify_all();
    killer.join();
    ::close(out[0]);
    ::close(err[0]);
    r.err = errText;
    // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

TestUser::TestUser() {
    static int counter = 0;
    // The counter keeps users of one process apart: process 123456 makes mlsnap23456x0, then
    // mlsnap23456x1.
    name_ = "mlsnap" + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto r = mltest::run({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name_});
        if (r.status == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The account lookup, not the last useradd status, decides whether the user exists.
    passwd* pw = ::getpwnam(name_.c_str());
    if (!pw) throw std::runtime_error("cannot create the test user " + name_);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
}

TestUser::~TestUser() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto r = mltest::run({"userdel", name_});
        if (r.status == 0 || r.status == 6) break;  // 6: no such user
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// What other means depends on the selector: the new name for a rename, the folder for a mount. For
// the remaining selectors it is ignored, so a loop over several selectors may pass it regardless.
snapshots::Request request(snapshots::Selector s, const fs::path& volume, std::string name, std::string other) {
    snapshots::Request r;
    r.selector = s;
    r.volume = snapshots::ServiceURL::fromPath(volume.string());
    r.name = std::move(name);
    if (s == snapshots::Selector::renameSnapshot) r.newName = other;
    if (s == snapshots::Selector::mountSnapshot) r.mountPoint = snapshots::ServiceURL::fromPath(other);
    return r;
}

}  // namespace snaptest
