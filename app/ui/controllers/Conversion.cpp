// The main window's side of the file-system conversion: the sheet at launch
// for the scheduled copies' targets and before a copy for its target, with
// the conversion's output kept beside the run log.
#include "app/session/logs/Logger.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/unattended/ScheduledCopyScans.h"
#include "app/ui/controllers/APFSConverterViewController.h"
#include "app/ui/controllers/MainController.h"
#include "platform/base/Posix.h"

namespace {

// Beside the current run log, as UTF-8 text; without a log there is nowhere to put it.
void keepConversionOutput(const std::optional<std::string>& output, const Log& log) {
    if (!output) return;
    auto logPath = Logger::sharedInstance().logFilePath();
    if (!logPath) {
        log.error("No run log to keep the conversion's output beside");
        return;
    }
    const std::string path = *logPath + ".hfs_to_apfs_conversion";
    if (auto written = platform::writeFileAtomically(path, *output); !written)
        log.error("Unable to write the conversion's output to " + path + ": " + written.error().describe());
}

}  // namespace

bool MainController::volumeRequiresConversion(const MLDisk& target, const MLDisk& source) const {
    return HFStoAPFSConverter::volumeRequiresConversion(target, source);
}

void MainController::_convertHFSvolumesToAPFS(std::function<void()> completion) {
    auto volumes = ScheduledCopyScans::scheduledCopyVolumesThatRequireAPFSConversion(MLAppSettings::sharedSettings());
    if (volumes.empty() || !view_) {
        if (completion) completion();
        return;
    }
    APFSConverterViewController::beginConversionSheetWithWindow(
        view_->windowHandle(), std::move(volumes),
        [this, alive = std::weak_ptr(alive_), completion = std::move(completion)](long,
                                                                                  std::optional<std::string> output) {
            if (!alive.lock()) return;
            keepConversionOutput(output, log_);
            if (completion) completion();
        });
}

void MainController::beginConversionOfTarget(const std::shared_ptr<MLDiskVolume>& target,
                                             std::function<void(long)> then) {
    if (!view_) return;
    APFSConverterViewController::beginConversionSheetWithWindow(
        view_->windowHandle(), {target},
        [this, alive = std::weak_ptr(alive_), then = std::move(then)](long response,
                                                                      std::optional<std::string> output) {
            if (!alive.lock()) return;
            keepConversionOutput(output, log_);
            if (then) then(response);
        });
}
