/*
 * Listens on a Unix socket, admits peers by their kernel-reported user id and serves each admitted
 * connection on its own detached thread. The accept loop and the threads share a counter of busy
 * slots: the loop waits on it before accepting, and a thread gives its slot back when its
 * connection ends. Within a connection, frames are read, decoded, handled by a SnapshotWarden and
 * answered until one step fails.
 */
#include "snapshots/SnapshotWardenDelegate.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/AllowedUsers.h"
#include "platform/Config.h"
#include "platform/Plist.h"
#include "platform/base/UniqueFd.h"
#include "snapshots/SnapshotWarden.h"
#include "snapshots/SnapshotWardenProtocol.h"

namespace snapshots {

namespace plist = platform::plist;

// A request is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxRequestBytes = 64 * 1024;

// The kernel supplies these credentials, so the peer cannot choose them in its request. Root is
// admitted without consulting the allow list.
std::optional<uid_t> SnapshotWardenDelegate::shouldAcceptNewConnection(int fd) const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    if (cred.uid != 0 && !platform::isUserAllowed(cred.uid, allowList_)) return std::nullopt;
    return cred.uid;
}

ConnectionLimits ConnectionLimits::configured() {
    const plist::Value& cfg = platform::Config::shared().raw();
    ConnectionLimits limits;
    // The bound of a day keeps the value small enough for the later cast to int: just under 86400
    // seconds is below 86,400,000 milliseconds, and an int holds about 2.1 billion. 1.5 becomes
    // 1500.
    if (double seconds = cfg["SnapshotIdleTimeout"].realOr(0); seconds > 0 && seconds < 86400)
        limits.idleTimeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    if (int64_t n = cfg["SnapshotMaxConnections"].intOr(0); n > 0) limits.maxConnections = static_cast<size_t>(n);
    return limits;
}

// Takes over the descriptor, which closes when the loop ends. The send limit is split into seconds
// and microseconds: 30500 milliseconds give 30 and 500000.
void serveConnection(platform::UniqueFd connection, uid_t peerUid, std::chrono::milliseconds idleTimeout) {
    const int fd = connection.get();
    // A peer that stops reading its reply holds the connection no longer than one that stops asking.
    timeval sendLimit{static_cast<time_t>(idleTimeout.count() / 1000),
                      static_cast<suseconds_t>(idleTimeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    SnapshotWarden warden(peerUid);
    for (;;) {
        std::string bytes;
        // A time-out, a close and an oversized frame all end the connection without a reply.
        if (readFrame(fd, bytes, static_cast<int>(idleTimeout.count()), kMaxRequestBytes) != FrameStatus::ok) break;
        auto request = decodeRequestFrame(bytes);
        if (!request) break;
        Reply reply = warden.handle(*request);
        if (!writeFrame(fd, plist::toBinary(encodeReply(reply)))) break;
    }
}

int runListener(int listenFd, const SnapshotWardenDelegate& delegate, const ConnectionLimits& limits) {
    struct Slots {
        std::mutex mutex;
        std::condition_variable freed;
        size_t busy = 0;
    };
    // Shared with the connection threads, which may outlive a failed listener.
    auto slots = std::make_shared<Slots>();
    for (;;) {
        {
            // At the bound, the next connection waits in the socket's backlog.
            std::unique_lock lock(slots->mutex);
            // Only this loop raises the count, so a slot seen free here is still free when it is
            // taken below.
            slots->freed.wait(lock, [&] { return slots->busy < limits.maxConnections; });
        }
        platform::UniqueFd connection(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            // These concern a signal or one lost connection, not the listening socket, so the loop
            // goes on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors for now: give running connections time to end.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return errno;
        }
        auto peer = delegate.shouldAcceptNewConnection(connection.get());
        // A refused peer never takes a slot; its connection closes as this round ends.
        if (!peer) continue;
        {
            std::lock_guard lock(slots->mutex);
            // Counted before the thread starts. Counting inside the thread would let the loop
            // accept more connections than the bound before the new threads had run.
            ++slots->busy;
        }
        std::thread([slots, connection = std::move(connection), uid = *peer, timeout = limits.idleTimeout]() mutable {
            // The connection is moved into the call and closed by the time it returns, so its
            // descriptor is free before the slot is.
            serveConnection(std::move(connection), uid, timeout);
            std::lock_guard lock(slots->mutex);
            --slots->busy;
            slots->freed.notify_one();
        }).detach();
    }
}

int listenAt(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path) return -ENAMETOOLONG;
    std::strcpy(addr.sun_path, path.c_str());
    struct stat st {};
    // Only a socket is removed. Any other file, or a link, stays and makes bind fail.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return -errno;
    // bind creates the socket file with a mode cut by the umask, so the mode is set afterwards. It
    // comes before listen, so no peer can connect until the mode is right.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
        ::listen(fd.get(), 64) != 0)
        return -errno;
    return fd.release();
}

}  // namespace snapshots
