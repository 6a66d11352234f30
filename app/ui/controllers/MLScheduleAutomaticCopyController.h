#pragma once
// The schedule sheet (layout "MLScheduleAutomaticCopy"): edits one settings
// package's schedule (time, days of the week, weeks of the month) and its
// run-at-scheduled-time, run-on-mount and ignore-missing-volume choices, on
// the scheduled-copies window. The job it edits is the document's
// `scheduledJob`; every edit goes to the document, whose change notification
// validates it: a schedule without any day or any week is refused with an
// alert, and the last valid schedule comes back.
//
// The buttons of the sheet's layout have titles with settings symbols
// ("(source)", "(target)"): they are kept as templates, and each begin of the
// sheet shows them with the document's volume names.
#include "app/session/cron/MLCronJob.h"
#include "app/session/ports/AlertPresenter.h"
#include "foundation/Log.h"
#include "platform/NotificationCenter.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MLSessionSettings;

// What the sheet shows.
struct ScheduleSheetState {
    int hour = 0, minute = 0;
    bool timeEnabled = false;  // the time picker follows shouldRunAtScheduledTime
    std::vector<std::string> daySymbols, weekSymbols;
    std::vector<std::string> chosenDays, chosenWeeks;
    bool runAtScheduledTime = false, runOnMount = false, ignoreMissingVolume = false;
    bool targetVolumeIsImage = false, targetVolumeIsUnmountable = false;
    std::string synopsis;
    bool operator==(const ScheduleSheetState&) const = default;
};

// The sheet on screen (a window-modal dialog in the application). It reports
// the user's edits to the controller's setters and its two buttons to
// scheduleJob() and cancel().
class ScheduleSheetView {
public:
    virtual ~ScheduleSheetView() = default;
    // The titles the layout gives the buttons placed directly in the sheet.
    virtual std::vector<std::string> buttonTitleTemplates() const = 0;
    virtual void setButtonTitles(const std::vector<std::string>& titles) = 0;
    virtual void showState(const ScheduleSheetState& state) = 0;
    virtual void begin(const void* window) = 0;
    virtual void end() = 0;
    // The sheet's own window (alerts of the sheet go on it).
    virtual const void* windowHandle() const = 0;
};

class MLScheduleAutomaticCopyController {
public:
    static constexpr const char* kWindowNibName = "MLScheduleAutomaticCopy";
    static constexpr int kScheduleReturnCode = 0;
    static constexpr int kCancelReturnCode = -1;

    using ViewFactory = std::function<std::unique_ptr<ScheduleSheetView>(MLScheduleAutomaticCopyController&)>;
    static void setViewFactory(ViewFactory factory);

    // Loads the layout: a new default job, the button templates.
    MLScheduleAutomaticCopyController();
    ~MLScheduleAutomaticCopyController();
    MLScheduleAutomaticCopyController(const MLScheduleAutomaticCopyController&) = delete;
    MLScheduleAutomaticCopyController& operator=(const MLScheduleAutomaticCopyController&) = delete;

    const std::shared_ptr<MLSessionSettings>& document() const { return document_; }
    void setDocument(std::shared_ptr<MLSessionSettings> document) { document_ = std::move(document); }

    // Shows the sheet for the document on `window`; `didEnd` gets the return
    // code (0 schedule, -1 cancel) once a button ends it. The owner calls
    // endSheet() when it is done with the result.
    void beginSheet(const void* window, std::function<void(int returnCode)> didEnd);
    void endSheet();
    // The Schedule button: the time picker off, the sheet ended with 0.
    void scheduleJob();
    // The Cancel button: ended with -1.
    void cancel();
    void handleSettingsChangeNotification();
    // The invalid-selection alert ended: the last valid schedule comes back.
    void modalAlertSheedDidEnd(long returnCode);
    bool isShown() const { return shown_; }

    // --- What the layout binds to ---
    bool shouldRunAtScheduledTime() const;
    void setShouldRunAtScheduledTime(bool v);
    bool shouldRunOnMount() const;
    void setShouldRunOnMount(bool v);
    bool shouldIgnoreMissingVolume() const;
    void setShouldIgnoreMissingVolume(bool v);
    static std::vector<std::string> shortDayOfWeekSymbols();
    static std::vector<std::string> shortWeekOfMonthSymbols();
    std::string scheduleSynopsis() const;
    bool targetVolumeIsImage() const;
    bool targetVolumeIsUnmountable() const;
    // The job being edited (the job controller's content).
    const MLCronJob& job() const { return job_; }
    const MLCronJob& lastJob() const { return lastJob_; }
    // The time picker: the job's hour and minute.
    void setTime(int hour, int minute);
    // The day and week choices, by their short names (through the short
    // transformers); an empty choice is a missing field.
    void setChosenDays(const std::vector<std::string>& names);
    void setChosenWeeks(const std::vector<std::string>& names);
    std::vector<std::string> chosenDays() const;
    std::vector<std::string> chosenWeeks() const;
    bool timePickerEnabled() const { return timePickerEnabled_; }

    ScheduleSheetState state() const;
    const std::vector<std::string>& buttonTitles() const { return buttonTitles_; }
    // The text in the synopsis field.
    const std::string& synopsisField() const { return synopsisField_; }
    ScheduleSheetView* view() const { return view_.get(); }

private:
    void setJob(const MLCronJob& job);
    void refresh();

    std::shared_ptr<MLSessionSettings> document_;
    std::unique_ptr<ScheduleSheetView> view_;
    std::vector<std::string> buttonTemplates_, buttonTitles_;
    MLCronJob job_, lastJob_;
    std::string synopsisField_;
    bool timePickerEnabled_ = false;
    bool shown_ = false;
    bool alertShown_ = false;
    std::function<void(int)> didEnd_;
    platform::NotificationCenter::Token observer_ = 0;
    std::shared_ptr<AlertSheet> alert_;
    Log log_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
