// The two trigger agents and the services entry: the copy-on-mount and the
// copy-by-time agents exist exactly while scheduled copies need them, and an
// agent of another version of the application (another bundle version, or
// another program path after the application moved) is replaced by a fresh
// copy of its template.
#include "app/session/cron/MLCrontab.h"
#include "app/session/cron/MLLaunchdJob.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/unattended/ScheduledCopyScans.h"
#include "app/ui/controllers/MainController.h"
#include "foundation/process/ProcessRunner.h"
#include "platform/Bundle.h"
#include "platform/Folders.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr const char* kOnMountLabel = "com.tallowbrook.backuponmount";
constexpr const char* kByTimeLabel = "com.tallowbrook.backupbytime";
constexpr const char* kServicesEntry = "Run Mirrorlark Settings.desktop";

std::string jobFile(const std::string& label) {
    return (fs::path(MLLaunchdJobController::pathToUserLaunchAgents()) / (label + ".plist")).string();
}

}  // namespace

bool MainController::jobWithLabelIsLoaded(const std::string& label, const std::string& executablePath) {
    log_.default_(fmt::format("Checking if job {} is loaded or requires upgrade", label));
    bool upToDate = false;
    if (MLLaunchdJobController::sharedJobController().jobWithLabelIsLoaded(label)) {
        log_.default_(fmt::format("Job with label {} is currently loaded", label));
        MLLaunchdJob job = MLLaunchdJob::launchdJobWithConfigruationAtPath(jobFile(label));
        const std::string bundleVersion = platform::Bundle::main().bundleVersion();
        const auto version = job.version();
        const auto arguments = job.programArguments();
        const std::optional<std::string> program =
            arguments && !arguments->empty() ? std::optional(arguments->front()) : std::nullopt;
        log_.default_(fmt::format("Job {} - plist version: {}, bundle version: {}, plist path {}, helper path {}",
                                  label, version.value_or("(null)"), bundleVersion, program.value_or("(null)"),
                                  executablePath));
        upToDate = version == bundleVersion && program == executablePath;
    }
    if (upToDate)
        log_.default_(fmt::format("job {} does not require an update", label));
    else
        log_.default_(fmt::format("Job {} is not up to date or not loaded", label));
    return upToDate;
}

namespace {

// The template of the label with the program in place, saved in the user's
// LaunchAgents folder and loaded. launchctl's failures are its controller's
// to log; the next launch or schedule change tries again.
void installAgent(const std::string& label, const std::string& program, const Log& log) {
    auto templatePath = platform::Bundle::main().pathForResource(label, "plist");
    if (!templatePath) {
        log.error(fmt::format("The launch agent template {} is missing from the bundle", label));
        return;
    }
    MLLaunchdJob job = MLLaunchdJob::launchdJobWithConfigruationAtPath(templatePath->string());
    auto arguments = job.programArguments().value_or(std::vector<std::string>{});
    if (arguments.empty())
        arguments.push_back(program);
    else
        arguments.front() = program;
    job.setProgramArguments(arguments);
    job.setDirectoryPath(MLLaunchdJobController::pathToUserLaunchAgents());
    job.setLimitLoadToSessionType("Aqua");
    job.setDisabled(false);
    std::error_code ec;
    fs::create_directories(job.directoryPath(), ec);
    if (!job.save()) {
        log.error(fmt::format("Unable to save the launch agent {}", label));
        return;
    }
    job.load();
}

}  // namespace

void MainController::addBackupOnMountLaunchdJob() {
    const std::string program = MLAppSettings::sharedSettings().pathToBackupOnMountHelper();
    if (jobWithLabelIsLoaded(kOnMountLabel, program)) return;
    installAgent(kOnMountLabel, program, log_);
}

void MainController::addBackupByTimeLaunchdJob() {
    const std::string program = MLAppSettings::sharedSettings().pathToBackupByTimeHelper();
    if (jobWithLabelIsLoaded(kByTimeLabel, program)) {
        log_.debug("backupbytime is ready to use - nothing to do");
        return;
    }
    log_.debug("Loading backupbytime job");
    installAgent(kByTimeLabel, program, log_);
}

void MainController::removeBackupOnMountLaunchdJobAtPath(const std::string& path) {
    MLLaunchdJob job = MLLaunchdJob::launchdJobWithConfigruationAtPath(path);
    // unloadJob lists first: a job launchctl does not know is left alone.
    if (job.label()) MLLaunchdJobController::sharedJobController().unloadJob(job);
    std::error_code ec;
    fs::remove(path, ec);
}

void MainController::removeBackupOnMountLaunchdJob() { removeBackupOnMountLaunchdJobAtPath(jobFile(kOnMountLabel)); }

void MainController::removeBackupByTimeLaunchdJob() { removeBackupOnMountLaunchdJobAtPath(jobFile(kByTimeLabel)); }

void MainController::configureLaunchdJobs() {
    auto& settings = MLAppSettings::sharedSettings();
    if (ScheduledCopyScans::onMountCopiesAreActive(settings))
        addBackupOnMountLaunchdJob();
    else
        removeBackupOnMountLaunchdJob();

    const auto jobs = crontabJobs ? crontabJobs() : MLCrontab::sharedUserCrontab().scheduledJobs();
    const bool timed = std::any_of(jobs.begin(), jobs.end(), [](const MLCronJob& j) { return j.isMirrorlarkJob(); });
    if (timed) {
        addBackupByTimeLaunchdJob();
        return;
    }
    removeBackupByTimeLaunchdJob();
    // Run once without crontab lines, the time trigger cancels the wake-up
    // events it scheduled. Nobody waits for it; its completion only logs.
    ProcessRunner::shellWithLaunchPath(
        settings.pathToBackupByTimeHelper(), {},
        [log = log_](const platform::TaskResult& result, const ProcessRunner::Lines& lines) {
            if (result.status.succeeded()) return;
            // The termination reason as a task reports it: 1 an exit, 2 a signal.
            log.error(fmt::format("backupbytime scheduling helper failed with termination status: {}, reason: {}",
                                  result.status.terminationStatus(), result.status.exited ? 1 : 2));
            std::string output;
            for (const auto& line : lines.value_or(std::vector<std::string>{}))
                output += (output.empty() ? "" : "\n") + line;
            log.error(output.empty() ? result.out : output);
        });
}

void MainController::installRunSettingsService() {
    const fs::path destination = platform::folders::services() / kServicesEntry;
    std::error_code ec;
    // Whatever stands there is the user's: it is never replaced.
    if (fs::exists(fs::symlink_status(destination, ec))) return;
    auto source = platform::Bundle::main().pathForResource("Run Mirrorlark Settings", "desktop");
    std::string failure;
    if (!source) {
        failure = fmt::format("{} is missing from the bundle", kServicesEntry);
    } else {
        fs::create_directories(destination.parent_path(), ec);
        ec.clear();
        fs::copy_file(*source, destination, fs::copy_options::none, ec);
        if (ec) failure = ec.message();
    }
    if (!failure.empty())
        LogFactory::delegate("MainController")
            .error(fmt::format("Unable to install Automator Services file due to error: {}", failure));
}
