/*
 * Brings the application up, ties the main window to the current settings document, and takes
 * everything down again. launch runs init, awakeFromNib and the two launching steps in that order
 * because they build on one another: init makes documentController_, awakeFromNib sets view_, and
 * the later steps use both unchecked. The settings document opens later still, from a main-queue
 * block, once permissions have been resolved. Delayed blocks hold a weak pointer to alive_ and do
 * nothing when the controller is gone. Process-wide registrations made on the way up are cleared
 * in the destructor.
 */
#include "app/ui/controllers/MainController.h"

#include "app/session/cron/MLCrontab.h"
#include "app/session/headless/DiskManagerVolumeRegistry.h"
#include "app/session/logs/Logger.h"
#include "app/session/ports/PlaceholderResolver.h"
#include "app/session/ports/VolumeRegistry.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/runs/ExecutionContext.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLDocumentController.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/unattended/MLScheduledJobProperties.h"
#include "app/ui/controllers/AccessPermission.h"
#include "app/ui/controllers/MLDiskVolumeManager.h"
#include "app/ui/controllers/MLScheduledJobsWindowController.h"
#include "foundation/DiskVolumeCompatible.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskManager.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLException.h"
#include "foundation/MLNotificationDelegate.h"
#include "foundation/NumberText.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/Plist.h"
#include "platform/UserDefaults.h"
#include "platform/UserNotifications.h"

#include <QProcess>

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
namespace plist = platform::plist;

ApplicationState& applicationState() {
    static ApplicationState state;
    return state;
}

LaunchOptions LaunchOptions::fromArguments(const std::vector<std::string>& arguments) {
    LaunchOptions o;
    for (const auto& a : arguments)
        if (a == "--scripted") o.scripted = true;
    return o;
}

// --- Frame, title, copy scripts ---------------------------------------------------------

std::string frameText(const WindowFrame& f) {
    // The order of the eight numbers is the stored format: frameFromText reads them back in the
    // same order, separated by white space.
    return fmt::format("{} {} {} {} {} {} {} {} ", f.x, f.y, f.width, f.height, f.screenX, f.screenY, f.screenWidth,
                       f.screenHeight);
}

std::optional<WindowFrame> frameFromText(const std::string& text) {
    std::istringstream in(text);
    WindowFrame f;
    // Fewer than eight readable numbers give no frame, so a damaged preference cannot half-fill
    // one.
    if (!(in >> f.x >> f.y >> f.width >> f.height >> f.screenX >> f.screenY >> f.screenWidth >> f.screenHeight))
        return std::nullopt;
    // A frame without an area is refused too, since restoring it would leave a window that cannot
    // be seen.
    if (f.width <= 0 || f.height <= 0) return std::nullopt;
    return f;
}

WindowFrame collapsedFrame(const WindowFrame& frame, int collapsedHeight) {
    WindowFrame f = frame;
    // Keeps y + height, the edge opposite the origin, where it was: y 100 and height 500 collapsed
    // to 200 give y 400, and both frames end at 600.
    f.y = frame.y + frame.height - collapsedHeight;
    f.height = collapsedHeight;
    return f;
}

std::string windowTitle(const std::string& bundleName, const std::optional<std::string>& documentFile,
                        bool commandLogging) {
    std::string title = bundleName;
    // The title shows the file name without folder or last extension: ".../Nightly.set" gives
    // "Mirrorlark - Nightly", and "* Mirrorlark - Nightly *" while commands are logged.
    if (documentFile) title = fmt::format("{} - {}", bundleName, fs::path(*documentFile).stem().string());
    if (commandLogging) title = fmt::format("* {} *", title);
    return title;
}

// --- The controller -----------------------------------------------------------------------

namespace {

std::string bundleName() {
    std::string n = platform::Bundle::main().infoDictionary().getString("CFBundleName");
    return n.empty() ? std::string("Mirrorlark") : n;
}

// What stands at `path`: nothing, a folder, or something else.
enum class Found { Nothing, Folder, Other };
Found whatIsAt(const fs::path& path) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder. When it fails, lstat looks at
    // the name itself: a dangling link is then Other and not Nothing, and no folder is created
    // over it.
    if (::stat(path.c_str(), &st) != 0) return ::lstat(path.c_str(), &st) == 0 ? Found::Other : Found::Nothing;
    return S_ISDIR(st.st_mode) ? Found::Folder : Found::Other;
}

}  // namespace

const void* MainController::WindowController::window() const {
    // Without a view the address of this object stands in, so callers still get a non-null value
    // that identifies the window.
    return owner_.view_ ? owner_.view_->windowHandle() : this;
}

MainController::MainController(LaunchOptions options)
    : options_(options), log_(LogFactory::delegate("MainController")) {
    MainControllerServices::setShared(this);
    wireChoices();
    wireInformationArea();
    // A scripted launch brings its own work, so _initSettingsDocumentState must not open the
    // default document; it reads this flag much later, after the permission step.
    if (options_.scripted) applicationState().openDefaultDocument = false;
}

MainController::~MainController() {
    // Observers go first, so that no notification reaches a half-destroyed controller. The volume
    // manager and the script editors then let go of documentController_ before it is destroyed,
    // since both were given it in init.
    stopObservingWorkspaceVolumes();
    auto& nc = platform::NotificationCenter::defaultCenter();
    for (auto t : observers_) nc.removeObserver(t);
    for (auto t : runEndObservers_) nc.removeObserver(t);
    if (settingsChangeObserver_) nc.removeObserver(settingsChangeObserver_);
    copyRun_.stopObservingRunNotifications();
    if (auto d = windowController_.document()) d->removeWindowController(&windowController_);
    MLDiskVolumeManager::sharedDiskVolumeManager().setDocumentController(nullptr);
    copyScriptEditors_.detach();
    copyScriptEditors_.closeAll();
    documentController_.reset();
    // Cleared just when it still points here; another controller may have put itself in its place.
    if (applicationState().quitSignalController == this) applicationState().quitSignalController = nullptr;
    PlaceholderResolver::setFactory(nullptr);
    VolumeRegistry::setShared(nullptr);
    MainControllerServices::setShared(nullptr);
}

bool MainController::launch(MainWindowView& view) {
    init();
    // A false result means that a support folder could not be made; the launching steps are then
    // skipped, though what init set up stays until the destructor runs.
    if (!awakeFromNib(view)) return false;
    applicationWillFinishLaunching();
    applicationDidFinishLaunching();
    return true;
}

void MainController::init() {
    if (onStep) onStep("init");
    // Registered defaults and the older domain come with the settings object.
    MLAppSettings::sharedSettings();
    CommandProcessor::sharedProcessor();
    // Settings documents find their volumes in this process's registry, and
    // a run resolves its placeholders against the live volumes.
    DiskManagerVolumeRegistry::install();
    ExecutionContext::installAsFactory();
    log_.default_(MLAppSettings::debugVersionString());
    std::string disks;
    for (const auto& d : MLDiskVolume::localDisks()) disks += (disks.empty() ? "" : ", ") + d->description();
    log_.default_("Local disks: (" + disks + ")");
    // Start-up work may take a while; the machine does not fall asleep in it.
    initializationAssertion_ = platform::Power::preventIdleSleep("Initialization...");
    log_.debug("Claimed initialization sleep assertion");
    platform::dispatch::Queue::main().after(std::chrono::seconds(120), [this, alive = std::weak_ptr(alive_)] {
        // The block may run after the controller has gone or after the assertion was released
        // elsewhere; both are checked before the member is touched. The order matters, because
        // reading the member needs a live controller.
        if (!alive.lock() || !initializationAssertion_) return;
        initializationAssertion_.reset();
        log_.debug("Relinquished initialization sleep assertion");
    });
    platform::UserDefaults::standard().registerDefaults({{"NSWindowDisplayWithRunLoopObserver", true}});
    documentController_ = std::make_unique<MLDocumentController>();
    // The manager gets a plain pointer and not ownership, so the destructor has to reset it before
    // documentController_ is freed.
    MLDiskVolumeManager::sharedDiskVolumeManager().setDocumentController(documentController_.get());
    copyScriptEditors_.attach(*documentController_);
}

bool MainController::makeSupportFoldersAndLinks() {
    auto& s = MLAppSettings::sharedSettings();
    for (const std::string& folder :
         {s.applicationSupportPath(), s.pathToUserLaunchAgents(), s.pathToBundleApplicationSupport(),
          s.pathToCopyScripts(), s.pathToSavedSettings(), s.pathToScheduledCopies()}) {
        switch (whatIsAt(folder)) {
            case Found::Folder:
                break;
            case Found::Other:
                // Something else under the folder's name is reported but does not stop the launch;
                // a folder that cannot be created does.
                log_.error(fmt::format("Initialize:  {} isn't a directory but it should be...", folder));
                break;
            case Found::Nothing: {
                // With its parents: the standard folders here may be missing too.
                std::error_code ec;
                fs::create_directories(folder, ec);
                // Success is judged by what now stands on disk as well as by the error code, so a
                // folder made by another process in the meantime is accepted if no error was
                // reported.
                if (ec || !fs::is_directory(folder)) {
                    log_.error(fmt::format("Initialize:  Unable to create directory {}", folder));
                    return false;
                }
            }
        }
    }
    const auto& bundle = platform::Bundle::main();
    // Each pair is the link to make, then what it points to. The links are made again at each
    // launch, so they follow the application when it has been moved.
    const std::vector<std::pair<fs::path, fs::path>> links{
        {fs::path(s.pathToBundledCopyScripts()), bundle.resourcePath() / "Copy Scripts"},
        {fs::path(s.linkPathForMLUtil()),
         bundle.pathForAuxiliaryExecutable("MLUtil").value_or(bundle.helpersPath() / "MLUtil")},
        {fs::path(s.linkPathForAutomatedCopyHelper()), fs::path(s.pathToAutomatedCopyHelper())}};
    for (const auto& [link, target] : links) {
        // Only a link is replaced: a file or folder of the user's under the
        // link's name holds the user's data and stays (the error says so).
        std::error_code ec;
        // symlink_status looks at the link itself; following it would make a link to a file look
        // like the user's own file and block its replacement.
        auto st = fs::symlink_status(link, ec);
        if (!ec && fs::exists(st) && !fs::is_symlink(st)) {
            log_.error(fmt::format("Initialize:  {} is in the way of the link to {}", link.string(), target.string()));
            continue;
        }
        // A new link under a temporary name renamed over the old one: the
        // link is never missing, not even for a moment.
        fs::path temporary = link.parent_path() / ("." + link.filename().string() + ".new");
        // A temporary link left by an interrupted launch would make create_symlink fail, so it is
        // removed first.
        fs::remove(temporary, ec);
        fs::create_symlink(target, temporary, ec);
        if (!ec) fs::rename(temporary, link, ec);
        if (ec) {
            // Whichever step failed, the temporary link must not stay behind. A failed link is
            // logged and the loop goes on, so the function still returns true.
            fs::remove(temporary, ec);
            log_.error(fmt::format("Initialize:  Unable to link {} to {}", link.string(), target.string()));
        }
    }
    return true;
}

bool MainController::awakeFromNib(MainWindowView& view) {
    if (onStep) onStep("awakeFromNib");
    view_ = &view;
    if (!makeSupportFoldersAndLinks()) return false;
    view.setInformationAreaHeight(2);
    // Measured after the information area has been set to 2 and before the saved frame is applied,
    // so it is the height of the collapsed window. windowDidMove needs it later to save frames in
    // that form.
    applicationState().collapsedWindowHeight = view.frame().height;
    plist::Value saved = platform::UserDefaults::standard().objectForKey(kMainWindowFrameKey);
    // A missing, non-text or unreadable value leaves the frame that the view came with.
    if (saved.isString())
        if (auto f = frameFromText(saved.asString())) view.setFrame(*f);
    view.setPopupsEnabled(false);
    elapsedTimerController_.hideTimer();
    applicationState().showAllCopyScripts = false;
    view.orderFront();
    // The handler captures this directly, so the token is kept in observers_ for the destructor to
    // remove.
    observers_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        MLDocumentController::kSettingsLoadNotification, nullptr,
        [this](const platform::Notification& n) { handleSettingsLoadNotification(n); }, this));
    return true;
}

void MainController::applicationWillFinishLaunching() {
    if (onStep) onStep("applicationWillFinishLaunching");
    startAutomaticUpdateCheck();
    view_->showInformationView(0);
    Logger::sharedInstance();
    configureLaunchdJobs();
    // Off the main thread: neither waits for the other, nor the window for either.
    platform::dispatch::Queue::global(platform::dispatch::QoS::UserInitiated)
        .async([agents = MLAppSettings::sharedSettings().pathToUserLaunchAgents()] {
            // The block carries a copy of the folder path and no pointer to the controller, so it
            // may finish after the controller has gone.
            installRunSettingsService();
            removeBackupOnMountLaunchdJobAtPath(
                (fs::path(agents) / "com.tallowbrook.backuponmount-login.plist").string());
        });
    // Needs documentController_ from init for the file name, and runs before the document is
    // opened so that converted settings are already on disk by then.
    _convertDefaultLegacySettings();
}

void MainController::applicationDidFinishLaunching() {
    if (onStep) onStep("applicationDidFinishLaunching");
    applicationState().quitSignalController = this;
    auto& settings = MLAppSettings::sharedSettings();
    // The setting is cleared once the guide has been handed to the desktop, so it opens at one
    // launch; when the bundle has no guide the setting stays as it is.
    if (settings.shouldAutoviewUsersGuide())
        if (auto guide = platform::Bundle::main().pathForResource("User's Guide", "pdf")) {
            QProcess::startDetached("xdg-open", {QString::fromStdString(guide->string())});
            settings.setShouldAutoviewUsersGuide(false);
        }
    observeWorkspaceVolumes();
    copyRun_.observeRunNotifications();
    // Schedules of versions before 2.6 cannot run any more: the window says
    // so and takes their lines out of the crontab.
    if (auto legacy = MLCrontab::countOfPre26LegacyJobs(); legacy && *legacy >= 1) {
        if (showScheduledJobs) showScheduledJobs();
        scheduledJobsWindowController().removePre26LegacyJobs();
    }
    if (options_.onlyControlKeyDown) {
        log_.default_("Command key down on launch detected - command logging enabled");
        settings.setLaunchedWithCommandKeyDown(true);
    }
    platform::dispatch::Queue::main().async([this, alive = std::weak_ptr(alive_)] {
        // Checked here and again inside the permission callback: the controller may go away before
        // this block runs, or while the user is still answering.
        if (!alive.lock()) return;
        AccessPermissionResolver::shared().resolveWithPermissions(AccessPermission::allPermissions(), [this, alive] {
            if (!alive.lock()) return;
            // Opening documents waits for the permissions, as settings and volumes may lie in
            // places that need them.
            _initSettingsDocumentState();
            _convertHFSvolumesToAPFS({});
        });
    });
}

void MainController::_initSettingsDocumentState() {
    if (onStep) onStep("_initSettingsDocumentState");
    auto& settings = MLAppSettings::sharedSettings();
    const std::string path = settings.pathToDefaultSettings();
    std::error_code ec;
    // Asks about the name itself without following links, so a default settings file that is a
    // dangling link counts as present and is not written anew.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        auto doc = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
        bool written = doc && doc->writeToFile(path, MLSessionSettings::kDocumentType);
        // Closed before the result is judged, so the temporary document does not stay open when
        // the exception leaves the function.
        if (doc) doc->close();
        if (!written) throw MLException("Failed to create default settings. ", "Document path: " + path);
    }
    // A document opened in the meantime, for instance by the user, is left in front; a scripted
    // launch opens none because its flag is off.
    if (!document() && applicationState().openDefaultDocument) {
        documentController_->openDocumentWithContentsOfFile(path, true);
        // The scheduled-copies window comes back when it was open at the last quit.
        if (settings.shouldDisplayScheduledCopiesWindow() && showScheduledJobs) showScheduledJobs();
        warnOfFailedUpdateChecks();
    }
    if (view_) {
        view_->makeKeyAndOrderFront();
        view_->setTitle(windowTitleForDocumentDisplayName());
    }
    // A user who has not touched the window a second after it opened does
    // not hold back scheduled copies.
    platform::dispatch::Queue::main().after(std::chrono::seconds(1), [this, alive = std::weak_ptr(alive_)] {
        if (alive.lock()) _setUserIsIdle();
    });
}

void MainController::_convertDefaultLegacySettings() {
    auto& defaults = platform::UserDefaults::standard();
    plist::Value legacy = defaults.objectForKey("MLsessionSettings");
    // No older value is the usual case: the key was removed by an earlier conversion or was not
    // there at all.
    if (legacy.isNone()) return;
    std::string xml;
    try {
        xml = plist::toXML(legacy);
    } catch (const std::exception& e) {
        log_.error(
            "Unable to convert legacy default settings to new settings format...  Your settings have been reset "
            "to the default values.");
        log_.error(fmt::format("NSPropertyListSerialization error: {}", e.what()));
        // The older key stays in the defaults, so the conversion is tried again at the next
        // launch.
        return;
    }
    auto doc = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    const std::string path = (fs::path(MLAppSettings::sharedSettings().pathToSavedSettings()) /
                              documentController_->defaultSettingsDocumentName())
                                 .string();
    // The chain stops at its first failure, so settings that could not be read do not overwrite
    // the file.
    bool written = doc && doc->loadDataRepresentation(xml, MLSessionSettings::kDocumentType) &&
                   doc->writeToFile(path, MLSessionSettings::kDocumentType);
    if (doc) doc->close();
    // Leaving here by exception skips the removal below, which keeps the older settings as the one
    // good copy.
    if (!written) throw MLException("Failed to write default settings", "Document path: " + path);
    // The older key goes only once its settings are safe in the new file.
    defaults.removeObjectForKey("MLsessionSettings");
}

// --- The window ---------------------------------------------------------------------------

void MainController::windowDidMove() {
    if (!view_) return;
    // The collapsed form is saved even when the information area is open; otherwise the next
    // launch, which starts collapsed, would restore a window that is too tall.
    WindowFrame f = collapsedFrame(view_->frame(), applicationState().collapsedWindowHeight);
    if (auto w = platform::UserDefaults::standard().setObject(frameText(f), kMainWindowFrameKey); !w)
        log_.error("Unable to save the window frame: " + w.error().describe());
}

void MainController::windowDidBecomeKey() {
    // The menu is left alone while the processor is busy, so it does not change under a running
    // copy.
    if (!CommandProcessor::sharedProcessor().busy()) _configureDirectiveSetMenu();
}

std::string MainController::windowTitleForDocumentDisplayName() const {
    auto d = std::dynamic_pointer_cast<MLSessionSettings>(windowController_.document());
    // Without a settings document, or with one that has no file yet, the title is the
    // application's name alone.
    return windowTitle(bundleName(), d ? d->fileName() : std::nullopt, MLAppSettings::sharedSettings().logCommands());
}

bool MainController::validateMenuItem(const std::string& title) const {
    if (title.empty()) return false;
    if (title == "Check for Update..." || title == "Load Settings...")
        return !CommandProcessor::sharedProcessor().busy();
    if (title == "Show Log" || title == "Send Request to Support...")
        return Logger::sharedInstance().logFilePath().has_value();
    return true;
}

// --- Notifications ----------------------------------------------------------------------------

void MainController::sendNotification(const std::string& name, const std::string& title, const std::string& description,
                                      bool forceDisplay) {
    // Growl is never installed here, so every notification goes to the
    // notification server; its name only tells the log which one it was.
    static const platform::dispatch::Queue queue =
        platform::dispatch::Queue::serial("com.fennik.mirrorlark.userNotifications");
    platform::UserNotification n{bundleName(), title, description, "mirrorlark", "mirrorlark"};
    // The block gets copies of the texts and of the log, not the controller, because it runs on
    // another queue and may outlive the caller.
    queue.async([n, name, forceDisplay, log = log_] {
        auto id = platform::postUserNotification(n);
        if (!id) {
            log.debug("Notification " + name + " not delivered: " + id.error().describe());
            return;
        }
        // Reached just after a successful post; forceDisplay travels in a dictionary because the
        // delegate takes a property-list value.
        MLNotificationDelegate::sharedInstance().userNotificationCenterDidDeliverNotification(
            plist::Value(plist::Dict{{"forceDisplay", forceDisplay}}));
    });
}

// --- Quitting ---------------------------------------------------------------------------------

void MainController::applicationWillTerminate() {
    if (terminating_) return;
    // Set before the work starts, so a second call, even one made from inside the steps below,
    // returns at once.
    terminating_ = true;
    // A running copy is aborted before its document is closed and before volumes are ejected,
    // since it uses both.
    if (CommandProcessor::sharedProcessor().busy()) copyRun_._abortProcessing();
    if (auto d = documentController_ ? documentController_->currentSettingsDocument() : nullptr) d->close();
    // The volumes whose eject waited for the application to end.
    MLDiskVolumeManager::sharedDiskVolumeManager().ejectVolumes();
    // The disk session's thread and its queue end here, while everything
    // they may touch still exists.
    MLDiskManager::stopSession();
    // Runs last, so that blocks the steps above put on the main queue are carried out before the
    // process ends.
    platform::dispatch::drainMainQueue();
}

// --- MainControllerServices ---------------------------------------------------------------

std::shared_ptr<MLSessionSettings> MainController::document() {
    // Gives null both when the window has no document and when its document is of another type;
    // callers have to check.
    return std::dynamic_pointer_cast<MLSessionSettings>(windowController_.document());
}

std::optional<CurrentCopySetup> MainController::currentCopySetup() {
    auto d = document();
    if (!d) return std::nullopt;
    // The copy mode is read when asked: it follows the run mode, which is computed from this setup.
    return CurrentCopySetup{d->sourceVolume(), d->targetVolume(), [d] { return d->copyMode(); }};
}
