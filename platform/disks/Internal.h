#pragma once
// Pieces shared by the two disk backends: ordering, the diff that turns two
// listings into events, the watch thread, and small file helpers.
#include "platform/base/Posix.h"
#include "platform/disks/Disks.h"
#include "platform/disks/MountTable.h"

#include <poll.h>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace platform::disks::detail {

std::optional<std::string> readText(const std::string& path);  // trailing newline removed
std::optional<int64_t> readNumber(const std::string& path);
std::string trim(std::string s);
std::string upper(std::string s);
// Canonical upper-case UUID text when `s` is a UUID, else none.
std::optional<std::string> canonicalUUID(std::string_view s);
// The BSD name of "/dev/sda1" or "sda1".
std::string stripDev(std::string_view s);
// A mount path as look-ups compare it: links resolved, no trailing slash (the
// path as given when it cannot be resolved).
std::string canonicalMountPath(std::string_view path);

// Puts whole disks in natural order, each followed by its children in partition
// order; fills unit numbers, children lists and the unit / leaf keys.
void arrange(std::vector<Disk>& disks);

// The events that turn listing `before` into listing `after`, in a stable order:
// disappeared, appeared, then per disk the description change and what it means
// for its volume (mounted, unmounted, renamed).
std::vector<Event> diff(const std::vector<Disk>& before, const std::vector<Disk>& after);

// Linux facts of a mounted path, without the disk's description (the backends
// add what they know of the disk).
std::expected<VolumeFacts, MLError> linuxVolumeFacts(const std::string& path);

// A watch that rescans when one of its descriptors becomes ready (or its tick
// passes) and reports the differences.
class ScanWatch : public Watch {
public:
    // Scans; `tick` says the period passed with no descriptor ready.
    using Scanner = std::function<std::vector<Disk>(bool tick)>;
    // The descriptors to poll (with their events), closed with the watch;
    // `drain` is called for each ready one. `tickMs` > 0 rescans at that
    // period as well.
    struct Source {
        UniqueFd fd;
        short events;
        std::function<void(int fd)> drain;
    };
    ScanWatch(Scanner scan, EventHandler handler, const WatchOptions& o, std::vector<Source> sources, int tickMs);
    ~ScanWatch() override;

private:
    void run();
    Scanner scan_;
    EventHandler handler_;
    std::vector<Source> sources_;
    int tickMs_;
    UniqueFd wakeFd_;
    std::atomic<bool> stop_{false};
    std::vector<Disk> last_;
    std::thread thread_;
};

std::string volumesRoot();
std::string mountNameFor(const std::string& root, const std::string& name);

// Local snapshots over btrfs (both backends use it for real volumes).
std::vector<std::string> btrfsLocalSnapshots(const std::string& mountPath);
std::expected<std::string, MLError> btrfsCreateLocalSnapshot(const std::string& mountPath);
std::expected<void, MLError> btrfsDeleteLocalSnapshot(const std::string& mountPath, const std::string& name);
bool xattrExcluded(const std::string& path);

inline constexpr const char* kSnapshotFolder = ".mlsnapshots";
inline constexpr const char* kLocalSnapshotPrefix = "com.apple.TimeMachine.";
// The date a local snapshot taken now carries, in local time to the second
// ("2024-05-01-120000"), and the name made of it.
std::string localSnapshotDateNow();
inline std::string localSnapshotName(const std::string& date) { return kLocalSnapshotPrefix + date + ".local"; }
inline constexpr const char* kExcludeXattr = "user.com.apple.metadata:com_apple_backup_excludeItem";

std::unique_ptr<Backend> makeEmptyBackend();

}  // namespace platform::disks::detail
