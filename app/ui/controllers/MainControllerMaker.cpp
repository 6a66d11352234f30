// The main controller's links to the maker: the update check at launch and
// from the menu, the support request form and the about box.
#include "app/ui/controllers/AboutBoxController.h"
#include "app/ui/controllers/MainController.h"
#include "app/ui/controllers/MakerServers.h"

#include "app/session/ports/AlertPresenter.h"
#include "app/session/settings/MLAppSettings.h"
#include "platform/Dispatch.h"

#include <fmt/format.h>

namespace {

// Appended to a finished sentence, which is why the text begins with two spaces. The address is
// looked up on each call, so an overridden setting shows up in the next message.
std::string supportSentence() {
    return fmt::format("  Please contact {} if you need assistance.", MakerServers::supportAddress());
}

}  // namespace

std::optional<std::string> MainController::downloadURL() const { return UpdateManager::defaultManager().downloadURL(); }

// Does nothing when the user has turned automatic checks off. Otherwise it starts a quiet check:
// mode 1 makes the two updateManagerDid... callbacks return before they touch a sheet, so a result
// only changes upgradeIsAvailable_.
void MainController::startAutomaticUpdateCheck() {
    if (!MLAppSettings::sharedSettings().shouldAutomaticallyCheckForNewVersions()) return;
    applicationState().updateCheckMode = 1;
    // The block runs in a later turn of the main queue, when the controller may already be gone.
    // The weak reference to alive_ is tested before any member is used.
    platform::dispatch::Queue::main().async([this, alive = std::weak_ptr(alive_)] {
        if (!alive.lock()) return;
        upgradeIsAvailable_ = false;
        UpdateManager::defaultManager().checkForUpdate(&updateCheckDelegate_);
    });
}

void MainController::warnOfFailedUpdateChecks() {
    if (!MLAppSettings::sharedSettings().shouldAutomaticallyCheckForNewVersions()) return;
    const long failures = UpdateManager::defaultManager().failureCount();
    // Two failures stay silent; from the third on the alert appears, with the actual count in its
    // text.
    if (failures < 3) return;
    AlertRequest r;
    r.style = AlertStyle::Informational;
    r.messageText = "Unable to detect new versions.";
    r.informativeText = fmt::format(
        "The last {} attempts to check our servers for a new version have failed.  A manual version check will "
        "provide an error message that may help you diagnose the problem. Please contact {} if you need assistance.",
        failures, MakerServers::supportAddress());
    // The order matters: "Manual Check" is the first button, and the handler compares the response
    // with kAlertFirstButtonReturn.
    r.buttons = {"Manual Check", "OK"};
    r.window = windowController_.window();
    AlertPresenter::shared().beginSheet(r, [this, alive = std::weak_ptr(alive_)](long response) {
        if (alive.lock()) _updateManagerChecksFailureAlertSheetDidEnd(response);
    });
}

void MainController::_updateManagerChecksFailureAlertSheetDidEnd(long returnCode) {
    if (returnCode == kAlertFirstButtonReturn) checkForNewVersion();
}

// Starts a check whose answer the user gets to see. The progress sheet goes up before the request,
// so the callbacks have a sheet to close or replace when the answer comes.
void MainController::checkForNewVersion() {
    // The callbacks read this mode when an answer arrives, not when its check began. Mode 2 lets
    // them act on the sheet.
    applicationState().updateCheckMode = 2;
    endManualCheckSheet();
    AlertRequest r;
    r.style = AlertStyle::Informational;
    r.messageText = "Checking for a new version...";
    r.window = windowController_.window();
    // No buttons: the OK button waits for the answer.
    manualCheckSheet_ = AlertPresenter::shared().beginSheet(r, [this, alive = std::weak_ptr(alive_)](long response) {
        // A sheet taken down to show the answer is not the end of the check.
        if (alive.lock() && response != kModalResponseAbort) _manualAppUpdateCheckAlertSheetDidEnd(response);
    });
    // Clears an earlier result, so that a check that fails cannot leave the flag set from the one
    // before.
    upgradeIsAvailable_ = false;
    UpdateManager::defaultManager().checkForUpdate(&updateCheckDelegate_);
}

// Closes the sheet with the Stop response, which the progress sheet's handler treats as a real
// end, unlike Abort. Without a sheet it does nothing.
void MainController::endManualCheckSheet() {
    // The member is emptied before end() is called, so code reached from the sheet's handler no
    // longer finds the closing sheet there.
    if (auto sheet = std::exchange(manualCheckSheet_, nullptr)) sheet->end(kModalResponseStop);
}

// Replaces the progress sheet with one that shows the answer and an OK button. Ending the old
// sheet with Abort keeps its handler from running the end-of-check step, which then waits for the
// new sheet to close.
void MainController::endManualCheckWithText(const std::string& text) {
    if (auto sheet = std::exchange(manualCheckSheet_, nullptr)) sheet->end(kModalResponseAbort);
    AlertRequest r;
    r.style = AlertStyle::Informational;
    r.messageText = text;
    r.buttons = {"OK"};
    r.window = windowController_.window();
    manualCheckSheet_ = AlertPresenter::shared().beginSheet(r, [this, alive = std::weak_ptr(alive_)](long response) {
        if (!alive.lock()) return;
        manualCheckSheet_.reset();
        _manualAppUpdateCheckAlertSheetDidEnd(response);
    });
}

// The response is ignored: what happens next depends on upgradeIsAvailable_ and on a document
// being present. After "latest version" or an error the flag is false, so closing the sheet
// changes nothing more.
void MainController::_manualAppUpdateCheckAlertSheetDidEnd(long) {
    if (upgradeIsAvailable_ && document())
        platform::dispatch::Queue::main().async([this, alive = std::weak_ptr(alive_)] {
            if (alive.lock()) _restoreMainWindowSettings();
        });
}

void MainController::updateManagerDidFinishVersionCheck(UpdateManager& manager, bool updateAvailable) {
    // Must be stored before the sheet is ended below, because the sheet's end handler reads it to
    // decide whether to restore the window settings.
    upgradeIsAvailable_ = updateAvailable;
    if (applicationState().updateCheckMode != 2) return;
    // A found update gets no text of its own: the progress sheet ends with Stop, and its handler
    // goes on from there.
    if (updateAvailable) {
        endManualCheckSheet();
        return;
    }
    endManualCheckWithText(fmt::format("You are running version {} which is the latest version.",
                                       manager.publicVersion().value_or(manager.localVersion())));
}

// Failures in mode 1 are not shown here; warnOfFailedUpdateChecks() reports them once enough have
// gathered.
void MainController::updateManagerDidFailWithError(UpdateManager&, const std::string& error) {
    if (applicationState().updateCheckMode != 2) return;
    endManualCheckWithText(fmt::format("The version check failed due to a “{}” error.", error) + supportSentence());
}

void MainController::sendRequestToSupport(const std::string& logFile, const void* window) {
    // The form's controller is built and wired on the first request and reused after that; only
    // the log file and window are handed over anew each time.
    if (!supportRequestController_) {
        supportRequestController_ = MLSupportRequestController::create();
        if (makeSupportRequestForm)
            supportRequestController_->setView(makeSupportRequestForm(*supportRequestController_));
        // The controller's own openURL is looked up when a link is opened, so it may be set or
        // changed after this wiring; while it is empty, the link is ignored.
        supportRequestController_->openURL = [this](const std::string& url) {
            if (openURL) openURL(url);
        };
    }
    supportRequestController_->prepareSupportRequestForLogFile(logFile, window);
}

void MainController::orderFrontAboutBox() { AboutBoxController::sharedInstance().showAboutBox(); }
