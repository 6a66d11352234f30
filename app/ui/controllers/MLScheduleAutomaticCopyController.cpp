/*
 * Runs the schedule sheet on one settings document. Each edit goes through a setter into the
 * document; the document's change notification then leads to handleSettingsChangeNotification,
 * which either accepts the schedule as the new lastJob_ or raises an alert whose end puts lastJob_
 * back. setDocument must come before beginSheet, and the owner calls endSheet after the didEnd
 * callback. While the alert is up, the two buttons and further validation do nothing.
 */
#include "app/ui/controllers/MLScheduleAutomaticCopyController.h"

#include "app/session/cron/MLCronRepToArrayTransformer.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "foundation/DiskVolumeCompatible.h"
#include "foundation/MLDisk.h"
#include "platform/Dispatch.h"

#include <fmt/format.h>

#include <string>

namespace {

MLScheduleAutomaticCopyController::ViewFactory& factory() {
    // Built at first use, so a factory can be set before other globals of the program are
    // initialized.
    static MLScheduleAutomaticCopyController::ViewFactory f;
    return f;
}

const MLCronRepToArrayTransformer& days() { return MLCronRepToArrayTransformer::shortDayOfWeekTransformer(); }
const MLCronRepToArrayTransformer& weeks() { return MLCronRepToArrayTransformer::shortWeekOfMonthTransformer(); }

int number(const std::string& field, int fallback) {
    try {
        // "07" gives 7, while "*" or an empty field makes stoi throw and gives the fallback.
        return std::stoi(field);
    } catch (...) {
        return fallback;
    }
}

}  // namespace

void MLScheduleAutomaticCopyController::setViewFactory(ViewFactory f) { factory() = std::move(f); }

MLScheduleAutomaticCopyController::MLScheduleAutomaticCopyController()
    : log_(LogFactory::vc("MLScheduleAutomaticCopyController")) {
    // The job controller starts with a new default job.
    job_ = MLCronJob();
    lastJob_ = job_;
    // The factory gets a controller still under construction: the job is set, but the templates
    // and titles are empty until the view has been asked for them.
    if (factory()) view_ = factory()(*this);
    if (view_) buttonTemplates_ = view_->buttonTitleTemplates();
    buttonTitles_ = buttonTemplates_;
}

MLScheduleAutomaticCopyController::~MLScheduleAutomaticCopyController() {
    if (observer_) platform::NotificationCenter::defaultCenter().removeObserver(observer_);
    if (alert_) alert_->end(kModalResponseAbort);
}

// --- Forwarded to the document ---

bool MLScheduleAutomaticCopyController::shouldRunAtScheduledTime() const {
    return document_ && document_->shouldRunAtScheduledTime();
}
void MLScheduleAutomaticCopyController::setShouldRunAtScheduledTime(bool v) {
    if (!document_) return;
    document_->setShouldRunAtScheduledTime(v);
    timePickerEnabled_ = v;
    // The document's own notification may have redrawn the sheet before timePickerEnabled_
    // changed; this draws the final state.
    refresh();
}
bool MLScheduleAutomaticCopyController::shouldRunOnMount() const { return document_ && document_->shouldRunOnMount(); }
void MLScheduleAutomaticCopyController::setShouldRunOnMount(bool v) {
    if (!document_) return;
    document_->setShouldRunOnMount(v);
    refresh();
}
bool MLScheduleAutomaticCopyController::shouldIgnoreMissingVolume() const {
    return document_ && document_->shouldIgnoreMissingVolume();
}
void MLScheduleAutomaticCopyController::setShouldIgnoreMissingVolume(bool v) {
    if (!document_) return;
    document_->setShouldIgnoreMissingVolume(v);
    refresh();
}

std::vector<std::string> MLScheduleAutomaticCopyController::shortDayOfWeekSymbols() { return days().names(); }
std::vector<std::string> MLScheduleAutomaticCopyController::shortWeekOfMonthSymbols() { return weeks().names(); }

std::string MLScheduleAutomaticCopyController::scheduleSynopsis() const {
    if (!document_) return {};
    if (!document_->shouldRunAtScheduledTime() && !document_->shouldRunOnMount())
        return localizedString("MLsummaryAutomaticCopyDisabled");
    return document_->scheduledJobSynopsis();
}

bool MLScheduleAutomaticCopyController::targetVolumeIsImage() const {
    if (!document_) return false;
    // Without a target volume in the document, the one from its backing store is asked. If that is
    // null too, the cast gives null and the answer is false.
    auto target = document_->targetVolume() ? document_->targetVolume() : document_->targetVolumeFromBackingStore();
    const auto* c = dynamic_cast<const DiskVolumeCompatible*>(target.get());
    return c && c->isDiskImage();
}

bool MLScheduleAutomaticCopyController::targetVolumeIsUnmountable() const {
    return document_ && document_->targetVolumeIsUnmountable();
}

// --- The job ---

void MLScheduleAutomaticCopyController::setJob(const MLCronJob& job) {
    job_ = job;
    if (document_) document_->setScheduledJob(job_);
    // A missing field reads as "*" in the line, so clearing a complete choice
    // leaves the line as it was and the document tells of no change: the
    // schedule is checked here then.
    if (!job_.dayOfWeek() || !job_.dayOfMonth())
        platform::dispatch::Queue::main().async([this, alive = std::weak_ptr(alive_)] {
            // If the document did announce the change, this second check finds the alert up or the
            // valid schedule restored, and raises no other alert.
            if (alive.lock()) handleSettingsChangeNotification();
        });
    refresh();
}

void MLScheduleAutomaticCopyController::setTime(int hour, int minute) {
    // Edits start from a copy of the current job, so the fields not set here keep their values.
    MLCronJob j = job_;
    // Padded to two digits: 7 is stored as "07", which number() reads back as 7.
    j.setHour(fmt::format("{:02}", hour));
    j.setMinute(fmt::format("{:02}", minute));
    setJob(j);
}

void MLScheduleAutomaticCopyController::setChosenDays(const std::vector<std::string>& names) {
    MLCronJob j = job_;
    j.setDayOfWeek(days().reverseTransformedValue(names));
    setJob(j);
}

void MLScheduleAutomaticCopyController::setChosenWeeks(const std::vector<std::string>& names) {
    MLCronJob j = job_;
    j.setDayOfMonth(weeks().reverseTransformedValue(names));
    setJob(j);
}

std::vector<std::string> MLScheduleAutomaticCopyController::chosenDays() const {
    return days().transformedValue(job_.dayOfWeek()).value_or(std::vector<std::string>{});
}
std::vector<std::string> MLScheduleAutomaticCopyController::chosenWeeks() const {
    return weeks().transformedValue(job_.dayOfMonth()).value_or(std::vector<std::string>{});
}

ScheduleSheetState MLScheduleAutomaticCopyController::state() const {
    ScheduleSheetState s;
    // A job whose hour or minute is no number, such as "*", shows as 21 or 30 in the picker; the
    // job itself is not changed.
    s.hour = number(job_.hour(), 21);
    s.minute = number(job_.minute(), 30);
    s.timeEnabled = timePickerEnabled_;
    s.daySymbols = shortDayOfWeekSymbols();
    s.weekSymbols = shortWeekOfMonthSymbols();
    s.chosenDays = chosenDays();
    s.chosenWeeks = chosenWeeks();
    s.runAtScheduledTime = shouldRunAtScheduledTime();
    s.runOnMount = shouldRunOnMount();
    s.ignoreMissingVolume = shouldIgnoreMissingVolume();
    s.targetVolumeIsImage = targetVolumeIsImage();
    s.targetVolumeIsUnmountable = targetVolumeIsUnmountable();
    // The stored text, not a fresh one: while a schedule is refused, the sheet goes on showing the
    // last accepted synopsis.
    s.synopsis = synopsisField_;
    return s;
}

void MLScheduleAutomaticCopyController::refresh() {
    if (view_ && shown_) view_->showState(state());
}

// --- The sheet ---

void MLScheduleAutomaticCopyController::beginSheet(const void* window, std::function<void(int)> didEnd) {
    if (!document_) return;
    // 1. The buttons name the document's volumes.
    buttonTitles_.clear();
    // Built from the templates at each begin, because a title already filled in has lost its
    // symbols and could not follow another document.
    for (const auto& t : buttonTemplates_) buttonTitles_.push_back(document_->replaceSymbolsInString(t));
    if (view_) view_->setButtonTitles(buttonTitles_);
    // 2. The document's job is edited; the last valid one is kept.
    job_ = document_->scheduledJob();
    // This is what comes back if the very first edit is refused.
    lastJob_ = job_;
    timePickerEnabled_ = document_->shouldRunAtScheduledTime();
    // 3. The synopsis.
    synopsisField_ = scheduleSynopsis();
    // 4. Every change of the document validates the schedule.
    if (observer_) platform::NotificationCenter::defaultCenter().removeObserver(observer_);
    // The observer is tied to this document. setDocument alone does not move it, so a new document
    // needs a new beginSheet.
    observer_ = platform::NotificationCenter::defaultCenter().addObserver(
        MLSessionSettings::kChangeNotification, document_.get(),
        [this, alive = std::weak_ptr(alive_)](const platform::Notification&) {
            if (alive.lock()) handleSettingsChangeNotification();
        },
        this);
    // 5. On the window.
    didEnd_ = std::move(didEnd);
    // Set before the view begins, because scheduleJob, cancel and the validation return at once
    // while it is false.
    shown_ = true;
    log_.debug("beginSheet for " + document_->displayName());
    if (view_) {
        view_->showState(state());
        view_->begin(window);
    }
}

void MLScheduleAutomaticCopyController::endSheet() {
    if (observer_) {
        platform::NotificationCenter::defaultCenter().removeObserver(observer_);
        observer_ = 0;
    }
    if (alert_) {
        alert_->end(kModalResponseAbort);
        alert_.reset();
    }
    alertShown_ = false;
    shown_ = false;
    didEnd_ = nullptr;
    if (view_) view_->end();
}

void MLScheduleAutomaticCopyController::scheduleJob() {
    // While the alert is up the document may hold a schedule without days or weeks, so it cannot
    // be confirmed here.
    if (!shown_ || alertShown_) return;
    timePickerEnabled_ = false;
    refresh();
    // Called through a copy: the callback may call endSheet, which clears didEnd_ while the
    // function is still running.
    if (auto done = didEnd_) done(kScheduleReturnCode);
}

void MLScheduleAutomaticCopyController::cancel() {
    if (!shown_ || alertShown_) return;
    if (auto done = didEnd_) done(kCancelReturnCode);
}

void MLScheduleAutomaticCopyController::handleSettingsChangeNotification() {
    if (!shown_ || !document_ || alertShown_) return;
    const MLCronJob current = document_->scheduledJob();
    // A schedule is valid when both fields are present. Only then does lastJob_ move on, so it
    // stays fit to be restored.
    if (current.dayOfWeek() && current.dayOfMonth()) {
        synopsisField_ = scheduleSynopsis();
        lastJob_ = current;
        refresh();
        return;
    }
    AlertRequest r;
    r.style = AlertStyle::Informational;
    r.messageText = localizedString("MLscheduleInvalidSelection");
    // One message at a time, days first: with both fields missing, the day-of-week text is shown.
    r.informativeText = localizedString(current.dayOfWeek() ? "MLscheduleInvalidWeek" : "MLscheduleInvalidDayOfWeek");
    r.buttons = {"OK"};
    r.window = view_ ? view_->windowHandle() : nullptr;
    // Set before the alert goes up, so that changes reported meanwhile cannot raise a second one.
    alertShown_ = true;
    alert_ = AlertPresenter::shared().beginSheet(r, [this, alive = std::weak_ptr(alive_)](long response) {
        if (alive.lock()) modalAlertSheedDidEnd(response);
    });
}

void MLScheduleAutomaticCopyController::modalAlertSheedDidEnd(long) {
    if (!alertShown_) return;
    // Cleared before the job is put back, so the notification that follows passes the guard and
    // brings the synopsis up to date.
    alertShown_ = false;
    alert_.reset();
    job_ = lastJob_;
    if (document_) document_->setScheduledJob(lastJob_);
    refresh();
}
