// The main controller's side of scheduled copies: the scheduled-copies
// window (made on first use, kept for the controller's life), the Schedule
// button and the run log in the log viewer. The launch agents that follow a
// schedule change are LaunchAgents.cpp's.
#include "app/session/cron/MLCrontab.h"
#include "app/session/logs/Logger.h"
#include "app/session/ports/AlertPresenter.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "app/ui/controllers/LogViewerController.h"
#include "app/ui/controllers/MLScheduledJobsWindowController.h"
#include "app/ui/controllers/MainController.h"
#include "foundation/DiskVolumeCompatible.h"
#include "foundation/MLDisk.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"

#include <chrono>

MLScheduledJobsWindowController& MainController::scheduledJobsWindowController() {
    if (!scheduledJobsWindowController_) {
        MLCrontab& crontab = scheduledJobsCrontab_ ? *scheduledJobsCrontab_ : MLCrontab::sharedUserCrontab();
        scheduledJobsWindowController_ = std::make_shared<MLScheduledJobsWindowController>(*this, crontab);
    }
    return *scheduledJobsWindowController_;
}

void MainController::showScheduledJobsWindow() { scheduledJobsWindowController().showWindow(); }

void MainController::showLogViewer() {
    if (auto path = Logger::sharedInstance().logFilePath()) {
        // The open log is shown as it is written; another from its file.
        if (auto open = Logger::sharedInstance().currentLog(); open && open->fileName() == *path)
            LogViewerController::showLog(open);
        else
            LogViewerController::showLogAtPath(*path);
    }
}

void MainController::scheduleCopy(bool optionKeyHeld) {
    auto doc = document();
    if (!doc) return;
    // 1. The packages of the current volumes (none while the window was never opened).
    std::optional<std::vector<std::string>> matching;
    if (auto* window = scheduledJobsWindowControllerIfMade())
        matching = window->pathsToScheduledCopySettingsForCurrentSourceAndTarget();
    // 2. A copy that ends in sleep or shut-down is not scheduled without that permission.
    if (_askForAutomationPermissionIfNeeded()) return;

    auto newSchedule = [this, alive = std::weak_ptr(alive_)] {
        // After the alert's sheet has gone: the window, then its sheet.
        platform::dispatch::Queue::main().async([this, alive] {
            if (!alive.lock()) return;
            showScheduledJobsWindow();
            scheduledJobsWindowController().editAutomaticCopySchedule(
                MLScheduledJobsWindowController::Sender::MainController);
        });
    };

    if (!matching || optionKeyHeld) {
        if (doc->copyMode() != 0) return newSchedule();
        // Erase, then copy: the user may schedule a Smart Update instead.
        const auto* source = dynamic_cast<const DiskVolumeCompatible*>(doc->sourceVolume().get());
        const std::string sourceName =
            doc->sourceVolumeName().value_or(doc->sourceVolume() ? doc->sourceVolume()->name() : std::string());
        AlertRequest r;
        r.style = AlertStyle::Warning;
        r.messageText = doc->replaceSymbolsInString(
            localizedString(stringWithFormat(localizedString("scheduleEraseSourceThenCopyTitle"), {sourceName})));
        r.informativeText =
            localizedString("scheduleEncourageSmartUpdateGeneral") +
            (source && source->isBootVolume() ? localizedString("scheduleEncourageSmartUpdatePostBigSurQualified")
                                              : std::string(" The result of the copy will be the same."));
        r.buttons = {localizedString("Schedule Smart Update"), localizedString("Schedule Erase, then copy"),
                     localizedString("Cancel")};
        AlertPresenter::shared().beginSheet(r, [this, alive = std::weak_ptr(alive_), doc, newSchedule](long response) {
            if (!alive.lock()) return;
            if (response != kAlertFirstButtonReturn && response != kAlertSecondButtonReturn) return;
            if (response == kAlertFirstButtonReturn) doc->setCopyMode(1);
            newSchedule();
        });
        return;
    }
    showScheduledJobsWindow();
    if (matching->size() == 1) scheduledJobsWindowController().editScheduledCopySettingsAtPath(matching->front());
}
