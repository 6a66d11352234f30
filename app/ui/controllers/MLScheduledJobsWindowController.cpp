/*
 * Keeps a table of scheduled copies in step with the crontab and the settings packages on disk,
 * and carries out scheduling, editing, running and deleting. Scheduling has two halves:
 * editAutomaticCopySchedule prepares a package and opens the sheet, and editSheetDidEnd saves the
 * package, replaces its crontab line and rescans. Deleting and running work on lists of jobs
 * passed in, while editing works on the first selected row. The view is optional and is drawn only
 * while visible_ is true. Callbacks that can arrive late check alive_ before they touch the
 * controller.
 */
#include "app/ui/controllers/MLScheduledJobsWindowController.h"

#include "app/session/cron/MLCrontab.h"
#include "app/session/documents/DocumentControllerBase.h"
#include "app/session/logs/Logger.h"
#include "app/session/logs/MLLog.h"
#include "app/session/ports/AlertPresenter.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/runs/CopyRun.h"
#include "app/session/scripting/ScriptingStatus.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "app/session/unattended/ScheduledCopyPackages.h"
#include "app/session/unattended/ScheduledCopyScans.h"
#include "app/ui/controllers/FrameAutosave.h"
#include "app/ui/controllers/LogViewerController.h"
#include "app/ui/controllers/MainController.h"
#include "foundation/FileURL.h"
#include "foundation/MLDisk.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLException.h"
#include "platform/Dispatch.h"
#include "platform/Task.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
namespace plist = platform::plist;

namespace {

MLScheduledJobsWindowController::ViewFactory& factory() {
    static MLScheduledJobsWindowController::ViewFactory f;
    return f;
}

std::string packageExtension() { return std::string(".") + MLSessionSettings::kPackageExtension; }

std::string volumeName(const std::optional<std::string>& recorded, const std::shared_ptr<MLDisk>& disk) {
    // The recorded name wins over the disk's present one, so a package can be named when the disk
    // is absent; with neither, the name is empty.
    std::string name = recorded ? *recorded : disk ? disk->name() : std::string();
    // A volume name may hold a slash; a file name may not.
    std::replace(name.begin(), name.end(), '/', ':');
    return name;
}

}  // namespace

void MLScheduledJobsWindowController::setViewFactory(ViewFactory f) { factory() = std::move(f); }

MLScheduledJobsWindowController::MLScheduledJobsWindowController(MainController& main, MLCrontab& crontab)
    : main_(main), crontab_(crontab), log_(LogFactory::setting("MLScheduleJobsWindowController")) {
    // Read once here; both the volume preauthorization and the run-now path start this program.
    automatedCopyHelperPath = MLAppSettings::sharedSettings().pathToAutomatedCopyHelper();
    agentIsUnlocked = [this] {
        try {
            return AuthTaskController::sharedTask().isSUID();
        } catch (const MLException& e) {
            // An agent that cannot be examined is not unlocked.
            log_.error(e.name() + ": " + e.reason());
            return false;
        }
    };
    unlockAgent = [this] {
        // The test keeps a second request from toggling an agent that is already unlocked.
        if (!agentIsUnlocked()) AuthTaskController::sharedTask().toggleSUID();
    };
    // Installed before the first content arrives. The call that setContent makes during
    // construction is harmless, as announceSummary returns without a view.
    jobs_.onSelectionChange = [this] { announceSummary(); };
    jobs_.setContent(ScheduledCopyScans::scheduledJobs(MLAppSettings::sharedSettings(), crontab_));
}

MLScheduledJobsWindowController::~MLScheduledJobsWindowController() {
    stopObservingJobStates();
    // Cuts the way back into this object before its members are destroyed.
    jobs_.onSelectionChange = nullptr;
}

// --- The window ---

void MLScheduledJobsWindowController::windowDidLoad() {
    // Set even when no factory or view exists, so showWindow loads only once. Without a view the
    // controller still works on jobs, which is why view_ is tested before each use.
    loaded_ = true;
    if (factory()) view_ = factory()(*this);
    if (!view_) return;
    frameautosave::attach(*view_, kFrameAutosaveName, [this, alive = std::weak_ptr(alive_)] {
        if (alive.lock()) windowWillClose();
    });
}

void MLScheduledJobsWindowController::showWindow() {
    MLAppSettings::sharedSettings().setShouldDisplayScheduledCopiesWindow(true);
    observeJobStates();
    if (!loaded_) windowDidLoad();
    refreshJobs();
    // refreshJobs ran while this was still false, so its reloadTable drew nothing. From here on
    // the table can be drawn.
    visible_ = true;
    reloadTable();
    if (view_) view_->show();
    if (!jobs_.arrangedObjects().empty()) jobs_.setSelectionIndexes({0});
    // Selecting the first row only renews the summary; the rows need this second draw to show the
    // new selection.
    reloadTable();
}

void MLScheduledJobsWindowController::windowWillClose() {
    // A second close call stops here and so cannot change the stored setting or save the frame
    // again.
    if (!visible_) return;
    visible_ = false;
    // Closed because the application quits, the window opens again at the next launch.
    if (!main_.isTerminating()) MLAppSettings::sharedSettings().setShouldDisplayScheduledCopiesWindow(false);
    stopObservingJobStates();
    if (view_) frameautosave::saveFrame(kFrameAutosaveName, view_->frame());
}

void MLScheduledJobsWindowController::observeJobStates() {
    // Showing a window that is already open must not add a second set of observers, which would
    // reload the table twice for each event.
    if (!observers_.empty()) return;
    auto& nc = platform::NotificationCenter::defaultCenter();
    for (const char* name :
         {CommandProcessor::kTranscriptCompleteNotification, CopyRun::kPreflightChecksFailedNotification,
          CommandProcessor::kTranscriptAbortedNotification, ScriptingStatus::kMLScheduledCopyJobChangeNotification})
        observers_.push_back(nc.addObserver(
            name, nullptr,
            [this, alive = std::weak_ptr(alive_)](const platform::Notification&) {
                // handleJobStateChange: posted from anywhere, reloaded on the main queue.
                platform::dispatch::Queue::main().async([this, alive] {
                    // Tested when the block runs and not when it is queued, since the controller
                    // may be destroyed in between.
                    if (alive.lock()) reloadTable();
                });
            },
            this));
}

void MLScheduledJobsWindowController::stopObservingJobStates() {
    for (auto t : observers_) platform::NotificationCenter::defaultCenter().removeObserver(t);
    observers_.clear();
}

void MLScheduledJobsWindowController::refreshJobs() {
    // Merged into the list, because setContent would clear the selection. A job not yet listed
    // goes to the end and, through addObject, becomes the selection.
    auto fresh = ScheduledCopyScans::scheduledJobs(MLAppSettings::sharedSettings(), crontab_);
    for (const auto& job : fresh)
        if (!jobs_.containsObject(job)) jobs_.addObject(job);
    // Walks a copy, as removeObject changes the list being read. A job whose crontab line was
    // edited differs from its old entry, so the old row goes here and the new one was added above.
    for (const auto& job : std::vector(jobs_.arrangedObjects()))
        if (std::find(fresh.begin(), fresh.end(), job) == fresh.end()) jobs_.removeObject(job);
    reloadTable();
}

std::vector<ScheduledJobRow> MLScheduledJobsWindowController::rows() const {
    std::vector<ScheduledJobRow> out;
    // One moment for the whole table, so that next runs in different rows are reckoned from the
    // same time.
    const auto now = std::chrono::system_clock::now();
    for (const auto& job : jobs_.arrangedObjects()) {
        ScheduledJobRow row;
        row.name = job.name();
        row.summary = job.summary();
        // Without a next run the field keeps its default; the same holds for the last run below.
        if (auto next = job.nextRun(crontab_.jobs(), now)) row.nextRun = MLLog::longDate(*next);
        if (auto last = job.lastRun()) row.lastRun = MLLog::longDate(*last);
        row.status = job.status(
            [](const std::string& path) { return ScriptingStatus::statusForScheduledJobWithSettingsPath(path); });
        row.exitStatusIsNormal = job.exitStatusIsNormal();
        out.push_back(std::move(row));
    }
    return out;
}

void MLScheduledJobsWindowController::reloadTable() {
    if (!view_ || !visible_) return;
    view_->showRows(rows(), jobs_.selectionIndexes());
    // The summary comes from the selected package's properties file, so each redraw reads it
    // again.
    announceSummary();
}

void MLScheduledJobsWindowController::setSelectionIndexes(std::vector<std::size_t> indexes) {
    // Reaches the view through onSelectionChange, which renews the summary; the rows are not drawn
    // again.
    jobs_.setSelectionIndexes(std::move(indexes));
}

std::optional<MLCronJob> MLScheduledJobsWindowController::selectedJob() const {
    auto selected = jobs_.selectedObjects();
    if (selected.empty()) return std::nullopt;
    // The indexes are kept sorted, so with several rows selected this is the topmost one.
    return selected.front();
}

std::optional<plist::Dict> MLScheduledJobsWindowController::propertiesForJob(const MLCronJob& job) {
    auto path = job.pathToSettings();
    if (!path) return std::nullopt;
    // Read from disk at each call. A job without a path, an unreadable file and a file that is no
    // dictionary all give nullopt, so callers handle one case.
    auto v = plist::readFile(fs::path(*path) / MLSessionSettings::kJobPropertiesFileName);
    if (!v || !v->isDict()) return std::nullopt;
    return v->asDict();
}

std::optional<plist::Dict> MLScheduledJobsWindowController::selectedJobProperties() const {
    auto job = selectedJob();
    return job ? propertiesForJob(*job) : std::nullopt;
}

std::optional<std::string> MLScheduledJobsWindowController::scheduledJobSynopsis() const {
    auto props = selectedJobProperties();
    if (!props) return selectedJob() ? std::optional<std::string>() : std::nullopt;
    const plist::Value* v = props->find("MLScheduledJobSynopsis");
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

void MLScheduledJobsWindowController::announceSummary() {
    if (!view_ || !visible_) return;
    if (auto s = scheduledJobSynopsis())
        view_->setSummary(*s, false);
    else
        // No selection and no description read alike.
        view_->setSummary(localizedString("MLsummaryNoSelectionPlaceHolder"), true);
}

bool MLScheduledJobsWindowController::validateMenuItem(const std::string& title) const {
    if (title != "Show Log") return true;
    auto job = selectedJob();
    // Enabled only when the first selected job has a recorded last run; with no selection it is
    // off.
    return job && job->lastRun().has_value();
}

// --- New or edited schedule ---

std::string MLScheduledJobsWindowController::packageNameForSettings(const MLSessionSettings& d) {
    const std::string source = volumeName(d.sourceVolumeName(), d.sourceVolume());
    const std::string target = volumeName(d.targetVolumeName(), d.targetVolume());
    // With source "Data" and target "Backup", mode 1 gives "Smart Update Backup from Data". Any
    // mode other than 0, 1 and 2 takes the default wording.
    switch (d.copyMode()) {
        case 0:
            return fmt::format("Erase {}, then copy files from {}", target, source);
        case 1:
            return fmt::format("Smart Update {} from {}", target, source);
        case 2:
            return fmt::format("Copy Newer files from {} to {}", source, target);
        default:
            return fmt::format("Copy Different files from {} to {}", source, target);
    }
}

std::optional<std::string> MLScheduledJobsWindowController::freePackagePath(const std::string& folder,
                                                                            const std::string& name) {
    std::error_code ec;
    fs::path path = fs::path(folder) / (name + packageExtension());
    // The link itself is examined, not what it points to, so a dangling symbolic link also counts
    // as a taken name.
    if (!fs::exists(fs::symlink_status(path, ec))) return path.string();
    // Tries the plain name first, then "name 1", "name 2" and so on up to and including
    // kMaximumNameSuffix. The caller must handle nullopt, which means that no name was found free.
    for (int i = 1; i <= kMaximumNameSuffix; ++i) {
        path = fs::path(folder) / (fmt::format("{} {}", name, i) + packageExtension());
        if (!fs::exists(fs::symlink_status(path, ec))) return path.string();
    }
    return std::nullopt;
}

std::shared_ptr<MLSessionSettings> MLScheduledJobsWindowController::openPackage(const std::string& path) {
    std::shared_ptr<Document> doc;
    if (auto* dc = DocumentControllerBase::sharedIfAny())
        doc = dc->openDocumentWithContentsOfFile(path, false);
    else
        doc = MLSessionSettings::initWithContentsOfFile(path, MLSessionSettings::kDocumentType);
    // Null both when opening failed and when the document is of another kind. Both are logged
    // here, so callers just stop.
    auto settings = std::dynamic_pointer_cast<MLSessionSettings>(doc);
    if (!settings) log_.error("Unable to open the scheduled copy " + path);
    return settings;
}

void MLScheduledJobsWindowController::editAutomaticCopySchedule(Sender sender) {
    // The main controller asks for a new package made from its current document; any other sender
    // edits the selected job's package.
    const bool existing = sender != Sender::MainController;
    std::shared_ptr<MLSessionSettings> doc;
    if (!existing) {
        auto current = main_.document();
        if (!current) return;
        const std::string folder = MLAppSettings::sharedSettings().pathToScheduledCopies();
        const std::string name = packageNameForSettings(*current);
        auto path = freePackagePath(folder, name);
        if (!path) {
            // Every numbered name is taken: no existing package is replaced.
            log_.error("No free name for a new scheduled copy named " + name);
            // The empty path makes failScheduling skip its search for a backup, since nothing has
            // been written yet.
            failScheduling("MLScheduleNameError", "Every name for the scheduled copy " + name + " is taken", "");
            return;
        }
        bool saved = false;
        try {
            // A copy: the current settings keep their own file.
            saved = current->writeToFile(*path, MLSessionSettings::kDocumentType);
        } catch (const MLException& e) {
            log_.error(e.name() + ": " + e.reason());
        }
        // A failed save may have left part of a package, so it is removed before the failure is
        // reported.
        if (!saved) {
            (void)ScheduledCopyPackages::removeScheduledCopyPackage(*path, folder);
            failScheduling("MLScheduleSaveError", "Unable to save the scheduled copy " + *path, "");
            return;
        }
        // The new package starts without the logs of the settings it copies.
        std::error_code ec;
        // A missing logs folder sets ec and the loop does not start. Only the entries are removed;
        // the folder stays.
        for (fs::directory_iterator it(fs::path(*path) / MLSessionSettings::kLogsFolderName, ec), end; !ec && it != end;
             it.increment(ec))
            fs::remove_all(it->path(), ec);
        // Opened from its new place, so that the sheet edits the copy and not the settings it was
        // made from.
        doc = openPackage(*path);
        if (!doc) {
            (void)ScheduledCopyPackages::removeScheduledCopyPackage(*path, folder);
            return;
        }
        // Must come before beginSheet, which reads this choice to decide whether the time picker
        // is enabled.
        doc->setShouldRunAtScheduledTime(true);
    } else {
        auto job = selectedJob();
        if (!job) return;
        auto path = job->pathToSettings();
        if (!path) return;
        doc = openPackage(*path);
        if (!doc) return;
    }
    // Kept for editSheetDidEnd: a cancelled new schedule deletes its package, a cancelled edit
    // keeps it.
    editingExisting_ = existing;
    // Made at the first use and then reused; each sheet only gets another document.
    if (!scheduleAutomaticCopyController_)
        scheduleAutomaticCopyController_ = std::make_unique<MLScheduleAutomaticCopyController>();
    // Comes first, because beginSheet does nothing without a document.
    scheduleAutomaticCopyController_->setDocument(doc);
    scheduleAutomaticCopyController_->beginSheet(view_ ? view_->windowHandle() : nullptr,
                                                 [this, alive = std::weak_ptr(alive_)](int returnCode) {
                                                     if (alive.lock()) editSheetDidEnd(returnCode);
                                                 });
}

void MLScheduledJobsWindowController::failScheduling(const std::string& name, const std::string& reason,
                                                     const std::string& packagePath) {
    Logger::sharedInstance().log(fmt::format("EXCEPTION: {}, reason: {}\n", name, reason));
    log_.error(fmt::format("Exception raised while scheduling automatic copy: {}", reason));
    AlertRequest r;
    r.style = AlertStyle::Critical;
    // The user sees a fixed text; the name and reason go only to the two logs above.
    r.messageText = localizedString("MLScheduleCompileError");
    r.informativeText = localizedString("MLScheduleCompileErrorMessage");
    r.buttons = {"OK"};
    r.window = view_ ? view_->windowHandle() : nullptr;
    AlertPresenter::shared().beginSheet(r, [](long) {});
    if (packagePath.empty()) return;
    // The backup a failed save may leave: the package's name with "~" before its extension.
    fs::path p(packagePath);
    fs::path backup = p.parent_path() / (p.stem().string() + "~" + p.extension().string());
    std::error_code ec;
    // The link status is used here too, so a backup that is a dangling link is still found.
    if (fs::exists(fs::symlink_status(backup, ec)))
        (void)ScheduledCopyPackages::removeScheduledCopyPackage(
            backup.string(), MLAppSettings::sharedSettings().pathToScheduledCopies());
}

void MLScheduledJobsWindowController::editSheetDidEnd(int returnCode) {
    auto* sheet = scheduleAutomaticCopyController_.get();
    // The document is taken from the sheet further down, so a second call for the same sheet ends
    // here.
    if (!sheet || !sheet->document()) return;
    // This reference keeps the document alive after the sheet has let go of it.
    auto doc = sheet->document();
    const std::string file = doc->fileName().value_or("");
    if (returnCode == MLScheduleAutomaticCopyController::kScheduleReturnCode) {
        try {
            // Worked out before anything is saved. If it throws, neither the package on disk nor
            // the crontab has been changed yet.
            const std::string command = MLSessionSettings::scheduledJobCommandForSettings(*doc);
            MLCronJob job = doc->scheduledJob();
            // With the scheduled time off, the job gets no command. The package is still saved,
            // for a copy that may run on mount, but no crontab line is added below.
            if (doc->shouldRunAtScheduledTime()) {
                job.setCommand(command);
                // The package's own archive names its line.
                doc->setScheduledJob(job);
            }
            // The package is saved before its line changes: a save that fails
            // leaves the old schedule, package and line, as they were.
            if (file.empty() || !doc->writeToFile(file, MLSessionSettings::kDocumentType))
                throw MLException("MLScheduleSaveError", "Unable to save the scheduled copy " + file);
            // The file name without its extension is the job's name: "Smart Update Backup from
            // Data" plus the extension looks up the line "Smart Update Backup from Data".
            const std::string name = fs::path(file).stem().string();
            // The old line goes first, so an edited schedule replaces it and a package whose
            // scheduled time was switched off ends with no line.
            if (auto old = crontab_.cronJobWithName(name)) (void)crontab_.removeJob(*old);
            if (doc->shouldRunAtScheduledTime()) (void)crontab_.addJob(job);
        } catch (const MLException& e) {
            failScheduling(e.name(), e.reason(), file);
            // A failure goes on as a cancel, so the test further down removes a new package but
            // keeps an existing one.
            returnCode = MLScheduleAutomaticCopyController::kCancelReturnCode;
        } catch (const std::exception& e) {
            failScheduling("std::exception", e.what(), file);
            returnCode = MLScheduleAutomaticCopyController::kCancelReturnCode;
        }
    }
    sheet->setDocument(nullptr);
    // The main window's current document may be the one edited here, and it must stay open.
    if (doc != main_.document()) doc->close();
    // Deleted only after the document was closed. An empty file name means that there is no
    // package to remove.
    if (returnCode == MLScheduleAutomaticCopyController::kCancelReturnCode && !editingExisting_ && !file.empty())
        (void)ScheduledCopyPackages::removeScheduledCopyPackage(file);
    // This and the steps below run after a cancel too.
    main_.configureLaunchdJobs();
    preauthorizeVolumesIfNeeded();
    refreshJobs();
    announceSummary();
    // Comes last because endSheet drops the callback that led here; scheduleJob and cancel run it
    // from their own copy.
    sheet->endSheet();
}

void MLScheduledJobsWindowController::preauthorizeVolumesIfNeeded() {
    auto current = main_.document();
    // This looks at the main controller's current document, not at the package that was just
    // edited.
    if (!current || !current->needsVolumeUnlockPreauthorization()) return;
    std::vector<std::string> arguments{"--preauthorize-volumes"};
    // Null entries in the list are left out.
    for (const auto& v : current->lockedAPFSVolumes())
        if (v) arguments.push_back(v->name());
    // The controller asks the keychain once; its answer only goes to the log.
    auto task = std::make_shared<platform::Task>(automatedCopyHelperPath, arguments);
    // Errors join the normal output, so the text logged at the end holds both.
    task->setStandardError(platform::Task::Stream::ToStdout);
    std::string joined;
    for (const auto& a : arguments) joined += (joined.empty() ? "" : " ") + a;
    // Captures the log and the text by value and not this controller, since the task may end after
    // it is gone.
    task->setTerminationHandler([log = log_, joined](const platform::TaskResult& r) {
        log.debug(fmt::format("mlautomatedcopycontroller {}, output: {}", joined, r.out));
    });
    if (auto launched = task->launch(); !launched)
        log_.error("Unable to start " + automatedCopyHelperPath + ": " + launched.error().localizedDescription);
}

// --- Deleting ---

void MLScheduledJobsWindowController::removeAutomaticCopies(const std::vector<MLCronJob>& jobs) { removeNext(jobs); }

// Asks about one job at a time. For three jobs, the first alert holds two in rest, its answer
// opens the next alert with one, and an empty list ends the chain.
void MLScheduledJobsWindowController::removeNext(std::vector<MLCronJob> jobs) {
    if (jobs.empty()) return;
    MLCronJob job = jobs.front();
    jobs.erase(jobs.begin());
    AlertRequest r;
    r.style = AlertStyle::Warning;
    r.messageText = localizedString("MLscheduleRemoveScheduledCopyTitle");
    r.informativeText = stringWithFormat(localizedString("MLscheduleRemoveScheduledCopyMessage"), {job.name()});
    r.buttons = {localizedString("Delete"), localizedString("Don't Delete")};
    r.window = view_ ? view_->windowHandle() : nullptr;
    // The job and the rest are copied into the callback, because the table may change while the
    // alert is open.
    AlertPresenter::shared().beginSheet(
        r, [this, alive = std::weak_ptr(alive_), job, rest = std::move(jobs)](long response) {
            if (!alive.lock()) return;
            if (response == kAlertFirstButtonReturn) removeJob(job);
            // Goes on after any answer: declining one job skips only that job and does not end the
            // series.
            removeNext(rest);
        });
}

void MLScheduledJobsWindowController::removeJob(const MLCronJob& job) {
    // Looked up in the crontab by command, so the entry removed is the one that runs this package,
    // even if the row's other fields are out of date.
    if (auto entry = crontab_.cronJobWithCommand(job.command())) (void)crontab_.removeJob(*entry);
    if (auto path = job.pathToSettings())
        if (auto removed = ScheduledCopyPackages::removeScheduledCopyPackage(*path); !removed)
            log_.error("Unable to delete the scheduled copy " + *path + ": " + removed.error().localizedDescription);
    // The row goes even when the package could not be deleted; a later refreshJobs lists the job
    // again if the scan still finds it.
    jobs_.removeObject(job);
    reloadTable();
    main_.configureLaunchdJobs();
}

// --- Run now ---

void MLScheduledJobsWindowController::runAutomaticCopiesNow(const std::vector<MLCronJob>& jobs) {
    // Checked before the loop, so a locked agent starts none of the jobs and not just some of
    // them.
    if (!agentIsUnlocked()) {
        AlertRequest r;
        r.style = AlertStyle::Critical;
        r.messageText = localizedString("appRequiresUnlockToRunJobsTitle");
        r.informativeText = localizedString("appRequiresUnlockToRunJobsMessage");
        r.buttons = {localizedString("Unlock"), localizedString("Cancel"), localizedString("Don't Unlock")};
        r.window = view_ ? view_->windowHandle() : nullptr;
        AlertPresenter::shared().beginSheet(r, [this, alive = std::weak_ptr(alive_)](long response) {
            // Unlocking runs nothing: the user runs the copies again once unlocked.
            if (alive.lock() && response == kAlertFirstButtonReturn && unlockAgent) unlockAgent();
        });
        return;
    }
    for (const auto& job : jobs) {
        // The user's own click does not make the application 'Busy' to the controller.
        main_._setUserIsIdle();
        auto path = job.pathToSettings();
        // A job without a settings path is passed over, and the others still run.
        if (!path) continue;
        std::string url = FileURL(*path).absoluteString();
        // The package is a folder, and its URL is passed with a closing slash: one ending in
        // "/Copy" becomes "/Copy/", one that already has the slash stays as it is.
        if (url.empty() || url.back() != '/') url += '/';
        platform::Task task(automatedCopyHelperPath, {url});
        std::map<std::string, std::string> environment{{"IMMEDIATE", "YES"}};
        // Only the variables listed in runNowSessionVariables are copied. One that is unset here
        // is left out and not passed as empty.
        for (const auto& name : runNowSessionVariables())
            if (const char* value = std::getenv(name.c_str())) environment[name] = value;
        task.setEnvironment(std::move(environment));
        task.setStandardOutput(platform::Task::Stream::Null);
        task.setStandardError(platform::Task::Stream::Null);
        // Not waited for: the task reaps it when it ends.
        if (auto launched = task.launch(); !launched)
            log_.error("Unable to start " + automatedCopyHelperPath + ": " + launched.error().localizedDescription);
        // Drawn after each start, so the statuses are read again without waiting for the whole
        // list.
        reloadTable();
    }
    main_._setUserIsIdle();
    reloadTable();
}

const std::vector<std::string>& MLScheduledJobsWindowController::runNowSessionVariables() {
    // A variable that the started program needs from this session must be added here to be handed
    // over by the run-now path.
    static const std::vector<std::string> names = {"HOME",
                                                   "USER",
                                                   "LOGNAME",
                                                   "PATH",
                                                   "XDG_RUNTIME_DIR",
                                                   "DBUS_SESSION_BUS_ADDRESS",
                                                   "XDG_DATA_HOME",
                                                   "XDG_CONFIG_HOME",
                                                   "XDG_STATE_HOME",
                                                   "XDG_CACHE_HOME",
                                                   "DISPLAY",
                                                   "WAYLAND_DISPLAY",
                                                   "XAUTHORITY",
                                                   "MIRRORLARK_PLATFORM",
                                                   "MIRRORLARK_BUNDLE"};
    return names;
}

// --- Logs ---

void MLScheduledJobsWindowController::showLogFiles(const std::vector<MLCronJob>& jobs) {
    for (const auto& job : jobs) {
        auto props = propertiesForJob(job);
        // Packages without readable properties, or without a log name in them, are skipped
        // silently, so the remaining logs still open.
        if (!props) continue;
        const plist::Value* name = props->find("MLLogFileName");
        if (name && name->isString()) LogViewerController::showLogAtPath(name->asString());
    }
}

void MLScheduledJobsWindowController::showHelp() {
    if (helpRequested) helpRequested();
}

// --- Used by the main controller ---

std::optional<std::vector<std::string>>
MLScheduledJobsWindowController::pathsToScheduledCopySettingsForCurrentSourceAndTarget() {
    auto current = main_.document();
    if (!current) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& path : ScheduledCopyScans::scheduledCopySettingsPaths(MLAppSettings::sharedSettings())) {
        auto* dc = DocumentControllerBase::sharedIfAny();
        // Must be asked before openPackage, after which the package could count as open whoever
        // opened it.
        const bool wasOpen = dc && dc->documentForFileName(path);
        auto doc = openPackage(path);
        if (!doc) continue;
        // Compared by recorded names, so the disks need not be present. Two missing names count as
        // equal.
        if (doc->sourceVolumeName() == current->sourceVolumeName() &&
            doc->targetVolumeName() == current->targetVolumeName())
            out.push_back(path);
        // Closes only what this loop opened: a package the user has open stays open, as does the
        // current document.
        if (!wasOpen && doc != current) doc->close();
    }
    // No match is nullopt and never an empty list, which
    // scheduledCopyForCurrentSourceAndTargetExists relies on.
    if (out.empty()) return std::nullopt;
    return out;
}

bool MLScheduledJobsWindowController::scheduledCopyForCurrentSourceAndTargetExists() {
    // Costs a full pass that opens every scheduled package, so it is no cheap test to repeat
    // often.
    return pathsToScheduledCopySettingsForCurrentSourceAndTarget().has_value();
}

std::optional<MLCronJob> MLScheduledJobsWindowController::jobForCopySettingsAtPath(const std::string& path) {
    auto* dc = DocumentControllerBase::sharedIfAny();
    const bool wasOpen = dc && dc->documentForFileName(path);
    auto doc = openPackage(path);
    if (!doc) return std::nullopt;
    // Copied out before the document may be closed.
    MLCronJob job = doc->scheduledJob();
    if (!wasOpen && doc != main_.document()) doc->close();
    return job;
}

namespace {
bool samePath(const std::optional<std::string>& a, const std::string& b) {
    // Compares the text of the paths without looking at the disk: "/a/./b" equals "/a/b", but a
    // link and its target differ. A job without a path matches nothing.
    return a && fs::path(*a).lexically_normal() == fs::path(b).lexically_normal();
}
}  // namespace

void MLScheduledJobsWindowController::editScheduledCopySettingsAtPath(const std::string& path) {
    const auto& all = jobs_.arrangedObjects();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (samePath(all[i].pathToSettings(), path)) {
            // The row is selected because editAutomaticCopySchedule finds its job through the
            // selection. With no matching row, nothing happens.
            jobs_.setSelectionIndexes({i});
            reloadTable();
            editAutomaticCopySchedule(Sender::Window);
            return;
        }
}

bool MLScheduledJobsWindowController::scheduledCopySettingsContainsLog(const std::string& path) {
    for (const auto& job : jobs_.arrangedObjects())
        if (samePath(job.pathToSettings(), path)) return job.lastRun().has_value();
    return false;
}

void MLScheduledJobsWindowController::showLogForScheduledCopySettingsAtPath(const std::string& path) {
    const auto& all = jobs_.arrangedObjects();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (samePath(all[i].pathToSettings(), path)) {
            // Selected and redrawn so that the table shows the job whose log opens.
            jobs_.setSelectionIndexes({i});
            reloadTable();
            showLogFiles({all[i]});
            return;
        }
}

void MLScheduledJobsWindowController::removePre26LegacyJobs() {
    // When the removal succeeds and crontabUser is set, crontab_ is read again, so the refresh at
    // the end works from the changed entries.
    if (auto r = MLCrontab::removePre26LegacyJobs(crontabUser); !r)
        log_.error("Unable to remove the older scheduled copies: " + r.error().localizedDescription);
    else if (crontabUser)
        (void)crontab_._readUserCrontab();
    AlertRequest a;
    a.style = AlertStyle::Warning;
    a.messageText = "Scheduled Copies created before Mirrorlark v2.6 have been turned off.";
    a.informativeText =
        "To ensure proper operation, please delete and recreate the disabled schedules with the current version of "
        "Mirrorlark -and sorry for the hassle!";
    a.buttons = {"OK"};
    a.window = view_ ? view_->windowHandle() : nullptr;
    AlertPresenter::shared().beginSheet(a, [](long) {});
    // Does not wait for the alert to be answered, since its callback does nothing.
    refreshJobs();
}
