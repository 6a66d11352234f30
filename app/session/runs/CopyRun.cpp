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
#include "app/session/text/LocalizedStrings.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/URLResourceValues.h"
#include "platform/Dispatch.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Takes a copy run from its checks to the saved log. _prepareToRunTranscript tests the settings,
// loads the plan into the shared CommandProcessor and sees that the agent runs; _runTranscript
// then writes the log's heading and has the processor started. After that, control comes back
// through notifications: the start writes the volume state, a failure halts the processor, and
// completion or abort adds the end blocks and saves the log. The preparation leaves the plan's
// path in transcriptFile_ for the heading, and the run leaves its start time for the extended
// diagnostics, so the calls belong in that order.
std::string describe(const std::shared_ptr<MLDisk>& disk) {
    if (auto* v = dynamic_cast<const MLDiskVolume*>(disk.get())) return v->description();
    if (auto* i = dynamic_cast<const MLDiskImageFile*>(disk.get())) return i->description();
    return disk ? disk->name() : std::string("(null)");
}

// Whether the local volume `v` is the settings' source or target: the same
// device, or the volume attached from that image file.
bool isVolumeOf(const MLDiskVolume& v, const std::shared_ptr<MLDisk>& chosen) {
    // The first test keeps two volumes without a device name from counting as the same one.
    if (auto* c = dynamic_cast<const MLDiskVolume*>(chosen.get())) return c->bsdName() && c->bsdName() == v.bsdName();
    if (auto* image = dynamic_cast<const MLDiskImageFile*>(chosen.get())) {
        auto mine = v.imagePath();
        auto theirs = image->imagePath();
        // Both paths must be present, or any volume that is not attached from an image would match
        // an image without a path.
        return mine && theirs && mine->fileSystemPath() == theirs->fileSystemPath();
    }
    return false;
}

std::string now() { return MLLog::fileNameDate(std::chrono::system_clock::now()); }

bool isImageFile(const std::shared_ptr<MLDisk>& disk) { return dynamic_cast<const MLDiskImageFile*>(disk.get()); }

// The identifier of the volume a disk lies on. An image that is still to be
// made lies where its folder is: without this, an image saved onto the very
// volume it is made from would pass.
std::optional<std::vector<uint8_t>> volumeIdentifierOf(const std::shared_ptr<MLDisk>& disk) {
    if (auto* image = dynamic_cast<const MLDiskImageFile*>(disk.get())) {
        auto path = image->path();
        if (!path) return std::nullopt;
        std::error_code ec;
        fs::path file = path->fileSystemPath();
        // symlink_status looks at the entry itself, so a link whose destination is gone still
        // counts as existing and is not treated as an image still to be made.
        if (!fs::exists(fs::symlink_status(file, ec)))
            return dataResourceValue(FileURL::directory(file.parent_path().string()), URLResourceKey::volumeIdentifier);
        return image->volumeIdentifier();
    }
    if (auto* c = dynamic_cast<const DiskVolumeCompatible*>(disk.get())) return c->volumeIdentifier();
    return std::nullopt;
}

bool onOneVolume(const std::shared_ptr<MLDisk>& a, const std::shared_ptr<MLDisk>& b) {
    auto x = volumeIdentifierOf(a), y = volumeIdentifierOf(b);
    // An unknown or empty identifier counts as a different volume, so a refusal needs two real
    // identifiers that are equal.
    return x && y && !x->empty() && *x == *y;
}

std::string lastPathComponent(const std::shared_ptr<MLDisk>& disk) {
    auto path = disk ? disk->path() : std::nullopt;
    return path ? fs::path(path->fileSystemPath()).filename().string() : std::string();
}

// Where an image may go: its folder writable, not on the volume it is made
// from; a restore not over the volume that holds its image. `error` is what
// the earlier checks found.
std::optional<std::string> imageLocationError(int mode, MLSessionSettings& doc, std::optional<std::string> error) {
    auto source = doc.sourceVolume(), target = doc.targetVolume();
    // With no source or target there is no location to judge, and the earlier error, if any, is
    // passed on.
    if (!source || !target) return error;
    bool sameVolume = false;
    // In mode 1 an earlier error skips these checks and stands. In mode 2 they run regardless, and
    // an unwritable folder replaces the earlier error.
    if ((mode == 1 && isImageFile(target) && !error) || mode == 2) {
        auto path = target->path();
        fs::path folder = path ? fs::path(path->fileSystemPath()).parent_path() : fs::path();
        // An empty folder, from a missing path or a bare file name, is refused before access is
        // asked. access tests the rights of the real user of this process.
        if (folder.empty() || ::access(folder.c_str(), W_OK) != 0)
            error = stringWithFormat(localizedString("invalidTargetImage"), {target->name()});
        sameVolume = onOneVolume(target, source);
    } else if (mode == 3) {
        sameVolume = onOneVolume(source, target);
    }
    // From here on the shared volume outranks any error found before, including a missing file or
    // an unwritable folder.
    if (!sameVolume) return error;
    const std::string file = lastPathComponent(target);
    if (mode == 3) return stringWithFormat(localizedString("cannotRestoreImageOverSource"), {file, target->name()});
    if (mode == 2)
        return stringWithFormat(localizedString("cannotSaveASRImageOnSourceForImaging"), {file, source->name()});
    // Only mode 1 gets this far, since sameVolume stays false outside modes 1 to 3.
    return stringWithFormat(localizedString("cannotSaveASRImageOnTarget"), {file, target->name()});
}

}  // namespace

// The registered callbacks hold a plain pointer to this object, so they have to be removed before
// it goes away.
CopyRun::~CopyRun() { stopObservingRunNotifications(); }

void CopyRun::observeRunNotifications() {
    // A second registration would run each handler twice for one notification.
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
    // The emptied list is what lets observeRunNotifications register again.
    runObservers_.clear();
}

// Refusals come before effects where possible: the settings are tested before the plan is loaded,
// and the agent is started last, so a refused run does not start it.
std::expected<void, std::string> CopyRun::_prepareToRunTranscript() {
    auto& app = MLAppSettings::sharedSettings();
    const int mode = app.runMode();
    auto doc = shell_.document();
    // Mode 4 needs neither source nor target, but the next check still demands a document with a
    // copy script.
    if (mode != 4 && (!doc || !doc->sourceVolume() || !doc->targetVolume())) return std::unexpected(std::string());
    if (!doc || doc->copyScript().empty()) return std::unexpected(std::string());
    if (auto shellCheck = checkBeforeLoadingPlan(); !shellCheck) return shellCheck;
    auto& processor = CommandProcessor::sharedProcessor();
    auto plan = app.transcriptPath();
    if (!plan || !processor.setTranscriptFile(*plan)) {
        Logger::sharedInstance().log(fmt::format("Failed to load transcript {}\n", plan.value_or("(null)")));
        return std::unexpected(std::string(kPlanLoadFailure));
    }
    // Stored only after the plan has loaded, so a failed load leaves the earlier path in place.
    transcriptFile_ = *plan;
    // The file check has to follow the load. Its result goes through imageLocationError, which
    // returns it, replaces it with a location error, or finds one of its own.
    if (auto error = imageLocationError(mode, *doc, processor.preFlightCheck())) return std::unexpected(*error);
    // Erase, then copy replicates the whole volume, which an image file
    // cannot take on these systems. (In the image modes the copy mode reads
    // 0 whatever the settings say: they make or restore images by design.)
    if (mode == 1 && doc->copyMode() == 0 && isImageFile(doc->targetVolume()) && app.systemVersion().isBigSurOrLater())
        return std::unexpected(localizedString("cannotReplicateToImage"));
    if (auto shellCheck = checkBeforeStartingAgent(); !shellCheck) return shellCheck;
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
    // The new log must be opened before the heading lines, or they would go to the previous run's
    // log.
    logger.newLog();
    if (mode != 4 && doc) {
        logger.log(fmt::format("Source {}\n", describe(doc->sourceVolume())));
        logger.log(fmt::format("Target {}\n", describe(doc->targetVolume())));
    }
    std::string modeText = "Copy all files.";
    // Modes 2 and 3 keep the fixed text above, because the copy mode setting does not describe
    // them.
    if (mode != 2 && mode != 3) {
        static const char* const texts[] = {"Erase, then copy files", "Smart Update", "Copy Newer files",
                                            "Copy Different files"};
        long copyMode = doc ? doc->copyMode() : 0;
        // A copy mode outside 0 to 3 gives an empty text instead of reading past the table;
        // without a document, 0 is assumed.
        modeText = copyMode >= 0 && copyMode < 4 ? texts[copyMode] : "";
    }
    // The field widths put the three colons in one column.
    logger.log(fmt::format("Copy Mode {:>3.3} {}\n", ":", modeText));
    if (mode != 3 && doc)
        logger.log(fmt::format("Copy Script {:>1.1} {}\n", ":", fs::path(doc->copyScript()).filename().string()));
    // The path from the preparation comes first, since that is the plan the processor loaded; the
    // setting is only a fallback.
    std::string plan = transcriptFile_.value_or(app.transcriptPath().value_or(""));
    logger.log(fmt::format("Transcript {:>2.2} {}\n", ":", fs::path(plan).filename().string()));
    // Comes last because it leads to the start of the processor, whose output must follow the
    // heading.
    showStatusView();
}

CopyRun::OverwriteQuestion CopyRun::overwriteQuestion(MLSessionSettings& d, int runMode) {
    static const char* const keys[] = {"shouldConfirmTargetOverwriteCopyAll", "shouldConfirmTargetOverwriteSmartUpdate",
                                       "shouldConfirmTargetOverwriteCopyNewer",
                                       "shouldConfirmTargetOverwriteCopyDifferent"};
    const long copyMode = d.copyMode();
    // Run mode 3 uses the copy-all wording whatever the copy mode is, and so does a value outside
    // the table. In run mode 1, copy mode 2 picks the text for newer files.
    const char* key = runMode == 3 || copyMode < 0 || copyMode > 3 ? keys[0] : keys[copyMode];
    OverwriteQuestion q{d.replaceSymbolsInString(localizedString(key)), d.copyModeSynopsis()};
    // A smart update onto a volume that folds case would take names that
    // differ only in case for one file.
    auto* source = dynamic_cast<const MLDiskVolume*>(d.sourceVolume().get());
    auto* target = dynamic_cast<const MLDiskVolume*>(d.targetVolume().get());
    // The casts give null for an image file, so the warning needs real volumes on both sides.
    if (copyMode == 1 && source && target && source->volumeIsCaseSensitive() && !target->volumeIsCaseSensitive())
        q.informative += "\n\n" + d.replaceSymbolsInString(localizedString("shouldConfirmFSSensitivityMismatch"));
    q.informative += localizedString("overwriteAlertConfirmation");
    return q;
}

void CopyRun::showStatusView() {
    // Returns at once; the processor starts later on the main queue. The block captures nothing,
    // so it does not depend on this object still existing.
    platform::dispatch::Queue::main().after(200ms, [] { CommandProcessor::sharedProcessor().start(); });
}

std::string CopyRun::_deviceStateAsStringRepresentation() const {
    auto doc = shell_.document();
    std::string out;
    for (const auto& v : MLDiskVolume::localDisks()) {
        const char* marker = "   ";
        // The source is tested first, so a disk that matches both is marked "(S)". The blank
        // marker is as wide as the others and keeps the descriptions in one column.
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

// Reads the disks afresh, so the end state can be compared with the block written at the start.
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
    // Only a busy processor is halted. The log is not closed here; the handlers for completion and
    // abort do that.
    if (processor.busy()) processor.haltProcessing();
}

void CopyRun::transcriptComplete() {
    auto& app = MLAppSettings::sharedSettings();
    // Logged before the session is closed, because closing saves the log.
    Logger::sharedInstance().log(app.runMode() == 4 ? "Upgrade complete.\n" : "Copy complete.\n");
    // A snapshot serves one completed run: clearing it keeps the next copy from reading the same
    // one again. The abort handler leaves it set.
    if (auto doc = shell_.document(); doc && doc->copyFromSnapshot()) doc->setCopyFromSnapshot(nullptr);
    if (app.logCommands())
        _closeTranscriptSessionWithExtendedDiagnostics();
    else
        _closeTranscriptSessionWithLimitedDiagnostics();
}

// An abort gets the extended form even when logCommands is off.
void CopyRun::transcriptAborted() { _closeTranscriptSessionWithExtendedDiagnostics(); }

void CopyRun::_abortProcessing() {
    auto& processor = CommandProcessor::sharedProcessor();
    // An upgrade, mode 4, is not stopped, and with no run in progress nothing is logged.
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
    // Without a document the volume sections are left out, but the end blocks are still written
    // and the log is still saved.
    if (auto doc = shell_.document())
        text +=
            DiagnosticsCollection::volumeSectionsText(DiagnosticsInputs::fromDocument(doc.get(), transcriptStartTime_));
    Logger::sharedInstance().appendToDiagnostics(text);
    _closeTranscriptSession();
}

void CopyRun::_closeTranscriptSession() { Logger::sharedInstance().saveLog(); }
