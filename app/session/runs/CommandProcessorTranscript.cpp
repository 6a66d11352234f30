// Loading and preparing the plan of a run, and the check that what it needs is there.
#include "app/session/ports/MainControllerServices.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/runs/TranscriptPreparation.h"
#include "app/session/settings/MLSessionSettings.h"
#include "platform/Plist.h"

#include <fmt/format.h>
#include <filesystem>

// Loads the plan of a run and answers questions about what it needs. setTranscriptFile reads a
// property list and passes it to setTranscript, which parses it, prepares it with the current
// settings document and stores it through _setTranscript. Each failure logs a fault and returns
// false before that last step, so nothing new is stored.
bool CommandProcessor::setTranscriptFile(const std::string& path) {
    auto plan = platform::plist::readFile(path);
    if (!plan || !plan->isDict()) {
        log_.fault(fmt::format("Error parsing command transcript {}", path));
        return false;
    }
    return setTranscript(*plan);
}

bool CommandProcessor::setTranscript(const platform::plist::Value& plan) {
    auto parsed = MLTranscript::fromPlist(plan);
    if (!parsed) {
        log_.fault(fmt::format("Error parsing command transcript {}", parsed.error().localizedDescription));
        return false;
    }
    auto document = MainControllerServices::shared().document();
    if (!document) {
        log_.fault("Unable to prepare transcript: there is no settings document");
        return false;
    }
    _setTranscript(TranscriptPreparation::prepare(*parsed, *document, TranscriptPreparation::runtimePath()));
    return true;
}

std::optional<std::string> CommandProcessor::preFlightCheck() const {
    for (const auto& file : necessaryFiles()) {
        std::error_code ec;
        // With the error code, exists does not throw, and a file that cannot be examined counts as
        // missing. Only the first missing file is named.
        if (!std::filesystem::exists(file, ec)) return fmt::format("File {} does not exist.", file);
    }
    return std::nullopt;
}

bool CommandProcessor::propertyOfSettingsDocumentIsActive(const std::string& name) const {
    auto document = MainControllerServices::shared().document();
    // Without a settings document every property counts as inactive.
    return document && document->answerPredicate(name);
}
