#pragma once
// The workspace: what the desktop tells applications about volumes, and the
// applications it can start for them.
//
// Volume notifications come from the disk layer's events: a volume mounted,
// unmounted or given a new name is posted on the workspace's own notification
// center (observers run on the main queue, in the order of the events). The
// disk layer is watched only while someone observes:
//
//   auto& ws = platform::Workspace::shared();
//   auto t = ws.addObserver(platform::Workspace::kDidMountNotification, [](const platform::Notification& n) {
//       auto path = std::any_cast<std::string>(n.userInfo.at(platform::Workspace::kVolumeURLKey));
//   });
//   ws.removeObserver(t);
#include "platform/NotificationCenter.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Workspace {
public:
    static constexpr const char* kDidMountNotification = "NSWorkspaceDidMountNotification";
    static constexpr const char* kDidUnmountNotification = "NSWorkspaceDidUnmountNotification";
    static constexpr const char* kDidRenameVolumeNotification = "NSWorkspaceDidRenameVolumeNotification";
    // userInfo keys; the values are std::string: the volume's mount path and its name.
    static constexpr const char* kVolumeURLKey = "NSWorkspaceVolumeURLKey";
    static constexpr const char* kVolumeLocalizedNameKey = "NSWorkspaceVolumeLocalizedNameKey";
    static constexpr const char* kVolumeOldURLKey = "NSWorkspaceVolumeOldURLKey";
    static constexpr const char* kVolumeOldLocalizedNameKey = "NSWorkspaceVolumeOldLocalizedNameKey";

    static Workspace& shared();
    Workspace();
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    NotificationCenter& notificationCenter() { return center_; }
    // Observes one of the volume notifications; the first observer starts the
    // watch of the process's disk backend, removing the last one stops it.
    NotificationCenter::Token addObserver(const std::string& name, NotificationCenter::Handler handler,
                                          const void* owner = nullptr);
    void removeObserver(NotificationCenter::Token token);

    // Starts an application by its name ("Disk Utility"): the first program of
    // the desktop that does its work and is installed. False when none is.
    bool launchApplication(const std::string& name);
    // The programs that stand for an application name, in the order tried.
    static std::vector<std::string> programsForApplication(const std::string& name);

private:
    struct Watching;
    NotificationCenter center_;
    std::mutex mu_;
    std::vector<NotificationCenter::Token> tokens_;
    std::unique_ptr<Watching> watching_;
};

}  // namespace platform
