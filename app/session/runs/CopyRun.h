#pragma once
// The main controller's duties around a copy run, without any window: loading
// the plan and starting the agent, opening the run log with its heading
// lines, the diagnostics text's start block, halting the run when a command
// fails, and at the end the completion text, the diagnostics' end blocks and
// saving the log. The application's controller adds its sheets,
// notifications and status word around the same calls.
//
//   CopyRun run(MainControllerServices::shared());
//   run.observeRunNotifications();
//   if (run._prepareToRunTranscript()) run._runTranscript();
#include "app/session/ports/MainControllerServices.h"
#include "platform/NotificationCenter.h"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

class MLSessionSettings;

class CopyRun {
public:
    // The run works on the shell's current settings document.
    explicit CopyRun(MainControllerServices& shell) : shell_(shell) {}
    virtual ~CopyRun();
    CopyRun(const CopyRun&) = delete;
    CopyRun& operator=(const CopyRun&) = delete;

    // Answers the processor's start, failure, completion and abort from now on
    // (the application does this at launch); idempotent.
    void observeRunNotifications();
    void stopObservingRunNotifications();
    // Before a run: the current document has a source, a target and a copy
    // script, the plan of its run mode is loaded, every file the plan needs
    // exists, an image goes where it can be written and not onto the volume
    // it is made from (or restored over), and the agent runs. The error is
    // the text to show the user ("" for a refusal that shows nothing, or that
    // showed its own message); kPlanLoadFailure when the plan did not load.
    std::expected<void, std::string> _prepareToRunTranscript();
    static constexpr const char* kPlanLoadFailure =
        "Internal error encountered while trying to instantiate command processor.";
    // Posted (no object) when the idle main queue comes to it, after a
    // preparation refused the settings.
    static constexpr const char* kPreflightChecksFailedNotification = "kMLPreflightChecksFailedNotification";
    // The question asked before a copy overwrites its target, for the
    // settings `d` in run mode `runMode`: the message (by copy mode, with the
    // settings' symbols) and the informative text (the copy mode's synopsis,
    // a warning when a Smart Update goes from a volume that tells names apart
    // by case to one that does not, and the closing question).
    struct OverwriteQuestion {
        std::string message, informative;
    };
    static OverwriteQuestion overwriteQuestion(MLSessionSettings& d, int runMode);
    // Opens the run: a new run log with the run's source, target, copy mode,
    // copy script and plan lines, then the status view, which starts the processor.
    void _runTranscript();
    // The handlers of the processor's notifications.
    virtual void transcriptStarted();
    virtual void commandFailed();
    virtual void transcriptComplete();
    virtual void transcriptAborted();
    // Stop Copying: halts a running copy (not an upgrade) and says so in the log.
    void _abortProcessing();
    // The run's end: the end blocks of the diagnostics (the extended form adds
    // the volumes' information and the session symbols), then the log is
    // saved. The run-state flags stay: an unattended application stays so
    // until it quits.
    void _closeTranscriptSessionWithLimitedDiagnostics();
    virtual void _closeTranscriptSessionWithExtendedDiagnostics();
    void _closeTranscriptSession();
    // One line per local disk or volume, "(S)" before the source, "(T)" before the target.
    std::string _deviceStateAsStringRepresentation() const;
    // The plan file the last preparation loaded.
    const std::optional<std::string>& transcriptFile() const { return transcriptFile_; }
    // When the last run was opened (_runTranscript).
    std::chrono::system_clock::time_point transcriptStartTime() const { return transcriptStartTime_; }

protected:
    // The shell's own checks of a preparation: before the plan is loaded, and
    // before the agent is started once the settings passed. An error as
    // _prepareToRunTranscript answers it.
    virtual std::expected<void, std::string> checkBeforeLoadingPlan() { return {}; }
    virtual std::expected<void, std::string> checkBeforeStartingAgent() { return {}; }
    // Shows the status view of the run; the headless shell starts the
    // processor 0.2 s later, as the status view does once it has appeared.
    virtual void showStatusView();
    // The volume state and the registry's dumps at the end of a run.
    std::string endBlocks() const;
    MainControllerServices& shell() { return shell_; }

private:
    std::string volumeStateBlock(const char* when) const;

    MainControllerServices& shell_;
    std::optional<std::string> transcriptFile_;
    std::chrono::system_clock::time_point transcriptStartTime_{};
    std::vector<platform::NotificationCenter::Token> runObservers_;
};
