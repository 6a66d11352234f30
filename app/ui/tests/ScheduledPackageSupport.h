#pragma once
// A scheduled settings package of a test's own in the application's
// "Scheduled Copies" folder: written with the given settings, or removed.
#include "app/session/settings/MLAppSettings.h"
#include "platform/Plist.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mluitest {

// Writes "<name>.mlsp" with `settings` (none: removes it); false when it cannot be written.
inline bool setScheduledPackage(const std::string& name, const std::optional<platform::plist::Dict>& settings) {
    namespace fs = std::filesystem;
    const fs::path p = fs::path(MLAppSettings::sharedSettings().pathToScheduledCopies()) / (name + ".mlsp");
    std::error_code ec;
    if (!settings) return fs::remove_all(p, ec) != static_cast<std::uintmax_t>(-1);
    fs::create_directories(p, ec);
    return platform::plist::writeFile(p / "Session Settings.mlss", platform::plist::Value(*settings)).has_value();
}

}  // namespace mluitest
