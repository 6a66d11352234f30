#pragma once
// What the scheduled-copy records, the job-properties file and the scripting
// clients use of the application shell: the current settings document's
// path, the run log, the command processor's busy flag, the main
// controller's status word and unattended-failure flag, and the
// application's quit. The application installs its own; display-free
// programs and tests start with the headless one (headless/
// HeadlessScheduledCopyServices) and run the same code.
#include <cstdint>
#include <optional>
#include <string>

// A scripting command's description: its name, its suite and its four-character code.
struct ScriptCommandDescription {
    std::string commandName;
    std::string suiteName;
    uint32_t appleEventCode = 0;
    bool operator==(const ScriptCommandDescription&) const = default;
};

// Four-character codes as numbers ('Busy' = 0x42757379).
constexpr uint32_t MLFourCharCode(const char (&c)[5]) {
    return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint32_t(uint8_t(c[2])) << 8) |
           uint32_t(uint8_t(c[3]));
}

class ScheduledCopyServices {
public:
    ScheduledCopyServices() = default;
    virtual ~ScheduledCopyServices() = default;
    ScheduledCopyServices(const ScheduledCopyServices&) = delete;
    ScheduledCopyServices& operator=(const ScheduledCopyServices&) = delete;

    // The file name (package path) of MainController.document; none without one.
    virtual std::optional<std::string> currentDocumentPath() const = 0;
    // Logger.logFilePath: the run log now open; none when there is none.
    virtual std::optional<std::string> currentLogPath() const = 0;
    // Logger.newLog for a run refused before it started.
    virtual void newRunLog() = 0;
    // Appends the message as an error entry (type 2), saves and closes the run log.
    virtual void appendErrorAndCloseRunLog(const std::string& message) = 0;
    // CommandProcessor.busy of the shared processor.
    virtual bool commandProcessorBusy() const = 0;
    // MainController.applicationStatus.
    virtual uint32_t applicationStatus() const = 0;
    // MainController's "errorOccurredDuringUnAttendedSession": none when it is no boolean.
    virtual std::optional<bool> errorOccurredDuringUnAttendedSession() const = 0;
    // The application's handleQuitScriptCommand: (on the main thread).
    virtual void handleQuitScriptCommand(const ScriptCommandDescription& command) = 0;

    // The installed services, else the default that the program's start set
    // (the headless ones); see SharedPort.
    static ScheduledCopyServices& shared();
    static void setShared(ScheduledCopyServices* services);  // nullptr: the default again
    static void setDefault(ScheduledCopyServices* services);
};
