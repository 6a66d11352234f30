// SnapshotWarden: the root service that lists, creates, deletes, renames and
// mounts the snapshots of btrfs volumes for MLSnapshotUtil. systemd hands it
// its listening socket; started by hand it listens at --socket PATH, else at
// the configured SnapshotSocket.
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "platform/AllowedUsers.h"
#include "platform/Config.h"
#include "snapshots/SnapshotWardenDelegate.h"

int main(int argc, char** argv) {
    std::string socketPath;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else {
            std::cerr << "usage: SnapshotWarden [--socket PATH]" << std::endl;
            return 64;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);

    int listenFd = -1;
    int passed = sd_listen_fds(1);
    if (passed >= 1 && socketPath.empty()) {
        listenFd = SD_LISTEN_FDS_START;
    } else {
        if (socketPath.empty()) socketPath = platform::Config::shared().snapshotSocket();
        listenFd = snapshots::listenAt(socketPath);
        if (listenFd < 0) {
            std::cerr << "SnapshotWarden: cannot listen at " << socketPath << ": " << std::strerror(-listenFd)
                      << std::endl;
            return 1;
        }
    }
    snapshots::SnapshotWardenDelegate delegate(platform::allowedUsersFile());
    int err = snapshots::runListener(listenFd, delegate, snapshots::ConnectionLimits::configured());
    std::cerr << "SnapshotWarden: " << std::strerror(err) << std::endl;
    return 1;
}
