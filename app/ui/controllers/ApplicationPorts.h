#pragma once
// The application's start: its own implementations of the session library's
// ports become this process's defaults. The main controller installs itself
// as the main-controller port while it exists (before and after, the port
// answers with no window and no document); the alert presenter is the window
// layer's, given here.
//
//   QtAlertPresenter presenter;
//   installApplicationPorts(presenter);
#include "app/session/headless/HeadlessScheduledCopyServices.h"
#include "app/session/ports/AlertPresenter.h"

// What the scheduled-copy records and the scripting clients read of the
// application: the run log, the command processor and the current document
// as a program without a display has them, and the main controller's status
// and unattended-failure flag, and its quit.
class ApplicationScheduledCopyServices : public HeadlessScheduledCopyServices {
public:
    uint32_t applicationStatus() const override;
    std::optional<bool> errorOccurredDuringUnAttendedSession() const override;
    void handleQuitScriptCommand(const ScriptCommandDescription& command) override;
};

void installApplicationPorts(AlertPresenter& presenter);
