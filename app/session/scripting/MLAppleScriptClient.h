#pragma once
// A process that talks to the application through its scripting interface,
// identified by its process id (the D-Bus layer reports the sender's pid). Its
// settings package comes from its first argument; its exit is watched through
// a process descriptor and handed to the termination handler on the client
// completion queue.
#include "app/session/ports/ScheduledCopyServices.h"
#include "platform/Dispatch.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class MLAppleScriptClient : public std::enable_shared_from_this<MLAppleScriptClient> {
public:
    using TerminationHandler = std::function<void(const std::shared_ptr<MLAppleScriptClient>&)>;

    // The client for a sender; none for a pid that is no process id (-1, 0).
    static std::shared_ptr<MLAppleScriptClient> clientForSender(
        pid_t pid, std::optional<ScriptCommandDescription> command = std::nullopt);
    // The client of the scripting command (with its description) now being
    // executed, and of the request now being handled (without); none outside one.
    static std::shared_ptr<MLAppleScriptClient> clientForCurrentAppleScriptCommand();
    static std::shared_ptr<MLAppleScriptClient> clientForCurrentAppleEvent();

    // Set by the scripting layer while it handles one request on the main
    // thread: the sender's pid and, for a command, its description.
    class CurrentRequest {
    public:
        CurrentRequest(pid_t sender, std::optional<ScriptCommandDescription> command = std::nullopt);
        ~CurrentRequest();
        CurrentRequest(const CurrentRequest&) = delete;
        CurrentRequest& operator=(const CurrentRequest&) = delete;

    private:
        std::optional<pid_t> oldSender_;
        std::optional<ScriptCommandDescription> oldCommand_;
    };

    ~MLAppleScriptClient();

    pid_t pid() const { return pid_; }
    const std::optional<ScriptCommandDescription>& scriptCommandDescription() const { return command_; }
    void setScriptCommandDescription(std::optional<ScriptCommandDescription> d) { command_ = std::move(d); }

    // Setting it (also to none) arms a new exit watcher in place of the old one.
    void setTerminationHandler(TerminationHandler handler);
    TerminationHandler terminationHandler() const;

    // The path of the package the sender works on (from argv[1]: a file URL,
    // an absolute path, or a name in "Scheduled Copies"), worked out once.
    std::optional<std::string> settings() const;
    void setSettings(std::optional<std::string> path);
    // The package's name without extension; empty without settings.
    std::string name() const;
    void setName(std::string name);

    bool operator==(const MLAppleScriptClient& o) const { return pid_ == o.pid_; }
    size_t hash() const { return std::hash<pid_t>()(pid_); }
    std::string description() const;
    std::string debugDescription() const { return description(); }

    // The settings path named by one first argument, relative to the Scheduled
    // Copies folder `scheduledCopies`; none for a file URL that is no valid URL.
    static std::optional<std::string> settingsPathForArgument(const std::string& argument,
                                                              const std::string& scheduledCopies);
    // The serial queue "com.fennik.mirrorlark.asclient.completionqueue".
    static const platform::dispatch::Queue& completionQueue();

private:
    MLAppleScriptClient(pid_t pid, std::optional<ScriptCommandDescription> command)
        : pid_(pid), command_(std::move(command)) {}

    pid_t pid_;
    platform::dispatch::ProcessExitSource clientProcessSource_;
    std::optional<ScriptCommandDescription> command_;
    mutable std::mutex mutex_;
    TerminationHandler terminationHandler_;
    mutable std::optional<std::optional<std::string>> settings_;
    mutable std::optional<std::string> name_;
};
