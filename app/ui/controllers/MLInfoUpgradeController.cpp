/*
 * Asks the shared update manager for release notes when the view is about to show, and reports the
 * wait through loading_ and changed. Notes and version stay in the manager and are read from it at
 * each call.
 */
#include "app/ui/controllers/MLInfoUpgradeController.h"

#include <fmt/format.h>

#include "app/ui/controllers/UpdateManager.h"

MLInfoUpgradeController::MLInfoUpgradeController() = default;

void MLInfoUpgradeController::crossFadeViewWillSwitchToSubview() {
    loading_ = true;
    if (changed) changed();
    UpdateManager::defaultManager().releaseInfo(
        [this, alive = std::weak_ptr(alive_)](const std::optional<AttributedString>&) {
            // The answer may come after this object is gone, so no member is touched before this
            // check.
            if (!alive.lock()) return;
            loading_ = false;
            if (changed) changed();
        });
}

const std::optional<AttributedString>& MLInfoUpgradeController::releaseInfo() const {
    return UpdateManager::defaultManager().lastReleaseInfo();
}

std::string MLInfoUpgradeController::headline() const {
    auto version = UpdateManager::defaultManager().publicVersion();
    if (!version) return "A new version of Mirrorlark is available.";
    return fmt::format("Mirrorlark {} is available.", *version);
}
