#pragma once
// The status view of a running copy, without any widget: one row per phase of
// the prepared plan, each holding one row per action, driven by the command
// processor's run notifications. The widget in the information area draws
// these rows and redraws them whenever `changed` runs.
//
// The plan names each action's row class ("StatusViewClass"): the plain row,
// the copy row (counts, sizes and the rate of the copy engine) or the
// installer and two-line rows (a line of status text). A class name that
// names no row makes the layout throw "MLInvalidActionController".
//
// Only an active phase row follows its actions and the commands' progress,
// and only an active row with details follows the status updates: the
// updates name no row themselves.
#include "app/session/runs/MLTranscript.h"
#include "foundation/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Plist.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Row states, shared by phase rows and action rows.
enum StatusRowState : int32_t { kRowPending = 0, kRowActive = 1, kRowComplete = 2, kRowError = 3 };

// How a row is pinned when the window grows or shrinks: completed rows stay
// at the top, pending rows at the bottom, the active row takes the change.
enum class RowResizing { FlexibleTopMargin, FlexibleHeight, FlexibleBottomMargin };
RowResizing resizingFor(int32_t state);

enum class RowColor { Gray, DarkGray, Black, Red };

// The units of the copy row: decimal, as the file sizes everywhere else.
struct SizeUnits {
    double base = 1000;
    const char* rate = "MB/s";
    const char* small = "MB";
    const char* large = "GB";
};

// "#,##0" and "#,##0.00" with the separators of the user's locale.
std::string formatInteger(double value);
std::string formatDecimal(double value);
// A size in megabytes with its unit: "1.50 GB" past the base, "999.00 MB" below it.
std::pair<std::string, std::string> formatMegabytes(double megabytes, const SizeUnits& units = {});

// One line of details below an action row's text.
struct RowDetail {
    std::string text;
    RowColor color = RowColor::Gray;
};

// An action row (MLInfoStatusActionSubviewController and its subclasses).
class StatusActionRow {
public:
    // The plain row; initWithAction: the action's four texts, state 0.
    explicit StatusActionRow(const TranscriptAction& action);
    virtual ~StatusActionRow();
    StatusActionRow(const StatusActionRow&) = delete;
    StatusActionRow& operator=(const StatusActionRow&) = delete;

    // The row for the plan's class name (the plain row when the action names
    // none); throws MLException "MLInvalidActionController" for a name that
    // names no row.
    static std::unique_ptr<StatusActionRow> make(const TranscriptAction& action, std::function<void()> changed);

    virtual void setState(int32_t state);
    void setInfoMessages(std::vector<std::string> messages) { infoMessages_ = std::move(messages); }
    int32_t state() const { return state_; }
    // The mark, a tab and the state's text ("%C\t%@").
    std::string text() const;
    const char* mark() const;
    RowColor markColor() const;
    RowResizing resizing() const;
    // The class name the plan used for this row.
    virtual const char* className() const { return "MLInfoStatusActionSubviewController"; }
    // The lines shown below the text (none for the plain row).
    virtual std::vector<RowDetail> details() const { return {}; }

protected:
    void notifyChanged() const {
        if (changed_) changed_();
    }
    void observeStatusUpdates(std::function<void(const platform::plist::Value&)> handler);
    void stopObservingStatusUpdates();

private:
    friend class StatusPhaseRow;
    std::vector<std::string> infoMessages_;
    int32_t state_ = kRowPending;
    std::function<void()> changed_;
    std::optional<platform::NotificationCenter::Token> updates_;
};

// The copy row: files examined and copied with the rate, then the sizes read,
// skipped and written; at the end the totals with the effective rate.
class StatusCopyActionRow : public StatusActionRow {
public:
    using StatusActionRow::StatusActionRow;
    void setState(int32_t state) override;
    const char* className() const override { return "MLInfoStatusCopyActionSubviewController"; }
    std::vector<RowDetail> details() const override;
    // commandUpdateNotificationHandler: with the notification's dictionary.
    void commandUpdate(const platform::plist::Value& info);
    const std::string& detail1() const { return detail1_; }
    const std::string& detail2() const { return detail2_; }
    const std::string& effectiveRate() const { return effectiveRate_; }

private:
    std::string detail1_, detail2_, effectiveRate_;
    double totalFiles_ = 0, filesCopied_ = 0;
    RowColor color_ = RowColor::Gray;
    // Lines shown: none until the row is active, both while it is, the totals at the end.
    int visibleDetails_ = 0;
};

// The installer and two-line rows: the status text of the running command.
class StatusDetailActionRow : public StatusActionRow {
public:
    StatusDetailActionRow(const TranscriptAction& action, const char* className)
        : StatusActionRow(action), className_(className) {}
    void setState(int32_t state) override;
    const char* className() const override { return className_; }
    std::vector<RowDetail> details() const override;
    void commandUpdate(const platform::plist::Value& info);
    bool detailsVisible() const { return detailsVisible_; }
    const std::string& detailText() const { return detail_; }

private:
    const char* className_;
    std::string detail_ = " ";
    RowColor color_ = RowColor::Gray;
    bool detailsVisible_ = false;
};

// A phase row (MLInfoStatusPhaseSubviewController).
class StatusPhaseRow {
public:
    // Indicator modes.
    enum IndicatorMode : int { kNoIndicator = 0, kDeterminateBar = 1, kIndeterminateBar = 2, kSpinner = 3 };

    // initWithPhase: a row per action, the phase's title, state 0.
    StatusPhaseRow(const TranscriptPhase& phase, std::function<void()> changed);
    ~StatusPhaseRow();
    StatusPhaseRow(const StatusPhaseRow&) = delete;
    StatusPhaseRow& operator=(const StatusPhaseRow&) = delete;

    // Follows the action and command notifications, then state 1.
    void activate();
    // Stops following them, then state 2.
    void deActivate();
    void setState(int32_t state);
    void setTitle(std::string title) { title_ = std::move(title); }
    void setProgressIndicatorMode(int mode);
    void hideProgressIndicator() { indicatorVisible_ = false; }
    void showProgressIndicator() { indicatorVisible_ = true; }

    // The notification handlers (public for the controller and tests).
    void actionStart(const platform::Notification& n);
    void actionComplete(const platform::Notification& n);
    void commandUpdate(const platform::Notification& n);
    void commandFailed(const platform::Notification& n);

    int32_t state() const { return state_; }
    const std::string& title() const { return title_; }
    // "pending", "active", "complete" or "error"; cross-faded into place on
    // the way to complete and error.
    const std::string& image() const { return image_; }
    bool imageCrossFades() const { return crossFade_; }
    RowResizing resizing() const;
    int indicatorMode() const { return indicatorMode_; }
    bool indicatorVisible() const { return indicatorVisible_; }
    // The determinate bar's value, on the scale of "PercentComplete" (0 to 1).
    double indicatorValue() const { return indicatorValue_; }
    const std::vector<std::unique_ptr<StatusActionRow>>& actions() const { return actions_; }

private:
    // The action row the notification names ("Action" - 1); none (logged) when it names none.
    StatusActionRow* actionControllerFromNotification(const platform::Notification& n);
    void notifyChanged() const {
        if (changed_) changed_();
    }

    std::string title_;
    std::vector<std::unique_ptr<StatusActionRow>> actions_;
    int32_t state_ = kRowPending;
    std::string image_ = "pending";
    bool crossFade_ = false;
    int indicatorMode_ = kNoIndicator;
    bool indicatorVisible_ = false;
    double indicatorValue_ = 0;
    std::function<void()> changed_;
    std::vector<platform::NotificationCenter::Token> observers_;
    Log log_;
};

// The status view's controller (MLInfoStatusController).
class StatusViewController {
public:
    enum class StopAction { None, Stop, DisplayInfoView };

    StatusViewController();
    ~StatusViewController();
    StatusViewController(const StatusViewController&) = delete;
    StatusViewController& operator=(const StatusViewController&) = delete;

    // The rows of the plan, the old ones gone; the button titled "Stop", no
    // log button. Throws MLException "MLInvalidActionController" when an
    // action names no row class (the rows made so far are dropped).
    void layoutStatusView(const MLTranscript& plan);

    void hideViewLogButton();
    void showViewLogButton();
    // The run is over: the button reads "OK" and leads back to the view of
    // its tag, enabled.
    void setUIendState();
    // The phase row the notification names ("Phase" - 1); none when it names none.
    StatusPhaseRow* activePhaseController(const platform::Notification& n);

    // What the widget draws.
    const std::vector<std::unique_ptr<StatusPhaseRow>>& phases() const { return phases_; }
    const std::string& stopButtonTitle() const { return stopTitle_; }
    bool stopButtonEnabled() const { return stopEnabled_; }
    StopAction stopButtonAction() const { return stopAction_; }
    // The index of the information view the button leads back to.
    int stopButtonTag() const { return 0; }
    bool viewLogButtonVisible() const { return viewLogVisible_; }
    // The button was pressed: stop the run, or go back to another view.
    void pressStopButton();

    // Runs after every change of a row or a button (the widget redraws).
    std::function<void()> changed;
    // Where the button's actions go (the main window's controller).
    std::function<void()> stop;
    std::function<void(int index)> displayInfoViewWithTag;
    std::function<void()> showLog;

private:
    void notifyChanged() const {
        if (changed) changed();
    }
    void transcriptStart();
    void transcriptAborted(const platform::Notification& n);

    std::vector<std::unique_ptr<StatusPhaseRow>> phases_;
    std::string stopTitle_ = "Stop";
    bool stopEnabled_ = false;
    StopAction stopAction_ = StopAction::None;
    bool viewLogVisible_ = false;
    std::vector<platform::NotificationCenter::Token> observers_;
};
