#pragma once
// The copy run as the main window has it: the run duties of the session
// library with the window's parts around them (sheets, the status view that
// starts the processor once it is on screen, the status word, notifications
// to the user at the end).
#include "app/session/runs/CopyRun.h"

#include <memory>

class AlertSheet;
class MainController;
class MLLog;

class WindowCopyRun : public CopyRun {
public:
    explicit WindowCopyRun(MainController& controller);

    // The run has started: the diagnostics' start block, then the run holds off idle sleep.
    void transcriptStarted() override;
    // --- Run outcome: the status word, the idle timer, the user told, the diagnostics ---
    // 'Err ' and 15 s while the processor was busy (an unattended run also
    // sets the error flag the scripting queue reads), "Copy Failed" once per
    // run when a user started it, and the window asks for attention.
    void commandFailed() override;
    // 'Done', run state 2, 5 s, and "Copy Succeeded" when a user started it
    // (an upgrade says nothing); then the session's close.
    void transcriptComplete() override;
    // The reports are gathered behind the "Saving Diagnostics" sheet, which
    // the user cannot dismiss; the run closes when they are in.
    void _closeTranscriptSessionWithExtendedDiagnostics() override;
    // The sheet is up: the reports are still being gathered.
    bool isSavingDiagnostics() const;

protected:
    // The status view appears, then it starts the processor.
    void showStatusView() override;
    std::expected<void, std::string> checkBeforeLoadingPlan() override;
    std::expected<void, std::string> checkBeforeStartingAgent() override;

    MainController& controller_;

private:
    // The run log whose failure the user was told of: one notification a run.
    std::weak_ptr<MLLog> failureNotifiedFor_;
    std::shared_ptr<AlertSheet> savingDiagnosticsSheet_;
    // Work queued for later holds this weakly: it does nothing once the run is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
