#include "snapshots/SnapshotWardenDelegate.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

#include "platform/Plist.h"
#include "platform/AllowedUsers.h"
#include "snapshots/SnapshotWarden.h"
#include "snapshots/SnapshotWardenProtocol.h"

namespace snapshots {

namespace plist = platform::plist;

// A request is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxRequestBytes = 64 * 1024;

std::optional<uid_t> SnapshotWardenDelegate::shouldAcceptNewConnection(int fd) const {
    ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    if (cred.uid != 0 && !platform::isUserAllowed(cred.uid, allowList_)) return std::nullopt;
    return cred.uid;
}

void serveConnection(int fd, uid_t peerUid) {
    SnapshotWarden warden(peerUid);
    for (;;) {
        std::string bytes;
        if (readFrame(fd, bytes, -1, kMaxRequestBytes) != FrameStatus::ok) break;
        auto value = plist::parse(std::string_view(bytes));
        if (!value) break;
        auto request = decodeRequest(*value);
        if (!request) break;
        Reply reply = warden.handle(*request);
        if (!writeFrame(fd, plist::toBinary(encodeReply(reply)))) break;
    }
    ::close(fd);
}

int runListener(int listenFd, const SnapshotWardenDelegate& delegate) {
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors for now: give running connections time to end.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return errno;
        }
        auto peer = delegate.shouldAcceptNewConnection(fd);
        if (!peer) {
            ::close(fd);
            continue;
        }
        std::thread(serveConnection, fd, *peer).detach();
    }
}

int listenAt(const std::filesystem::path& path) {
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path) return -ENAMETOOLONG;
    std::strcpy(addr.sun_path, path.c_str());
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
        ::listen(fd, 64) != 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

}  // namespace snapshots
