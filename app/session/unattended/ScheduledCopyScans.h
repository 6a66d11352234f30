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
class MLCrontab;
class MLDiskVolume;

class ScheduledCopyScans {
public:
    ScheduledCopyScans() = delete;

    // The settings packages in the settings' "Scheduled Copies" folder, sorted.
    static std::vector<std::string> scheduledCopySettingsPaths(const MLAppSettings& settings);
    // For each package, its crontab job (by the package's name), else a new
    // job for the package's crontab command.
    static std::vector<MLCronJob> scheduledJobs(const MLAppSettings& settings);
    // The same against a given crontab (a named user's).
    static std::vector<MLCronJob> scheduledJobs(const MLAppSettings& settings, const MLCrontab& crontab);
    static bool onScheduleCopiesAreActive(const MLAppSettings& settings) { return !scheduledJobs(settings).empty(); }
    static std::vector<std::string> onMountCopySettingsPaths(const MLAppSettings& settings);
    static bool onMountCopiesAreActive(const MLAppSettings& settings) {
        return !onMountCopySettingsPaths(settings).empty();
    }
    static bool activeScheduleRequiresSleepOrShutdownPermission(const MLAppSettings& settings);
    static std::vector<std::shared_ptr<MLDiskVolume>> scheduledCopyVolumesThatRequireAPFSConversion(
        const MLAppSettings& settings);
};
