/*
 * Turns the command processor's notifications into the state that the status view draws. The view
 * controller listens as long as it lives and finds a phase row by the number in the notification.
 * A phase row listens from activate to deActivate and passes starts, completions and failures on
 * to its action rows, while active copy and detail rows read the status updates themselves.
 * Changes travel up through the `changed` callbacks. layoutStatusView has to build the rows first,
 * since the phase numbers are looked up in them.
 */
#include "app/ui/controllers/StatusViewController.h"

#include "app/session/runs/CommandProcessor.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "foundation/MLException.h"

#include <fmt/format.h>
#include <unicode/decimfmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

namespace plist = platform::plist;
using N = CommandProcessor;

// --- Numbers ------------------------------------------------------------------------------

namespace {

// Formats with the default locale's separators: the comma and the point in the pattern are only
// placeholders for them. When ICU reports an error, the fallback is two plain decimals for either
// pattern, so 12 would read "12.00" even from formatInteger.
std::string formatWithPattern(double value, const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::DecimalFormatSymbols symbols(icu::Locale::getDefault(), status);
    if (U_FAILURE(status)) return fmt::format("{:.2f}", value);
    icu::DecimalFormat format(icu::UnicodeString::fromUTF8(pattern), symbols, status);
    if (U_FAILURE(status)) return fmt::format("{:.2f}", value);
    icu::UnicodeString out;
    format.format(value, out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

// A number of the status array; 0 for anything else.
double number(const plist::Array& a, std::size_t i) {
    if (i >= a.size()) return 0;
    return a[i].realOr(0);
}

// The pointer form of any_cast gives null for another type instead of throwing. The result points
// into the notification, so it must not be kept beyond the handler.
const plist::Value* infoOf(const platform::Notification& n) { return std::any_cast<plist::Value>(&n.object); }

std::optional<int64_t> indexIn(const platform::Notification& n, const char* key) {
    const auto* info = infoOf(n);
    if (!info || !info->isDict()) return std::nullopt;
    const auto* v = info->find(key);
    if (!v || !v->isNumber()) return std::nullopt;
    return v->asInt();
}

}  // namespace

// Error and unknown states are treated like complete, so those rows stay pinned at the top too.
RowResizing resizingFor(int32_t state) {
    switch (state) {
        case kRowPending:
            return RowResizing::FlexibleTopMargin;
        case kRowActive:
            return RowResizing::FlexibleHeight;
        default:
            return RowResizing::FlexibleBottomMargin;
    }
}

std::string formatInteger(double value) { return formatWithPattern(value, "#,##0"); }
std::string formatDecimal(double value) { return formatWithPattern(value, "#,##0.00"); }

std::pair<std::string, std::string> formatMegabytes(double megabytes, const SizeUnits& units) {
    // Strictly above the base: 1500 gives 1.50 in the large unit, while exactly 1000 stays
    // 1,000.00 in the small one (with English separators).
    if (megabytes > units.base) return {formatDecimal(megabytes / units.base), units.large};
    return {formatDecimal(megabytes), units.small};
}

// --- Action rows ------------------------------------------------------------------------------

StatusActionRow::StatusActionRow(const TranscriptAction& action) {
    setInfoMessages(action.infoTexts);
    // A virtual call from a constructor reaches only this class's setState, so derived rows start
    // from their member defaults. changed_ is still empty, as make sets it later, so nothing is
    // redrawn here.
    setState(kRowPending);
}

// The handler of a derived row holds its `this` pointer, so the subscription must not outlive the
// row.
StatusActionRow::~StatusActionRow() { stopObservingStatusUpdates(); }

std::unique_ptr<StatusActionRow> StatusActionRow::make(const TranscriptAction& action, std::function<void()> changed) {
    // An action without a class name gets the plain row. The plan's names lack the "Controller"
    // suffix: "MLInfoStatusCopyActionSubview" becomes the name that the copy row's branch compares
    // with.
    const std::string viewClass = action.statusViewClass.value_or("MLInfoStatusActionSubview");
    const std::string className = viewClass + "Controller";
    std::unique_ptr<StatusActionRow> row;
    if (className == "MLInfoStatusActionSubviewController")
        row = std::make_unique<StatusActionRow>(action);
    else if (className == "MLInfoStatusCopyActionSubviewController")
        row = std::make_unique<StatusCopyActionRow>(action);
    else if (className == "MLInfoStatusInstallerActionSubviewController")
        row = std::make_unique<StatusDetailActionRow>(action, "MLInfoStatusInstallerActionSubviewController");
    else if (className == "MLInfoStatusTwoLineActionSubviewController")
        row = std::make_unique<StatusDetailActionRow>(action, "MLInfoStatusTwoLineActionSubviewController");
    if (!row)
        throw MLException("MLInvalidActionController",
                          fmt::format("Could not locate action controller for view class {}", viewClass));
    row->changed_ = std::move(changed);
    return row;
}

void StatusActionRow::setState(int32_t state) {
    state_ = state;
    notifyChanged();
}

const char* StatusActionRow::mark() const {
    switch (state_) {
        case kRowActive:
            return "\u2192";
        case kRowComplete:
            return "\u2713";
        case kRowError:
            return "\u00D7";
        default:
            return "\u2022";
    }
}

RowColor StatusActionRow::markColor() const {
    switch (state_) {
        case kRowPending:
            return RowColor::Gray;
        case kRowError:
            return RowColor::Red;
        default:
            return RowColor::Black;
    }
}

RowResizing StatusActionRow::resizing() const { return resizingFor(state_); }

std::string StatusActionRow::text() const {
    // The state is the index into the messages, so state 2 takes the third text. A state without a
    // text leaves the part after the tab empty.
    const std::string message = state_ >= 0 && static_cast<std::size_t>(state_) < infoMessages_.size()
                                    ? infoMessages_[static_cast<std::size_t>(state_)]
                                    : std::string();
    return fmt::format("{}\t{}", mark(), message);
}

void StatusActionRow::observeStatusUpdates(std::function<void(const plist::Value&)> handler) {
    // A row set active twice keeps its first subscription; a second token would overwrite the
    // first, which could then no longer be removed.
    if (updates_) return;
    updates_ = platform::NotificationCenter::defaultCenter().addObserver(
        N::kCommandStatusUpdateNotification, nullptr,
        [handler = std::move(handler)](const platform::Notification& n) {
            if (const auto* info = infoOf(n)) handler(*info);
        },
        this);
}

void StatusActionRow::stopObservingStatusUpdates() {
    if (!updates_) return;
    platform::NotificationCenter::defaultCenter().removeObserver(*updates_);
    updates_.reset();
}

// Updates this row's own fields first and calls the base last, because the base reports the change
// and the redraw must find the new details.
void StatusCopyActionRow::setState(int32_t state) {
    switch (state) {
        case kRowPending:
            color_ = RowColor::Gray;
            break;
        case kRowActive:
            observeStatusUpdates([this](const plist::Value& info) { commandUpdate(info); });
            color_ = RowColor::DarkGray;
            visibleDetails_ = 2;
            break;
        case kRowComplete:
            // Uses the figures that commandUpdate kept from the last update, since setState
            // receives none. If no update came, the counts are 0 and the rate is empty.
            detail1_ = stringWithFormat(localizedString("MLInfoStatusCopyActionSubview.complete"),
                                        {formatInteger(totalFiles_), formatInteger(filesCopied_), effectiveRate_});
            visibleDetails_ = 1;
            stopObservingStatusUpdates();
            break;
        case kRowError:
            stopObservingStatusUpdates();
            break;
    }
    StatusActionRow::setState(state);
}

std::vector<RowDetail> StatusCopyActionRow::details() const {
    std::vector<RowDetail> out;
    if (visibleDetails_ >= 1) out.push_back({detail1_, color_});
    if (visibleDetails_ >= 2) out.push_back({detail2_, color_});
    return out;
}

// "Status" must be an array here; a text status, which the detail rows take, is ignored and the
// lines stay as they are. Positions 0 and 2 are also kept for the line shown at completion.
void StatusCopyActionRow::commandUpdate(const plist::Value& info) {
    const auto* status = info.isDict() ? info.find("Status") : nullptr;
    if (!status || !status->isArray()) return;
    const auto& s = status->asArray();
    const SizeUnits units;
    const double seconds = number(s, 7);
    // Written and skipped megabytes both count toward the rate: 600 written and 300 skipped in 3
    // seconds give 300.00. Below one whole second the rate is 0, which avoids dividing by zero or
    // by a tiny time.
    const double rate = static_cast<int64_t>(seconds) >= 1 ? (number(s, 5) + number(s, 6)) / seconds : 0;
    const std::string rateText = formatDecimal(rate);
    detail1_ = stringWithFormat(
        localizedString("MLInfoStatusCopyActionSubview.active.1"),
        {formatInteger(number(s, 1)), formatInteger(number(s, 0)), formatInteger(number(s, 2)), rateText, units.rate});
    totalFiles_ = number(s, 0);
    filesCopied_ = number(s, 2);
    auto [read, readUnit] = formatMegabytes(number(s, 4), units);
    auto [skipped, skippedUnit] = formatMegabytes(number(s, 6), units);
    auto [written, writtenUnit] = formatMegabytes(number(s, 5), units);
    detail2_ = stringWithFormat(localizedString("MLInfoStatusCopyActionSubview.active.2"),
                                {read, readUnit, skipped, skippedUnit, written, writtenUnit});
    effectiveRate_ = fmt::format("{} {}", rateText, units.rate);
    notifyChanged();
}

// An active row shows no detail line until its first update arrives, and completion or an error
// hides the line again. The base call comes last so that the redraw sees these fields.
void StatusDetailActionRow::setState(int32_t state) {
    switch (state) {
        case kRowComplete:
        case kRowError:
            // hideDetail: the text becomes one space.
            detail_ = " ";
            detailsVisible_ = false;
            stopObservingStatusUpdates();
            break;
        case kRowActive:
            observeStatusUpdates([this](const plist::Value& info) { commandUpdate(info); });
            color_ = RowColor::DarkGray;
            break;
        case kRowPending:
            color_ = RowColor::Gray;
            break;
    }
    StatusActionRow::setState(state);
}

std::vector<RowDetail> StatusDetailActionRow::details() const {
    if (!detailsVisible_) return {};
    return {{detail_, color_}};
}

void StatusDetailActionRow::commandUpdate(const plist::Value& info) {
    const auto* status = info.isDict() ? info.find("Status") : nullptr;
    if (!status) return;
    detailsVisible_ = true;
    detail_ = status->isString() ? status->asString() : std::string();
    notifyChanged();
}

// --- Phase rows ---------------------------------------------------------------------------------

StatusPhaseRow::StatusPhaseRow(const TranscriptPhase& phase, std::function<void()> changed)
    : changed_(std::move(changed)), log_(LogFactory::makeLog("Views", "MLInfoStatusPhaseSubviewController")) {
    // make throws for an unknown class, which ends this constructor; the rows built so far are
    // then destroyed with actions_.
    for (const auto& action : phase.actionList) actions_.push_back(StatusActionRow::make(action, changed_));
    setTitle(phase.phase);
    setState(kRowPending);
}

StatusPhaseRow::~StatusPhaseRow() {
    for (auto t : observers_) platform::NotificationCenter::defaultCenter().removeObserver(t);
}

// The handlers look only at the action number, not at a phase, so a phase row listens only once it
// is active: with two phases listening, action 2 would change a row in both.
void StatusPhaseRow::activate() {
    auto& nc = platform::NotificationCenter::defaultCenter();
    auto observe = [&](const char* name, void (StatusPhaseRow::*handler)(const platform::Notification&)) {
        observers_.push_back(nc.addObserver(
            name, nullptr, [this, handler](const platform::Notification& n) { (this->*handler)(n); }, this));
    };
    // A repeated start must not subscribe again, or each notification would be handled twice.
    if (observers_.empty()) {
        observe(N::kActionStartNotification, &StatusPhaseRow::actionStart);
        observe(N::kActionCompleteNotification, &StatusPhaseRow::actionComplete);
        observe(N::kCommandStatusUpdateNotification, &StatusPhaseRow::commandUpdate);
        observe(N::kCommandFailedNotification, &StatusPhaseRow::commandFailed);
    }
    setState(kRowActive);
}

void StatusPhaseRow::deActivate() {
    for (auto t : observers_) platform::NotificationCenter::defaultCenter().removeObserver(t);
    observers_.clear();
    setState(kRowComplete);
}

// The pending, complete and error states hide the progress indicator. The active state leaves it
// alone; it appears when commandUpdate picks a new mode.
void StatusPhaseRow::setState(int32_t state) {
    state_ = state;
    switch (state) {
        case kRowPending:
            image_ = "pending";
            crossFade_ = false;
            hideProgressIndicator();
            break;
        case kRowActive:
            image_ = "active";
            crossFade_ = false;
            break;
        case kRowComplete:
            image_ = "complete";
            crossFade_ = true;
            hideProgressIndicator();
            break;
        case kRowError:
            image_ = "error";
            crossFade_ = true;
            hideProgressIndicator();
            break;
    }
    notifyChanged();
}

RowResizing StatusPhaseRow::resizing() const { return resizingFor(state_); }

void StatusPhaseRow::setProgressIndicatorMode(int mode) {
    // The same mode again keeps the current value; a new mode starts from 0 and makes the
    // indicator visible.
    if (mode == indicatorMode_) return;
    indicatorMode_ = mode;
    indicatorValue_ = 0;
    showProgressIndicator();
    notifyChanged();
}

StatusActionRow* StatusPhaseRow::actionControllerFromNotification(const platform::Notification& n) {
    auto action = indexIn(n, "Action");
    if (!action) {
        const auto* info = infoOf(n);
        log_.error(fmt::format("Internal error:  invalid status update notification received. {}",
                               info ? plist::toOpenStep(*info) : n.name));
        return nullptr;
    }
    // Numbers count from 1, so action 3 is actions_[2]. The test for less than 1 comes first
    // because a negative number would become huge in the cast to size_t. An out-of-range number is
    // dropped without a log line.
    if (*action < 1 || static_cast<std::size_t>(*action) > actions_.size()) return nullptr;
    return actions_[static_cast<std::size_t>(*action - 1)].get();
}

void StatusPhaseRow::actionStart(const platform::Notification& n) {
    if (auto* row = actionControllerFromNotification(n)) row->setState(kRowActive);
}

void StatusPhaseRow::actionComplete(const platform::Notification& n) {
    if (auto* row = actionControllerFromNotification(n)) row->setState(kRowComplete);
}

void StatusPhaseRow::commandUpdate(const platform::Notification& n) {
    const auto* info = infoOf(n);
    const auto* p = info && info->isDict() ? info->find("PercentComplete") : nullptr;
    if (!p || !p->isNumber()) return;
    const double percent = p->asReal();
    // A positive value is a fraction for the bar, so 0.25 is a quarter; -1 asks for the spinner
    // and -10 for the indeterminate bar. Zero and other negative values change nothing.
    if (percent > 0) {
        // The mode must be set before the value, because a change of mode resets the value to 0.
        setProgressIndicatorMode(kDeterminateBar);
        indicatorValue_ = percent;
        notifyChanged();
    } else if (percent == -1.0) {
        setProgressIndicatorMode(kSpinner);
    } else if (percent == -10.0) {
        setProgressIndicatorMode(kIndeterminateBar);
    }
}

void StatusPhaseRow::commandFailed(const platform::Notification& n) {
    // The phase turns to error even when the notification names no action row.
    setState(kRowError);
    if (auto* row = actionControllerFromNotification(n)) row->setState(kRowError);
}

// --- The status view ------------------------------------------------------------------------------

StatusViewController::StatusViewController() {
    auto& nc = platform::NotificationCenter::defaultCenter();
    // These subscriptions last until the destructor. The handlers look up the phase row on
    // delivery, so a new layout needs no new subscription.
    auto observe = [&](const char* name, std::function<void(const platform::Notification&)> handler) {
        observers_.push_back(nc.addObserver(name, nullptr, std::move(handler), this));
    };
    observe(N::kTranscriptStartNotification, [this](const platform::Notification&) { transcriptStart(); });
    observe(N::kTranscriptCompleteNotification, [this](const platform::Notification&) { setUIendState(); });
    observe(N::kTranscriptAbortedNotification, [this](const platform::Notification& n) { transcriptAborted(n); });
    observe(N::kPhaseStartNotification, [this](const platform::Notification& n) {
        if (auto* phase = activePhaseController(n)) phase->activate();
    });
    observe(N::kPhaseCompleteNotification, [this](const platform::Notification& n) {
        if (auto* phase = activePhaseController(n)) phase->deActivate();
    });
    observe(N::kCommandFailedNotification, [this](const platform::Notification&) { showViewLogButton(); });
}

StatusViewController::~StatusViewController() {
    for (auto t : observers_) platform::NotificationCenter::defaultCenter().removeObserver(t);
}

void StatusViewController::layoutStatusView(const MLTranscript& plan) {
    while (!phases_.empty()) phases_.pop_back();
    // The new rows are gathered in a local vector: if a row's constructor throws, phases_ stays
    // empty and no partial plan is shown. The constructors report changes too, and a redraw at
    // that point finds no rows.
    std::vector<std::unique_ptr<StatusPhaseRow>> rows;
    auto changedHere = [this] { notifyChanged(); };
    for (const auto& phase : plan.phaseList) rows.push_back(std::make_unique<StatusPhaseRow>(phase, changedHere));
    phases_ = std::move(rows);
    stopTitle_ = localizedString("Stop");
    stopEnabled_ = false;
    stopAction_ = StopAction::None;
    hideViewLogButton();
}

void StatusViewController::hideViewLogButton() {
    viewLogVisible_ = false;
    notifyChanged();
}

void StatusViewController::showViewLogButton() {
    viewLogVisible_ = true;
    notifyChanged();
}

void StatusViewController::setUIendState() {
    stopTitle_ = localizedString("OK");
    stopAction_ = StopAction::DisplayInfoView;
    stopEnabled_ = true;
    notifyChanged();
}

StatusPhaseRow* StatusViewController::activePhaseController(const platform::Notification& n) {
    auto phase = indexIn(n, "Phase");
    // Phase 1 is phases_[0]. A number beyond the plan gives none, as does any number before the
    // first layout.
    if (!phase || *phase < 1 || static_cast<std::size_t>(*phase) > phases_.size()) return nullptr;
    return phases_[static_cast<std::size_t>(*phase - 1)].get();
}

void StatusViewController::transcriptStart() {
    // An upgrade replaces the application itself: it cannot be stopped halfway.
    stopEnabled_ = MLAppSettings::sharedSettings().runMode() != 4;
    stopAction_ = StopAction::Stop;
    notifyChanged();
}

void StatusViewController::transcriptAborted(const platform::Notification& n) {
    // hideProgressIndicator reports no change itself; setUIendState does so right after.
    if (auto* phase = activePhaseController(n)) phase->hideProgressIndicator();
    setUIendState();
}

void StatusViewController::pressStopButton() {
    // A press while the button is disabled is dropped, whatever its action. The callbacks are
    // optional, hence the check before each call.
    if (!stopEnabled_) return;
    switch (stopAction_) {
        case StopAction::Stop:
            if (stop) stop();
            break;
        case StopAction::DisplayInfoView:
            if (displayInfoViewWithTag) displayInfoViewWithTag(stopButtonTag());
            break;
        case StopAction::None:
            break;
    }
}
