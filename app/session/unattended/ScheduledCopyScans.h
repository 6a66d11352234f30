#pragma once
// The scans of the scheduled settings packages in the application's
// "Scheduled Copies" folder: each package's crontab job, the packages that
// run on mount, whether an active schedule needs the sleep or shutdown
// permission, and the targets that need converting before they can be copied
// to. Each package is opened without display and closed again unless it is
// the current settings document.
#include "app/session/cron/MLCronJob.h"

#include <memory>
#include <string>
#include <vector>

class MLAppSettings;
class MLDiskVolume;

namespace ScheduledCopyScans {

// The settings packages in the settings' "Scheduled Copies" folder, sorted.
std::vector<std::string> scheduledCopySettingsPaths(const MLAppSettings& settings);
// For each package, its crontab job (by the package's name), else a new
// job for the package's crontab command.
std::vector<MLCronJob> scheduledJobs(const MLAppSettings& settings);
inline bool onScheduleCopiesAreActive(const MLAppSettings& settings) { return !scheduledJobs(settings).empty(); }
std::vector<std::string> onMountCopySettingsPaths(const MLAppSettings& settings);
inline bool onMountCopiesAreActive(const MLAppSettings& settings) {
    return !onMountCopySettingsPaths(settings).empty();
}
bool activeScheduleRequiresSleepOrShutdownPermission(const MLAppSettings& settings);
std::vector<std::shared_ptr<MLDiskVolume>> scheduledCopyVolumesThatRequireAPFSConversion(const MLAppSettings& settings);

}  // namespace ScheduledCopyScans
