// The window's answers to the end of a copy run: the status word and the idle
// timer scripting clients go by, the notification that tells the user who
// started the copy how it went, and the extended diagnostics gathered behind
// a sheet that keeps the window until they are saved.
#include "app/session/logs/Logger.h"
#include "app/session/ports/AlertPresenter.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/runs/DiagnosticsCollection.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/ui/controllers/MainController.h"
#include "app/ui/controllers/WindowCopyRun.h"

#include <fmt/format.h>

namespace {

// "Copy of <source> to <target> <how>", with the settings' stored volume
// names, shown even while the application is in front.
void tellUser(MainController& controller, const char* name, const char* title, const char* how) {
    auto doc = controller.document();
    auto named = [](const std::optional<std::string>& n) { return n.value_or("(null)"); };
    controller.sendNotification(name, title,
                                fmt::format("Copy of {} to {} {}", named(doc ? doc->sourceVolumeName() : std::nullopt),
                                            named(doc ? doc->targetVolumeName() : std::nullopt), how),
                                true);
}

}  // namespace

void WindowCopyRun::commandFailed() {
    auto& settings = MLAppSettings::sharedSettings();
    if (CommandProcessor::sharedProcessor().busy()) {
        CopyRun::commandFailed();
        controller_.setStatusWord(statusWord("Err "));
        if (settings.isRunningUnAttended()) {
            controller_.setErrorOccurredDuringUnAttendedSession(true);
            if (controller_.showScheduledJobs) controller_.showScheduledJobs();
        }
        controller_._resetIdleTimer(15);
    }
    // A halted run can report the failure of a command twice (the agent's
    // answer and its hang-up): the user hears of it once.
    const auto& log = Logger::sharedInstance().currentLog();
    const bool told = log && failureNotifiedFor_.lock() == log;
    if (!settings.isRunningUnAttended() && !told) {
        failureNotifiedFor_ = log;
        tellUser(controller_, "Copy Failed", "Mirrorlark Copy Failed", "failed.");
    }
    controller_.requestUserAttention();
}

void WindowCopyRun::transcriptComplete() {
    auto& settings = MLAppSettings::sharedSettings();
    applicationState().runState = 2;
    if (!settings.isRunningUnAttended() && settings.runMode() != 4) {
        tellUser(controller_, "Copy Succeeded", "Mirrorlark Copy Succeeded", "was successful.");
    }
    controller_.setStatusWord(statusWord("Done"));
    controller_._resetIdleTimer(5);
    // The completion line, the source snapshot let go, and the close with
    // the diagnostics command logging asks for.
    CopyRun::transcriptComplete();
}

bool WindowCopyRun::isSavingDiagnostics() const {
    return savingDiagnosticsSheet_ && savingDiagnosticsSheet_->isVisible();
}

void WindowCopyRun::_closeTranscriptSessionWithExtendedDiagnostics() {
    AlertRequest request;
    request.style = AlertStyle::Informational;
    request.messageText = "Saving Diagnostics";
    request.informativeText =
        "Mirrorlark is gathering additional diagnostic information about this copy. Please wait...";
    // No button: only the end of the collection takes the sheet down.
    request.window = controller_.mainWindowController().window();
    savingDiagnosticsSheet_ = AlertPresenter::shared().beginSheet(request, nullptr);

    auto& logger = Logger::sharedInstance();
    logger.appendToDiagnostics(endBlocks());
    auto doc = controller_.document();
    DiagnosticsCollection::collect(DiagnosticsInputs::fromDocument(doc.get(), transcriptStartTime()),
                                   logger.diagnosticsFilePath(), [this, alive = std::weak_ptr(alive_)] {
                                       if (!alive.lock()) return;
                                       if (auto sheet = std::exchange(savingDiagnosticsSheet_, nullptr))
                                           sheet->end(kModalResponseStop);
                                       _closeTranscriptSession();
                                   });
}

void MainController::requestUserAttention() {
    if (view_) view_->requestUserAttention();
}
