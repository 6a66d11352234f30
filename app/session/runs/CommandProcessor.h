#pragma once
// The command processor runs one prepared copy plan: it steps through its
// phases, actions and commands on the main thread (one step 0.5 s after the
// last), fills each command's run-time placeholders on the command queue,
// sends the command to the agent, hands every output line to the command's
// parse method, writes the run log and the diagnostics text, and tells the
// application how the run goes through the run notifications. Any line on the
// agent's standard error fails the run.
//
// Every run notification's object is a platform::plist::Value dictionary with
// "Phase", "Action", "Command" (unsigned integers), "PercentComplete" (a real)
// and, when set, "Status" (a string or an array of numbers). Its sender is the
// processor.
#include "app/session/ports/PlaceholderResolver.h"
#include "app/session/runs/MLTranscript.h"
#include "foundation/Log.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/Plist.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CommandProcessor {
public:
    static constexpr const char* kTranscriptStartNotification = "MLTranscriptStartNotification";
    static constexpr const char* kPhaseStartNotification = "MLPhaseStartNotification";
    static constexpr const char* kActionStartNotification = "MLActionStartNotification";
    static constexpr const char* kCommandStatusUpdateNotification = "MLCommandStatusUpdateNotification";
    static constexpr const char* kActionCompleteNotification = "MLActionCompleteNotification";
    static constexpr const char* kPhaseCompleteNotification = "MLPhaseCompleteNotification";
    static constexpr const char* kTranscriptCompleteNotification = "MLTranscriptCompleteNotification";
    static constexpr const char* kCommandFailedNotification = "MLCommandFailedNotification";
    static constexpr const char* kTranscriptAbortedNotification = "kMLTranscriptAbortedNotification";
    static constexpr const char* kCommandQueueLabel = "com.fennik.mirrorlark.commandQueue";
    static constexpr const char* kDoneMarker = "****DONE****";

    enum State : int32_t { Idle = 0, Running = 1, Halted = 2 };

    static CommandProcessor& sharedProcessor();
    ~CommandProcessor();

    // --- The plan ---
    // Reading and preparing a plan file (substituting the session symbols,
    // dropping switched-off actions, collecting the files the commands need)
    // belongs to the copy plans; it ends by handing the prepared plan here.
    // Makes a prepared plan the current one: state idle, command logging as
    // the application settings say (the preparation calls this).
    void _setTranscript(MLTranscript prepared);
    // Reads a plan file and prepares it against the current settings document;
    // false (with a fault line) when the file is not a plan.
    bool setTranscriptFile(const std::string& path);
    // Prepares a plan (its property list) and makes it the current one; false
    // only when the dictionary does not have a plan's structure.
    bool setTranscript(const platform::plist::Value& plan);
    // "File %@ does not exist." for the first needed file that is missing.
    std::optional<std::string> preFlightCheck() const;
    // Whether the current settings document answers YES to the run predicate.
    bool propertyOfSettingsDocumentIsActive(const std::string& name) const;
    const std::optional<MLTranscript>& transcript() const { return transcript_; }
    const std::vector<std::string>& necessaryFiles() const;

    // --- The run ---
    void start();
    void next();
    void stop();
    void haltProcessing();
    bool busy() const { return status_ == Running; }
    State status() const { return status_; }
    // `next` on the main queue 0.5 s from now.
    void enqueueNext();

    // --- Notifications and errors ---
    void sendNotification(const std::string& name);
    // The status detail of the next notification (none clears it).
    void setStatus(std::optional<platform::plist::Value> detail) { statusDetail_ = std::move(detail); }
    const std::optional<platform::plist::Value>& statusDetail() const { return statusDetail_; }
    void writeErrorToLog(const std::string& text);
    void writeErrorToDiagnostics(const std::string& command, const std::string& message);
    void writeErrorToLogAndDiagnostics(const std::string& command, const std::string& message);

    // Handlers of the agent's lines (observed for the processor's whole life).
    void parseStdOut(const std::vector<std::string>& lines);
    void parseStdErr(const std::vector<std::string>& lines);

    // --- Parse methods (by the name a plan gives, with its colon) ---
    // Calls the named method with the line (none: the done marker of
    // "infoMsg:"); false when there is no such method.
    bool invokeParseMethod(const std::string& name, const std::string* line);
    static bool hasParseMethod(const std::string& name);
    void PLXclone(const std::string& line);
    void asrRestore(const std::string& line);
    void asrReplicate(const std::string& line);
    void diskutilErase(const std::string& line);
    void installPackage(const std::string& line);
    void echo(const std::string& line);
    void infoMsg(const std::string* line);
    void shortIndeterminate(const std::string& line);
    void indeterminate(const std::string& line);
    // Forgets what the parse methods kept from earlier lines (at every command).
    void resetParseState();

    // --- Fields ---
    const std::string& symbolicCommand() const { return symbolicCommand_; }
    const std::string& command() const { return command_; }
    const std::string& currentInfoMsg() const { return infoMsg_; }
    float percentCommand() const { return percentCommand_; }
    void setPercentCommand(float p) { percentCommand_ = p; }
    uint64_t totalPhases() const { return totalPhases_; }
    uint64_t totalActionsPerPhase() const { return totalActionsPerPhase_; }
    uint64_t totalCommandsPerAction() const { return totalCommandsPerAction_; }
    uint64_t curPhase() const { return curPhase_; }
    uint64_t curAction() const { return curAction_; }
    uint64_t curCommand() const { return curCommand_; }
    bool logCommands() const { return logCommands_; }
    void setLogCommands(bool v) { logCommands_ = v; }
    const std::optional<std::string>& parser() const { return parser_; }
    const std::shared_ptr<PlaceholderResolver>& executionContext() const { return executionContext_; }
    const Log& log() const { return log_; }
    const platform::dispatch::Queue& execQueue() const { return execQueue_; }

    // How a command reaches the agent (the agent client's runCommand unless a
    // test sends elsewhere); answers whether it was sent.
    using CommandSender = std::function<bool(const std::string&)>;
    void setCommandSenderForTesting(CommandSender sender) { sender_ = std::move(sender); }
    // The run mode the run reads (the application settings' unless set).
    void setRunModeForTesting(std::optional<int> mode) { runModeOverride_ = mode; }

private:
    CommandProcessor();
    int runMode() const;
    void logInfo(const std::string& text);

    std::optional<MLTranscript> transcript_;
    std::string symbolicCommand_;
    std::string command_;
    std::string infoMsg_;
    std::optional<platform::plist::Value> statusDetail_;
    uint64_t totalPhases_ = 0, totalActionsPerPhase_ = 0, totalCommandsPerAction_ = 0;
    uint64_t curPhase_ = 0, curAction_ = 0, curCommand_ = 0;
    float percentCommand_ = 0;
    bool logCommands_ = false;
    std::optional<std::string> parser_;
    State status_ = Idle;
    std::shared_ptr<PlaceholderResolver> executionContext_;
    Log log_;
    platform::dispatch::Queue execQueue_;

    // The three iterators: the next index in the plan's phases, the current
    // phase's actions and the current action's commands (none: cleared).
    std::optional<size_t> phaseIter_, actionIter_, commandIter_;
    const TranscriptPhase* phase_ = nullptr;
    const TranscriptAction* action_ = nullptr;

    // What the parse methods keep between lines of one command.
    struct ParseState {
        int32_t restorePercent = -1;
        bool restoring = false;
        struct Record {
            int64_t total = 0, copied = 0;
        };
        std::array<Record, 2> records{};
        int volumeIndex = 2;
        int stage = 0;
        float lastInstallerFraction = 0;
        std::optional<std::string> installerPhase;
    } parse_;

    CommandSender sender_;
    std::optional<int> runModeOverride_;
    std::vector<platform::NotificationCenter::Token> observers_;
};
