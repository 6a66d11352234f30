#pragma once
// The listener side of the snapshot service: it takes connections from the
// listening socket, admits a peer only when its credentials show root or a
// user on the allow list, and gives every admitted connection its own
// exported object and thread. Requests of one connection are answered one
// after another.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/UniqueFd.h"

namespace snapshots {

class SnapshotWardenDelegate {
public:
    explicit SnapshotWardenDelegate(std::filesystem::path allowList) : allowList_(std::move(allowList)) {}

    // The peer's user id when the connection is admitted, else none.
    std::optional<uid_t> shouldAcceptNewConnection(int connectionFd) const;

private:
    std::filesystem::path allowList_;
};

// What one peer may hold of the service: each request must arrive whole
// within the idle time-out of the connection's start or of the last reply
// (and a reply must be taken within it), and no more than `maxConnections`
// admitted connections are served at once; further ones wait to be accepted.
struct ConnectionLimits {
    std::chrono::milliseconds idleTimeout{30000};
    size_t maxConnections = 16;
    // The configuration's "SnapshotIdleTimeout" (seconds) and
    // "SnapshotMaxConnections", these defaults where unset or not positive.
    static ConnectionLimits configured();
};

// Answers requests on one admitted connection until the peer closes it, is
// idle past the time-out or sends something that is not a request; the
// connection closes when it returns.
void serveConnection(platform::UniqueFd connection, uid_t peerUid, std::chrono::milliseconds idleTimeout);

// Accepts connections for ever (or until the listening socket fails).
int runListener(int listenFd, const SnapshotWardenDelegate& delegate, const ConnectionLimits& limits);

// A listening Unix stream socket at `path`, open to every user (the peer
// check decides who is served); a stale socket there is replaced. Minus the
// error number on failure.
int listenAt(const std::filesystem::path& path);

}  // namespace snapshots
