#pragma once
// The scheduled-copy services of a program without a display: the document of
// the main window controller, the shared run log and command processor,
// 'Idle', no failure and a quit that does nothing. Command-line programs and
// tests start from these (HeadlessDefaults).
#include "app/session/ports/ScheduledCopyServices.h"

class HeadlessScheduledCopyServices : public ScheduledCopyServices {
public:
    std::optional<std::string> currentDocumentPath() const override;
    std::optional<std::string> currentLogPath() const override;
    void newRunLog() override;
    void appendErrorAndCloseRunLog(const std::string& message) override;
    bool commandProcessorBusy() const override;
    uint32_t applicationStatus() const override { return MLFourCharCode("Idle"); }
    std::optional<bool> errorOccurredDuringUnAttendedSession() const override { return false; }
    void handleQuitScriptCommand(const ScriptCommandDescription& /*command*/) override {}
};
