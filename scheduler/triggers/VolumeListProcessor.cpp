/*
 * Turns one volume name into controller launches. A scan lists the schedule folder, keeps the
 * packages whose settings ask for a copy on mounting that volume, and starts a controller for each
 * one that no running controller already has among its arguments. Nothing is remembered between
 * scans: the process table is the sole record of what was started, so scans must run one after the
 * other.
 */
#include "scheduler/triggers/VolumeListProcessor.h"

#include "foundation/Log.h"
#include "foundation/PathComponents.h"
#include "foundation/StringCompare.h"
#include "platform/Folders.h"
#include "platform/Plist.h"
#include "platform/Processes.h"
#include "scheduler/triggers/TriggerSupport.h"

#include <sys/stat.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace {

const Log& log() {
    static const Log l = LogFactory::helper("mlbackuponmount");
    return l;
}

// What identifies a file while it exists: its device and inode.
struct FileID {
    // Inode numbers are unique only within one file system, so the device has to be compared as
    // well.
    dev_t device;
    ino_t inode;
    bool operator==(const FileID&) const = default;
};

// stat follows symbolic links, so a link and its target give the same identity. None means the
// path could not be examined, which sends the caller to the comparison by name.
std::optional<FileID> fileID(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileID{st.st_dev, st.st_ino};
}

}  // namespace

VolumeListProcessor::VolumeListProcessor(fs::path scheduleFolder, fs::path copyController)
    : scheduleFolder_(std::move(scheduleFolder)), copyController_(std::move(copyController)) {}

std::optional<VolumeListProcessor> VolumeListProcessor::forApplication() {
    auto bundle = triggers::applicationBundle();
    if (!bundle) return std::nullopt;
    return VolumeListProcessor(platform::folders::applicationSupport() / "Mirrorlark" / "Scheduled Copies",
                               *bundle / "Contents" / "Helpers" / triggers::kControllerName);
}

std::vector<VolumeListProcessor::RunningProcess> VolumeListProcessor::runningControllerProcesses() const {
    std::vector<RunningProcess> out;
    for (pid_t pid : platform::Processes::all()) {
        auto args = platform::Processes::arguments(pid);
        // Ended meanwhile, another user's, or a kernel thread.
        if (!args || args->empty()) continue;
        // Only the last path component counts, so a controller started from any folder is a
        // candidate.
        if (fs::path(args->front()).filename() != copyControllerName_) continue;
        out.push_back({pid, std::move(*args)});
    }
    return out;
}

bool VolumeListProcessor::packageIsRunning(const fs::path& package,
                                           const std::vector<RunningProcess>& candidates) const {
    // Read once, since the package stays the same while every argument of every candidate is held
    // against it.
    const auto packageID = fileID(package);
    for (const auto& candidate : candidates) {
        // A lone argv[0] names no package.
        if (candidate.arguments.size() < 2) continue;
        log().debug("found running " + copyControllerName_ + "s, checking if we're one of the settings");
        for (std::size_t i = 1; i < candidate.arguments.size(); ++i) {
            const std::string& element = candidate.arguments[i];
            log().debug("current file is " + element);
            std::optional<std::string> path;
            // Text starting with "file:" that does not decode is skipped, not tried again as a
            // plain path.
            if (element.starts_with("file:"))
                path = triggers::pathOfFileURLText(element);
            else if (!element.empty())
                path = element;
            if (!path) continue;
            const auto elementID = fileID(*path);
            // When both files can be examined, identity alone decides, so different spellings of
            // one package still match. Names are compared only if at least one of the two has no
            // identity, for example because it was removed while its copy runs.
            if (packageID && elementID) {
                if (*packageID == *elementID) {
                    log().debug("file IDs match");
                    return true;
                }
                log().debug("file IDs are different");
                continue;
            }
            if (pathComponentsEqual(package, *path)) {
                log().debug("file names match");
                return true;
            }
            log().debug("filenames are different");
        }
    }
    return false;
}

void VolumeListProcessor::processMountedVolume(const std::string& volumeName) const {
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(scheduleFolder_, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        entries.push_back(it->path());
    }
    // The listing in a stable order: two packages of one volume start in
    // the order of their names.
    std::sort(entries.begin(), entries.end());
    log().debug("mount event - volume is " + volumeName);

    for (const fs::path& entry : entries) {
        if (!entry.string().ends_with("mlsp")) continue;
        auto settings = platform::plist::readFile(entry / "Session Settings.mlss");
        // Unreadable settings drop this package alone; the scan goes on with the next.
        if (!settings || !settings->isDict()) continue;
        const auto* runOnMount = settings->find("MLRunOnMount");
        // A missing flag or one that is not a boolean counts as off.
        if (!runOnMount || !runOnMount->isBool() || !runOnMount->asBool()) continue;
        const auto* target = settings->find("MLtargetVolumeName");
        if (!target || !target->isString() || !stringsEqual(target->asString(), volumeName)) continue;
        log().debug("found potential matching schedule " + entry.string());

        log().debug("getting set of running " + copyControllerName_ + "s");
        // The processes are listed anew for each matching package, after the cheaper settings
        // checks, so that controllers started earlier in this same loop are taken into account.
        auto candidates = runningControllerProcesses();
        if (!candidates.empty()) log().debug("found process candidates");
        if (packageIsRunning(entry, candidates)) continue;

        std::string url = triggers::fileURLText(entry.string(), fs::is_directory(entry, ec));
        log().debug("launching " + copyControllerName_ + " for " + url);
        // A failed launch is only logged, so the remaining packages still get their turn.
        if (auto pid = triggers::startController(copyController_, url); !pid)
            log().debug("Unable to start " + copyController_.string() + ": " + pid.error().localizedDescription);
    }
}
