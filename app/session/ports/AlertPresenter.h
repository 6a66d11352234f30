#pragma once
// How the session logic asks the user something: alerts shown as sheets on a
// window, either ended by the caller (a "please wait" sheet, or a question
// that something else answered meanwhile) or answered by the user (buttons).
// Nothing here waits: the answer comes to a completion. The application's
// window layer supplies the presenter; display-free programs and tests supply
// their own.
//
// Response codes follow the platform's numbering: the first button answers
// 1000, the second 1001, the third 1002; a sheet ended by its owner answers
// the code it was ended with (kModalResponseStop, kModalResponseAbort or any
// other).
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum class AlertStyle { Warning, Informational, Critical };

struct AlertRequest {
    AlertStyle style = AlertStyle::Warning;
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;  // in order; the first is the default
    bool showsSuppressionButton = false;
    const void* window = nullptr;  // the window the sheet belongs to (none: the main window)
    // A key that presses a button with the desktop's command modifier (Ctrl),
    // by button; "" or a missing entry: none.
    std::vector<std::string> keyEquivalents = {};
};

inline constexpr long kAlertFirstButtonReturn = 1000;
inline constexpr long kAlertSecondButtonReturn = 1001;
inline constexpr long kAlertThirdButtonReturn = 1002;
inline constexpr long kModalResponseStop = -1000;
inline constexpr long kModalResponseAbort = -1001;
inline constexpr long kModalResponseContinue = -1002;

// A sheet on screen. end() takes it down (its completion gets that response,
// unless the user answered first).
class AlertSheet {
public:
    virtual ~AlertSheet() = default;
    virtual void end(long response) = 0;
    virtual bool isVisible() const = 0;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;

    // Shows the alert as a sheet; `completion` runs once with the response
    // (a button's, or the code given to end()), on the main queue; it may run
    // before beginSheet returns.
    virtual std::shared_ptr<AlertSheet> beginSheet(const AlertRequest& request,
                                                   std::function<void(long response)> completion) = 0;

    // The presenter of this process: the installed one, else the default that
    // the program's start set (the headless one answers every alert that has
    // buttons with its first button at once); see SharedPort.
    static AlertPresenter& shared();
    static void setShared(AlertPresenter* presenter);  // nullptr: the default again
    static void setDefault(AlertPresenter* presenter);
};
