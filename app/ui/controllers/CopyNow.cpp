// Copy Now from the main window: the preparation with its sheets, the
// confirmation, the opening of the run with its status view, Stop Copying
// and the upgrade run. Nothing here waits: every sheet ends in a completion.
#include "app/session/logs/Logger.h"
#include "app/session/ports/AlertPresenter.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLDocumentController.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "app/ui/controllers/ExceptionReport.h"
#include "app/ui/controllers/MainController.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "platform/Bundle.h"
#include "platform/Config.h"
#include "platform/Dispatch.h"

#include <fmt/format.h>

namespace {

constexpr std::uint32_t kIdle = statusWord("Idle");
constexpr std::uint32_t kBusy = statusWord("Busy");
constexpr std::uint32_t kError = statusWord("Err ");

// Queues the notification for an idle moment instead of posting it on the spot.
void postPreflightChecksFailed() {
    platform::NotificationCenter::defaultCenter().enqueue({CopyRun::kPreflightChecksFailedNotification},
                                                          platform::PostingStyle::WhenIdle);
}

// A name for a message: the settings' name of the volume, else the chosen disk's.
std::string volumeName(const std::optional<std::string>& saved, const std::shared_ptr<MLDisk>& disk) {
    // An empty saved name counts as none: "" with a disk named "Backup" gives "Backup", and
    // without a disk the result is empty.
    if (saved && !saved->empty()) return *saved;
    return disk ? disk->name() : std::string();
}

}  // namespace

// Runs the steps of Copy Now in order: preparation, the overwrite question, a file-system
// conversion where the target needs one, then the run. Each later step starts from the completion
// of the one before, so this method can return while a sheet is still open.
void MainController::start() {
    auto& app = MLAppSettings::sharedSettings();
    if (!_prepareToRunTranscript()) {
        setStatusWord(kError);
        // The flag is raised only for an unattended run; a failure with the user present sets it
        // to false.
        setErrorOccurredDuringUnAttendedSession(app.isRunningUnAttended());
        return;
    }
    _confirmOverwrite([this, alive = std::weak_ptr(alive_)](bool confirmed) {
        // The sheet can outlast the controller, so alive is tested before any member is touched. A
        // declined question ends here and leaves the status word alone.
        if (!alive.lock() || !confirmed) return;
        // Writes the document only when it is the default settings document. A failed write is
        // logged and does not hold up the copy.
        auto saveDefaultSettings = [this] {
            if (documentController_->isUsingDefaultSettingsDocument())
                if (auto d = document(); d && !d->writeToFile(MLAppSettings::sharedSettings().pathToDefaultSettings(),
                                                              MLSessionSettings::kDocumentType))
                    log_.error("Unable to save the default settings before the copy");
        };
        // A target that must change file-system family first: the run starts
        // only once the conversion sheet ends with a conversion.
        auto d = document();
        // A target that is not a volume casts to null, which skips the conversion and goes
        // straight to the run.
        auto target = d ? std::dynamic_pointer_cast<MLDiskVolume>(d->targetVolume()) : nullptr;
        auto source = d ? d->sourceVolume() : nullptr;
        if (target && source && volumeRequiresConversion(*target, *source)) {
            saveDefaultSettings();
            // Capturing this alone is enough here, because beginConversionOfTarget tests its own
            // alive_ before it calls the completion. A response of 0 starts no run.
            beginConversionOfTarget(target, [this](long response) {
                if (response != 0) _runTranscript();
            });
            return;
        }
        saveDefaultSettings();
        _runTranscript();
    });
}

// Starts the upgrade run straight after the preparation, with neither the overwrite question nor
// the conversion. The flag set here has to be taken back if the preparation fails.
void MainController::performUpgrade() {
    auto& app = MLAppSettings::sharedSettings();
    app.setUserWillUpgrade(true);
    setStatusWord(kBusy);
    if (_prepareToRunTranscript()) {
        _runTranscript();
        return;
    }
    // Otherwise every later run would read as an upgrade.
    app.setUserWillUpgrade(false);
    setStatusWord(kIdle);
}

// Lets copyRun_ prepare and turns its error text into the right sheet. True means the run can
// start; after false the caller only has to restore its own state, since whatever had to be shown
// has been started here or earlier.
bool MainController::_prepareToRunTranscript() {
    auto prepared = copyRun_._prepareToRunTranscript();
    if (prepared) return true;
    const std::string error = prepared.error();
    // An empty text means the failure already has its own sheet, as with the two checks below, so
    // a second one is not shown.
    if (error.empty()) return false;
    auto& presenter = AlertPresenter::shared();
    const void* window = view_ ? view_->windowHandle() : nullptr;
    // This failure offers the log instead of the settings message and posts no preflight
    // notification. The state is refreshed and false returned without waiting for the answer.
    if (error == CopyRun::kPlanLoadFailure) {
        AlertRequest r{AlertStyle::Critical, error, "Would you like to view the log file?",
                       {"Yes", "No"},        false, window};
        presenter.beginSheet(r, [this, alive = std::weak_ptr(alive_)](long response) {
            if (alive.lock() && response == kAlertFirstButtonReturn) showLog();
        });
        _setState();
        return false;
    }
    postPreflightChecksFailed();
    // The error names volumes: it is the message as it stands, never a format.
    AlertRequest r{
        AlertStyle::Critical, localizedString("incorrectSettingsError"), error, {localizedString("OK")}, false, window};
    presenter.beginSheet(r, {});
    return false;
}

// Refuses an encrypted APFS target that belongs to no volume group when the APFS source does
// belong to one. The result is empty, meaning no objection, as soon as one condition is missing,
// including a source or target that is not a volume.
std::expected<void, std::string> MainController::checkEncryptedTargetVolumeGroup() {
    auto& app = MLAppSettings::sharedSettings();
    auto d = document();
    if (!d || app.runMode() == 4 || !app.systemVersion().isCatalina() || d->copyMode() == 0) return {};
    auto* target = dynamic_cast<const MLDiskVolume*>(d->targetVolume().get());
    auto* source = dynamic_cast<const MLDiskVolume*>(d->sourceVolume().get());
    if (!target || !source) return {};
    if (!(target->isEncrypted() && target->isAPFSFileSystem() && !target->volumeGroupUUID() &&
          source->isAPFSFileSystem() && source->volumeGroupUUID()))
        return {};
    const std::string name = target->name();
    const std::string version = app.systemVersion().stringRepresentation();
    AlertRequest r{
        AlertStyle::Critical,
        localizedString("encryptedVolumeRequiresVolumeGroupAlert"),
        stringWithFormat(localizedString("encryptedVolumeRequiresVolumeGroup"), {name, version, version, name}),
        {localizedString("Show Options"), localizedString("Cancel")},
        false,
        view_ ? view_->windowHandle() : nullptr};
    AlertPresenter::shared().beginSheet(r, [this, alive = std::weak_ptr(alive_)](long response) {
        if (response != kAlertFirstButtonReturn) return;
        // Showing the options is put on the main queue, so it happens after the sheet's completion
        // has returned. The controller can go in between, which is why alive is tested inside the
        // queued task and not before it.
        platform::dispatch::Queue::main().async([this, alive] {
            if (alive.lock()) displayInfoViewAtIndex(1);
        });
    });
    postPreflightChecksFailed();
    // The empty text tells _prepareToRunTranscript that the user has been informed.
    return std::unexpected(std::string());
}

// Applies to run mode 4 alone, the mode whose activity reason reads "Upgrading application".
// Unlike the check above, it posts no preflight notification when it refuses.
std::expected<void, std::string> MainController::checkUpgradeLocation() {
    if (MLAppSettings::sharedSettings().runMode() != 4) return {};
    const std::string image = (platform::Config::shared().volumesRoot() / "Mirrorlark").string();
    // This compares text, not path components: with a volumes root of /Volumes, both
    // /Volumes/Mirrorlark/Mirrorlark.app and a bundle under /Volumes/Mirrorlark 1 match and are
    // refused.
    if (!platform::Bundle::main().bundlePath().string().starts_with(image)) return {};
    AlertRequest r{AlertStyle::Critical,
                   "Mirrorlark can not be automatically upgraded until it is installed.",
                   "Please install Mirrorlark by quitting and dragging it to the location of your choice. When you "
                   "run Mirrorlark from your hard drive, you will be able to update it to the latest release.",
                   {"OK"},
                   false,
                   view_ ? view_->windowHandle() : nullptr};
    AlertPresenter::shared().beginSheet(r, {});
    return std::unexpected(std::string());
}

// Answers through then, at once where no question is needed and otherwise when the sheet ends. Run
// mode 2 is never asked about, and without a document the answer is no, unless the question was
// switched off anyway.
void MainController::_confirmOverwrite(std::function<void(bool confirmed)> then) {
    auto& app = MLAppSettings::sharedSettings();
    const int mode = app.runMode();
    auto d = document();
    if (!app.shouldConfirmTargetOverwrite() || mode == 2) {
        then(true);
        return;
    }
    if (!d) {
        then(false);
        return;
    }
    auto question = CopyRun::overwriteQuestion(*d, mode);
    AlertRequest r{AlertStyle::Critical,
                   std::move(question.message),
                   std::move(question.informative),
                   {localizedString("Don't Copy"), localizedString("Copy")},
                   false,
                   view_ ? view_->windowHandle() : nullptr,
                   {"", "c"}};
    // Copy is the second button, so any other response counts as a refusal. The completion holds
    // nothing of the controller; the callback passed in must check for itself that its owner still
    // exists.
    AlertPresenter::shared().beginSheet(
        r, [then = std::move(then)](long response) { then(response == kAlertSecondButtonReturn); });
}

// Marks the application busy and locks the popups before handing over to copyRun_, so the window
// already shows a run when the first step is taken.
void MainController::_runTranscript() {
    setStatusWord(kBusy);
    if (view_) view_->setPopupsEnabled(false);
    transcriptStartTime_ = std::chrono::system_clock::now();
    // The observers are added on the first run and kept for later ones; adding them each time
    // would call endRunActivity several times per run. They are in place before copyRun_ starts,
    // so an early end is noticed too.
    if (runEndObservers_.empty()) {
        // Whatever else the end of a run does, it no longer holds off sleep.
        auto& nc = platform::NotificationCenter::defaultCenter();
        for (const char* name :
             {CommandProcessor::kTranscriptCompleteNotification, CommandProcessor::kTranscriptAbortedNotification})
            runEndObservers_.push_back(nc.addObserver(
                name, nullptr, [this](const platform::Notification&) { endRunActivity(); }, this));
    }
    copyRun_._runTranscript();
}

// Lays out the rows of the current plan, connects the status view's actions and brings the view
// up. The processor is not started here but by informationViewDidAppear, once the view is visible.
void MainController::showStatusView() {
    const auto& plan = CommandProcessor::sharedProcessor().transcript();
    try {
        statusView_.layoutStatusView(plan ? *plan : MLTranscript{});
    } catch (...) {
        // A plan whose rows cannot be made never starts: the report says why,
        // and the window is back where it was before Copy Now.
        reportUnhandledException(describeException(std::current_exception()));
        Logger::sharedInstance().saveLog();
        runWaitsForStatusView_ = false;
        setStatusWord(kError);
        _restoreMainWindowSettings();
        return;
    }
    statusView_.stop = [this] { stop(); };
    statusView_.displayInfoViewWithTag = [this](int index) { displayInfoViewAtIndex(index); };
    statusView_.showLog = [this] { showLog(); };
    // This must be set before the view is shown, because informationViewDidAppear ignores an
    // appearance that no run is waiting for.
    runWaitsForStatusView_ = true;
    // Without a window no appearance will be reported, so it is reported here by hand and the run
    // starts all the same.
    if (!view_) {
        informationViewDidAppear(2);
        return;
    }
    view_->showInformationView(2);
    elapsedTimerController_.start();
}

void MainController::informationViewDidAppear(int index) {
    if (index != 2 || !runWaitsForStatusView_) return;
    // Cleared on the first appearance, so that switching away and back to the status view during a
    // run does not start the processor again.
    runWaitsForStatusView_ = false;
    // A moment for the view to draw before the first command goes.
    platform::dispatch::Queue::main().after(std::chrono::milliseconds(200), [alive = std::weak_ptr(alive_)] {
        if (alive.lock()) CommandProcessor::sharedProcessor().start();
    });
}

void MainController::displayInfoViewAtIndex(int index) {
    if (!view_) return;
    // Going back to view 0 also clears the run's state and hides the elapsed time; the other views
    // are just shown.
    if (index == 0) {
        _initRunState();
        elapsedTimerController_.stop();
        elapsedTimerController_.hideTimer();
    }
    view_->showInformationView(index);
}

// Asks before stopping, and the run goes on while the sheet is open. Only the second button, Stop
// Copying, aborts it and sets the status to idle; Continue changes nothing.
void MainController::stop() {
    auto d = document();
    const std::string source = d ? volumeName(d->sourceVolumeName(), d->sourceVolume()) : std::string();
    const std::string target = d ? volumeName(d->targetVolumeName(), d->targetVolume()) : std::string();
    AlertRequest r{AlertStyle::Warning,
                   stringWithFormat(localizedString("appShouldTerminateBeforeCompleteTitle"), {source}),
                   stringWithFormat(localizedString("appShouldTerminateBeforeCompleteInformativeText"), {target}),
                   {localizedString("Continue"), localizedString("Stop Copying")},
                   false,
                   view_ ? view_->windowHandle() : nullptr,
                   {"", "s"}};
    AlertPresenter::shared().beginSheet(r, [this, alive = std::weak_ptr(alive_)](long response) {
        if (!alive.lock() || response != kAlertSecondButtonReturn) return;
        _abortProcessing();
        setStatusWord(kIdle);
    });
}

void MainController::_abortProcessing() { copyRun_._abortProcessing(); }

// Claims the assertion that keeps the machine from idle sleep during the run. The reason text is
// built now from the document, while the claim itself is made in a later turn of the main queue.
void MainController::transcriptStarted() {
    auto& app = MLAppSettings::sharedSettings();
    auto d = document();
    std::string reason = "Upgrading application";
    if (app.runMode() != 4)
        reason = fmt::format("Copying {} to {}", d ? volumeName(d->sourceVolumeName(), d->sourceVolume()) : "",
                             d ? volumeName(d->targetVolumeName(), d->targetVolume()) : "");
    platform::dispatch::Queue::main().async([this, alive = std::weak_ptr(alive_), reason] {
        if (!alive.lock()) return;
        // A run that ended before this came to turn holds nothing.
        if (!CommandProcessor::sharedProcessor().busy()) return;
        activityAssertion_ = platform::Power::preventIdleSleep(reason);
        // An assertion that could not be had is only logged; the copy goes on without it.
        if (!activityAssertion_->isActive()) log_.error("Unable to claim idle sleep assertion");
    });
}

// Reached from both the completed and the aborted notification. Dropping the assertion lets the
// machine sleep again, and resetting is harmless when none was claimed.
void MainController::endRunActivity() {
    activityAssertion_.reset();
    elapsedTimerController_.stop();
}

void MainController::showLog() { showLogViewer(); }
