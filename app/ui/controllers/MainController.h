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
//   applicationWillFinishLaunching  run log, launch agents, services entry, older default settings
//   applicationDidFinishLaunching   run observers, command logging key, privacy permissions
//   _initSettingsDocumentState      the default document, created or opened, then the conversion offer
#include "app/session/cron/MLCronJob.h"
#include "app/session/documents/Document.h"
#include "app/session/ports/MainControllerServices.h"
#include "app/ui/controllers/CopyScriptEditors.h"
#include "app/ui/controllers/DiskVolumePopUpButton.h"
#include "app/ui/controllers/MLElapsedTimerController.h"
#include "app/ui/controllers/MLImageSavePanelAccessoryView.h"
#include "app/ui/controllers/MLInfoUpgradeController.h"
#include "app/ui/controllers/MLSupportRequestController.h"
#include "app/ui/controllers/MainWindowView.h"
#include "app/ui/controllers/OptionsViewController.h"
#include "app/ui/controllers/ScriptCommand.h"
#include "app/ui/controllers/StatusViewController.h"
#include "app/ui/controllers/SummaryViewController.h"
#include "app/ui/controllers/UpdateManager.h"
#include "app/ui/controllers/WindowCopyRun.h"
#include "foundation/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Power.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MLCrontab;
class MLDiskVolume;
class MLDocumentController;
class MLScheduledJobProperties;
class MLScheduledJobsWindowController;
class MLSessionSettings;
class TimedAlertClock;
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

    // --- Scripting commands, the timed sheet, quitting ---
    // The commands scripting clients send (ScriptingCommands.cpp). Each ends
    // by finishing its command: the sender's answer. The run command answers
    // once its run has started or has been refused.
    void handleRunScriptCommand(const ScriptCommandPtr& command, const std::optional<ScriptValue>& settings,
                                bool userInteraction);
    // The scripted run of the current document; `then` follows once the run
    // has been opened or refused.
    void runUsingScriptCommand(const ScriptCommandPtr& command, std::function<void()> then);
    void interceptAndHandleOpenScriptCommand(const ScriptCommandPtr& command, const std::vector<std::string>& files);
    void interceptAndHandleQuitScriptCommand(const ScriptCommandPtr& command);
    // The standard quit of a scripting client (also the deferred one).
    void handleQuitScriptCommand(const ScriptCommandDescription& command);
    // "appStatus" and "currentSettingsDocument": true, and the asking client is queued.
    bool delegateHandlesKey(const std::string& key);
    // The path of the document; none without one.
    std::optional<std::string> currentSettingsDocument();
    void ejectDiskVolumeCommand(const ScriptCommandPtr& command, const ScriptValue& volume);
    // "sourceVolume" or "targetVolume" of the current document.
    void ejectSettingsVolumeCommand(const ScriptCommandPtr& command, const std::string& which);
    void alertUserWithTimeoutCommand(const ScriptCommandPtr& command, const std::string& message,
                                     const std::string& defaultButton, const std::string& alternateButton, int timeout);
    void mountDiskVolumeCommand(const ScriptCommandPtr& command, const ScriptValue& device);
    // Shows the scheduled-copies window after a failed unattended run (set
    // by whoever owns that window; unset, there is nothing to show).
    std::function<void()> showScheduledJobs;
    // The clock the timed sheets count down on (tests step their own).
    void setTimedAlertClock(std::shared_ptr<TimedAlertClock> clock) { timedAlertClock_ = std::move(clock); }

    // Quitting (Quitting.cpp). A request to terminate is answered now, or
    // later by a sheet (replyToApplicationShouldTerminate); the event loop
    // ends only once the answer is to terminate.
    enum class TerminateReply { Now, Cancel, Later };
    TerminateReply applicationShouldTerminate();
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    // The Quit command, the quit signal and closing the window: asks to terminate.
    void _quit();
    // Asks to terminate; the window itself never closes.
    bool windowShouldClose();
    void windowWillClose() {}
    // The application's crontab lines plus the packages that run on mount.
    std::size_t scheduledCopyCount() const;
    // Ends the program's event loop once the application terminates.
    std::function<void()> onTerminate;

    // --- MainControllerServices ---
    DocumentWindowController& mainWindowController() override { return windowController_; }
    std::shared_ptr<MLSessionSettings> document() override;
    std::optional<CurrentCopySetup> currentCopySetup() override;
    std::optional<std::string> downloadURL() const override;
    bool volumeRequiresConversion(const MLDisk& target, const MLDisk& source) const override;

    MLDocumentController& documentController() { return *documentController_; }
    // The run duties the window calls (Copy Now, Stop Copying).
    WindowCopyRun& copyRun() { return copyRun_; }
    const Log& log() const { return log_; }
    const LaunchOptions& launchOptions() const { return options_; }

    // --- Launch agents, privacy permissions, file-system conversion ---
    // (LaunchAgents.cpp, Permissions.cpp, Conversion.cpp)
    // The agent of the label is loaded, of this application's bundle version
    // and runs `executablePath`.
    bool jobWithLabelIsLoaded(const std::string& label, const std::string& executablePath);
    void addBackupOnMountLaunchdJob();
    static void removeBackupOnMountLaunchdJobAtPath(const std::string& path);
    void removeBackupOnMountLaunchdJob();
    void addBackupByTimeLaunchdJob();
    void removeBackupByTimeLaunchdJob();
    // The mount agent exists exactly while a scheduled package runs on mount,
    // the time agent while the crontab has a line of the application; with
    // none, the time trigger runs once to cancel its wake-up events. At launch
    // and after every schedule change.
    void configureLaunchdJobs();
    // Copies the bundle's services entry into the user's Services folder
    // unless something stands there already (any thread).
    static void installRunSettingsService();
    // The crontab's lines that configureLaunchdJobs reads: the user's crontab
    // unless set (tests give their own).
    std::function<std::vector<MLCronJob>()> crontabJobs;
    // The sheet that explains the missing permission to sleep or shut down
    // for this copy; `completion` gets true for "Open Security & Privacy".
    // Without a window nothing is shown and the completion is not called.
    void presentSettingsSleepOrShutdownAccessAlertWithCompletion(std::function<void(bool accepted)> completion);
    // True when the current settings end in sleep or shut-down and the
    // permission is missing: the sheet above has been shown (accepting it
    // opens the guidance). False when the copy may go on.
    bool _askForAutomationPermissionIfNeeded();
    // The conversion sheet for the scheduled copies' targets that need it;
    // the output goes beside the run log, then `completion`.
    void _convertHFSvolumesToAPFS(std::function<void()> completion);
    // The conversion sheet for one target on the main window; its output goes
    // beside the run log, then `then` gets the sheet's response.
    void beginConversionOfTarget(const std::shared_ptr<MLDiskVolume>& target, std::function<void(long)> then);
    // --- end of launch agents, permissions, conversion ---

    // --- Volume and copy-script choices, settings documents ---
    // (MainControllerChoices.cpp; selectSource, selectTarget, selectDirectiveSet,
    // the menu builders and openFile are declared with the window above.)
    DiskVolumePopUpButton& sourcePopup() { return sourcePopup_; }
    DiskVolumePopUpButton& targetPopup() { return targetPopup_; }
    MLImageSavePanelAccessoryView& imageSavePanelAccessoryView() { return imageSavePanelAccessoryView_; }
    MLElapsedTimerController& elapsedTimerController() { return elapsedTimerController_; }
    // A volume the source menu offers: no foreign file system, no disk-image
    // file, no Data volume.
    static bool _candidateSourceVolume(const MLDisk& volume);
    // A volume the target menu offers: a disk-image file, a System volume with
    // its Data volume, or a writable volume that is not the boot volume, not of
    // a foreign file system and no Data volume.
    static bool _candidateTargetVolume(const MLDisk& volume);
    // The tool tip of the source menu (`sourceControl`) or another control.
    static std::string _toolTipForControl(bool sourceControl, const MLDisk& volume);
    // A volume menu is opening, with or without the Option (Alt) key.
    void volumeMenuWillOpen(bool target, bool optionKeyHeld);
    // Menu validation of a volume menu's item.
    bool validateVolumeMenuItem(bool target, int index) const;
    void openDirectiveSet();
    void openDocument();
    void loadSettings();
    bool _convertLegacySettings(const std::string& path);
    void handleLocalVolumeMountNotification(const std::optional<std::string>& volumeURL);
    void handleLocalVolumeUnmountNotification(const std::optional<std::string>& volumeURL);
    void handleLocalVolumeRenameNotification(const std::string& oldURL, const std::string& newURL);
    // Starts an application by name (the workspace's; tests record instead).
    std::function<bool(const std::string& name)> launchApplication;
    // --- Copy Now, the status view of a run, Stop Copying ---
    // Copy Now: prepare, confirm, save the default settings, open the run.
    void start();
    // Installs a newer version of the application: no confirmation, no save.
    void performUpgrade();
    // Stop Copying: asks first; stopping halts the run and the status word is 'Idle'.
    void stop();
    void _abortProcessing();
    // The preparation with the window's sheets: true when the run may go on
    // and the agent runs; a refusal has shown its sheet (or nothing).
    bool _prepareToRunTranscript();
    // Asks before a copy overwrites the target (when the settings say so);
    // `then` gets whether the copy may go ahead.
    void _confirmOverwrite(std::function<void(bool confirmed)> then);
    // Opens the run: 'Busy', menus off, a new run log, the status view.
    void _runTranscript();
    // The status view laid out for the prepared plan and shown; the run
    // starts once the window reports it on screen. A plan whose rows cannot
    // be made fails here, before anything started.
    void showStatusView();
    // The window tells that a view of its information area is on screen.
    void informationViewDidAppear(int index);
    // Shows a view of the information area; the summary view ends a run's display.
    void displayInfoViewAtIndex(int index);
    // The run has started: hold off idle sleep while it goes.
    void transcriptStarted();
    // Opens the run log in the log viewer.
    void showLog();
    StatusViewController& statusViewController() { return statusView_; }
    const std::optional<platform::Power::Assertion>& activityAssertion() const { return activityAssertion_; }
    std::optional<std::chrono::system_clock::time_point> transcriptStartTime() const { return transcriptStartTime_; }
    // The preparation checks of the window: the encrypted target without a
    // volume group (before the plan loads) and an upgrade of an application
    // that runs from its disk image (before the agent starts). Each shows its
    // own sheet and answers a silent refusal.
    std::expected<void, std::string> checkEncryptedTargetVolumeGroup();
    std::expected<void, std::string> checkUpgradeLocation();

    // --- The copy-script editor ---
    // The editors of the copy scripts the document controller displays
    // (File > Open Copy Script..., the copy-script menu, included scripts).
    CopyScriptEditors& copyScriptEditors() { return copyScriptEditors_; }

private:
    CopyScriptEditors copyScriptEditors_;
    // --- end of the copy-script editor ---

private:
    void endRunActivity();

    StatusViewController statusView_;
    std::optional<platform::Power::Assertion> activityAssertion_;
    std::optional<std::chrono::system_clock::time_point> transcriptStartTime_;
    std::vector<platform::NotificationCenter::Token> runEndObservers_;
    // The status view was laid out for a run that waits for it to appear.
    bool runWaitsForStatusView_ = false;
    // --- end of Copy Now ---

public:
    // --- Scheduled copies and run logs: the scheduled-copies window, the
    // schedule sheet, the Schedule button and the log viewer
    // (MainControllerScheduling.cpp) ---
    // The scheduled-copies window's controller, made on first use.
    MLScheduledJobsWindowController& scheduledJobsWindowController();
    // None while the window was never opened.
    MLScheduledJobsWindowController* scheduledJobsWindowControllerIfMade() const {
        return scheduledJobsWindowController_.get();
    }
    // Window > Scheduled Copies.
    void showScheduledJobsWindow();
    // The Schedule button; with the Option (Alt) key held a new schedule is
    // made even when one for the current volumes exists.
    void scheduleCopy(bool optionKeyHeld);
    // configureLaunchdJobs: with the launch agents above.
    // File > Show Log: the run log (the open one, else the last one) in the log viewer.
    void showLogViewer();
    // The crontab the scheduled-copies window edits (none: the user's own);
    // set before the window is made.
    void setScheduledJobsCrontab(MLCrontab* crontab) { scheduledJobsCrontab_ = crontab; }

private:
    std::shared_ptr<MLScheduledJobsWindowController> scheduledJobsWindowController_;
    MLCrontab* scheduledJobsCrontab_ = nullptr;
    // --- end of scheduled copies and run logs ---

public:
    // --- The information area: summary and options views, the lock, the snapshot picker ---
    SummaryViewController& summaryViewController() { return summaryView_; }
    OptionsViewController& optionsViewController() { return optionsView_; }
    MLInfoUpgradeController& upgradeViewController() { return upgradeView_; }
    // A view of the information area is about to come on screen (the
    // cross-fade's will-switch): its controller gets ready for it.
    void informationViewWillAppear(int index);
    // Copy Now may be started: both volumes are there and no run goes.
    bool copyNowEnabled() const;

private:
    void wireInformationArea();
    SummaryViewController summaryView_;
    OptionsViewController optionsView_;
    MLInfoUpgradeController upgradeView_;
    // --- end of the information area ---

public:
    // --- The maker's services: update check, support request, about box ---
    // (MainControllerMaker.cpp)
    // The manual new-version check: a sheet says it is checking; a newer
    // version ends it (the new-version view follows), otherwise it ends
    // with the latest-version or the failure text and an OK button.
    void checkForNewVersion();
    void endManualCheckSheet();
    bool upgradeIsAvailable() const { return upgradeIsAvailable_; }
    // The support form for the run log at `logFile`, on `window` (none: the
    // main window); the form controller is made on first use.
    void sendRequestToSupport(const std::string& logFile, const void* window = nullptr);
    const std::shared_ptr<MLSupportRequestController>& supportRequestController() const {
        return supportRequestController_;
    }
    // Makes the support form's widget (set by the window layer; tests set their own).
    std::function<std::unique_ptr<SupportRequestFormView>(MLSupportRequestController&)> makeSupportRequestForm;
    // Opens a URL with the desktop (set by the window layer).
    std::function<void(const std::string& url)> openURL;
    void orderFrontAboutBox();

private:
    // Forwards the update manager's outcome; gone with the controller.
    class UpdateCheckDelegate : public UpdateManagerDelegate {
    public:
        explicit UpdateCheckDelegate(MainController& owner) : owner_(owner) {}
        ~UpdateCheckDelegate() override { UpdateManager::defaultManagerForgets(this); }
        void updateManagerDidFinishVersionCheck(UpdateManager& m, bool available) override {
            owner_.updateManagerDidFinishVersionCheck(m, available);
        }
        void updateManagerDidFailWithError(UpdateManager& m, const std::string& error) override {
            owner_.updateManagerDidFailWithError(m, error);
        }

    private:
        MainController& owner_;
    };
    // At launch, with automatic checks on.
    void startAutomaticUpdateCheck();
    // With the default document: the warning after three failed checks in a row.
    void warnOfFailedUpdateChecks();
    void updateManagerDidFinishVersionCheck(UpdateManager& manager, bool updateAvailable);
    void updateManagerDidFailWithError(UpdateManager& manager, const std::string& error);
    void _updateManagerChecksFailureAlertSheetDidEnd(long returnCode);
    void _manualAppUpdateCheckAlertSheetDidEnd(long returnCode);
    void endManualCheckWithText(const std::string& text);
    bool upgradeIsAvailable_ = false;
    std::shared_ptr<AlertSheet> manualCheckSheet_;
    std::shared_ptr<MLSupportRequestController> supportRequestController_;
    UpdateCheckDelegate updateCheckDelegate_{*this};
    // --- end of the maker's services ---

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

    // --- Volume and copy-script choices ---
    void wireChoices();
    void observeWorkspaceVolumes();
    void stopObservingWorkspaceVolumes();
    void chooseSourceImage();
    void chooseTargetImage();
    void takeSelectedVolume(bool target);
    bool validateVolume(bool target, const MLDisk& volume) const;
    // The copy-script menu is on with a script chosen and a run mode that uses one.
    void updateCopyScriptMenuEnabled();
    void _foreignFileSystemAlertSheetDidEnd(long returnCode);
    void _loadSettingsOpenPanelDidEnd(const std::optional<FilePanelResult>& chosen);
    DiskVolumePopUpButton sourcePopup_, targetPopup_;
    MLImageSavePanelAccessoryView imageSavePanelAccessoryView_;
    MLElapsedTimerController elapsedTimerController_;
    std::vector<std::uint64_t> workspaceObservers_;
    int copyScriptSelected_ = -1;

    LaunchOptions options_;
    Log log_;
    WindowController windowController_{*this};
    MainWindowView* view_ = nullptr;
    std::unique_ptr<MLDocumentController> documentController_;
    WindowCopyRun copyRun_{*this};
    std::shared_ptr<MLSessionSettings> settings_;
    std::vector<std::string> copyScriptPaths_;
    std::vector<PopupItem> copyScriptItems_;
    std::vector<platform::NotificationCenter::Token> observers_;
    platform::NotificationCenter::Token settingsChangeObserver_ = 0;
    std::optional<platform::Power::Assertion> initializationAssertion_;
    bool terminating_ = false;
    bool errorOccurredDuringUnAttendedSession_ = false;
    bool idleTimerArmed_ = false;
    std::uint64_t idleTimerGeneration_ = 0;
    // Scripting and quitting.
    void waitForScheduledVolumes(std::chrono::steady_clock::time_point deadline, std::function<void()> then);
    void preflightFailed();
    void terminate();
    void answerTermination(TerminateReply reply);
    std::unique_ptr<MLScheduledJobProperties> jobProperties_;
    std::shared_ptr<TimedAlertClock> timedAlertClock_;
    bool terminationPending_ = false;
    double idleTimerInterval_ = 0;
    // Work queued for later holds this weakly: it does nothing once the controller is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
