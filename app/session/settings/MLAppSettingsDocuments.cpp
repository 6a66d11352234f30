// The parts of the application settings that look at the current settings
// document: its run mode and its copy plan.
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/ports/MainControllerServices.h"

int MLAppSettings::runMode() const
{
    auto doc = MainControllerServices::shared().document();
    if (!doc) return runModeForVolumes(nullptr, nullptr);
    return runModeForVolumes(doc->sourceVolume().get(), doc->targetVolume().get());
}

std::optional<std::string> MLAppSettings::transcriptPath() const
{
    auto doc = MainControllerServices::shared().document();
    int mode = runMode();
    auto type = transcriptTypeForRunMode(mode, doc ? doc->copyMode() : 0, doc ? doc->sourceVolume().get() : nullptr);
    if (!type) return std::nullopt;
    auto it = transcripts_.find(*type);
    if (it == transcripts_.end()) return std::nullopt;
    return it->second;
}
