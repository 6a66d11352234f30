#pragma once
// The summary view of the information area (index 0): the sentence that says
// what the next copy will do (composed by the options view), the snapshot
// picker with Copy Now, the Options and Schedule buttons, and the lock that
// tells whether the agent is unlocked (setuid root for this user, so copies
// start without asking for a password) and switches that state.
#include "app/ui/controllers/SnapshotPickerController.h"
#include "foundation/Log.h"
#include "platform/NotificationCenter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class MLSessionSettings;

// The lock's picture and its animation: 17 frames from locked to unlocked,
// 16 shown one per tick over 0.25 s, forward when unlocking, backward when
// locking; the tick after the last frame plays the sound. While it runs the
// roll-over picture is not drawn.
class PreAuthLockButton {
public:
    static const std::vector<std::string>& frameNames();
    static constexpr double kAnimationSeconds = 0.25;

    PreAuthLockButton();
    bool isLocked() const { return locked_; }
    void lock(bool animate);
    void unlock(bool animate);
    // The mouse went in or out (the widget's tracking tells).
    void setMouseInside(bool inside);
    bool animating() const { return animating_; }
    // The image shown now (a frame or a roll-over image).
    const std::string& image() const { return image_; }
    // Redraw, and a sound to play ("lockOpening", "lockClosing").
    std::function<void()> changed;
    std::function<void(const std::string& sound)> playSound;

private:
    void animate();
    void tick(std::uint64_t generation);
    void drawRollOver();

    bool locked_ = true;
    bool mouseInside_ = false;
    bool animating_ = false;
    bool willBeLocked_ = false;
    std::vector<size_t> frames_;  // the frames still to show
    std::uint64_t generation_ = 0;
    std::string image_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class SummaryViewController : public SnapshotViewControllerDelegate {
public:
    static constexpr const char* kUnlockedTextKey = "MLshouldRequireAuthenticationToCopy";
    static constexpr const char* kLockedTextKey = "MLshouldNotRequireAuthenticationToCopy";

    SummaryViewController();
    ~SummaryViewController() override;

    // The widget redraws from the controller after each change.
    std::function<void()> changed;
    // Observes the summary text and the settings changes; the lock without animation.
    void awakeFromNib();

    PreAuthLockButton& lockButton() { return lock_; }
    SnapshotPickerController& snapshotViewController() { return picker_; }
    const SnapshotPickerController& snapshotViewController() const { return picker_; }
    const std::string& summaryText() const { return summaryText_; }
    const std::string& lockText() const { return lockText_; }
    bool optionsEnabled() const { return optionsEnabled_; }
    bool scheduleEnabled() const { return scheduleEnabled_; }

    // The summary view is about to be shown: the lock as the agent file has it,
    // and the snapshot list read again.
    void crossFadeViewWillSwitchToSubview();
    // The lock's action (also the scheduled-copies window's, before a run now):
    // unlocks or locks the agent, then shows the state the file has.
    void preAuthorize();
    void _setPreAuthButtonState(bool animate);
    void handleSettingsChangeNotification();
    void refreshSummaryText(const std::string& text);

    // SnapshotViewControllerDelegate
    void snapshotSelectionWillBeginWithSender(SnapshotPickerController&) override {}
    void snapshotSelectedWithSender(SnapshotPickerController& sender) override;
    void snapshotSelectionDidEndWithSender(SnapshotPickerController& sender) override;

    // Whether the agent is unlocked for this user (tests and other windows
    // may ask another way); the default asks the agent client.
    std::function<bool()> isSUID;
    std::function<bool()> toggleSUID;

private:
    std::shared_ptr<MLSessionSettings> document() const;
    void setLockText(const std::string& text);

    void notify() {
        if (changed) changed();
    }
    PreAuthLockButton lock_;
    SnapshotPickerController picker_;
    std::string summaryText_, lockText_;
    bool optionsEnabled_ = false, scheduleEnabled_ = false;
    std::uint64_t lockTextGeneration_ = 0;
    std::vector<platform::NotificationCenter::Token> observers_;
    Log log_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
