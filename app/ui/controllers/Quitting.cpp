// How the application ends: the questions asked before it may terminate (a
// copy still running; scheduled copies that need the unlocked agent), then
// the clean-up. Every way to quit (the Quit command, a scripting client's
// quit, closing the main window, the quit signal) comes through _quit(), and
// the answer is settled before the event loop ends.
#include "app/session/cron/MLCrontab.h"
#include "app/session/ports/AlertPresenter.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "app/session/unattended/ScheduledCopyScans.h"
#include "app/ui/controllers/MainController.h"
#include "app/ui/controllers/ModalAlerts.h"
#include "foundation/MLDisk.h"
#include "foundation/MLException.h"

#include <algorithm>

namespace {

bool agentIsUnlocked(const Log& log) {
    try {
        return AuthTaskController::sharedTask().isSUID();
    } catch (const MLException& e) {
        // An agent that cannot be examined is not unlocked.
        log.error(e.name() + ": " + e.reason());
        return false;
    }
}

std::string volumeName(const std::optional<std::string>& recorded, const std::shared_ptr<MLDisk>& disk) {
    return recorded ? *recorded : disk ? disk->name() : std::string();
}

}  // namespace

std::size_t MainController::scheduledCopyCount() const {
    const auto jobs = MLCrontab::sharedUserCrontab().scheduledJobs();
    const auto byTime = static_cast<std::size_t>(
        std::count_if(jobs.begin(), jobs.end(), [](const auto& j) { return j.isMirrorlarkJob(); }));
    return byTime + ScheduledCopyScans::onMountCopySettingsPaths(MLAppSettings::sharedSettings()).size();
}

MainController::TerminateReply MainController::applicationShouldTerminate() {
    auto& settings = MLAppSettings::sharedSettings();
    if (settings.runMode() == 4) return TerminateReply::Now;

    // Steps 3 to 6: the scheduled copies that need the unlocked agent.
    auto askAboutScheduledCopies = [this]() -> TerminateReply {
        if (agentIsUnlocked(log_)) return TerminateReply::Now;
        const std::size_t count = scheduledCopyCount();
        if (count == 0) return TerminateReply::Now;
        if (MLAppSettings::sharedSettings().shouldSuppressUserPrompts()) return TerminateReply::Now;
        AlertRequest request;
        request.style = AlertStyle::Critical;
        request.messageText = localizedString("appShouldTerminateWithScheduledJobsTitle");
        request.informativeText =
            stringWithFormat(localizedString("appShouldTerminateWithScheduledJobsInformativeText"),
                             {std::to_string(count), localizedString(count == 1 ? "copy" : "copies")});
        request.buttons = {localizedString("Unlock"), localizedString("Don't Unlock"), localizedString("Cancel")};
        request.keyEquivalents = {"", "d", ""};
        runModalSheetWithWindow(AlertPresenter::shared(), request, windowController_.window(),
                                [this, alive = std::weak_ptr(alive_)](long response) {
                                    if (!alive.lock()) return;
                                    if (response == kAlertFirstButtonReturn) {
                                        AuthTaskController::sharedTask().toggleSUID();
                                        replyToApplicationShouldTerminate(true);
                                    } else if (response == kAlertSecondButtonReturn) {
                                        replyToApplicationShouldTerminate(true);
                                    } else if (response == kAlertThirdButtonReturn) {
                                        replyToApplicationShouldTerminate(false);
                                    }
                                });
        return TerminateReply::Later;
    };

    if (CommandProcessor::sharedProcessor().busy()) {
        auto d = document();
        AlertRequest request;
        request.messageText = stringWithFormat(localizedString("appShouldTerminateBeforeCompleteTitle"),
                                               {d ? volumeName(d->sourceVolumeName(), d->sourceVolume()) : ""});
        request.informativeText = stringWithFormat(localizedString("appShouldTerminateBeforeCompleteInformativeText"),
                                                   {d ? volumeName(d->targetVolumeName(), d->targetVolume()) : ""});
        request.buttons = {localizedString("Continue"), localizedString("Stop Copying")};
        request.keyEquivalents = {"", "s"};
        runModalSheetWithWindow(AlertPresenter::shared(), request, windowController_.window(),
                                [this, alive = std::weak_ptr(alive_), askAboutScheduledCopies](long response) {
                                    if (!alive.lock()) return;
                                    if (response != kAlertSecondButtonReturn) {
                                        replyToApplicationShouldTerminate(false);
                                        return;
                                    }
                                    // "Stop Copying": the copy ends with the application, if it ends.
                                    answerTermination(askAboutScheduledCopies());
                                });
        return TerminateReply::Later;
    }
    return askAboutScheduledCopies();
}

void MainController::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!terminationPending_) return;
    terminationPending_ = false;
    if (shouldTerminate) terminate();
}

void MainController::_quit() {
    // One question at a time: a second request while a sheet asks is the same request.
    if (terminating_ || terminationPending_) return;
    // Pending before asking: a sheet may be answered before it is even shown.
    terminationPending_ = true;
    answerTermination(applicationShouldTerminate());
}

void MainController::answerTermination(TerminateReply reply) {
    // A later answer comes from the sheet that asks.
    if (reply != TerminateReply::Later) replyToApplicationShouldTerminate(reply == TerminateReply::Now);
}

bool MainController::windowShouldClose() {
    _quit();
    return false;
}

void MainController::terminate() {
    applicationWillTerminate();
    if (onTerminate) onTerminate();
}
