/*
 * Answers questions about all scheduled copies by listing the package folder and, where settings
 * are needed, opening each package in turn. The scans share one helper that opens, visits and
 * closes, so a visitor only collects results or asks to stop. The job list is built from package
 * names and the crontab, without opening a package.
 */
#include "app/session/unattended/ScheduledCopyScans.h"

#include "app/session/cron/MLCrontab.h"
#include "app/session/documents/DocumentControllerBase.h"
#include "app/session/ports/MainControllerServices.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "foundation/MLDiskVolume.h"

#include <algorithm>
#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace {
// Opens each scheduled package without display (an open document is handed
// back as it is), asks `visit`, and closes what the scan opened unless it is
// the current settings document. `visit` answers false to stop.
void forEachScheduledPackage(const std::vector<std::string>& paths,
                             const std::function<bool(MLSessionSettings&)>& visit) {
    auto current = MainControllerServices::shared().document();
    for (const auto& p : paths) {
        std::shared_ptr<Document> doc;
        bool openedHere = false;
        auto* dc = DocumentControllerBase::sharedIfAny();
        if (dc) {
            // Must be asked before opening; afterwards the document would be found either way, and
            // the scan could close one that the user has open.
            bool wasOpen = dc->documentForFileName(p) != nullptr;
            doc = dc->openDocumentWithContentsOfFile(p, false);
            openedHere = !wasOpen;
        } else {
            // Without a document controller the package is loaded directly, so the scan itself is
            // responsible for closing it.
            doc = MLSessionSettings::initWithContentsOfFile(p, MLSessionSettings::kDocumentType);
            openedHere = true;
        }
        auto settings = std::dynamic_pointer_cast<MLSessionSettings>(doc);
        // A package that does not open, or opens as another kind of document, is skipped and the
        // scan continues.
        bool more = settings ? visit(*settings) : true;
        // Closing comes before the stop test, so the package that ends the scan is closed as well.
        if (settings && openedHere && settings != current) settings->close();
        if (!more) break;
    }
}
}  // namespace

std::vector<std::string> ScheduledCopyScans::scheduledCopySettingsPaths(const MLAppSettings& settings) {
    std::vector<std::string> out;
    std::error_code ec;
    // A missing or unreadable folder sets ec and gives an empty list; an error midway ends the
    // loop with what was found so far.
    for (fs::directory_iterator it(settings.pathToScheduledCopies(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".mlsp") out.push_back(it->path().string());
    // Directory order is unspecified; sorting gives every scan the same order.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> ScheduledCopyScans::onMountCopySettingsPaths(const MLAppSettings& settings) {
    std::vector<std::string> out;
    forEachScheduledPackage(scheduledCopySettingsPaths(settings), [&](MLSessionSettings& doc) {
        // The path is copied out during the visit because the document may be closed right after
        // it.
        if (doc.shouldRunOnMount() && doc.fileName()) out.push_back(*doc.fileName());
        return true;
    });
    return out;
}

bool ScheduledCopyScans::activeScheduleRequiresSleepOrShutdownPermission(const MLAppSettings& settings) {
    bool needed = false;
    forEachScheduledPackage(scheduledCopySettingsPaths(settings), [&](MLSessionSettings& doc) {
        if (doc.isScheduled() && doc.needsSleepOrShutdownPermission()) needed = true;
        // One match settles the answer, so the remaining packages are not opened.
        return !needed;
    });
    return needed;
}

std::vector<std::shared_ptr<MLDiskVolume>> ScheduledCopyScans::scheduledCopyVolumesThatRequireAPFSConversion(
    const MLAppSettings& settings) {
    std::vector<std::shared_ptr<MLDiskVolume>> out;
    // Returns before any package is opened.
    if (settings.systemVersion().isEarlierThanCatalina()) return out;
    auto& shell = MainControllerServices::shared();
    forEachScheduledPackage(scheduledCopySettingsPaths(settings), [&](MLSessionSettings& doc) {
        // The casts leave null for a volume that is missing or not a disk volume, and such a
        // package is passed over. The conversion test takes the target first. A target shared by
        // two packages can appear twice in the result.
        auto source = std::dynamic_pointer_cast<MLDiskVolume>(doc.sourceVolumeFromBackingStore());
        auto target = std::dynamic_pointer_cast<MLDiskVolume>(doc.targetVolumeFromBackingStore());
        if (source && target && shell.volumeRequiresConversion(*target, *source)) out.push_back(target);
        return true;
    });
    return out;
}

std::vector<MLCronJob> ScheduledCopyScans::scheduledJobs(const MLAppSettings& settings) {
    return scheduledJobs(settings, MLCrontab::sharedUserCrontab());
}

std::vector<MLCronJob> ScheduledCopyScans::scheduledJobs(const MLAppSettings& settings, const MLCrontab& crontab) {
    std::vector<MLCronJob> out;
    for (const auto& p : scheduledCopySettingsPaths(settings)) {
        // The job is looked up by the package name without extension: "Daily.mlsp" is searched as
        // "Daily". A package with no crontab line still gets a job, made from its command, so the
        // result has one entry per package in path order.
        std::string name = std::filesystem::path(p).stem().string();
        if (auto job = crontab.cronJobWithName(name))
            out.push_back(*job);
        else
            out.push_back(MLCronJob::initWithCommand(MLSessionSettings::scheduledJobCommandForSettings(p)));
    }
    return out;
}
