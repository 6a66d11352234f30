#pragma once
// What the session logic uses of the application shell: the main window's
// controller (whose document is the current settings document of the whole
// application), the newer version's download URL of the update check, and
// the HFS+-to-APFS converter's verdict. The application installs its main
// controller here; until it does, a headless one with a main window
// controller of its own and no update or conversion knowledge answers, so
// display-free programs and tests run the same code.
#include "app/session/MLDocument.h"

#include <memory>
#include <optional>
#include <string>

class MLSessionSettings;
class MLDisk;

class MainControllerServices {
public:
    MainControllerServices() = default;
    virtual ~MainControllerServices() = default;
    MainControllerServices(const MainControllerServices&) = delete;
    MainControllerServices& operator=(const MainControllerServices&) = delete;

    // The main window's controller: settings documents are bound to it.
    virtual MLWindowController& mainWindowController() { return mainWindowController_; }
    // UpdateManager.downloadURL: a newer version's download URL, none when unknown.
    virtual std::optional<std::string> downloadURL() const { return std::nullopt; }
    // HFStoAPFSConverter.volumeRequiresConversion:relativeTo:.
    virtual bool volumeRequiresConversion(const MLDisk& /*target*/, const MLDisk& /*source*/) const { return false; }

    static MainControllerServices& shared();
    static void setShared(MainControllerServices* services);  // nullptr: the headless one again

private:
    MLWindowController mainWindowController_;
};
