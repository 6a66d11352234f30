#pragma once
// The client end of the connection to the snapshot service: the Unix socket
// named by the configuration's SnapshotSocket. One request goes out per call
// and its one reply comes back, or a connection error when the service cannot
// be reached, refuses the peer, breaks off or does not answer in time.
#include <chrono>
#include <expected>
#include <filesystem>

#include "snapshots/SnapshotWardenProtocol.h"

namespace snapshots {

class SnapshotWardenConnection {
public:
    SnapshotWardenConnection(std::filesystem::path socket, std::chrono::milliseconds replyTimeout);
    // The configured socket and reply time-out ("SnapshotReplyTimeout" in
    // seconds, 60 unless set).
    static SnapshotWardenConnection configured();

    std::expected<Reply, MLError> send(const Request& request) const;

private:
    std::filesystem::path socket_;
    std::chrono::milliseconds timeout_;
};

}  // namespace snapshots
