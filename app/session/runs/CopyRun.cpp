// The main controller's duties around a copy run that need no window: the
// preparation, the run log's heading, the diagnostics text's start and end
// blocks, the answer to a failed command and the close of the run.
#include "app/session/runs/CopyRun.h"

#include "app/session/logs/Logger.h"
#include "app/session/logs/MLLog.h"
#include "app/session/ports/VolumeRegistry.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/runs/DiagnosticsCollection.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "platform/Dispatch.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string describe(const std::shared_ptr<MLDisk>& disk) {
    if (auto* v = dynamic_cast<const MLDiskVolume*>(disk.get())) return v->description();
    if (auto* i = dynamic_cast<const MLDiskImageFile*>(disk.get())) return i->description();
    return disk ? disk->name() : std::string("(null)");
}

// Whether the local volume `v` is the settings' source or target: the same
// device, or the volume attached from that image file.
bool isVolumeOf(const MLDiskVolume& v, const std::shared_ptr<MLDisk>& chosen) {
    if (auto* c = dynamic_cast<const MLDiskVolume*>(chosen.get())) return c->bsdName() && c->bsdName() == v.bsdName();
    if (auto* image = dynamic_cast<const MLDiskImageFile*>(chosen.get())) {
        auto mine = v.imagePath();
        auto theirs = image->imagePath();
        return mine && theirs && mine->fileSystemPath() == theirs->fileSystemPath();
    }
    return false;
}

std::string now() { return MLLog::fileNameDate(std::chrono::system_clock::now()); }

}  // namespace

CopyRun::~CopyRun() { stopObservingRunNotifications(); }

void CopyRun::observeRunNotifications() {
    if (!runObservers_.empty()) return;
    auto& nc = platform::NotificationCenter::defaultCenter();
    auto observe = [&](const char* name, void (CopyRun::*handler)()) {
        runObservers_.push_back(nc.addObserver(
            name, nullptr, [this, handler](const platform::Notification&) { (this->*handler)(); }, this));
    };
    observe(CommandProcessor::kTranscriptStartNotification, &CopyRun::transcriptStarted);
    observe(CommandProcessor::kCommandFailedNotification, &CopyRun::commandFailed);
    observe(CommandProcessor::kTranscriptCompleteNotification, &CopyRun::transcriptComplete);
    observe(CommandProcessor::kTranscriptAbortedNotification, &CopyRun::transcriptAborted);
}

void CopyRun::stopObservingRunNotifications() {
    for (auto t : runObservers_) platform::NotificationCenter::defaultCenter().removeObserver(t);
    runObservers_.clear();
}

std::expected<void, std::string> CopyRun::_prepareToRunTranscript() {
    auto& app = MLAppSettings::sharedSettings();
    const int mode = app.runMode();
    auto doc = shell_.document();
    if (mode != 4 && (!doc || !doc->sourceVolume() || !doc->targetVolume())) return std::unexpected(std::string());
    if (!doc || doc->copyScript().empty()) return std::unexpected(std::string());
    auto& processor = CommandProcessor::sharedProcessor();
    auto plan = app.transcriptPath();
    if (!plan || !processor.setTranscriptFile(*plan)) {
        Logger::sharedInstance().log(fmt::format("Failed to load transcript {}\n", plan.value_or("(null)")));
        return std::unexpected(
            std::string("Internal error encountered while trying to instantiate command processor."));
    }
    transcriptFile_ = *plan;
    if (auto missing = processor.preFlightCheck()) return std::unexpected(*missing);
    auto& agent = AuthTaskController::sharedTask();
    // The agent client reports its own start errors.
    if (!agent.isRunning() && !agent.startAuthorizedTask()) return std::unexpected(std::string());
    return {};
}

void CopyRun::_runTranscript() {
    auto& app = MLAppSettings::sharedSettings();
    const int mode = app.runMode();
    auto doc = shell_.document();
    auto& logger = Logger::sharedInstance();
    transcriptStartTime_ = std::chrono::system_clock::now();
    logger.newLog();
    if (mode != 4 && doc) {
        logger.log(fmt::format("Source {}\n", describe(doc->sourceVolume())));
        logger.log(fmt::format("Target {}\n", describe(doc->targetVolume())));
    }
    std::string modeText = "Copy all files.";
    if (mode != 2 && mode != 3) {
        static const char* const texts[] = {"Erase, then copy files", "Smart Update", "Copy Newer files",
                                            "Copy Different files"};
        long copyMode = doc ? doc->copyMode() : 0;
        modeText = copyMode >= 0 && copyMode < 4 ? texts[copyMode] : "";
    }
    // The field widths put the three colons in one column.
    logger.log(fmt::format("Copy Mode {:>3.3} {}\n", ":", modeText));
    if (mode != 3 && doc)
        logger.log(fmt::format("Copy Script {:>1.1} {}\n", ":", fs::path(doc->copyScript()).filename().string()));
    std::string plan = transcriptFile_.value_or(app.transcriptPath().value_or(""));
    logger.log(fmt::format("Transcript {:>2.2} {}\n", ":", fs::path(plan).filename().string()));
    showStatusView();
}

void CopyRun::showStatusView() {
    platform::dispatch::Queue::main().after(200ms, [] { CommandProcessor::sharedProcessor().start(); });
}

std::string CopyRun::_deviceStateAsStringRepresentation() const {
    auto doc = shell_.document();
    std::string out;
    for (const auto& v : MLDiskVolume::localDisks()) {
        const char* marker = "   ";
        if (doc && isVolumeOf(*v, doc->sourceVolume()))
            marker = "(S)";
        else if (doc && isVolumeOf(*v, doc->targetVolume()))
            marker = "(T)";
        out += fmt::format("{} {}\n", marker, v->description());
    }
    return out;
}

std::string CopyRun::volumeStateBlock(const char* when) const {
    return fmt::format("\n*** Volume state at transcript {} {} ***\n\n", when, now()) +
           _deviceStateAsStringRepresentation() + "\n";
}

std::string CopyRun::endBlocks() const {
    auto& registry = VolumeRegistry::shared();
    return volumeStateBlock("end") + fmt::format("\n*** GUID Map at transcript end {} ***\n\n", now()) +
           registry.guidMapDump() + "\n" + registry.duplicatesDump() + "\n";
}

void CopyRun::transcriptStarted() {
    // A new text for every run: the start block replaces whatever was there.
    Logger::sharedInstance().writeDiagnostics(volumeStateBlock("start"));
}

void CopyRun::commandFailed() {
    auto& processor = CommandProcessor::sharedProcessor();
    if (processor.busy()) processor.haltProcessing();
}

void CopyRun::transcriptComplete() {
    auto& app = MLAppSettings::sharedSettings();
    Logger::sharedInstance().log(app.runMode() == 4 ? "Upgrade complete.\n" : "Copy complete.\n");
    if (auto doc = shell_.document(); doc && doc->copyFromSnapshot()) doc->setCopyFromSnapshot(nullptr);
    if (app.logCommands())
        _closeTranscriptSessionWithExtendedDiagnostics();
    else
        _closeTranscriptSessionWithLimitedDiagnostics();
}

void CopyRun::transcriptAborted() { _closeTranscriptSessionWithExtendedDiagnostics(); }

void CopyRun::_abortProcessing() {
    auto& processor = CommandProcessor::sharedProcessor();
    if (!processor.busy() || MLAppSettings::sharedSettings().runMode() == 4) return;
    processor.haltProcessing();
    Logger::sharedInstance().log("User terminated processing of transcript...\n");
}

void CopyRun::_closeTranscriptSessionWithLimitedDiagnostics() {
    Logger::sharedInstance().appendToDiagnostics(endBlocks());
    _closeTranscriptSession();
}

void CopyRun::_closeTranscriptSessionWithExtendedDiagnostics() {
    std::string text = endBlocks();
    if (auto doc = shell_.document())
        text +=
            DiagnosticsCollection::volumeSectionsText(DiagnosticsInputs::fromDocument(doc.get(), transcriptStartTime_));
    Logger::sharedInstance().appendToDiagnostics(text);
    _closeTranscriptSession();
}

void CopyRun::_closeTranscriptSession() { Logger::sharedInstance().saveLog(); }
