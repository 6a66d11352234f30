#pragma once
// What the session logic uses of the application shell: the main window's
// controller (whose document is the current settings document of the whole
// application), the newer version's download URL of the update check, and
// the HFS+-to-APFS converter's verdict. The application installs its main
// controller here; until it does, a headless one with a main window
// controller of its own and no update or conversion knowledge answers, so
// display-free programs and tests run the same code.
//
// The main controller's duties around a copy run live here too, without any
// window: loading the plan and starting the agent, opening the run log with
// its heading lines, the diagnostics text's start block, halting the run when
// a command fails, and at the end the completion text, the diagnostics' end
// blocks and saving the log. The application's controller adds its sheets,
// notifications and status word around the same calls.
//
//   auto& shell = MainControllerServices::shared();
//   shell.observeRunNotifications();
//   if (shell._prepareToRunTranscript()) shell._runTranscript();
#include "app/session/documents/MLDocument.h"
#include "platform/NotificationCenter.h"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MLSessionSettings;
class MLDisk;

class MainControllerServices {
public:
    MainControllerServices() = default;
    virtual ~MainControllerServices();
    MainControllerServices(const MainControllerServices&) = delete;
    MainControllerServices& operator=(const MainControllerServices&) = delete;

    // The main window's controller: settings documents are bound to it.
    virtual MLWindowController& mainWindowController() { return mainWindowController_; }
    // MainController.document: the settings document bound to the main window, or none.
    std::shared_ptr<MLSessionSettings> document();
    // Runs the main loop once (handles what is pending) or for a while; the
    // waits of the volume sheets keep events flowing through these.
    virtual void runMainLoopOnce();
    virtual void runMainLoopFor(std::chrono::milliseconds duration);
    // Wakes a waiting runMainLoopOnce (from any thread).
    virtual void wakeMainLoop();
    // UpdateManager.downloadURL: a newer version's download URL, none when unknown.
    virtual std::optional<std::string> downloadURL() const { return std::nullopt; }
    // HFStoAPFSConverter.volumeRequiresConversion:relativeTo:.
    virtual bool volumeRequiresConversion(const MLDisk& /*target*/, const MLDisk& /*source*/) const { return false; }

    static MainControllerServices& shared();
    static void setShared(MainControllerServices* services);  // nullptr: the headless one again

    // --- The copy run ---
    // Answers the processor's start, failure, completion and abort from now on
    // (the application does this at launch); idempotent.
    void observeRunNotifications();
    void stopObservingRunNotifications();
    // Before a run: the current document has a source, a target and a copy
    // script, the plan of its run mode is loaded, every file the plan needs
    // exists and the agent runs. The error is the text to show the user
    // ("" for a refusal that shows nothing).
    std::expected<void, std::string> _prepareToRunTranscript();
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
    void _closeTranscriptSessionWithExtendedDiagnostics();
    void _closeTranscriptSession();
    // One line per local disk or volume, "(S)" before the source, "(T)" before the target.
    std::string _deviceStateAsStringRepresentation() const;
    // The plan file the last preparation loaded.
    const std::optional<std::string>& transcriptFile() const { return transcriptFile_; }

protected:
    // Shows the status view of the run; the headless shell starts the
    // processor 0.2 s later, as the status view does once it has appeared.
    virtual void showStatusView();

private:
    std::string volumeStateBlock(const char* when) const;
    // The volume state and the registry's dumps at the end of a run.
    std::string endBlocks() const;

    MLWindowController mainWindowController_;
    std::optional<std::string> transcriptFile_;
    std::vector<platform::NotificationCenter::Token> runObservers_;
};
