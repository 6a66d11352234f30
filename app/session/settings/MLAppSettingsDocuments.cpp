// The parts of the application settings that look at settings documents:
// the run mode of the current document, its copy plan, and the scans of the
// scheduled packages.
#include "app/session/settings/MLAppSettings.h"
#include "app/session/cron/MLCronJob.h"
#include "app/session/cron/MLCrontab.h"
#include "app/session/documents/MLDocumentControllerBase.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/ports/MainControllerServices.h"
#include "foundation/MLDiskVolume.h"

#include <filesystem>
#include <functional>

int MLAppSettings::runMode() const
{
    auto doc = MainControllerServices::shared().document();
    if (!doc) return runModeForVolumes(nullptr, nullptr);
    return runModeForVolumes(doc->sourceVolume().get(), doc->targetVolume().get());
}

std::optional<std::string> MLAppSettings::transcriptPath() const
{
    auto doc = MainControllerServices::shared().document();
    int mode = runMode();
    auto type = transcriptTypeForRunMode(mode, doc ? doc->copyMode() : 0, doc ? doc->sourceVolume().get() : nullptr);
    if (!type) return std::nullopt;
    auto it = transcripts_.find(*type);
    if (it == transcripts_.end()) return std::nullopt;
    return it->second;
}

namespace {
// Opens each scheduled package without display (an open document is handed
// back as it is), asks `visit`, and closes what the scan opened unless it is
// the current settings document. `visit` answers false to stop.
void forEachScheduledPackage(const std::vector<std::string>& paths,
                             const std::function<bool(MLSessionSettings&)>& visit)
{
    auto current = MainControllerServices::shared().document();
    for (const auto& p : paths) {
        std::shared_ptr<MLDocument> doc;
        bool openedHere = false;
        auto* dc = MLDocumentControllerBase::sharedIfAny();
        if (dc) {
            bool wasOpen = dc->documentForFileName(p) != nullptr;
            doc = dc->openDocumentWithContentsOfFile(p, false);
            openedHere = !wasOpen;
        } else {
            doc = MLSessionSettings::initWithContentsOfFile(p, MLSessionSettings::kDocumentType);
            openedHere = true;
        }
        auto settings = std::dynamic_pointer_cast<MLSessionSettings>(doc);
        bool more = settings ? visit(*settings) : true;
        if (settings && openedHere && settings != current) settings->close();
        if (!more) break;
    }
}
}  // namespace

std::vector<std::string> MLAppSettings::onMountCopySettingsPaths() const
{
    std::vector<std::string> out;
    forEachScheduledPackage(scheduledCopySettingsPaths(), [&](MLSessionSettings& doc) {
        if (doc.shouldRunOnMount() && doc.fileName()) out.push_back(*doc.fileName());
        return true;
    });
    return out;
}

bool MLAppSettings::activeScheduleRequiresSleepOrShutdownPermission() const
{
    bool needed = false;
    forEachScheduledPackage(scheduledCopySettingsPaths(), [&](MLSessionSettings& doc) {
        if (doc.isScheduled() && doc.needsSleepOrShutdownPermission()) needed = true;
        return !needed;
    });
    return needed;
}

std::vector<std::shared_ptr<MLDiskVolume>> MLAppSettings::scheduledCopyVolumesThatRequireAPFSConversion() const
{
    std::vector<std::shared_ptr<MLDiskVolume>> out;
    if (systemVersion().isEarlierThanCatalina()) return out;
    auto& shell = MainControllerServices::shared();
    forEachScheduledPackage(scheduledCopySettingsPaths(), [&](MLSessionSettings& doc) {
        auto source = std::dynamic_pointer_cast<MLDiskVolume>(doc.sourceVolumeFromBackingStore());
        auto target = std::dynamic_pointer_cast<MLDiskVolume>(doc.targetVolumeFromBackingStore());
        if (source && target && shell.volumeRequiresConversion(*target, *source)) out.push_back(target);
        return true;
    });
    return out;
}

std::vector<MLCronJob> MLAppSettings::scheduledJobs() const
{
    std::vector<MLCronJob> out;
    auto& crontab = MLCrontab::sharedUserCrontab();
    for (const auto& p : scheduledCopySettingsPaths()) {
        std::string name = std::filesystem::path(p).stem().string();
        if (auto job = crontab.cronJobWithName(name)) out.push_back(*job);
        else out.push_back(MLCronJob::initWithCommand(MLSessionSettings::scheduledJobCommandForSettings(p)));
    }
    return out;
}
