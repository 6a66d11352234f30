/*
 * Drives an elapsed-time label from a chain of one-second main queue callbacks, each of which
 * schedules the next. The text is worked out afresh from the clock on each tick, so late ticks do
 * not add up to an error. A generation number ties each chain to the start() that began it.
 */
#include "app/ui/controllers/MLElapsedTimerController.h"

#include "platform/Dispatch.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

double MLElapsedTimerController::systemClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An empty clock function is replaced by the system clock, so clock_ can be called without a
// check.
MLElapsedTimerController::MLElapsedTimerController(Label label, Clock clock)
    : label_(std::move(label)), clock_(clock ? std::move(clock) : Clock(systemClock)) {}

std::string MLElapsedTimerController::elapsedText(long long s) {
    if (s < 0) s = 0;
    // Only the count matters: no calendar, time zone or summer time.
    if (s < 3600) return fmt::format("{:02}:{:02}", s / 60, s % 60);
    // The hours are not wrapped: 90061 seconds give 25 hours, 1 minute and 1 second, "25:01:01".
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

void MLElapsedTimerController::setText(std::string text) {
    text_ = std::move(text);
    if (label_.setText) label_.setText(text_);
}

void MLElapsedTimerController::elapsedTimerUpdateHandler() {
    // Rounds down to whole seconds; a clock set back before the start gives a negative count,
    // which elapsedText() shows as "00:00".
    setText(elapsedText(static_cast<long long>(std::floor(clock_() - startTimeInterval_))));
}

void MLElapsedTimerController::start() {
    setText("00:00");
    showTimer();
    running_ = true;
    // The new number retires the ticks of an earlier run: after start, stop and start the count is
    // 3, and a tick still pending with 1 does nothing. Checking running_ alone would let both
    // chains go on.
    scheduleTick(++generation_);
    startTimeInterval_ = clock_();
}

void MLElapsedTimerController::scheduleTick(std::uint64_t generation) {
    // The callback can outlive this object, so the weak pointer has to be tested before any member
    // is read.
    platform::dispatch::Queue::main().after(std::chrono::seconds(1), [this, alive = std::weak_ptr(alive_), generation] {
        // A stopped or restarted timer's ticks do nothing.
        if (!alive.lock() || !running_ || generation != generation_) return;
        elapsedTimerUpdateHandler();
        scheduleTick(generation);
    });
}

void MLElapsedTimerController::stop() {
    if (!running_) return;
    running_ = false;
    ++generation_;
}

void MLElapsedTimerController::showTimer() {
    // The label counts as shown from construction, so a first start() makes no setHidden call.
    if (shown_) return;
    shown_ = true;
    if (label_.setHidden) label_.setHidden(false);
}

void MLElapsedTimerController::hideTimer() {
    if (!shown_) return;
    shown_ = false;
    if (label_.setHidden) label_.setHidden(true);
}
