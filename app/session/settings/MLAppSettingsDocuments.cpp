// The parts of the application settings that look at the current settings
// document, through the shell that knows it: its run mode and its copy plan.
#include "app/session/ports/MainControllerServices.h"
#include "app/session/settings/MLAppSettings.h"

int MLAppSettings::runMode() const {
    auto setup = MainControllerServices::shared().currentCopySetup();
    if (!setup) return runModeForVolumes(nullptr, nullptr);
    return runModeForVolumes(setup->source.get(), setup->target.get());
}

std::optional<std::string> MLAppSettings::transcriptPath() const {
    auto setup = MainControllerServices::shared().currentCopySetup();
    int mode = runMode();
    auto type = transcriptTypeForRunMode(mode, setup ? setup->copyMode() : 0, setup ? setup->source.get() : nullptr);
    if (!type) return std::nullopt;
    auto it = transcripts_.find(*type);
    if (it == transcripts_.end()) return std::nullopt;
    return it->second;
}
