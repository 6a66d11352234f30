#pragma once
// The copy run as the main window has it: the run duties of the session
// library with the window's parts around them (sheets, the status view that
// starts the processor once it is on screen, the status word, notifications
// to the user at the end).
#include "app/session/runs/CopyRun.h"

class MainController;

class WindowCopyRun : public CopyRun {
public:
    explicit WindowCopyRun(MainController& controller);

    // The run has started: the diagnostics' start block, then the run holds off idle sleep.
    void transcriptStarted() override;

protected:
    // The status view appears, then it starts the processor.
    void showStatusView() override;
    std::expected<void, std::string> checkBeforeLoadingPlan() override;
    std::expected<void, std::string> checkBeforeStartingAgent() override;

    MainController& controller_;
};
