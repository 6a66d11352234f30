/*
 * Fills the about panel and drives its scrolling credits with delayed main-queue blocks instead of
 * a timer object. Showing resets the position and queues a delayed start; the start begins a chain
 * in which each tick queues the next. Queued blocks are not withdrawn: each compares the
 * generation it captured with the current counter and does nothing if hiding, stopping or a new
 * showing has raised it.
 */
#include "app/ui/controllers/AboutBoxController.h"

#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/base/Posix.h"

#include <fmt/format.h>

#include <chrono>

namespace {
// Cuts off to whole milliseconds: 3.0 gives 3000 and 0.06 gives 60.
std::chrono::milliseconds milliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}
}  // namespace

AboutBoxController& AboutBoxController::sharedInstance() {
    static AboutBoxController controller;
    return controller;
}

std::optional<std::string> AboutBoxController::versionText(const platform::plist::Value& info) {
    std::string shortVersion = info.getString("CFBundleShortVersionString");
    if (shortVersion.empty()) return std::nullopt;
    std::string version = info.getString("CFBundleVersion");
    if (version.empty()) return shortVersion;
    return fmt::format("Version {} (v{})", shortVersion, version);
}

std::optional<std::string> AboutBoxController::creditsHTML() {
    auto path = platform::Bundle::main().pathForResource("Credits", "html");
    if (!path) return std::nullopt;
    auto text = platform::readFile(*path);
    if (!text) return std::nullopt;
    return *text;
}

// The panel is not owned; set null before it is destroyed, since pending ticks use it.
void AboutBoxController::setPanel(AboutBoxPanelView* panel) {
    panel_ = panel;
    if (!panel_) return;
    if (auto v = versionText(platform::Bundle::main().infoDictionary())) panel_->setVersionText(*v);
    if (auto credits = creditsHTML()) panel_->setCreditsHTML(*credits);
    panel_->center();
}

void AboutBoxController::showAboutBox() {
    setScrollAmount(0);
    stopScrollingAnimation();
    // Shown twice within 3 s, the first wait holds 1 while the counter is at 2, so only the second
    // starts the scrolling.
    const std::uint64_t generation = ++startGeneration_;
    startPending_ = true;
    platform::dispatch::Queue::main().after(milliseconds(kStillSeconds), [this, generation] {
        if (generation != startGeneration_ || !startPending_) return;
        startPending_ = false;
        startScrollingAnimation();
    });
    shown_ = true;
    if (panel_) panel_->makeKeyAndOrderFront();
}

void AboutBoxController::hideAboutBox() {
    startPending_ = false;
    ++startGeneration_;
    stopScrollingAnimation();
    if (shown_ && panel_) panel_->orderOut();
    shown_ = false;
}

bool AboutBoxController::handlesKeyDown() {
    hideAboutBox();
    return true;
}

bool AboutBoxController::handlesMouseDown() {
    hideAboutBox();
    return true;
}

void AboutBoxController::applicationWillResignActive() {
    if (shown_) hideAboutBox();
}

void AboutBoxController::panelDidResignMain() {
    if (shown_) hideAboutBox();
}

// A second start while scrolling would add another chain of ticks and double the speed.
void AboutBoxController::startScrollingAnimation() {
    if (scrolling_) return;
    scrolling_ = true;
    scheduleTick(++timerGeneration_);
}

void AboutBoxController::scheduleTick(std::uint64_t generation) {
    platform::dispatch::Queue::main().after(milliseconds(kScrollInterval), [this, generation] {
        if (generation != timerGeneration_ || !scrolling_) return;
        scrollOneUnit();
        scheduleTick(generation);
    });
}

void AboutBoxController::stopScrollingAnimation() {
    scrolling_ = false;
    ++timerGeneration_;
}

// Counts from the panel's actual position, so scrolling done by other means is carried on from,
// not undone.
void AboutBoxController::scrollOneUnit() {
    if (panel_) setScrollAmount(panel_->visibleTop() + 1);
}

void AboutBoxController::setScrollAmount(double y) {
    if (panel_) panel_->scrollTo(y);
}
