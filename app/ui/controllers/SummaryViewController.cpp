/*
 * Keeps the summary view's fields in step with the settings, the snapshot picker and the agent's
 * setuid state. News arrives as notifications, picker callbacks or the lock's action, and changed
 * fields reach the widget through `changed`. The lock is set in _setPreAuthButtonState, which asks
 * isSUID and passes the answer to PreAuthLockButton, so the picture follows the file rather than
 * the click. Delayed work runs on the main queue and holds a weak reference to alive_, so it does
 * nothing once its object is gone. Generation numbers drop animation ticks and lock texts that a
 * newer request has overtaken.
 */
#include "app/ui/controllers/SummaryViewController.h"

#include "app/session/ports/MainControllerServices.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "app/ui/controllers/OptionsViewController.h"
#include "foundation/MLDiskVolume.h"
#include "platform/Dispatch.h"

#include <fmt/format.h>

#include <chrono>

// --- The lock ----------------------------------------------------------------------------------

const std::vector<std::string>& PreAuthLockButton::frameNames() {
    // Built once, in animation order: index 0 is locked, 1 to 15 are the turning frames and 16 is
    // unlocked. drawRollOver relies on the two ends and animate on the order between them.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n{"Lock_Locked State"};
        for (int i = 1; i <= 15; ++i) n.push_back(fmt::format("Lock_Open Anim {:02}", i));
        n.push_back("Lock_Unlocked State");
        return n;
    }();
    return names;
}

PreAuthLockButton::PreAuthLockButton() { drawRollOver(); }

void PreAuthLockButton::drawRollOver() {
    // A mouse move or state change during the animation leaves the running frame alone; the last
    // tick calls this again and picks up whatever changed.
    if (animating_) return;
    if (mouseInside_)
        image_ = locked_ ? "Lock_Locked State_Rollover" : "Lock_Unlocked State_Rollover";
    else
        image_ = locked_ ? frameNames().front() : frameNames().back();
    if (changed) changed();
}

void PreAuthLockButton::setMouseInside(bool inside) {
    mouseInside_ = inside;
    drawRollOver();
}

// Has to run before locked_ changes, since the direction and the closing sound are both worked out
// from the old state.
void PreAuthLockButton::animate() {
    // A running animation gives way to the new one.
    const auto generation = ++generation_;
    // With 17 names, a locked button queues 1 to 16 and an open one 15 down to 0, so either way 16
    // frames follow the one on screen.
    const size_t count = frameNames().size();
    frames_.clear();
    // Forward while locked (it is about to open), backward while open; the
    // frame already shown is skipped.
    for (size_t i = 1; i < count; ++i) frames_.push_back(locked_ ? i : count - 1 - i);
    willBeLocked_ = !locked_;
    animating_ = true;
    tick(generation);
}

void PreAuthLockButton::tick(std::uint64_t generation) {
    // A tick left over from an earlier animation ends here; otherwise two chains would eat from
    // the same frames_.
    if (generation != generation_) return;
    if (frames_.empty()) {
        // Cleared before drawRollOver, which would otherwise return without drawing the resting
        // picture.
        animating_ = false;
        if (playSound) playSound(willBeLocked_ ? "lockClosing" : "lockOpening");
        drawRollOver();
        return;
    }
    image_ = frameNames()[frames_.front()];
    frames_.erase(frames_.begin());
    if (changed) changed();
    // 0.25 s over 16 steps gives about 15.6 ms a frame. The first frame has no wait, because
    // animate calls tick directly.
    const auto interval = std::chrono::duration<double>(kAnimationSeconds / double(frameNames().size() - 1));
    platform::dispatch::Queue::main().after(std::chrono::duration_cast<platform::dispatch::Clock::duration>(interval),
                                            [this, generation, alive = std::weak_ptr(alive_)] {
                                                if (alive.lock()) tick(generation);
                                            });
}

void PreAuthLockButton::lock(bool animate) {
    // Animates only on a real change of state. The parameter hides the method of the same name,
    // hence `this->`.
    if (animate && !locked_) this->animate();
    locked_ = true;
    drawRollOver();
}

void PreAuthLockButton::unlock(bool animate) {
    if (animate && locked_) this->animate();
    locked_ = false;
    drawRollOver();
}

// --- The summary view ------------------------------------------------------------------------

SummaryViewController::SummaryViewController()
    : log_(LogFactory::makeLog("ViewControllers", "MLInfoSummaryController")) {
    // Defaults that a caller may replace after construction; both are looked up at each use.
    isSUID = [] { return AuthTaskController::sharedTask().isSUID(); };
    toggleSUID = [] { return AuthTaskController::sharedTask().toggleSUID(); };
    picker_.setDelegate(this);
}

SummaryViewController::~SummaryViewController() {
    auto& nc = platform::NotificationCenter::defaultCenter();
    // The observers capture a bare `this`, so they must be gone before the object is.
    for (auto t : observers_) nc.removeObserver(t);
}

std::shared_ptr<MLSessionSettings> SummaryViewController::document() const {
    return MainControllerServices::shared().document();
}

void SummaryViewController::awakeFromNib() {
    auto& nc = platform::NotificationCenter::defaultCenter();
    observers_.push_back(nc.addObserver(
        OptionsViewController::kSummaryTextUpdateNotification, nullptr,
        [this](const platform::Notification& n) {
            if (const auto* text = std::any_cast<std::string>(&n.object)) refreshSummaryText(*text);
        },
        this));
    observers_.push_back(nc.addObserver(
        MLSessionSettings::kChangeNotification, nullptr,
        [this](const platform::Notification&) { handleSettingsChangeNotification(); }, this));
    _setPreAuthButtonState(false);
}

void SummaryViewController::setLockText(const std::string& text) {
    lockText_ = text;
    notify();
}

void SummaryViewController::_setPreAuthButtonState(bool animate) {
    bool unlocked = false;
    try {
        // An empty isSUID counts as locked, as does one that throws.
        unlocked = isSUID && isSUID();
    } catch (const std::exception& e) {
        // A file that cannot be examined shows locked: copies will ask.
        log_.error(std::string("Unable to read the agent's state: ") + e.what());
    }
    if (unlocked)
        lock_.unlock(animate);
    else
        lock_.lock(animate);
    const std::string text = localizedString(unlocked ? kUnlockedTextKey : kLockedTextKey);
    // Raised on the unanimated path too, so a text still waiting from an earlier animated change
    // cannot overwrite the one set now.
    const auto generation = ++lockTextGeneration_;
    if (!animate) {
        setLockText(text);
        return;
    }
    // The text changes once the lock has turned.
    platform::dispatch::Queue::main().after(std::chrono::milliseconds(250),
                                            [this, text, generation, alive = std::weak_ptr(alive_)] {
                                                if (alive.lock() && generation == lockTextGeneration_)
                                                    setLockText(text);
                                            });
}

void SummaryViewController::crossFadeViewWillSwitchToSubview() {
    _setPreAuthButtonState(false);
    // The list is read afresh each time the view is shown.
    picker_.setRepresentedObject(nullptr);
    auto d = document();
    picker_.setRepresentedObject(d ? d->sourceVolume() : nullptr);
}

void SummaryViewController::preAuthorize() {
    // A failed switch is only logged; the read-back below still runs, so the lock shows what
    // isSUID reports.
    if (toggleSUID && !toggleSUID()) log_.error("Unable to switch the agent's lock");
    // The file's new mode is read back a moment later, as a continuation.
    platform::dispatch::Queue::main().after(std::chrono::milliseconds(100), [this, alive = std::weak_ptr(alive_)] {
        if (alive.lock()) _setPreAuthButtonState(true);
    });
}

void SummaryViewController::handleSettingsChangeNotification() {
    auto d = document();
    // A run mode of -1 disables the picker and both buttons. With another mode and a snapshot
    // chosen, Options stays enabled while Schedule does not.
    const bool ready = MLAppSettings::sharedSettings().runMode() != -1;
    picker_.setEnabled(ready);
    optionsEnabled_ = ready;
    scheduleEnabled_ = ready && !(d && d->copyFromSnapshot());
    notify();
    auto source = d ? d->sourceVolume() : nullptr;
    auto volume = std::dynamic_pointer_cast<MLDiskVolume>(source);
    // The volumes are compared by value, so a settings change that keeps the source does not reset
    // the picker. A missing source, or one that is not an MLDiskVolume, is handed over each time.
    if (!(picker_.volume() && volume && *picker_.volume() == *volume)) picker_.setRepresentedObject(source);
}

void SummaryViewController::refreshSummaryText(const std::string& text) {
    summaryText_ = text;
    notify();
}

void SummaryViewController::snapshotSelectedWithSender(SnapshotPickerController& sender) {
    if (auto d = document()) d->setCopyFromSnapshot(sender.snapshot());
}

void SummaryViewController::snapshotSelectionDidEndWithSender(SnapshotPickerController& sender) {
    // A copy from a snapshot cannot be scheduled.
    scheduleEnabled_ = sender.snapshot() == nullptr;
    notify();
}
