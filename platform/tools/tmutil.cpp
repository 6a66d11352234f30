// tmutil: the local-snapshot and exclusion verbs our programs run. Local
// snapshots are btrfs read-only snapshots in a volume's ".mlsnapshots" folder
// (or a fixture volume's list); a volume of any other kind has none.
#include "platform/disks/Disks.h"
#include "platform/tools/Tool.h"

#include <btrfsutil.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using platform::disks::backend;

constexpr const char* kPrefix = "com.apple.TimeMachine.";

int usage() {
    std::fputs(
        "Usage: tmutil listlocalsnapshots <mount_point>\n"
        "       tmutil isexcluded <path> [...]\n"
        "       tmutil localsnapshot [<mount_point>]\n"
        "       tmutil deletelocalsnapshots <mount_point | snapshot_date>\n"
        "       tmutil thinlocalsnapshots <mount_point> [purgeamount [urgency]]\n",
        stderr);
    return 1;
}

// The mount point of the volume that holds `path`, as the backend sees it.
std::optional<std::string> volumeOf(const std::string& path) {
    // Any path inside the volume will do, not only its root.
    auto f = backend().volumeFacts(path);
    if (!f) return std::nullopt;
    return f->mountPath;
}

// The mount point `path` names, when it is the root of a mounted volume (not
// a file or a folder inside one).
std::optional<std::string> mountedVolumeAt(const std::string& path) {
    namespace fs = std::filesystem;
    // The error_code overloads report a missing path through ec instead of throwing.
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec || !fs::is_directory(real, ec)) return std::nullopt;
    auto mp = volumeOf(real.string());
    // For a folder inside a volume the backend gives the mount point above it: "/mnt/a/docs"
    // yields "/mnt/a", the two differ, and the path is refused. Both sides are made canonical, so
    // a symbolic link to the mount point still matches.
    if (!mp || fs::canonical(*mp, ec) != real) return std::nullopt;
    return mp;
}

// "com.apple.TimeMachine.2023-05-14-093012.local" → "2023-05-14-093012".
std::string dateOf(const std::string& name) {
    static const std::regex re("^com\\.apple\\.TimeMachine\\.(\\d{4}-\\d{2}-\\d{2}-\\d{6})(\\.local)?$");
    std::smatch m;
    if (std::regex_match(name, m, re)) return m[1].str();
    // A name of another form comes back whole, so messages still have something to show.
    return name;
}

uint64_t available(const std::string& mountPath) {
    auto f = backend().volumeFacts(mountPath);
    // A volume whose facts cannot be read counts as having no free space.
    return f ? f->availableBytes() : 0;
}

// The heading repeats the argument as typed, while the list comes from the volume that holds it.
int listLocalSnapshots(const std::vector<std::string>& a) {
    if (a.size() != 1) return usage();
    auto mp = volumeOf(a[0]);
    if (!mp) {
        std::fprintf(stderr, "%s: No such file or directory\n", a[0].c_str());
        return 1;
    }
    std::printf("Snapshots for disk %s:\n", a[0].c_str());
    for (auto& n : backend().localSnapshots(*mp)) std::printf("%s\n", n.c_str());
    return 0;
}

// A missing path sets the final status to 1, but the paths after it are still reported.
int isExcluded(const std::vector<std::string>& a) {
    if (a.empty()) return usage();
    int status = 0;
    for (auto& p : a) {
        struct stat st {};
        // lstat looks at a symbolic link itself, so a link whose target is gone still counts as
        // present.
        if (::lstat(p.c_str(), &st) != 0) {
            std::fprintf(stderr, "%s: No such file or directory\n", p.c_str());
            status = 1;
            continue;
        }
        std::printf("%s    %s\n", backend().isExcludedFromBackup(p) ? "[Excluded]" : "[Included]", p.c_str());
    }
    return status;
}

int localSnapshot(const std::vector<std::string>& a) {
    if (a.size() > 1) return usage();
    // Without an argument the snapshot is taken of the root volume.
    std::string target = a.empty() ? "/" : a[0];
    auto mp = volumeOf(target);
    if (!mp) {
        std::fprintf(stderr, "%s: No such file or directory\n", target.c_str());
        return 1;
    }
    auto r = backend().createLocalSnapshot(*mp);
    if (!r) {
        std::fprintf(stderr, "Failed to create local snapshot: %s\n", r.error().localizedDescription.c_str());
        return 1;
    }
    std::printf("Created local snapshot with date: %s\n", r->c_str());
    return 0;
}

// Works in two steps: first it gathers pairs of mount point and snapshot name, from a directory or
// a date, then it deletes them. The backend's lists are therefore not being walked while snapshots
// disappear.
int deleteLocalSnapshots(const std::vector<std::string>& a) {
    if (a.size() != 1) return usage();
    const std::string& arg = a[0];
    struct stat st {};
    std::vector<std::pair<std::string, std::string>> victims;  // mount point, name
    // The directory test comes first, so a folder in the current directory whose name looks like a
    // date is taken as a folder. Any directory selects all local snapshots of the volume that
    // holds it.
    if (::stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        auto mp = volumeOf(arg);
        if (!mp) return 1;
        for (auto& n : backend().localSnapshots(*mp)) victims.push_back({*mp, n});
    } else {
        static const std::regex date("^\\d{4}-\\d{2}-\\d{2}-\\d{6}$");
        if (!std::regex_match(arg, date)) {
            std::fprintf(stderr, "%s: Invalid mount point or snapshot date\n", arg.c_str());
            return 1;
        }
        // A date names that snapshot on every mounted volume that has it.
        std::string name = std::string(kPrefix) + arg + ".local";
        for (auto& d : backend().list()) {
            auto mp = d.mountPath();
            if (!mp) continue;
            for (auto& n : backend().localSnapshots(*mp))
                if (n == name) victims.push_back({*mp, n});
        }
        // Only the date form treats an empty result as an error; a volume without snapshots falls
        // through and returns 0.
        if (victims.empty()) {
            std::fprintf(stderr, "No local snapshot with date %s\n", arg.c_str());
            return 1;
        }
    }
    int status = 0;
    // One failed deletion does not stop the others, but it makes the final status 1.
    for (auto& [mp, n] : victims) {
        auto r = backend().deleteLocalSnapshot(mp, n);
        if (!r) {
            std::fprintf(stderr, "Failed to delete local snapshot '%s': %s\n", dateOf(n).c_str(),
                         r.error().localizedDescription.c_str());
            status = 1;
            continue;
        }
        std::printf("Deleted local snapshot '%s'\n", dateOf(n).c_str());
    }
    return status;
}

// Unlike the other verbs that take a mount point, this one insists on the root of a mounted
// volume.
int thinLocalSnapshots(const std::vector<std::string>& a) {
    if (a.empty() || a.size() > 3) return usage();
    auto mp = mountedVolumeAt(a[0]);
    if (!mp) {
        std::fprintf(stderr, "%s: No such file or directory\n", a[0].c_str());
        return 1;
    }
    std::optional<uint64_t> amount;
    if (a.size() >= 2) {
        char* end = nullptr;
        unsigned long long v = std::strtoull(a[1].c_str(), &end, 10);
        // The whole argument must be a number: "10G" stops the conversion at the G and gets the
        // usage text.
        if (!end || *end) return usage();
        amount = v;
    }
    // Measured once before any deletion, as the gain is counted from here. With 100 bytes free and
    // an amount of 50, thinning stops once 150 are free.
    uint64_t start = available(*mp);
    std::printf("Thinned local snapshots:\n");
    // Oldest first, until the volume has gained the amount asked for (or all
    // are gone when no amount is given).
    for (auto& n : backend().localSnapshots(*mp)) {
        // Checked before each deletion, so no further snapshot is lost once the goal is met.
        if (amount && available(*mp) >= start + *amount) break;
        std::string path = *mp + "/.mlsnapshots/" + n;
        uint64_t id = 0;
        // The id has to be read while the path still exists; after the deletion it is the only way
        // to ask whether the subvolume is gone. Snapshots that are not btrfs subvolumes leave
        // btrfs false and skip the wait below.
        bool btrfs = btrfs_util_subvolume_id(path.c_str(), &id) == BTRFS_UTIL_OK;
        // A snapshot that cannot be deleted is passed over and left out of the printed list.
        if (!backend().deleteLocalSnapshot(*mp, n)) continue;
        // Let the file system give the space back before it is measured again:
        // the cleaner drops a deleted snapshot over the next commits.
        for (int i = 0; btrfs && i < 40; ++i) {
            // At most 40 rounds with a pause of 50 ms after each, so about 2 seconds per snapshot
            // besides the time the syncs take. With an amount the wait ends early only when enough
            // space is free; without one it ends when the subvolume is gone.
            btrfs_util_sync(mp->c_str());
            if (amount && available(*mp) >= start + *amount) break;
            struct btrfs_util_subvolume_info info {};
            // The query goes through the mount point with the saved id, because the snapshot's own
            // path no longer exists.
            bool gone = btrfs_util_subvolume_info(mp->c_str(), id, &info) == BTRFS_UTIL_ERROR_SUBVOLUME_NOT_FOUND;
            if (gone && !amount) break;
            ::usleep(50000);
        }
        std::printf("%s\n", dateOf(n).c_str());
    }
    return 0;
}

// The verb is cut off before the call, so a handler sees only its own arguments and a[0] is the
// first of them.
int tmutilMain(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    std::vector<std::string> rest(args.begin() + 1, args.end());
    const std::string& verb = args[0];
    if (verb == "listlocalsnapshots") return listLocalSnapshots(rest);
    if (verb == "isexcluded") return isExcluded(rest);
    if (verb == "localsnapshot") return localSnapshot(rest);
    if (verb == "deletelocalsnapshots") return deleteLocalSnapshots(rest);
    if (verb == "thinlocalsnapshots") return thinLocalSnapshots(rest);
    std::fprintf(stderr, "tmutil: unknown verb %s\n", verb.c_str());
    return usage();
}

// Constructing this object before main() enters the tool in the dispatch table.
platform::tools::Registration reg("tmutil", tmutilMain);

}  // namespace
