#pragma once
// A per-user launch agent: one job property list held in memory with the
// folder its file belongs in (file name: the label with the extension
// "plist"), and the single front end of launchctl that lists, loads and
// unloads such jobs.
#include "platform/Plist.h"

#include <optional>
#include <string>
#include <vector>

class MLLaunchdJob {
public:
    MLLaunchdJob() = default;
    // Reads the property list at `path` (no keys when it is missing or no
    // dictionary); the file's folder becomes the job's folder.
    explicit MLLaunchdJob(const std::string& path);
    static MLLaunchdJob initWithConfigurationAtPath(const std::string& path) { return MLLaunchdJob(path); }
    static MLLaunchdJob launchdJobWithConfigruationAtPath(const std::string& path) { return MLLaunchdJob(path); }

    std::optional<std::string> label() const;
    std::optional<std::string> version() const;  // "CFBundleVersion"
    std::optional<std::vector<std::string>> programArguments() const;
    std::optional<std::string> limitLoadToSessionType() const;
    void setProgramArguments(const std::vector<std::string>& args);
    void setLimitLoadToSessionType(const std::string& type);
    void setDisabled(bool disabled);
    const std::string& directoryPath() const { return directoryPath_; }
    void setDirectoryPath(std::string path) { directoryPath_ = std::move(path); }
    // directoryPath/label.plist; none without a label (or one that is no file name).
    std::optional<std::string> path() const;
    const platform::plist::Value& configuration() const { return configuration_; }

    // Writes the job (XML, atomically) and makes the file rw-r--r-- whatever
    // the process's file-creation mask; false when it could not.
    bool save() const;
    bool load() const;

private:
    platform::plist::Value configuration_ = platform::plist::Dict{};
    std::string directoryPath_;
};

class MLLaunchdJobController {
public:
    static MLLaunchdJobController& sharedJobController();
    static std::string pathToUserLaunchAgents();
    static std::string pathToUserLibraryDirectory();

    bool jobWithLabelIsLoaded(const std::optional<std::string>& label);
    bool loadJob(const MLLaunchdJob* job);
    void unloadJob(const MLLaunchdJob& job);

    std::string loadJobAtPath(const std::string& path, bool disabled, bool force,
                              const std::optional<std::string>& sessionType, const std::optional<std::string>& domain);
    std::string unloadJobAtPath(const std::string& path, bool disabled, const std::optional<std::string>& sessionType,
                                const std::optional<std::string>& domain);
    static std::vector<std::string> argsForCommand(const std::string& command, const std::optional<std::string>& domain,
                                                   const std::optional<std::string>& session, bool disabled);
    // Runs launchctl with the arguments and answers what it printed on standard output.
    std::string execLaunchctlWithArguments(const std::vector<std::string>& args);
};
