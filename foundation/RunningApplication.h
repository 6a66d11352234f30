#pragma once
// A running process seen as an application, and the questions the tools ask
// about processes: the argument list of a process, the parents of a process
// group's members, the application at the head of the caller's process group,
// and whether a process is the genuine application.
//
//   auto app = RunningApplication::currentApplication().parentApplication();
//   bool genuine = app && app->isLegitimate();
//
// A running application is a process whose executable is the main executable
// (Contents/MacOS/<CFBundleExecutable>) of a bundle, or one of the platform
// configuration's trusted parents.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KernelProcArgsError.h"

class RunningApplication {
public:
    // This process (whether or not it is an application).
    static RunningApplication currentApplication();
    // The running application with that process id; none when the process does
    // not exist or is no application.
    static std::optional<RunningApplication> runningApplicationWithProcessIdentifier(pid_t pid);

    pid_t processIdentifier() const { return pid_; }
    const std::filesystem::path& executableURL() const { return executable_; }
    // The bundle folder ("….app"); empty for a trusted parent outside a bundle.
    const std::filesystem::path& bundleURL() const { return bundle_; }
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }

    // The application at the head of the calling process's own process group
    // (the receiver is not used): the parent of the group's leader, or of its
    // oldest member when the leader has gone. None, with log lines, when it
    // cannot be found.
    std::optional<RunningApplication> parentApplication() const;
    // Whether this process is the genuine application (platform CodeCheck); NO,
    // with log lines and a catalogue of the caller's process group, otherwise.
    bool isLegitimate() const;

    // The executable path, the arguments from argv[0] on, then the environment
    // strings, empty pieces dropped. Throws KernelProcArgsError.
    static std::vector<std::string> argumentsForProcessIdentifier(pid_t pid);
    // The same without the executable path.
    static std::vector<std::string> processArguments(pid_t pid);
    // The parent process id of every member of the process group, by rising
    // member pid; empty when the group has no members. Throws
    // KernelProcArgsError (procGroupBuffError, procGroupListError).
    static std::vector<pid_t> processesInGroup(pid_t pgid);

private:
    RunningApplication(pid_t pid, std::filesystem::path exe, std::filesystem::path bundle, std::string identifier)
        : pid_(pid),
          executable_(std::move(exe)),
          bundle_(std::move(bundle)),
          bundleIdentifier_(std::move(identifier)) {}

    pid_t pid_ = -1;
    std::filesystem::path executable_;
    std::filesystem::path bundle_;
    std::string bundleIdentifier_;
};
