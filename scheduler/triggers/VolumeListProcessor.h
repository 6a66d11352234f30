#pragma once
// The scan of the copy-on-mount trigger: for a volume that was mounted or
// renamed, every scheduled settings package that runs on mount and names the
// volume as its target gets one copy controller, unless a controller for that
// package already runs. It writes nothing and waits for no controller.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class Log;

class VolumeListProcessor {
public:
    // The folder of the scheduled packages and the controller to start.
    VolumeListProcessor(std::filesystem::path scheduleFolder, std::filesystem::path copyController);
    // The user's "Mirrorlark/Scheduled Copies" and the application's controller;
    // none when the trigger belongs to no application.
    static std::optional<VolumeListProcessor> forApplication();

    const std::filesystem::path& scheduleFolder() const { return scheduleFolder_; }
    const std::string& copyControllerName() const { return copyControllerName_; }
    const std::filesystem::path& copyController() const { return copyController_; }

    // Scans for the packages of the volume and starts their controllers.
    void processMountedVolume(const std::string& volumeName) const;

    // One running process that may be a controller: its pid and its argument
    // words (argv, the program first).
    struct RunningProcess {
        pid_t pid;
        std::vector<std::string> arguments;
    };
    // The processes whose program (argv[0]) is named like the controller, read
    // from /proc/*/cmdline (the kernel's short command name is cut at 15
    // characters, too short for the controller's name).
    std::vector<RunningProcess> runningControllerProcesses() const;

private:
    // Whether one of the controllers runs for the package.
    bool packageIsRunning(const std::filesystem::path& package, const std::vector<RunningProcess>& candidates) const;

    std::filesystem::path scheduleFolder_;
    std::string copyControllerName_ = "mlautomatedcopycontroller";
    std::filesystem::path copyController_;
};
