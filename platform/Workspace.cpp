/*
 * Passes volume events from the disk watch on to observers, and starts desktop programs by
 * application name. The first observer starts the single watch and removing the last one ends it,
 * with the token list and the watch guarded by mu_. Launching goes through a fixed list of
 * candidate programs until one is found in PATH and starts.
 */
#include "platform/Workspace.h"

#include "platform/Task.h"
#include "platform/disks/Disks.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

namespace platform {

namespace {

// A bare program name found in PATH, as a shell would.
std::optional<std::string> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The last piece has no colon after it, so `end` becomes the text's size and `start` then
    // passes it, which ends the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        // Empty entries are skipped: "/a::/b" searches /a and /b only.
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

struct Workspace::Watching {
    std::unique_ptr<disks::Watch> watch;
};

Workspace& Workspace::shared() {
    static Workspace workspace;
    return workspace;
}

// Defaulted here, below the definition of Watching, because destroying the unique_ptr needs the
// complete type.
Workspace::Workspace() = default;
Workspace::~Workspace() = default;

NotificationCenter::Token Workspace::addObserver(const std::string& name, NotificationCenter::Handler handler,
                                                 const void* owner) {
    // Registered before the watch starts, so that the first event already finds its handler.
    auto token = center_.addObserver(name, nullptr, std::move(handler), owner);
    std::lock_guard lk(mu_);
    tokens_.push_back(token);
    if (!watching_) {
        watching_ = std::make_unique<Watching>();
        // Posted from the watch's thread: the center hands each one to the
        // main queue, in order.
        watching_->watch = disks::watch([this](const disks::Event& e) {
            std::map<std::string, std::any> info;
            auto name = e.disk.volumeName().value_or("");
            switch (e.kind) {
                case disks::EventKind::VolumeMounted:
                case disks::EventKind::VolumeUnmounted: {
                    const bool mounted = e.kind == disks::EventKind::VolumeMounted;
                    // A mount is described by its new path and an unmount by the path it had;
                    // without that path nothing is posted.
                    const auto& path = mounted ? e.newPath : e.oldPath;
                    if (!path) return;
                    info[kVolumeURLKey] = *path;
                    info[kVolumeLocalizedNameKey] = name;
                    center_.post(mounted ? kDidMountNotification : kDidUnmountNotification, this, {}, std::move(info));
                    break;
                }
                case disks::EventKind::VolumeRenamed:
                    // A relabelled volume stays where it is mounted: old and
                    // new paths are then the same.
                    info[kVolumeOldURLKey] = e.oldPath.value_or(e.newPath.value_or(""));
                    // Each path stands in for the other when one is missing: with only a new path
                    // "/media/a", both keys hold "/media/a".
                    info[kVolumeURLKey] = e.newPath.value_or(e.oldPath.value_or(""));
                    info[kVolumeOldLocalizedNameKey] = e.oldName.value_or("");
                    // Without a new name in the event, the disk's current volume name is used.
                    info[kVolumeLocalizedNameKey] = e.newName.value_or(name);
                    center_.post(kDidRenameVolumeNotification, this, {}, std::move(info));
                    break;
                default:
                    break;
            }
        });
    }
    return token;
}

void Workspace::removeObserver(NotificationCenter::Token token) {
    center_.removeObserver(token);
    std::unique_ptr<Watching> stopped;
    {
        std::lock_guard lk(mu_);
        std::erase(tokens_, token);
        // Moving the watch out leaves watching_ null, so a later addObserver starts a fresh one.
        // `stopped` is declared before the locked block and therefore destroyed after the lock is
        // released.
        if (tokens_.empty()) stopped = std::move(watching_);
    }
    // The watch ends outside the lock: its thread may be posting.
}

std::vector<std::string> Workspace::programsForApplication(const std::string& name) {
    // Listed in order of preference; the name must match exactly, and an unknown one gives an
    // empty list.
    static const std::map<std::string, std::vector<std::string>> programs{
        {"Disk Utility", {"gnome-disks", "kdepartitionmanager", "gparted"}},
    };
    auto it = programs.find(name);
    return it == programs.end() ? std::vector<std::string>{} : it->second;
}

bool Workspace::launchApplication(const std::string& name) {
    for (const auto& program : programsForApplication(name)) {
        auto found = findProgram(program);
        // A program that is not installed, or fails to launch below, gives way to the next
        // candidate.
        if (!found) continue;
        // Detached: the task reaps its child on its own thread when it ends.
        Task task(*found);
        task.setStandardInput(Task::Stream::Null);
        // Output would otherwise be collected through pipes, the task's default, for as long as
        // the program runs.
        task.setStandardOutput(Task::Stream::Null);
        task.setStandardError(Task::Stream::Null);
        // True means that the program was started, not that it ended well. Leaving the scope
        // destroys the task without waiting for the child.
        if (task.launch()) return true;
    }
    return false;
}

}  // namespace platform
