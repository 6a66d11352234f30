#pragma once
// The elapsed-time label of a running copy: "MM:SS" for the first hour, then
// "H:MM:SS" with the hours counting on past a day. The label itself is the
// window's; this drives it through two functions and ticks once a second on
// the main queue. The clock is given, so tests can set the time.
//
//   MLElapsedTimerController timer({setText, setHidden});
//   timer.start();    // "00:00", shown, ticking
//   timer.stop();     // the last text stays
//   timer.hideTimer();
#include <functional>
#include <memory>
#include <string>

class MLElapsedTimerController {
public:
    struct Label {
        std::function<void(const std::string& text)> setText;
        std::function<void(bool hidden)> setHidden;
    };
    // Seconds since a fixed reference date.
    using Clock = std::function<double()>;
    static double systemClock();

    explicit MLElapsedTimerController(Label label = {}, Clock clock = systemClock);
    void setLabel(Label label) { label_ = std::move(label); }

    // The label's text after `seconds` whole seconds.
    static std::string elapsedText(long long seconds);

    // Each second: the text for the whole seconds since start().
    void elapsedTimerUpdateHandler();
    void start();
    void stop();
    void showTimer();
    void hideTimer();

    bool isRunning() const { return running_; }
    bool isShown() const { return shown_; }
    const std::string& text() const { return text_; }

private:
    void setText(std::string text);
    void scheduleTick(std::uint64_t generation);

    Label label_;
    Clock clock_;
    double startTimeInterval_ = 0;
    bool running_ = false;
    bool shown_ = true;  // the label stands in its place until hidden
    std::string text_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
