#pragma once
// A sheet with a countdown: the message followed by "in N seconds...", a
// default button (response 1) and an alternate one (response 0, hidden until
// it has a title). Left alone it ends by itself once its time-out has passed,
// answering the whole seconds that went by. It serves the ten-second warning
// before a scripted run and the alert-with-time-out command.
//
// Nothing here waits: the countdown is a chain of 0.1 s steps on the clock,
// and the response goes to the completion.
//
//   auto sheet = MLTimedAlertSheetController::initWithMessageText("The copy will begin");
//   sheet->setTimeout(10);
//   sheet->setDefaultButton("Cancel");
//   sheet->beginSheetModalForWindow(window, [](long response) { ... });
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// What the countdown reads the time from and schedules its steps on: the
// steady clock and the main queue in the application; a clock the test steps.
class TimedAlertClock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~TimedAlertClock() = default;
    virtual TimePoint now() const = 0;
    virtual void after(Duration delay, std::function<void()> block) = 0;
    // The steady clock and the main queue.
    static std::shared_ptr<TimedAlertClock> system();
};

// The sheet on screen (a window-modal dialog in the application). The
// controller sets its texts, and the view reports its buttons through the
// two handlers.
class TimedAlertSheetView {
public:
    virtual ~TimedAlertSheetView() = default;
    virtual void setText(const std::string& text) = 0;
    virtual void setDefaultButtonTitle(const std::string& title) = 0;
    // Shows the alternate button; `commandKey` is the letter that presses it
    // together with the Command (Control) key, none for no key equivalent.
    virtual void setAlternateButton(const std::string& title, std::optional<char> commandKey) = 0;
    virtual void begin(const void* window) = 0;
    virtual void end() = 0;

    std::function<void()> onDefaultButton, onAlternateButton;
};

class MLTimedAlertSheetController : public std::enable_shared_from_this<MLTimedAlertSheetController> {
public:
    // Makes the sheet's view ("loading the interface file"); the application
    // installs its widget. Without a factory the sheet has no display and
    // just counts down.
    using ViewFactory = std::function<std::unique_ptr<TimedAlertSheetView>()>;
    static void setViewFactory(ViewFactory factory);

    static std::shared_ptr<MLTimedAlertSheetController> init(
        std::shared_ptr<TimedAlertClock> clock = TimedAlertClock::system());
    static std::shared_ptr<MLTimedAlertSheetController> initWithMessageText(
        const std::string& message, std::shared_ptr<TimedAlertClock> clock = TimedAlertClock::system());
    ~MLTimedAlertSheetController();

    bool loadNib();
    void setTimeout(int seconds) { _timeout = seconds; }
    int timeout() const { return _timeout; }
    void setDefaultButton(const std::string& title);
    // Unless the title is "Cancel", its first letter with the Command key presses it.
    void setAlternateButton(const std::string& title);
    // "%@ in %i %@..." with the message, the seconds and "second" or "seconds".
    std::string buildMessage(int seconds) const;
    void defaultButtonPressed();
    void alternateButtonPressed();
    // Shows the sheet on `window` and counts down; `completion` gets 1 (default
    // button), 0 (alternate button) or the elapsed whole seconds (time-out), once.
    void beginSheetModalForWindow(const void* window, std::function<void(long response)> completion);

    void setMessage(std::string message) { _message = std::move(message); }
    const std::string& message() const { return _message; }
    void setDelegate(std::shared_ptr<void> delegate) { _delegate = std::move(delegate); }
    const std::shared_ptr<void>& delegate() const { return _delegate; }
    // What the panel's text field shows now.
    const std::string& panelText() const { return panelText_; }
    bool isShown() const { return running_; }

private:
    explicit MLTimedAlertSheetController(std::shared_ptr<TimedAlertClock> clock);
    void step();
    void endSheet(long response);

    std::string _message;
    std::unique_ptr<TimedAlertSheetView> _panel;
    int _timeout = 10;
    std::shared_ptr<void> _delegate;

    std::shared_ptr<TimedAlertClock> clock_;
    TimedAlertClock::TimePoint start_{};
    std::string panelText_;
    bool running_ = false;
    std::function<void(long)> completion_;
};
