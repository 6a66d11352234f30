// mlbackuponmount: kept running by its launch agent; starts the scheduled
// copies whose target volume is mounted or renamed into view. Every event
// becomes one scan on a serial queue, so a mount and a rename of the same
// volume are examined one after the other and the second sees the controller
// the first started. SIGTERM drains: the scans already queued finish, then
// the program exits 0.
#include "platform/Dispatch.h"
#include "platform/disks/Disks.h"
#include "scheduler/triggers/VolumeListProcessor.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

// The name a volume shows under: its label, else the name of its mount folder.
std::optional<std::string> localizedName(const platform::disks::Event& e) {
    using platform::disks::EventKind;
    if (e.kind == EventKind::VolumeRenamed && e.newName) return e.newName;
    if (e.kind != EventKind::VolumeMounted && e.kind != EventKind::VolumeRenamed) return std::nullopt;
    if (auto name = e.disk.volumeName(); name && !name->empty()) return name;
    if (e.newPath) {
        std::string folder = std::filesystem::path(*e.newPath).filename().string();
        if (!folder.empty()) return folder;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGHUP, SIG_IGN);
    const std::string programName = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "mlbackuponmount";

    // The termination request is taken by this thread alone, with sigwait, so
    // that the message and the wait for the queue run outside a signal handler;
    // every thread made from here on inherits the blocked mask.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);

    auto processor = VolumeListProcessor::forApplication();
    if (!processor) return 1;

    auto queue = platform::dispatch::Queue::serial("com.fennik.Mirrorlark.mlbackuponmount.scans");
    auto shared = std::make_shared<const VolumeListProcessor>(std::move(*processor));
    platform::disks::WatchOptions options;
    options.queue = queue;
    auto watch = platform::disks::watch(
        [shared](const platform::disks::Event& e) {
            if (auto name = localizedName(e)) shared->processMountedVolume(*name);
        },
        options);

    int signal = 0;
    while (sigwait(&termination, &signal) != 0 || signal != SIGTERM) {}
    std::printf("%s received termination request; completing pending transactions\n", programName.c_str());
    std::fflush(stdout);
    // No new events from here on; the scans already queued run to their end.
    watch.reset();
    queue.sync([] {});
    return 0;
}
