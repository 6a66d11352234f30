#pragma once
// What the session logic uses of the application shell: the main window's
// controller (whose document is the current settings document of the whole
// application), the newer version's download URL of the update check, and
// the HFS+-to-APFS converter's verdict. The application installs its main
// controller here; display-free programs and tests start with the headless
// one (headless/HeadlessMainController) and run the same code.
//
// The duties around a copy run are runs/CopyRun's, which is given the shell.
#include <functional>
#include <memory>
#include <optional>
#include <string>

class DocumentWindowController;
class MLSessionSettings;
class MLDisk;

// What the application settings compute the run mode and the copy plan from:
// the current settings document's source and target, and its copy mode, read
// only when asked (the document's copy mode depends on the run mode).
struct CurrentCopySetup {
    std::shared_ptr<MLDisk> source, target;
    std::function<long()> copyMode;
};

class MainControllerServices {
public:
    MainControllerServices() = default;
    virtual ~MainControllerServices() = default;
    MainControllerServices(const MainControllerServices&) = delete;
    MainControllerServices& operator=(const MainControllerServices&) = delete;

    // The main window's controller: settings documents are bound to it.
    virtual DocumentWindowController& mainWindowController() = 0;
    // MainController.document: the settings document bound to the main window, or none.
    virtual std::shared_ptr<MLSessionSettings> document() = 0;
    // The copy setup of document(); none without a document.
    virtual std::optional<CurrentCopySetup> currentCopySetup() = 0;
    // UpdateManager.downloadURL: a newer version's download URL, none when unknown.
    virtual std::optional<std::string> downloadURL() const = 0;
    // HFStoAPFSConverter.volumeRequiresConversion:relativeTo:.
    virtual bool volumeRequiresConversion(const MLDisk& target, const MLDisk& source) const = 0;

    // The installed controller, else the default that the program's start set
    // (the headless one); see SharedPort.
    static MainControllerServices& shared();
    static void setShared(MainControllerServices* services);  // nullptr: the default again
    static void setDefault(MainControllerServices* services);
};
