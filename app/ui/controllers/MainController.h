#pragma once
// The application's delegate and the main window's controller, without any
// widget: start-up (folders and links, the default settings document, the
// older default settings), the window frame and title, menu validation, the
// menus of volumes and copy scripts, user notifications, and quitting. The
// session code reaches it as MainControllerServices::shared().
//
// Start-up, in order (launch() runs the first four and queues the fifth):
//   init                            log lines, command processor, exception handler
//   awakeFromNib                    folders and links, the window's initial state
//   applicationWillFinishLaunching  run log, older default settings
//   applicationDidFinishLaunching   run observers, command logging key
//   _initSettingsDocumentState      the default document, created or opened
#include "app/session/documents/Document.h"
#include "app/session/ports/MainControllerServices.h"
#include "app/ui/controllers/MainWindowView.h"
#include "app/ui/controllers/WindowCopyRun.h"
#include "foundation/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Power.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MLDocumentController;
class MLSessionSettings;
class MainController;

// The four-character status word, the first character in the highest byte.
constexpr std::uint32_t statusWord(const char (&code)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// The application's process-wide state, one value each.
struct ApplicationState {
    std::uint32_t statusWord = ::statusWord("Idle");  // 'Idle', 'Busy', 'Done', 'Err '
    bool userIsIdle = false;
    int runState = 0;                 // 0 no finished run shown, 2 a run completed
    bool openDefaultDocument = true;  // cleared by a scripted launch
    int updateCheckMode = 0;          // 1 automatic check at launch, 2 manual check
    int collapsedWindowHeight = 0;
    bool showAllCopyScripts = false;
    std::size_t copyScriptCount = 0;
    MainController* quitSignalController = nullptr;
};
ApplicationState& applicationState();

// How the program was started.
struct LaunchOptions {
    // "--scripted": started by the scheduled-copy controller, which runs a
    // package of its own; no default document is opened.
    bool scripted = false;
    // The keyboard modifiers held at launch, as Qt names them (Control only:
    // command logging is on).
    bool onlyControlKeyDown = false;
    static LaunchOptions fromArguments(const std::vector<std::string>& arguments);
};

// The user default that holds the window's place, and the text stored there.
inline constexpr const char* kMainWindowFrameKey = "NSWindow Frame Main Window Location";
std::string frameText(const WindowFrame& frame);
std::optional<WindowFrame> frameFromText(const std::string& text);
// The frame as it is saved: collapsed to `collapsedHeight` with its top edge
// where it is (field by field: the origin moves up by what the height loses).
WindowFrame collapsedFrame(const WindowFrame& frame, int collapsedHeight);

// The window title: the bundle name; "%@ - %@" with the document's display
// name (without extension) when it has a file; "* %@ *" around it all while
// command logging is on.
std::string windowTitle(const std::string& bundleName, const std::optional<std::string>& documentFile,
                        bool commandLogging);

// One copy script of a folder, as the copy-script menu lists it.
struct CopyScriptEntry {
    std::string name;  // the file name without ".dset"
    std::string path;
    std::string scriptClass;  // "Include" or "Composite"
    bool operator==(const CopyScriptEntry&) const = default;
};
// The regular ".dset" files of a folder, "Composite" ones first.
std::vector<CopyScriptEntry> directiveSetsInDir(const std::string& folder);

class MainController : public MainControllerServices {
public:
    explicit MainController(LaunchOptions options = {});
    ~MainController() override;

    // The steps of a launch up to the queued default document; false when a
    // support folder cannot be made (the program then exits with status 1).
    bool launch(MainWindowView& view);
    // Called with the name of each start-up step as it begins (tests).
    std::function<void(const std::string& step)> onStep;

    void init();
    bool awakeFromNib(MainWindowView& view);
    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    void _initSettingsDocumentState();
    void _convertDefaultLegacySettings();
    // Makes the support folders and the links into the bundle; false when a
    // folder cannot be made.
    bool makeSupportFoldersAndLinks();

    // --- The window ---
    void windowDidMove();
    void windowDidBecomeKey();
    std::string windowTitleForDocumentDisplayName() const;
    void _restoreMainWindowSettings();
    void _configureSourceAndTargetMenus();
    void _configureDirectiveSetMenu();
    void selectSource(int index);
    void selectTarget(int index);
    void selectDirectiveSet(int index);
    // Menu validation by the item's title.
    bool validateMenuItem(const std::string& title) const;
    // application:openFile: (opens a settings package or a copy script).
    bool openFile(const std::string& path);

    // --- Notifications to the user ---
    // Posts on the notification server, off the main thread; no answer.
    void sendNotification(const std::string& name, const std::string& title, const std::string& description,
                          bool forceDisplay);

    // --- The status word and the idle timer ---
    // What a scripting client at the head of the queue sees: 'Busy' while the
    // user is not idle and no run is unattended, else the status word.
    std::uint32_t applicationStatus() const;
    void setStatusWord(std::uint32_t word);
    std::uint32_t currentStatusWord() const { return applicationState().statusWord; }
    // Clears the user-idle flag and arms a new one-shot timer of `seconds`
    // (the old one no longer counts) that sends _setUserIsIdle().
    void _resetIdleTimer(double seconds);
    // Sets the user-idle flag, turns 'Err ' into 'Idle' and forgets the timer.
    void _setUserIsIdle();
    bool idleTimerArmed() const { return idleTimerArmed_; }
    // After the window's state is set: with no finished run shown, the user
    // counts as busy for another 60 s.
    void _setState();
    // The window's menus again, run state 0, _setState().
    void _initRunState();
    // "errorOccurredDuringUnAttendedSession": a run that nobody watched failed.
    bool errorOccurredDuringUnAttendedSession() const { return errorOccurredDuringUnAttendedSession_; }
    void setErrorOccurredDuringUnAttendedSession(bool failed) { errorOccurredDuringUnAttendedSession_ = failed; }

    // --- Run outcome ---
    // The window asks for the user's attention (a critical request: it stays
    // until the user turns to the window).
    void requestUserAttention();
    // The interval the idle timer was last armed with (60, 15 or 5 s), while it is armed.
    std::optional<double> idleTimerInterval() const {
        return idleTimerArmed_ ? std::optional(idleTimerInterval_) : std::nullopt;
    }

    // --- Quitting ---
    // The clean-up of a quit: a running copy is stopped, the current settings
    // document is closed, the disk session stopped and its queue drained.
    void applicationWillTerminate();
    bool isTerminating() const { return terminating_; }

    // --- MainControllerServices ---
    DocumentWindowController& mainWindowController() override { return windowController_; }
    std::shared_ptr<MLSessionSettings> document() override;
    std::optional<CurrentCopySetup> currentCopySetup() override;
    std::optional<std::string> downloadURL() const override { return std::nullopt; }
    bool volumeRequiresConversion(const MLDisk&, const MLDisk&) const override { return false; }

    MLDocumentController& documentController() { return *documentController_; }
    // The run duties the window calls (Copy Now, Stop Copying).
    WindowCopyRun& copyRun() { return copyRun_; }
    const Log& log() const { return log_; }
    const LaunchOptions& launchOptions() const { return options_; }

private:
    class WindowController : public DocumentWindowController {
    public:
        explicit WindowController(MainController& owner) : owner_(owner) {}
        const void* window() const override;

    private:
        MainController& owner_;
    };

    void handleSettingsLoadNotification(const platform::Notification& n);
    void handleSettingsChangeNotification();
    void selectVolume(bool target, int index);

    LaunchOptions options_;
    Log log_;
    WindowController windowController_{*this};
    MainWindowView* view_ = nullptr;
    std::unique_ptr<MLDocumentController> documentController_;
    WindowCopyRun copyRun_{*this};
    std::shared_ptr<MLSessionSettings> settings_;
    std::vector<std::shared_ptr<class MLDisk>> sourceItems_, targetItems_;
    std::vector<std::string> copyScriptPaths_;
    std::vector<PopupItem> copyScriptItems_;
    std::vector<platform::NotificationCenter::Token> observers_;
    platform::NotificationCenter::Token settingsChangeObserver_ = 0;
    std::optional<platform::Power::Assertion> initializationAssertion_;
    bool terminating_ = false;
    bool errorOccurredDuringUnAttendedSession_ = false;
    bool idleTimerArmed_ = false;
    std::uint64_t idleTimerGeneration_ = 0;
    double idleTimerInterval_ = 0;
    // Work queued for later holds this weakly: it does nothing once the controller is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
