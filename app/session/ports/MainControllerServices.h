#pragma once
// What the session logic uses of the application shell: the main window's
// controller (whose document is the current settings document of the whole
// application), the newer version's download URL of the update check, and
// the HFS+-to-APFS converter's verdict. The application installs its main
// controller here; until it does, a headless one with a main window
// controller of its own and no update or conversion knowledge answers, so
// display-free programs and tests run the same code.
//
// The duties around a copy run are runs/CopyRun's, which is given the shell.
#include "app/session/documents/MLDocument.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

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

private:
    MLWindowController mainWindowController_;
};
