#pragma once
// How the session logic asks the user something: alerts shown as sheets on a
// window, either ended by the caller (a "please wait" sheet) or answered by the
// user (buttons), and modal sessions that the caller polls while it waits for
// something else to happen. The application's window layer supplies the
// presenter; display-free programs and tests supply their own.
//
// Response codes follow the platform's numbering: the first button answers
// 1000, the second 1001, the third 1002; a modal session stopped by its
// owner answers the code it was stopped with (kStopResponse, kAbortResponse
// or any other).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class AlertStyle { Warning, Informational, Critical };

struct AlertRequest {
    AlertStyle style = AlertStyle::Warning;
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;       // in order; the first is the default
    bool showsSuppressionButton = false;
    const void* window = nullptr;            // the window the sheet belongs to (none: the main window)
};

inline constexpr long kAlertFirstButtonReturn = 1000;
inline constexpr long kAlertSecondButtonReturn = 1001;
inline constexpr long kAlertThirdButtonReturn = 1002;
inline constexpr long kModalResponseStop = -1000;
inline constexpr long kModalResponseAbort = -1001;
inline constexpr long kModalResponseContinue = -1002;

// A sheet on screen. end() takes it down (its completion gets that response).
class AlertSheet {
public:
    virtual ~AlertSheet() = default;
    virtual void end(long response) = 0;
    virtual bool isVisible() const = 0;
};

// A sheet run as a modal session: the owner calls runOnce() in its wait loop;
// it answers the user's response once there is one, else none (continue).
class ModalAlertSession {
public:
    virtual ~ModalAlertSession() = default;
    virtual std::optional<long> runOnce() = 0;
    // Stops the session from the owner's side; the next runOnce() answers `code`.
    virtual void stop(long code) = 0;
    // Ends the session and takes the sheet down.
    virtual void end() = 0;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;

    // Shows the alert as a sheet; `completion` runs once with the response
    // (a button's, or the code given to end()).
    virtual std::shared_ptr<AlertSheet> beginSheet(const AlertRequest& request,
                                                   std::function<void(long response)> completion) = 0;
    // Shows the alert as a sheet and starts a modal session for it.
    virtual std::unique_ptr<ModalAlertSession> beginModalSheet(const AlertRequest& request) = 0;

    // The presenter of this process. Until one is set, a headless presenter
    // answers every alert with its first button at once and every modal
    // session with its first button on the first poll.
    static AlertPresenter& shared();
    static void setShared(AlertPresenter* presenter);  // nullptr: the headless one again
};
