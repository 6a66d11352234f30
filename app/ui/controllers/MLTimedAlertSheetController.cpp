/*
 * Runs a countdown sheet as a chain of delayed steps rather than a loop, so the thread stays free
 * between them. beginSheetModalForWindow notes the start time and takes the first step; each step
 * works out the time left from the clock, refreshes the text and schedules its successor. Buttons
 * and time-out meet in endSheet, where running_ lets just the first of them answer. The view comes
 * from an installable factory, with a view that draws nothing as the stand-by, so _panel can be
 * used without null checks once init has returned.
 */
#include "app/ui/controllers/MLTimedAlertSheetController.h"

#include "app/session/text/LocalizedStrings.h"
#include "foundation/Log.h"
#include "platform/Dispatch.h"

#include <fmt/format.h>

#include <utility>

namespace {

class SystemClock : public TimedAlertClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void after(Duration delay, std::function<void()> block) override {
        platform::dispatch::Queue::main().after(delay, std::move(block));
    }
};

// A sheet nobody sees: it only lets the countdown run out.
class NoDisplayView : public TimedAlertSheetView {
public:
    void setText(const std::string&) override {}
    void setDefaultButtonTitle(const std::string&) override {}
    void setAlternateButton(const std::string&, std::optional<char>) override {}
    void begin(const void*) override {}
    void end() override {}
};

// A static inside the function exists from its first use, so the factory can be installed early
// without depending on the order in which source files are initialized.
MLTimedAlertSheetController::ViewFactory& viewFactory() {
    static MLTimedAlertSheetController::ViewFactory factory;
    return factory;
}

}  // namespace

std::shared_ptr<TimedAlertClock> TimedAlertClock::system() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

void MLTimedAlertSheetController::setViewFactory(ViewFactory factory) { viewFactory() = std::move(factory); }

MLTimedAlertSheetController::MLTimedAlertSheetController(std::shared_ptr<TimedAlertClock> clock)
    : clock_(std::move(clock)) {}

MLTimedAlertSheetController::~MLTimedAlertSheetController() {
    // A pending step holds a reference to the controller, so this matters when the clock has
    // dropped its steps while the sheet was still up.
    if (running_ && _panel) _panel->end();
}

std::shared_ptr<MLTimedAlertSheetController> MLTimedAlertSheetController::init(std::shared_ptr<TimedAlertClock> clock) {
    std::shared_ptr<MLTimedAlertSheetController> c(new MLTimedAlertSheetController(std::move(clock)));
    c->loadNib();
    return c;
}

std::shared_ptr<MLTimedAlertSheetController> MLTimedAlertSheetController::initWithMessageText(
    const std::string& message, std::shared_ptr<TimedAlertClock> clock) {
    auto c = init(std::move(clock));
    c->setMessage(message);
    return c;
}

bool MLTimedAlertSheetController::loadNib() {
    _panel = viewFactory() ? viewFactory()() : std::make_unique<NoDisplayView>();
    // A factory that returns null is logged and replaced by the invisible view; init ignores the
    // false result, so the countdown still works and still answers.
    if (!_panel) {
        LogFactory::delegate("MLTimedAlertSheetController").error("Failed to load nib");
        _panel = std::make_unique<NoDisplayView>();
        return false;
    }
    // The handlers hold a plain pointer because the controller owns the view; a shared pointer
    // here would form a cycle and keep both alive.
    _panel->onDefaultButton = [this] { defaultButtonPressed(); };
    _panel->onAlternateButton = [this] { alternateButtonPressed(); };
    return true;
}

void MLTimedAlertSheetController::setDefaultButton(const std::string& title) { _panel->setDefaultButtonTitle(title); }

void MLTimedAlertSheetController::setAlternateButton(const std::string& title) {
    std::optional<char> key;
    // "Skip" gets 'S'; "Cancel" and an empty title get no key.
    if (title != "Cancel" && !title.empty()) key = title.front();
    _panel->setAlternateButton(title, key);
}

std::string MLTimedAlertSheetController::buildMessage(int seconds) const {
    return fmt::format("{} in {} {}...", _message, seconds, localizedString(seconds == 1 ? "second" : "seconds"));
}

void MLTimedAlertSheetController::defaultButtonPressed() { endSheet(1); }
void MLTimedAlertSheetController::alternateButtonPressed() { endSheet(0); }

void MLTimedAlertSheetController::beginSheetModalForWindow(const void* window,
                                                           std::function<void(long response)> completion) {
    completion_ = std::move(completion);
    running_ = true;
    start_ = clock_->now();
    _panel->begin(window);
    step();
}

void MLTimedAlertSheetController::step() {
    if (!running_) return;
    const double elapsed = std::chrono::duration<double>(clock_->now() - start_).count();
    // The cast drops the fraction: with a time-out of 10, 0.1 s elapsed gives 9.9 and shows 9.
    // From just after 9 s the result is 0, which is not shown, so "1 second" stays up until the
    // end.
    const int remaining = static_cast<int>(_timeout - elapsed);
    if (remaining >= 1) {
        std::string text = buildMessage(remaining);
        // Steps come about ten times a second but the number changes once, so the view is touched
        // just on a change.
        if (text != panelText_) {
            panelText_ = std::move(text);
            _panel->setText(panelText_);
        }
    }
    if (elapsed >= _timeout) {
        endSheet(static_cast<long>(elapsed));
        return;
    }
    // The step holds the controller: the sheet lives until it has ended.
    clock_->after(std::chrono::milliseconds(100), [self = shared_from_this()] { self->step(); });
}

void MLTimedAlertSheetController::endSheet(long response) {
    if (!running_) return;
    // Cleared before the view and the completion are called, so a button press arriving from
    // inside either finds the sheet ended, and the step still queued stops there.
    running_ = false;
    _panel->end();
    // The completion is moved out before it runs, which releases what it captured afterwards and
    // leaves completion_ free for a new sheet begun from inside it.
    if (auto done = std::exchange(completion_, {})) done(response);
}
