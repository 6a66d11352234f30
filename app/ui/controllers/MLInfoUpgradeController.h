#pragma once
// The information area's new-version view: what the newer version brings
// (its release notes from the update check), and the choice to upgrade now
// or go on with this version.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/session/text/MLRichText.h"

class MLInfoUpgradeController {
public:
    MLInfoUpgradeController();

    // The view is about to come on screen: the release notes are asked for
    // anew (they arrive later; `changed` tells the view).
    void crossFadeViewWillSwitchToSubview();

    // "Mirrorlark VERSION is available." with the published version.
    std::string headline() const;
    // None until the notes came, or when the check names none (the update
    // manager keeps the last ones it loaded).
    const std::optional<AttributedString>& releaseInfo() const;
    // The notes were asked for and have not come yet.
    bool isLoadingReleaseInfo() const { return loading_; }
    // Tells the view that the headline or the notes changed.
    std::function<void()> changed;

    // The view's buttons (set by the main controller).
    std::function<void()> upgrade, notNow;

private:
    bool loading_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
