#pragma once
// The snapshot service's exported object: one per accepted connection, it
// answers the six requests for the peer it was made for. Names are checked
// here, whoever sent them: they must begin with the prefix and be one plain
// file name. A mount goes only onto an existing empty directory of the peer.
#include <sys/types.h>

#include <optional>
#include <string>

#include "snapshots/SnapshotWardenProtocol.h"

namespace snapshots {

class SnapshotWarden {
public:
    explicit SnapshotWarden(uid_t peerUid) : peerUid_(peerUid) {}

    Reply listSnapshots(const ServiceURL& volume, bool detailed);
    Reply createSnapshot(const ServiceURL& volume, const std::string& name);
    Reply deleteSnapshot(const ServiceURL& volume, const std::string& name);
    Reply renameSnapshot(const ServiceURL& volume, const std::string& from, const std::string& to);
    Reply mountSnapshot(const ServiceURL& volume, const std::string& name, const ServiceURL& mountPoint);
    Reply report_id();

    // Dispatches a decoded request to its handler.
    Reply handle(const Request& request);

private:
    uid_t peerUid_;
};

// Why the service refuses a snapshot name, or none when it takes it.
std::optional<MLError> refusedSnapshotName(const std::string& name);

}  // namespace snapshots
