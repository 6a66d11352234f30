// The status word scripting clients read, and the idle timer that decides
// when a user working in the window stops holding back scheduled copies.
#include "app/session/settings/MLAppSettings.h"
#include "app/ui/controllers/MainController.h"
#include "platform/Dispatch.h"

#include <chrono>

std::uint32_t MainController::applicationStatus() const {
    const auto& state = applicationState();
    if (!state.userIsIdle && !MLAppSettings::sharedSettings().isRunningUnAttended()) return ::statusWord("Busy");
    return state.statusWord;
}

void MainController::setStatusWord(std::uint32_t word) { applicationState().statusWord = word; }

void MainController::_resetIdleTimer(double seconds) {
    applicationState().userIsIdle = false;
    // A timer armed before this one may still come due: its generation no
    // longer matches, so it does nothing.
    const auto generation = ++idleTimerGeneration_;
    idleTimerArmed_ = true;
    idleTimerInterval_ = seconds;
    platform::dispatch::Queue::main().after(
        std::chrono::duration_cast<platform::dispatch::Clock::duration>(std::chrono::duration<double>(seconds)),
        [this, alive = std::weak_ptr(alive_), generation] {
            if (alive.lock() && generation == idleTimerGeneration_) _setUserIsIdle();
        });
}

void MainController::_setUserIsIdle() {
    auto& state = applicationState();
    state.userIsIdle = true;
    if (state.statusWord == ::statusWord("Err ")) state.statusWord = ::statusWord("Idle");
    ++idleTimerGeneration_;
    idleTimerArmed_ = false;
}

void MainController::_setState() {
    if (applicationState().runState == 0) _resetIdleTimer(60);
    // A copy script matters only when a run would use one: not before both
    // volumes are chosen, not when restoring from an image.
    updateCopyScriptMenuEnabled();
}

void MainController::_initRunState() {
    _restoreMainWindowSettings();
    applicationState().runState = 0;
    _setState();
}
