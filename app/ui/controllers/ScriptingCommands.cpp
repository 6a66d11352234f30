// The commands scripting clients send: run a settings package unattended,
// open, quit, the keys they read, eject a volume, an alert with a time-out
// and mount. Every wait here (on volumes, on the timed sheet, on the
// overwrite question) is a continuation on the main queue, so other clients'
// requests are answered meanwhile.
#include "app/session/runs/AuthTaskController.h"
#include "app/session/scripting/MLAppleScriptClient.h"
#include "app/session/scripting/MLAppleScriptClientQueue.h"
#include "app/session/scripting/ScriptingStatus.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLDocumentController.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "app/session/unattended/MLScheduledJobProperties.h"
#include "app/session/unattended/ScheduledCopyScans.h"
#include "app/ui/controllers/ExceptionReport.h"
#include "app/ui/controllers/MLDiskVolumeManager.h"
#include "app/ui/controllers/MLTimedAlertSheetController.h"
#include "app/ui/controllers/MainController.h"
#include "foundation/FileURL.h"
#include "foundation/Log.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLException.h"
#include "platform/Dispatch.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The logger is a function-local static, so it is built on first use and not during static
// initialization, when the logging code may not be set up yet.
const Log& runLog() {
    static const Log l = LogFactory::utility("handleRunScriptCommand");
    return l;
}

const Log& extensionLog() {
    static const Log l = LogFactory::delegate("MainController-ScritpingExtension");
    return l;
}

// Both throws for a missing settings document use this name.
constexpr const char* kInternalInconsistency = "NSInternalInconsistencyException";

// The client of the command now being handled goes into the client queue.
void enqueueCurrentClient() {
    // The client is looked up from the command being handled at this moment. Call this directly
    // from the handler, before any wait, because a later continuation may run while another
    // command, or none, is current.
    ScriptingStatus::enqueueClientWithClient(MLAppleScriptClient::clientForCurrentAppleScriptCommand());
}

// Runs `step`; an exception it throws is reported as every uncaught one is,
// and the command answers with an internal error carrying its reason.
template <class Step>
void guarded(const ScriptCommandPtr& command, Step&& step) {
    // Only what the step does before it returns is covered. Callbacks it leaves behind, such as
    // the one for the timed sheet, run outside this try block and must finish the command
    // themselves.
    try {
        step();
    } catch (...) {
        auto what = describeException(std::current_exception());
        reportUnhandledException(what);
        // The error goes on before finish(), which completes the command. Finishing here is needed
        // because the exception has cut off the step's own path to its completion.
        command->setScriptError(kScriptErrorInternal, what.description);
        command->finish();
    }
}

// A missing disk counts as not ready, so callers can pass a volume the settings do not have.
bool isReady(const std::shared_ptr<MLDisk>& disk) { return disk && disk->isReady(); }

// Compares by value, not by address, because the two sides come from different lists. A null disk
// or one of another kind fails the cast and matches nothing.
bool sameVolume(const MLDisk* disk, const MLDiskVolume& volume) {
    auto* v = dynamic_cast<const MLDiskVolume*>(disk);
    return v && *v == volume;
}

}  // namespace

// Validates and opens the settings, then waits for the volumes and hands over to
// runUsingScriptCommand. Every refusal before the wait sets a script error and finishes the
// command itself. Without a settings argument, the document already open is used.
void MainController::handleRunScriptCommand(const ScriptCommandPtr& command, const std::optional<ScriptValue>& settings,
                                            bool userInteraction) {
    auto& app = MLAppSettings::sharedSettings();
    // Both flags are set before the file is opened, so opening it already happens under them. They
    // are read again later: the first decides whether the overwrite question is asked, the second
    // whether a failed preflight counts as an unattended error.
    app.setShouldSuppressUserPrompts(!userInteraction);
    app.setIsRunningUnAttended(true);
    // Done before the argument is checked. While the client queue is not empty, a quit command is
    // put off instead of carried out.
    enqueueCurrentClient();

    std::string path;
    if (settings) {
        if (!settings->text) {
            const std::string text = "argument is not a file path string.";
            runLog().debug(text);
            command->setScriptError(kScriptErrorWrongArguments, text);
            command->finish();
            return;
        }
        path = *settings->text;
        // This text quotes the path as the client sent it. The message after a failed openFile
        // quotes the resolved one, with folder and extension added.
        const std::string notLoaded = fmt::format("The settings file {} does not exist or could not be loaded.", path);
        fs::path p(path);
        if (p.is_relative()) {
            // Only inside "Saved Settings": a way up out of it is refused.
            if (std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; })) {
                // Any ".." component is refused, even where the path would stay inside: "a/../b"
                // is turned down as "../b" is.
                runLog().debug(notLoaded);
                command->setScriptError(kScriptErrorWrongArguments, notLoaded);
                command->finish();
                return;
            }
            p = fs::path(app.pathToSavedSettings()) / p;
        }
        // A name without an extension gets the document type's first one. With "mlk" as that
        // extension, "nightly" would become "nightly.mlk" in the saved settings folder. Absolute
        // paths get the same treatment, and a path is left alone if the type has no extensions.
        if (p.extension().empty()) {
            auto extensions = documentController_->fileExtensionsFromType(MLSessionSettings::kDocumentType);
            if (!extensions.empty()) p += "." + extensions.front();
        }
        path = p.string();
        runLog().debug(fmt::format("Opening scheduled settings document \u201c{}\u201d", path));
        if (!openFile(path)) {
            const std::string text = fmt::format("The settings file {} does not exist or could not be loaded.", path);
            runLog().debug(text);
            command->setScriptError(kScriptErrorWrongArguments, text);
            command->finish();
            return;
        }
    }
    // The ten seconds are a fixed point in time, not a count of tries. The path is captured only
    // for the error text; the continuation asks for the document again.
    waitForScheduledVolumes(std::chrono::steady_clock::now() + std::chrono::seconds(10), [this, command, path] {
        guarded(command, [&] {
            // A missing document does not shorten the wait, so this is reached only once the
            // deadline has passed. The throw becomes an internal script error in guarded.
            if (!document())
                throw MLException(kInternalInconsistency,
                                  fmt::format("Internal error - scheduled settings {} not loaded", path));
            runUsingScriptCommand(command, [this, command] {
                // The error flag is read after the run or its refusal, so preflightFailed has to
                // set it before this continuation is called. finish() comes last, once any script
                // error is in place.
                if (errorOccurredDuringUnAttendedSession() && showScheduledJobs) showScheduledJobs();
                command->finish();
            });
        });
    });
}

// Looks at once, then again every second until both volumes are ready or the deadline is reached.
// The continuation is not told which of the two happened, so it has to check the volumes itself.
// With ten seconds allowed, the checks fall at about 0, 1, 2 and so on up to 10 seconds.
void MainController::waitForScheduledVolumes(std::chrono::steady_clock::time_point deadline,
                                             std::function<void()> then) {
    // Fetched on each round, since the open document and its volumes can change between two
    // checks.
    auto d = document();
    if ((d && isReady(d->sourceVolume()) && isReady(d->targetVolume())) ||
        std::chrono::steady_clock::now() >= deadline) {
        then();
        return;
    }
    // The timer can outlive the controller, so the weak pointer is tested before "this" is used.
    // If the controller is gone, the continuation is dropped without being called. The lambda is
    // mutable so that it can move the continuation into the next round.
    platform::dispatch::Queue::main().after(
        std::chrono::seconds(1), [this, alive = std::weak_ptr(alive_), deadline, then = std::move(then)]() mutable {
            if (alive.lock()) waitForScheduledVolumes(deadline, std::move(then));
        });
}

// Shared ending for runs that fail their checks. Call it before the completion, which reads the
// error flag set here.
void MainController::preflightFailed() {
    setStatusWord(::statusWord("Err "));
    // Assigns the flag in both directions: outside an unattended run, this clears it.
    setErrorOccurredDuringUnAttendedSession(MLAppSettings::sharedSettings().isRunningUnAttended());
    platform::Notification n;
    n.name = "kMLPreflightChecksFailedNotification";
    // Queued for idle time, so observers are not called from inside the failing check.
    platform::NotificationCenter::defaultCenter().enqueue(std::move(n), platform::PostingStyle::WhenIdle);
}

// Checks everything that can stop the run, then shows the countdown sheet and perhaps the
// overwrite question before starting. A refusal calls the completion before returning; otherwise
// it is called from a sheet callback. A missing document throws instead and never reaches the
// completion, so the caller must catch it.
void MainController::runUsingScriptCommand(const ScriptCommandPtr& command, std::function<void()> then) {
    setStatusWord(::statusWord("Busy"));
    if (view_) view_->showInformationView(0);
    if (!jobProperties_) jobProperties_ = std::make_unique<MLScheduledJobProperties>();
    auto d = document();
    if (!d) throw MLException(kInternalInconsistency, "No settings document associated with MainWindowController");

    // Captures by reference, so it may be used only while this function runs and before the
    // completion is moved into the sheet callback. The script error is set first because the
    // completion finishes the command.
    auto refuse = [&](const std::string& text) {
        command->setScriptError(kScriptErrorWrongArguments, text);
        jobProperties_->logPreFlightError(text);
        preflightFailed();
        then();
    };
    const std::string cannotFind = localizedString("MLscheduleApplicationCanNotFindVolume");
    // The name recorded in the settings wins, since a volume that is not attached may have no disk
    // object to ask. With "Backup" recorded and no disk, the message still says "Backup"; with
    // neither, the name is empty.
    auto nameOf = [](const std::optional<std::string>& recorded, const std::shared_ptr<MLDisk>& disk) {
        return recorded ? *recorded : disk ? disk->name() : std::string();
    };
    // Checked again although the wait has just looked, because the wait also ends when its time is
    // up.
    if (!isReady(d->sourceVolume()))
        return refuse(stringWithFormat(cannotFind,
                                       {localizedString("Source"), nameOf(d->sourceVolumeName(), d->sourceVolume())}));
    const auto target = d->targetVolume();
    // A disk-image file counts as present: the run makes or attaches it.
    if (!target || (!dynamic_cast<const MLDiskImageFile*>(target.get()) && !target->isReady()))
        return refuse(stringWithFormat(cannotFind, {localizedString("Target"), nameOf(d->targetVolumeName(), target)}));
    // Without the privileged helper's set-user-ID state the run is refused here, before the user
    // sees any countdown.
    if (!AuthTaskController::sharedTask().isSUID()) return refuse(localizedString("MLscheduleApplicationNotUnlocked"));
    for (const auto& volume :
         ScheduledCopyScans::scheduledCopyVolumesThatRequireAPFSConversion(MLAppSettings::sharedSettings()))
        if (volume && sameVolume(target.get(), *volume)) {
            // Only a conversion entry for this run's own target stops it; other volumes waiting
            // for conversion do not matter, and null entries are skipped.
            const std::string name = nameOf(d->targetVolumeName(), target);
            return refuse(
                stringWithFormat(localizedString("MLscheduleApplicationTargetRequiresConversion"), {name, name}));
        }

    // Comes after the cheaper checks and before the sheet, so the user is not asked about a run
    // that cannot start. The detailed reason goes to the debug log, while the job log gets a fixed
    // sentence.
    if (auto prepared = copyRun()._prepareToRunTranscript(); !prepared) {
        if (!prepared.error().empty()) runLog().debug(prepared.error());
        jobProperties_->logPreFlightError("A preflight error prevented successful execution");
        preflightFailed();
        then();
        return;
    }

    // A clock set on the controller replaces the system one, which lets the countdown be driven
    // without real time passing.
    auto sheet = MLTimedAlertSheetController::initWithMessageText(
        localizedString("shouldPerformAutomaticRun"), timedAlertClock_ ? timedAlertClock_ : TimedAlertClock::system());
    sheet->setDefaultButton("Cancel");
    sheet->setTimeout(10);
    sheet->beginSheetModalForWindow(
        view_ ? view_->windowHandle() : nullptr,
        [this, alive = std::weak_ptr(alive_), command, then = std::move(then)](long response) {
            // The sheet may close after the controller is gone. Nothing is touched then, and the
            // completion is not called.
            if (!alive.lock()) return;
            // Only response 1 stops the run; every other value goes on to the overwrite check.
            if (response == 1) {
                command->setScriptError(kScriptErrorUserCanceled, "User canceled automatic copy");
                setStatusWord(::statusWord("Idle"));
                then();
                return;
            }
            auto& app = MLAppSettings::sharedSettings();
            // The question needs both conditions: the setting asks for it and prompts are allowed.
            // A run sent with userInteraction false has prompts suppressed, so it starts here
            // without asking even when confirmation is switched on.
            if (!app.shouldConfirmTargetOverwrite() || app.shouldSuppressUserPrompts()) {
                copyRun()._runTranscript();
                then();
                return;
            }
            // The weak pointer is taken afresh because the controller can also go away while this
            // second question is open.
            _confirmOverwrite([this, alive = std::weak_ptr(alive_), then](bool confirmed) {
                if (!alive.lock()) return;
                if (confirmed)
                    copyRun()._runTranscript();
                else
                    setStatusWord(::statusWord("Idle"));
                then();
            });
        });
}

// Opens the files in order and stops at the first failure; those already opened stay open, and an
// empty list does nothing. There is no wait, and finish() is not called here, in contrast to the
// run and the alert.
void MainController::interceptAndHandleOpenScriptCommand(const ScriptCommandPtr& command,
                                                         const std::vector<std::string>& files) {
    auto client = MLAppleScriptClient::clientForCurrentAppleScriptCommand();
    extensionLog().debug(fmt::format("Open command received from {} ", client ? client->description() : ""));
    for (const auto& file : files) {
        // A file URL or an absolute path; the folders a relative one would be
        // taken in are the caller's business, not the application's.
        std::optional<std::string> path;
        // A relative name such as "nightly" leaves the path unset and is answered with an error,
        // although the run command would look for it in the saved settings folder.
        if (file.starts_with("file:") || file.starts_with("/"))
            path = MLAppleScriptClient::settingsPathForArgument(file, "");
        if (!path || !openFile(*path)) {
            command->setScriptError(kScriptErrorWrongArguments, fmt::format("The file {} could not be opened.", file));
            return;
        }
    }
}

void MainController::interceptAndHandleQuitScriptCommand(const ScriptCommandPtr& command) {
    // The queue has to be tested before this command's own client is added, or it would never be
    // found empty.
    if (MLAppleScriptClientQueue::shared().isEmpty()) {
        extensionLog().debug("Respecting immediate quit because there aren\u2018t any scheduled copies running");
        handleQuitScriptCommand(command->description());
        return;
    }
    // Kept as the deferred quit until the queue is empty.
    enqueueCurrentClient();
}

void MainController::handleQuitScriptCommand(const ScriptCommandDescription&) {
    // After the sender has its answer.
    platform::dispatch::Queue::main().async([this, alive = std::weak_ptr(alive_)] {
        if (alive.lock()) _quit();
    });
}

// Has a side effect: for the two keys it knows, the asking client joins the client queue. Other
// keys return false and change nothing.
bool MainController::delegateHandlesKey(const std::string& key) {
    if (key != "appStatus" && key != "currentSettingsDocument") return false;
    enqueueCurrentClient();
    return true;
}

std::optional<std::string> MainController::currentSettingsDocument() {
    auto d = document();
    if (!d) return std::nullopt;
    return d->fileName();
}

// Takes an absolute mount path. A relative one such as "Backup" is never looked up and gets the
// same answer as a path where nothing is mounted.
void MainController::ejectDiskVolumeCommand(const ScriptCommandPtr& command, const ScriptValue& volume) {
    if (!volume.text) {
        command->setScriptError(kScriptErrorWrongArguments,
                                fmt::format("The argument {} is not a disk volume or mount path.", volume.description));
        return;
    }
    MLDiskVolume::Ptr mounted;
    if (fs::path(*volume.text).is_absolute())
        mounted = MLDiskVolume::initWithVolumePath(FileURL::directory(*volume.text));
    if (!mounted) {
        command->setScriptError(kScriptErrorWrongArguments,
                                fmt::format("The mount path {} is not currently a mounted volume.", *volume.text));
        return;
    }
    MLDiskVolumeManager::sharedDiskVolumeManager().safelyEjectDiskVolume(*mounted);
}

void MainController::ejectSettingsVolumeCommand(const ScriptCommandPtr& command, const std::string& which) {
    // The key is checked first because the choice below treats anything other than "sourceVolume"
    // as the target.
    if (which != "sourceVolume" && which != "targetVolume") {
        command->setScriptError(kScriptErrorWrongArguments,
                                fmt::format("The argument {} is not a disk volume or mount path.", which));
        return;
    }
    auto d = document();
    auto disk = d ? (which == "sourceVolume" ? d->sourceVolume() : d->targetVolume()) : nullptr;
    // The pointer is borrowed from "disk", which has to stay in scope until the eject call
    // returns. No document, no disk and a disk that is not a volume all end up null here; the
    // message then tells only the first case from the others.
    auto* volume = dynamic_cast<const MLDiskVolume*>(disk.get());
    if (!volume) {
        command->setScriptError(kScriptErrorNoSuchObject, d ? fmt::format("The current settings have no {}.", which)
                                                            : std::string("No settings document is open."));
        return;
    }
    MLDiskVolumeManager::sharedDiskVolumeManager().safelyEjectDiskVolume(*volume);
}

void MainController::alertUserWithTimeoutCommand(const ScriptCommandPtr& command, const std::string& message,
                                                 const std::string& defaultButton, const std::string& alternateButton,
                                                 int timeout) {
    auto d = document();
    // Symbols in the message are filled in from the open settings; without a document the text is
    // shown as it was sent.
    auto sheet = MLTimedAlertSheetController::initWithMessageText(
        d ? d->replaceSymbolsInString(message) : message,
        timedAlertClock_ ? timedAlertClock_ : TimedAlertClock::system());
    if (!defaultButton.empty()) sheet->setDefaultButton(defaultButton);
    if (!alternateButton.empty()) sheet->setAlternateButton(alternateButton);
    // No time-out, or none that could run: ten seconds.
    sheet->setTimeout(timeout > 0 ? timeout : 10);
    // Captures the command alone, so the answer does not depend on the controller still being
    // there. Response 0 gives false and any other value true; the result must be set before
    // finish().
    sheet->beginSheetModalForWindow(view_ ? view_->windowHandle() : nullptr, [command](long response) {
        command->setResult(response != 0);
        command->finish();
    });
}

// Every path through this command ends in a script error and nothing is mounted. The checks only
// decide which error the client gets.
void MainController::mountDiskVolumeCommand(const ScriptCommandPtr& command, const ScriptValue& device) {
    if (!device.text) {
        command->setScriptError(kScriptErrorWrongArguments, "The BSD device argument must be a /dev/disk?s?? string");
        return;
    }
    struct stat st {};
    // Only ENOENT means the device does not exist. Other failures, such as EACCES, go on to the
    // general answer below. errno is read only after stat has failed, since it means nothing after
    // a success.
    if (::stat(device.text->c_str(), &st) != 0 && errno == ENOENT) {
        command->setScriptError(kScriptErrorWrongArguments,
                                fmt::format("The BSD device {} does not exist.", *device.text));
        return;
    }
    log_.default_(fmt::format("Request to mount device: {}\n", *device.text));
    command->setScriptError(
        kScriptErrorCannotHandle,
        fmt::format("The target volume for device {} must be mounted before scheduled copies on Mountain Lion.",
                    *device.text));
}
