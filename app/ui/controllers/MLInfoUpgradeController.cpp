#include "app/ui/controllers/MLInfoUpgradeController.h"

#include <fmt/format.h>

#include "app/ui/controllers/UpdateManager.h"

MLInfoUpgradeController::MLInfoUpgradeController() = default;

void MLInfoUpgradeController::crossFadeViewWillSwitchToSubview() {
    if (changed) changed();
    UpdateManager::defaultManager().releaseInfo(
        [this, alive = std::weak_ptr(alive_)](std::optional<AttributedString> notes) {
            if (!alive.lock()) return;
            releaseInfo_ = std::move(notes);
            if (changed) changed();
        });
}

std::string MLInfoUpgradeController::headline() const {
    auto version = UpdateManager::defaultManager().publicVersion();
    if (!version) return "A new version of Mirrorlark is available.";
    return fmt::format("Mirrorlark {} is available.", *version);
}
