#pragma once
// The scheduled-copies window (layout "MLScheduledJobs", frame autosave name
// "MLScheduledJobs", no cascading): one row per settings package in the
// "Scheduled Copies" folder with its schedule, next and last run and status.
// The user edits a schedule in the schedule sheet, deletes scheduled copies
// (their crontab line and package), runs them now through the scheduled-copy
// controller, and opens their last logs.
//
// A new schedule comes from the main window's current settings: a copy of
// them saved as a new package in "Scheduled Copies" named after the copy
// ("Smart Update Backup from Macintosh HD", then "... 1", "... 2"). Ending
// the sheet with its Schedule button saves the package and replaces its
// crontab line; cancelling a new schedule deletes its package, cancelling an
// edit leaves package and line as they were.
#include "app/session/cron/MLCronJob.h"
#include "app/ui/controllers/FrameAutosave.h"
#include "app/ui/controllers/MLScheduleAutomaticCopyController.h"
#include "app/ui/controllers/MLScheduledJobsArrayController.h"
#include "foundation/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Plist.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MainController;
class MLCrontab;
class MLSessionSettings;

// One row of the table, as the columns show it.
struct ScheduledJobRow {
    std::string name, summary, nextRun, lastRun;
    StatusIndicator status;
    bool exitStatusIsNormal = true;  // drawn in the normal text colour, else red
    bool operator==(const ScheduledJobRow&) const = default;
};

// The window on screen (a table, the summary field, the buttons); tests record.
class ScheduledJobsView : public AutosavedWindowView {
public:
    virtual void showRows(const std::vector<ScheduledJobRow>& rows, const std::vector<std::size_t>& selection) = 0;
    // The summary of the selection; `placeholder` when it is the no-selection text.
    virtual void setSummary(const std::string& text, bool placeholder) = 0;
};

class MLScheduledJobsWindowController {
public:
    static constexpr const char* kWindowNibName = "MLScheduledJobs";
    static constexpr const char* kFrameAutosaveName = "MLScheduledJobs";
    // How many numbered names ("Name 1" to "Name 100") a new package may try.
    static constexpr int kMaximumNameSuffix = 100;

    using ViewFactory = std::function<std::unique_ptr<ScheduledJobsView>(MLScheduledJobsWindowController&)>;
    static void setViewFactory(ViewFactory factory);

    // `crontab`: the user's crontab the window reads and writes (the shared
    // one of the user running the application; tests give a test user's).
    MLScheduledJobsWindowController(MainController& main, MLCrontab& crontab);
    ~MLScheduledJobsWindowController();
    MLScheduledJobsWindowController(const MLScheduledJobsWindowController&) = delete;
    MLScheduledJobsWindowController& operator=(const MLScheduledJobsWindowController&) = delete;

    // --- The window ---
    void showWindow();
    void windowWillClose();
    bool isWindowVisible() const { return visible_; }
    void refreshJobs();
    // The table's reload (on the main queue when told of a run's change).
    void reloadTable();
    std::vector<ScheduledJobRow> rows() const;
    // The user selected rows.
    void setSelectionIndexes(std::vector<std::size_t> indexes);
    std::optional<MLCronJob> selectedJob() const;
    std::vector<MLCronJob> selectedJobs() const { return jobs_.selectedObjects(); }
    std::optional<platform::plist::Dict> selectedJobProperties() const;
    // The package's ".scheduledJobProperties" as a dictionary; none when absent.
    static std::optional<platform::plist::Dict> propertiesForJob(const MLCronJob& job);
    // The selected package's description; none without a selection.
    std::optional<std::string> scheduledJobSynopsis() const;
    bool validateMenuItem(const std::string& title) const;
    const MLScheduledJobsArrayController& scheduledJobsController() const { return jobs_; }
    const std::vector<MLCronJob>& jobs() const { return jobs_.arrangedObjects(); }

    // --- Actions ---
    enum class Sender { MainController, Window };
    // A new schedule from the main window's settings (sender MainController),
    // or the selected job's schedule (any other sender).
    void editAutomaticCopySchedule(Sender sender);
    // The sheet ended with `returnCode` (0 schedule, -1 cancel).
    void editSheetDidEnd(int returnCode);
    // One confirmation per job, one after another.
    void removeAutomaticCopies(const std::vector<MLCronJob>& jobs);
    void runAutomaticCopiesNow(const std::vector<MLCronJob>& jobs);
    void showLogFiles(const std::vector<MLCronJob>& jobs);
    void showHelp();

    // --- Used by the main controller ---
    void editScheduledCopySettingsAtPath(const std::string& path);
    // The scheduled packages whose source and target are the current
    // settings'; none when no package matches.
    std::optional<std::vector<std::string>> pathsToScheduledCopySettingsForCurrentSourceAndTarget();
    bool scheduledCopyForCurrentSourceAndTargetExists();
    std::optional<MLCronJob> jobForCopySettingsAtPath(const std::string& path);
    bool scheduledCopySettingsContainsLog(const std::string& path);
    void showLogForScheduledCopySettingsAtPath(const std::string& path);
    void removePre26LegacyJobs();

    // --- What the window works with (tests set their own) ---
    // The scheduled-copy controller that run now and the preauthorization start.
    std::string automatedCopyHelperPath;
    // What Run Now passes on of the application's environment besides
    // IMMEDIATE=YES: what the scheduled-copy controller needs of the user's
    // session to find the application (its session bus), the user's folders
    // and the platform.
    static const std::vector<std::string>& runNowSessionVariables();
    // The crontab user of removePre26LegacyJobs (none: the user running the program).
    std::optional<std::string> crontabUser;
    // The agent is unlocked, and unlocking it.
    std::function<bool()> agentIsUnlocked;
    std::function<void()> unlockAgent;
    // The help of the window.
    std::function<void()> helpRequested;
    // The package name a new schedule gets from these settings ("Smart Update
    // Backup from Macintosh HD" and so on, by copy mode).
    static std::string packageNameForSettings(const MLSessionSettings& settings);
    // `folder`/`name`.mlsp, else the first of "`name` 1" to "`name` 100" that
    // does not exist; none when all of them do.
    static std::optional<std::string> freePackagePath(const std::string& folder, const std::string& name);

    MLScheduleAutomaticCopyController* scheduleAutomaticCopyController() const {
        return scheduleAutomaticCopyController_.get();
    }
    ScheduledJobsView* view() const { return view_.get(); }
    // Whether the package edited now was made for a new schedule.
    bool editingExisting() const { return editingExisting_; }

private:
    void windowDidLoad();
    void observeJobStates();
    void stopObservingJobStates();
    void announceSummary();
    void removeNext(std::vector<MLCronJob> jobs);
    void removeJob(const MLCronJob& job);
    void failScheduling(const std::string& name, const std::string& reason, const std::string& packagePath);
    void preauthorizeVolumesIfNeeded();
    std::shared_ptr<MLSessionSettings> openPackage(const std::string& path);

    MainController& main_;
    MLCrontab& crontab_;
    Log log_;
    std::unique_ptr<ScheduledJobsView> view_;
    MLScheduledJobsArrayController jobs_;
    std::unique_ptr<MLScheduleAutomaticCopyController> scheduleAutomaticCopyController_;
    std::vector<platform::NotificationCenter::Token> observers_;
    bool visible_ = false;
    bool loaded_ = false;
    bool editingExisting_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
