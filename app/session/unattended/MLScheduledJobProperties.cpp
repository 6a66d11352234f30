/*
 * Run notifications are turned into a property list inside the settings package. A start loads or
 * creates the dictionary, marks it as running and writes it; each kind of ending sets the final
 * word, adds the stop time, writes again and clears the state. The path, the dictionary and the
 * open flag belong to one session, and without a path or dictionary the session passes unrecorded.
 */
#include "app/session/unattended/MLScheduledJobProperties.h"

#include "app/session/ports/ScheduledCopyServices.h"
#include "app/session/settings/MLAppSettings.h"
#include "foundation/Log.h"

#include <filesystem>

namespace {
const Log& log() {
    static const Log l = LogFactory::delegate("MLScheduledJobProperties");
    return l;
}
namespace fs = std::filesystem;
using platform::plist::Value;
}  // namespace

MLScheduledJobProperties::MLScheduledJobProperties() {
    auto& nc = platform::NotificationCenter::defaultCenter();
    // The callbacks capture this, so the tokens are kept for the destructor to unregister them
    // before the object goes away.
    tokens_[0] = nc.addObserver(
        "MLTranscriptStartNotification", nullptr, [this](auto&) { transcriptStart(); }, this);
    tokens_[1] = nc.addObserver(
        "MLTranscriptCompleteNotification", nullptr, [this](auto&) { transcriptComplete(); }, this);
    tokens_[2] = nc.addObserver(
        "MLCommandFailedNotification", nullptr, [this](auto&) { commandFailed(); }, this);
    tokens_[3] = nc.addObserver(
        "kMLTranscriptAbortedNotification", nullptr, [this](auto&) { transcriptAborted(); }, this);
}

MLScheduledJobProperties::~MLScheduledJobProperties() {
    auto& nc = platform::NotificationCenter::defaultCenter();
    for (auto t : tokens_) nc.removeObserver(t);
}

void MLScheduledJobProperties::beginSession() {
    auto& services = ScheduledCopyServices::shared();
    // Everything is reset before the early returns, so a run without a document or with an
    // unreadable file cannot write the previous run's data.
    sessionOpen_ = true;
    fileName_.reset();
    properties_.reset();
    auto doc = services.currentDocumentPath();
    if (!doc) return;
    fileName_ = (fs::path(*doc) / kFileName).string();
    std::error_code ec;
    if (fs::exists(*fileName_, ec)) {
        auto v = platform::plist::readFile(*fileName_);
        if (!v || !v->isDict()) {
            // Nothing of this run is recorded, and the file stays as it is.
            log().error("Unable to read the job properties " + *fileName_ + "; this run is not recorded");
            return;
        }
        // An existing dictionary is updated in place, so keys not set here survive from run to
        // run.
        properties_ = std::move(*v);
    } else {
        properties_ = Value(platform::plist::Dict{});
    }
    // If there is no log path, the old entry is erased; otherwise this run would point to an
    // earlier run's log.
    properties_->set(kStartTimestamp, platform::plist::Date::now());
    if (auto logPath = services.currentLogPath())
        properties_->set(kLogFileName, *logPath);
    else
        properties_->erase(kLogFileName);
    // Until the run ends it is no success: a reader that finds this word after
    // the application ended mid-run sees a run that did not finish.
    properties_->set(kExitStatus, "running");
    writeToPackage();
}

void MLScheduledJobProperties::endSession() {
    if (!sessionOpen_) return;
    if (properties_) {
        properties_->set(kStopTimestamp, platform::plist::Date::now());
        writeToPackage();
    }
    sessionOpen_ = false;
    fileName_.reset();
    properties_.reset();
}

// Does nothing for attended runs or for the default settings package. Normalizing both paths makes
// "/a/./b" and "/a/b" compare equal without touching the disk. A failed write is logged and the
// run goes on.
void MLScheduledJobProperties::writeToPackage() {
    if (!fileName_ || !properties_) return;
    auto& settings = MLAppSettings::sharedSettings();
    if (!settings.isRunningUnAttended()) return;
    auto doc = ScheduledCopyServices::shared().currentDocumentPath();
    if (doc && fs::path(*doc).lexically_normal() == fs::path(settings.pathToDefaultSettings()).lexically_normal())
        return;
    if (auto r = platform::plist::writeFile(*fileName_, *properties_, platform::plist::Format::XML, 0644); !r)
        log().error("Unable to write the job properties " + *fileName_ + ": " + r.error().localizedDescription);
}

void MLScheduledJobProperties::finish(const char* exitStatus) {
    // The first ending wins: after "command failed" has closed the session, a later completion
    // notice changes nothing.
    if (!sessionOpen_) return;
    // endSession writes the dictionary and then drops it, so the word must be set first.
    if (properties_) properties_->set(kExitStatus, exitStatus);
    endSession();
}

void MLScheduledJobProperties::transcriptStart() { beginSession(); }
void MLScheduledJobProperties::transcriptComplete() { finish("normal"); }
void MLScheduledJobProperties::commandFailed() { finish("command failed"); }
void MLScheduledJobProperties::transcriptAborted() { finish("error"); }

void MLScheduledJobProperties::logPreFlightError(const std::string& message) {
    log().debug("logPreFlightError - error message = " + message);
    auto& services = ScheduledCopyServices::shared();
    // beginSession records the current log path, so the new log has to exist before it is called.
    services.newRunLog();
    beginSession();
    services.appendErrorAndCloseRunLog(message);
    finish("error");
}
