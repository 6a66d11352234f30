/*
 * Sends one request to the snapshot service over a Unix socket and waits for its reply. Each send
 * opens a new connection and closes it on return, so calls share only the unchanging path and
 * time-out. Failures up to the sent request count as an invalid connection, most later ones as an
 * interrupted one.
 */
#include "snapshots/SnapshotWardenConnection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/Config.h"
#include "platform/base/UniqueFd.h"

namespace snapshots {

namespace plist = platform::plist;

SnapshotWardenConnection::SnapshotWardenConnection(std::filesystem::path socket, std::chrono::milliseconds t)
    : socket_(std::move(socket)), timeout_(t) {}

SnapshotWardenConnection SnapshotWardenConnection::configured() {
    const auto& cfg = platform::Config::shared();
    double seconds = cfg.raw()["SnapshotReplyTimeout"].realOr(60.0);
    // Written as a negation so that NaN falls back to 60 as well as 0 and negative values. A
    // setting of 2.5 becomes 2500 milliseconds.
    if (!(seconds > 0)) seconds = 60.0;
    return SnapshotWardenConnection(cfg.snapshotSocket(),
                                    std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
}

std::expected<Reply, MLError> SnapshotWardenConnection::send(const Request& request) const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A length equal to the array is refused too, because strcpy also writes the terminating zero.
    if (socket_.native().size() >= sizeof addr.sun_path) return std::unexpected(connectionInvalidError());
    std::strcpy(addr.sun_path, socket_.c_str());
    platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::unexpected(connectionInvalidError());
    const int fd = socket.get();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(connectionInvalidError());
    if (!writeFrame(fd, plist::toBinary(encodeRequest(request)))) return std::unexpected(connectionInvalidError());
    std::string bytes;
    switch (readFrame(fd, bytes, static_cast<int>(timeout_.count()))) {
        case FrameStatus::ok:
            break;
        // A connection closed in place of a reply is reported like a failed connect.
        case FrameStatus::closed:
            return std::unexpected(connectionInvalidError());
        default:
            return std::unexpected(connectionInterruptedError());
    }
    auto value = plist::parse(std::string_view(bytes));
    // Bytes that arrived but cannot be parsed count as a broken-off exchange.
    if (!value) return std::unexpected(connectionInterruptedError());
    // The reply is decoded against the classes that belong to this request's selector.
    return decodeReply(*value, replyClasses(request.selector));
}

}  // namespace snapshots
