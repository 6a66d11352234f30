/*
 * Holds one copy plan as a property list dictionary, with the volumes, the scheduled job and the
 * snapshot choice kept beside it as live objects. Loading parses the package's settings file,
 * reconciles its job with the user's crontab and fills missing keys with defaults; writing folds
 * the volumes and the job back into the dictionary. Most setters pass through observedSet, which,
 * once observing is on, logs the change, marks the document edited and queues a notification.
 * Observing starts after a successful load and ends on close.
 */
#include "app/session/settings/MLSessionSettings.h"

#include "app/session/cron/MLCrontab.h"
#include "app/session/documents/DocumentControllerBase.h"
#include "app/session/ports/AlertPresenter.h"
#include "app/session/ports/VolumeRegistry.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLException.h"
#include "foundation/MLPathUtilities.h"
#include "foundation/MLSnapshot.h"
#include "platform/KeyedArchive.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemPaths.h"
#include "platform/Task.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <algorithm>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;
using platform::plist::Data;
using platform::plist::Dict;
using platform::plist::Value;

namespace {

// Guards gCrontabReader, which is copied under the lock and called outside it.
std::mutex gCrontabMutex;
// When set, replaces the shared crontab as the source of jobs for readUserCrontab.
MLSessionSettings::CrontabReader gCrontabReader;

// Text for the change log. The exact result "(null)" matters, since observedChange writes no log
// line for a new value that reads so.
std::string describe(const Value& v) {
    if (v.isNone()) return "(null)";
    if (v.isString()) return v.asString();
    if (v.isBool()) return v.asBool() ? "1" : "0";
    if (v.isInteger()) return std::to_string(v.asInt());
    return platform::plist::toOpenStep(v);
}

std::string describeDisk(const MLSessionSettings::Disk& d) { return d ? d->name() : std::string("(null)"); }

}  // namespace

// --- Creation ---

MLSessionSettings::MLSessionSettings(const std::string& type)
    : Document(type), packageWrapper_(FileWrapper::directory()), log_(LogFactory::setting("MLUserSettings")) {}

MLSessionSettings::~MLSessionSettings() { tearDownDocumentKeyObserving(); }

// Built anew on each call because the copy script comes from the application settings. There are
// no volume keys, so their absence means that nothing was chosen. Version 0 stands until the first
// write stamps kClassVersion.
Dict MLSessionSettings::defaultValues() {
    return Dict{
        {"MLcopyScript", MLAppSettings::sharedSettings().defaultCopyScript()},
        {"MLcopyMode", 0},
        {"MLshouldCopyACLs", true},
        {"MLshouldRepairSourcePermissions", false},
        {"MLshouldCreateASRimage", false},
        {"MLASRimageFile", ""},
        {"MLASRimageFileFormat", "UDRO"},
        {"MLshouldInstallPackage", false},
        {"MLinstallerPackage", ""},
        {"MLshouldInvokeBeforeCopyScript", false},
        {"MLbeforeCopyScript", ""},
        {"MLshouldInvokeSiteCustomizationScript", false},
        {"MLsiteCustomizationScript", ""},
        {"MLuponSuccessAction", 0},
        {"MLScheduledJob", Value::data(platform::KeyedArchiver::archivedDataWithRootObject(MLCronJob()))},
        {"MLshouldRunAtScheduledTime", false},
        {"MLRunOnMount", false},
        {"MLIgnoreMissingVolume", false},
        {"MLSessionSettingsVersion", 0},
    };
}

// Stored values win, even false or empty ones, and only absent keys are added. A file holding just
// MLcopyMode = 2 keeps the 2 and gains MLshouldCopyACLs = true along with the other defaults.
Dict MLSessionSettings::mergeWithDefaultValues(const Dict& d) {
    Dict out = d;
    for (const auto& e : defaultValues())
        if (!out.contains(e.key)) out.set(e.key, e.value);
    return out;
}

// Observing stays off here, so setters on a new document neither mark it edited nor notify until
// setUpDocumentKeyObserving is called.
MLSessionSettings::Ptr MLSessionSettings::initWithType(const std::string& type) {
    Ptr doc(new MLSessionSettings(type));
    doc->settings_ = defaultValues();
    doc->scheduledJob_ = MLCronJob();
    return doc;
}

MLSessionSettings::Ptr MLSessionSettings::initWithContentsOfFile(const std::string& path, const std::string& type) {
    Ptr doc(new MLSessionSettings(type));
    doc->log_.debug("initWithContentsOfFile - path: " + path);
    if (type == kDocumentType) {
        fs::path logs = fs::path(path) / kLogsFolderName;
        // Trimming comes before the read, so the package is loaded with its log folder already
        // reduced to ten run logs, three diagnostics files and no offendingCommand files.
        pruneOlderFilesAtPath(logs.string(), "mllog", 10);
        pruneOlderFilesAtPath(logs.string(), "diagnostics", 3);
        pruneOlderFilesAtPath(logs.string(), "offendingCommand", 0);
    }
    // The name must be set before reading, because loadDataRepresentation derives the crontab
    // command from it.
    doc->setFileName(path);
    doc->readPath_ = path;
    if (!doc->readFromFile(path, type)) return nullptr;
    // Switched on only after the load succeeded, so reading does not count as an edit.
    doc->setUpDocumentKeyObserving();
    // The default settings become a document without a name. path() still leads back to their
    // file, so they can be saved, while isUsingDefaultSettingsDocument recognises them by the
    // missing name.
    if (fs::path(path).lexically_normal() ==
        fs::path(MLAppSettings::sharedSettings().pathToDefaultSettings()).lexically_normal())
        doc->setFileName(std::nullopt);
    return doc;
}

// Deletes the files of one extension that were written longest ago. With 12 logs and keeping = 10,
// the sorted entries 0 and 1 go; with keeping = 0 all matches are tried. A missing folder yields
// no entries, and a failed removal is ignored.
void MLSessionSettings::pruneOlderFilesAtPath(const std::string& folder, const std::string& extension, size_t keeping) {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != "." + extension) continue;
        std::error_code e2;
        // If the time can't be read, last_write_time returns the smallest time value, so such a
        // file sorts as the oldest and is removed first.
        files.push_back({fs::last_write_time(it->path(), e2), it->path()});
    }
    // Besides ending early, this keeps the unsigned subtraction below from wrapping, as 3 - 10
    // would.
    if (files.size() <= keeping) return;
    std::sort(files.begin(), files.end());
    for (size_t i = 0; i < files.size() - keeping; ++i) {
        std::error_code e3;
        fs::remove(files[i].second, e3);
    }
}

// --- Reading ---

bool MLSessionSettings::loadFileWrapperRepresentation(const FileWrapper::Ptr& wrapper, const std::string& type) {
    if (!wrapper) return false;
    if (type != kDocumentType) return Document::loadFileWrapperRepresentation(wrapper, type);
    auto child = wrapper->wrapperForKey(kSessionSettingsFileName);
    if (!child || !child->isRegularFile()) {
        log_.error(fmt::format("Unable to read session settings: {} due to error: {}", readPath_,
                               "the package holds no session settings"));
        return false;
    }
    // The wrapper is adopted only after its settings were accepted, so a failed load leaves the
    // former package contents in place.
    if (!loadDataRepresentation(child->regularFileContents(), type)) return false;
    // The settings entry is taken out because each write supplies a new one. The other entries
    // stay in the wrapper and go back into the package on saving.
    wrapper->removeWrapperForKey(kSessionSettingsFileName);
    packageWrapper_ = wrapper;
    return true;
}

// An empty list means the crontab was read and has no jobs, whereas nullopt means it could not be
// read. loadDataRepresentation relies on the difference: only the first may switch a schedule off.
std::optional<std::vector<MLCronJob>> MLSessionSettings::readUserCrontab() {
    CrontabReader reader;
    {
        // The function is copied so that the lock isn't held while it runs; a reader that itself
        // calls setCrontabReader would otherwise block.
        std::lock_guard lk(gCrontabMutex);
        reader = gCrontabReader;
    }
    if (reader) return reader();
    // The application's in-memory crontab, read once and kept in step with its writes.
    auto& crontab = MLCrontab::sharedUserCrontab();
    if (!crontab.isReadable()) return std::nullopt;
    return crontab.scheduledJobs();
}

// An empty function brings back the shared crontab.
void MLSessionSettings::setCrontabReader(CrontabReader reader) {
    std::lock_guard lk(gCrontabMutex);
    gCrontabReader = std::move(reader);
}

// Replaces the document's state with the parsed settings. Data that is no dictionary is refused
// before any field is touched. For the schedule, the crontab has the last word over the job stored
// in the package.
bool MLSessionSettings::loadDataRepresentation(const std::string& data, const std::string& /*type*/) {
    log_.debug("loadDataRepresentation - path: " + readPath_);
    auto parsed = platform::plist::parse(std::string_view(data));
    if (!parsed || !parsed->isDict()) {
        log_.error(
            fmt::format("Unable to read session settings: {} due to error: {}", readPath_,
                        parsed ? std::string("the settings are no dictionary") : parsed.error().localizedDescription));
        return false;
    }
    Dict d = parsed->asDict();
    // With the cached job gone, scheduledJob() unpacks the stored data on demand unless a crontab
    // line is found below.
    scheduledJob_.reset();
    if (const Value* job = d.find("MLScheduledJob"); job && job->isData()) {
        const auto& bytes = job->asData();
        auto archived = platform::KeyedUnarchiver::unarchivedObjectOfClass<MLCronJob>(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // When the stored job can't be unpacked, the crontab isn't consulted and both the data and
        // the schedule flag stay as read.
        if (archived) {
            std::optional<MLCronJob> found;
            auto jobs = readUserCrontab();
            if (!jobs)
                log_.error("loadDataRepresentation - the crontab could not be listed; the stored schedule of " +
                           readPath_ + " is kept as it is");
            if (jobs) {
                // Without a file name the command is empty, and the search goes by job name alone.
                std::string command = fileName() ? scheduledJobCommandForSettings(*fileName()) : std::string();
                // Only schedule lines can be a package's job (a comment's name is "unknown" too).
                std::erase_if(*jobs, [](const MLCronJob& j) { return j.type() != MLCronJob::kScheduleLine; });
                for (const auto& j : *jobs)
                    if (!command.empty() && j.command() == command) {
                        found = j;
                        break;
                    }
                if (!found)
                    for (const auto& j : *jobs)
                        if (j.name() == archived->name()) {
                            found = j;
                            break;
                        }
            }
            // A found line updates the cached job and the archived copy together so that they
            // agree. It does not turn MLshouldRunAtScheduledTime on; that flag keeps its stored
            // value.
            if (found) {
                scheduledJob_ = *found;
                d.set("MLScheduledJob", Value::data(platform::KeyedArchiver::archivedDataWithRootObject(*found)));
            } else if (jobs) {
                // The crontab was read and has no line of this package.
                d.set("MLshouldRunAtScheduledTime", false);
            }
        }
    }
    // The names are held apart from the volume objects, so a volume that is not at hand can still
    // be named.
    sourceVolumeName_ =
        d.contains("MLsourceVolumeName") ? std::optional(d["MLsourceVolumeName"].asString()) : std::nullopt;
    targetVolumeName_ =
        d.contains("MLtargetVolumeName") ? std::optional(d["MLtargetVolumeName"].asString()) : std::nullopt;
    // Volumes are not looked up here. Their stored references remain in settings_, and the objects
    // stay null until a setter supplies them.
    sourceVolume_.reset();
    targetVolume_.reset();
    settings_ = mergeWithDefaultValues(d);
    // Dropped with the settings it was made under, as observedChange does on a change.
    symbolTable_.reset();
    return true;
}

// --- Writing ---

std::optional<std::string> MLSessionSettings::dataRepresentationOfType(const std::string& /*type*/) {
    // All work is done on a copy that replaces settings_ only after encoding succeeded, so an
    // exception on the way leaves the document's values as they were.
    Dict copy = settings_;
    copy.set("MLSessionSettingsVersion", kClassVersion);
    // Writes a volume as its GUID string and an image file as bookmark data, so the value's type
    // tells the two apart. A null disk leaves the reference that was loaded. A volume without a
    // GUID stops the write by exception, while an image without a bookmark is only logged.
    auto store = [&](const Disk& disk, const char* key, const char* which) {
        if (!disk) return;
        if (auto* volume = dynamic_cast<MLDiskVolume*>(disk.get())) {
            auto guid = VolumeRegistry::shared().GUIDStringForVolume(*volume);
            if (!guid)
                throw MLException(fmt::format("No GUID entry for {} volume", which),
                                  fmt::format("Internal error - unable to find GUID entry for volume {}, UUID: {}",
                                              volume->name(), volume->volumeUUIDString().value_or("(null)")));
            copy.set(key, *guid);
        } else if (auto* image = dynamic_cast<MLDiskImageFile*>(disk.get())) {
            if (auto bm = image->bookmark()) {
                copy.set(key, Value(Data(*bm)));
            } else {
                // Without a bookmark the loaded reference stays, so the package keeps its image.
                log_.error(fmt::format("Unable to make bookmark data of the {} image {}", which, image->description()));
            }
        }
    };
    store(sourceVolume_, "MLSourceVolume", "source");
    log_.debug("dataRepresentationOfType - sourceVolume: " + describeDisk(sourceVolume_));
    store(targetVolume_, "MLTargetVolume", "target");
    log_.debug("dataRepresentationOfType - targetVolume: " + describeDisk(targetVolume_));
    // The two keys differ only in the case of one letter. The small-letter key goes only when the
    // other is present, so a package that has just the former doesn't lose its reference.
    if (copy.contains("MLsourceVolume") && copy.contains("MLSourceVolume")) copy.erase("MLsourceVolume");
    if (copy.contains("MLtargetVolume") && copy.contains("MLTargetVolume")) copy.erase("MLtargetVolume");
    if (sourceVolumeName_) copy.set("MLsourceVolumeName", *sourceVolumeName_);
    if (targetVolumeName_) {
        copy.set("MLtargetVolumeName", *targetVolumeName_);
        copy.set("MLtargetVolumeIsUnmountable", targetVolumeIsUnmountable());
    }
    log_.debug("dataRepresentationOfType - MLsourceVolumeName: " + sourceVolumeName_.value_or("(null)"));
    log_.debug("dataRepresentationOfType - MLtargetVolumeName: " + targetVolumeName_.value_or("(null)"));
    // Only a cached job is archived. Otherwise the stored data passes through untouched, including
    // data that could not be unpacked.
    if (scheduledJob_)
        copy.set("MLScheduledJob", Value::data(platform::KeyedArchiver::archivedDataWithRootObject(*scheduledJob_)));
    std::string xml = platform::plist::toXML(Value(copy));
    if (xml.empty()) throw MLException("Unable to encode session settings...", "empty encoding");
    // From here the dictionary in memory equals what was encoded, including the new version and
    // volume references. The setters are bypassed, so no change is announced.
    settings_ = std::move(copy);
    return xml;
}

FileWrapper::Ptr MLSessionSettings::fileWrapperRepresentationOfType(const std::string& type) {
    if (type != kDocumentType) return Document::fileWrapperRepresentationOfType(type);
    auto data = dataRepresentationOfType(type);
    if (!data) return nullptr;
    // The wrapper is kept between writes so that entries this class doesn't know about survive.
    if (!packageWrapper_) packageWrapper_ = FileWrapper::directory();
    packageWrapper_->setWrapperForKey(FileWrapper::regularFile(std::move(*data)), kSessionSettingsFileName);
    std::error_code ec;
    // Logs are read from disk again because runs may have added some since the package was loaded.
    // If that read fails, the entry already in the wrapper stays. path() is used so that the
    // default document's logs are included too.
    fs::path logs = fs::path(path()) / kLogsFolderName;
    if (fs::is_directory(logs, ec)) {
        if (auto w = FileWrapper::readFromPath(logs)) packageWrapper_->setWrapperForKey(*w, kLogsFolderName);
    }
    // The properties file is likewise taken from disk, but only for a document with a name.
    if (fileName()) {
        fs::path props = fs::path(*fileName()) / kJobPropertiesFileName;
        if (fs::exists(props, ec)) {
            if (auto w = FileWrapper::readFromPath(props))
                packageWrapper_->setWrapperForKey(*w, kJobPropertiesFileName);
        }
    }
    return packageWrapper_;
}

bool MLSessionSettings::writeToFile(const std::string& path, const std::string& type) {
    if (!Document::writeToFile(path, type.empty() ? fileType() : type)) return false;
    // This comes after the package has been written, since the synopsis goes into a file inside
    // it. An empty type stands for the document's own type in both steps.
    if ((type.empty() ? fileType() : type) == kDocumentType) writeJobPropertiesSynopsis(path);
    return true;
}

// Changes just the synopsis key and keeps other readable properties. With no schedule and no file
// nothing is created; with no schedule and an existing file only the key is removed. A failed
// write throws, at a point where the package itself is already on disk.
void MLSessionSettings::writeJobPropertiesSynopsis(const std::string& packagePath) {
    fs::path file = fs::path(packagePath) / kJobPropertiesFileName;
    std::error_code ec;
    bool exists = fs::exists(file, ec);
    Dict props;
    if (exists) {
        if (auto v = platform::plist::readFile(file); v && v->isDict()) props = v->asDict();
    }
    if (isScheduled()) {
        props.set("MLScheduledJobSynopsis", scheduledJobSynopsis());
    } else {
        if (!exists) return;
        props.erase("MLScheduledJobSynopsis");
    }
    if (!platform::plist::writeFile(file, Value(props)))
        throw MLException("MLAppleScriptJobCacheError",
                          "Unable to cache scheduled job synopsis, file=" + file.string());
}

// Gives the default document a place to be saved, although it has no file name.
std::string MLSessionSettings::path() const {
    if (fileName()) return *fileName();
    return MLAppSettings::sharedSettings().pathToDefaultSettings();
}

std::string MLSessionSettings::saveFolder() const { return MLAppSettings::sharedSettings().pathToSavedSettings(); }

// --- Closing ---

void MLSessionSettings::close() {
    log_.info("close() " + displayName());
    // Observing ends first, so nothing the base class does while closing can mark the document
    // edited or announce a change. Repeating the call has no further effect, as it only clears a
    // flag.
    tearDownDocumentKeyObserving();
    Document::close();
}

// Answers through the callback, either at once or after a sheet. A named document is put to the
// user unless prompts are suppressed; otherwise it is saved directly.
void MLSessionSettings::canCloseDocumentWithDelegate(CloseCallback callback) {
    // Edits count only once both volumes are chosen. An edited plan with just a source, for
    // example, is allowed to close without a question and without being saved.
    if (!(isDocumentEdited() && sourceVolume_ && targetVolume_)) {
        if (callback) callback(*this, true);
        return;
    }
    auto& app = MLAppSettings::sharedSettings();
    if (fileName() && !app.shouldSuppressUserPrompts()) {
        AlertRequest r;
        r.style = AlertStyle::Warning;
        r.messageText = stringWithFormat(localizedString("shouldSaveNamedSessionSettingsTitle"), {displayName()});
        r.informativeText = localizedString("shouldSaveInformativeText");
        r.buttons = {localizedString("Save"), localizedString("Don't Save"), localizedString("Cancel")};
        r.window = windowForSheet();
        // The sheet's handler outlives this call, so it needs its own share in the document.
        auto self = std::static_pointer_cast<MLSessionSettings>(shared_from_this());
        AlertPresenter::shared().beginSheet(r, [self, callback](long response) {
            if (response == kAlertFirstButtonReturn) {
                // The callback receives didSave, not true, so a save that fails or is abandoned
                // keeps the document open.
                self->saveDocumentWithDelegate([callback](Document& d, bool didSave) {
                    if (callback) callback(d, didSave);
                });
            } else if (response == kAlertSecondButtonReturn) {
                if (callback) callback(*self, true);
            } else {
                if (callback) callback(*self, false);
            }
        });
        return;
    }
    // The hidden default document (or no one to ask): saved without a question.
    if (!writeToFile(path(), fileType())) return;  // stays open; the callback is not called
    // Reached only after a successful write, so a failed one leaves the document marked as edited.
    updateChangeCount(ChangeType::Cleared);
    if (callback) callback(*this, true);
}

// --- Plain accessors ---

void MLSessionSettings::setStored(const std::string& key, Value v) { settings_.set(key, std::move(v)); }

// Compares what the getter answers before and after the change, not what is stored. In run mode 2,
// for instance, copyMode() answers 0 both times, so storing another mode counts as no change.
template <class Get, class Set>
void MLSessionSettings::observedSet(const std::string& key, Get get, Set set) {
    // With observing off the value is simply set: no log line, no remembered volume name, no edit
    // mark and no notification.
    if (!observing_) {
        set();
        return;
    }
    auto before = get();
    set();
    auto after = get();
    // The branch is chosen at compile time from the getter's type, because disks, snapshots and
    // jobs need their own text and can't be wrapped in a property list value.
    if constexpr (std::is_same_v<decltype(before), Disk>) {
        observedChange(key, describeDisk(before), describeDisk(after), before == after);
    } else if constexpr (std::is_same_v<decltype(before), std::shared_ptr<MLSnapshot>>) {
        auto d = [](const std::shared_ptr<MLSnapshot>& s) { return s ? s->id() : std::string("(null)"); };
        // Snapshots are the same if their ids match, so choosing another object for the same
        // snapshot is no change.
        bool equal = (!before && !after) || (before && after && before->id() == after->id());
        observedChange(key, d(before), d(after), equal);
    } else if constexpr (std::is_same_v<decltype(before), MLCronJob>) {
        observedChange(key, before.description(), after.description(), before == after);
    } else {
        observedChange(key, describe(Value(before)), describe(Value(after)), before == after);
    }
}

// Receives the finished comparison from observedSet. Logging and the volume names come before the
// equality test and so happen even for an equal value; the steps after it are for real changes.
void MLSessionSettings::observedChange(const std::string& key, const std::string& oldText, const std::string& newText,
                                       bool equal) {
    if (newText != "(null)") log_.default_(fmt::format("setting changed: {} = {} from \n{}", key, newText, oldText));
    // A volume that is cleared or has no name leaves the last known name in place.
    if (key == "sourceVolume" && sourceVolume_ && !sourceVolume_->name().empty())
        sourceVolumeName_ = sourceVolume_->name();
    if (key == "targetVolume" && targetVolume_ && !targetVolume_->name().empty())
        targetVolumeName_ = targetVolume_->name();
    if (equal) return;
    updateChangeCount(ChangeType::Done);
    // Cleared before the notification is queued, so observers can't be served the table of the
    // former settings.
    symbolTable_.reset();
    publishSettingsChangedNotification();
    // The snapshot choice is never stored, so it never leaves the document edited.
    if (key == "copyFromSnapshot") updateChangeCount(ChangeType::Undone);
}

std::string MLSessionSettings::copyScript() const { return settings_["MLcopyScript"].asString(); }
// As in the other setters that take an optional, nullopt is stored as an empty string, so the key
// stays present.
void MLSessionSettings::setCopyScript(const std::optional<std::string>& v) {
    observedSet(
        "copyScript", [&] { return copyScript(); }, [&] { setStored("MLcopyScript", v.value_or("")); });
}

// Run modes 2 and 3 force the answer to 0 without touching the stored mode, which shows again when
// the run mode changes. The run mode comes from the current copy setup, so the answer can change
// without a setter being called.
long MLSessionSettings::copyMode() const {
    int mode = MLAppSettings::sharedSettings().runMode();
    if (mode == 2 || mode == 3) return 0;
    return long(settings_["MLcopyMode"].intOr(0));
}

void MLSessionSettings::setCopyMode(long v) {
    // Accepts 0 to 3 and throws before anything is stored or announced.
    if (v < 0 || v >= 4) throw MLException("NSInternalInconsistencyException", fmt::format("Invalid copyMode = {}", v));
    observedSet(
        "copyMode", [&] { return int64_t(copyMode()); }, [&] { setStored("MLcopyMode", int64_t(v)); });
}

// A missing value means true here, in line with defaultValues(), whereas the other switches with a
// visible fallback use false.
bool MLSessionSettings::shouldCopyACLs() const { return settings_["MLshouldCopyACLs"].boolOr(true); }
void MLSessionSettings::setShouldCopyACLs(bool v) {
    observedSet(
        "shouldCopyACLs", [&] { return shouldCopyACLs(); }, [&] { setStored("MLshouldCopyACLs", v); });
}
void MLSessionSettings::setShouldRepairSourcePermissions(bool v) {
    observedSet(
        "shouldRepairSourcePermissions", [&] { return shouldRepairSourcePermissions(); },
        [&] { setStored("MLshouldRepairSourcePermissions", v); });
}
void MLSessionSettings::setShouldCreateASRimage(bool v) {
    observedSet(
        "shouldCreateASRimage", [&] { return shouldCreateASRimage(); },
        [&] { setStored("MLshouldCreateASRimage", v); });
}
std::string MLSessionSettings::ASRimageFile() const { return settings_["MLASRimageFile"].asString(); }
void MLSessionSettings::setASRimageFile(const std::optional<std::string>& v) {
    observedSet(
        "ASRimageFile", [&] { return ASRimageFile(); }, [&] { setStored("MLASRimageFile", v.value_or("")); });
}
std::string MLSessionSettings::ASRimageFileFormat() const { return settings_["MLASRimageFileFormat"].asString(); }
void MLSessionSettings::setASRimageFileFormat(const std::string& v) {
    observedSet(
        "ASRimageFileFormat", [&] { return ASRimageFileFormat(); }, [&] { setStored("MLASRimageFileFormat", v); });
}
bool MLSessionSettings::shouldInstallPackage() const { return settings_["MLshouldInstallPackage"].boolOr(false); }
void MLSessionSettings::setShouldInstallPackage(bool v) {
    observedSet(
        "shouldInstallPackage", [&] { return shouldInstallPackage(); },
        [&] { setStored("MLshouldInstallPackage", v); });
}
std::string MLSessionSettings::installerPackage() const { return settings_["MLinstallerPackage"].asString(); }
void MLSessionSettings::setInstallerPackage(const std::optional<std::string>& v) {
    observedSet(
        "installerPackage", [&] { return installerPackage(); },
        [&] { setStored("MLinstallerPackage", v.value_or("")); });
}
bool MLSessionSettings::shouldInvokeBeforeCopyScript() const {
    return settings_["MLshouldInvokeBeforeCopyScript"].boolOr(false);
}
void MLSessionSettings::setShouldInvokeBeforeCopyScript(bool v) {
    observedSet(
        "shouldInvokeBeforeCopyScript", [&] { return shouldInvokeBeforeCopyScript(); },
        [&] { setStored("MLshouldInvokeBeforeCopyScript", v); });
}
std::string MLSessionSettings::beforeCopyScript() const { return settings_["MLbeforeCopyScript"].asString(); }
void MLSessionSettings::setBeforeCopyScript(const std::optional<std::string>& v) {
    observedSet(
        "beforeCopyScript", [&] { return beforeCopyScript(); },
        [&] { setStored("MLbeforeCopyScript", v.value_or("")); });
}
bool MLSessionSettings::shouldInvokeSiteCustomizationScript() const {
    return settings_["MLshouldInvokeSiteCustomizationScript"].boolOr(false);
}
void MLSessionSettings::setShouldInvokeSiteCustomizationScript(bool v) {
    observedSet(
        "shouldInvokeSiteCustomizationScript", [&] { return shouldInvokeSiteCustomizationScript(); },
        [&] { setStored("MLshouldInvokeSiteCustomizationScript", v); });
}
std::string MLSessionSettings::siteCustomizationScript() const {
    return settings_["MLsiteCustomizationScript"].asString();
}
void MLSessionSettings::setSiteCustomizationScript(const std::optional<std::string>& v) {
    observedSet(
        "siteCustomizationScript", [&] { return siteCustomizationScript(); },
        [&] { setStored("MLsiteCustomizationScript", v.value_or("")); });
}
uint16_t MLSessionSettings::uponSuccessAction() const { return uint16_t(settings_["MLuponSuccessAction"].intOr(0)); }
void MLSessionSettings::setUponSuccessAction(long v) {
    // Accepts 0 to 6, which also fits the 16-bit type the getter returns.
    if (v < 0 || v >= 7)
        throw MLException("NSInternalInconsistencyException", fmt::format("Invalid uponSuccessAction value = {}", v));
    observedSet(
        "uponSuccessAction", [&] { return int64_t(uponSuccessAction()); },
        [&] { setStored("MLuponSuccessAction", int64_t(v)); });
}

// Unpacks the stored job on first use and caches it, which is why the method isn't const. A
// failure is not cached, so the substitute job is never written over the stored data by a later
// save.
MLCronJob MLSessionSettings::scheduledJob() {
    if (scheduledJob_) return *scheduledJob_;
    const Value& v = settings_["MLScheduledJob"];
    if (v.isData()) {
        const auto& bytes = v.asData();
        auto job = platform::KeyedUnarchiver::unarchivedObjectOfClass<MLCronJob>(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (job) {
            scheduledJob_ = *job;
            return *scheduledJob_;
        }
        log_.error("Unable to unarchive the scheduled job: " + job.error().localizedDescription);
    }
    // Unreadable data stays stored; the document answers a new job meanwhile.
    return MLCronJob();
}

void MLSessionSettings::setScheduledJob(const MLCronJob& job) {
    // Only the cached job changes; the archived form in settings_ follows when the document is
    // written.
    observedSet(
        "scheduledJob", [&] { return scheduledJob(); }, [&] { scheduledJob_ = job; });
}

bool MLSessionSettings::shouldRunAtScheduledTime() const {
    return settings_["MLshouldRunAtScheduledTime"].boolOr(false);
}
void MLSessionSettings::setShouldRunAtScheduledTime(bool v) {
    observedSet(
        "shouldRunAtScheduledTime", [&] { return shouldRunAtScheduledTime(); },
        [&] { setStored("MLshouldRunAtScheduledTime", v); });
}
bool MLSessionSettings::shouldRunOnMount() const { return settings_["MLRunOnMount"].boolOr(false); }
void MLSessionSettings::setShouldRunOnMount(bool v) {
    observedSet(
        "shouldRunOnMount", [&] { return shouldRunOnMount(); }, [&] { setStored("MLRunOnMount", v); });
}
bool MLSessionSettings::shouldIgnoreMissingVolume() const { return settings_["MLIgnoreMissingVolume"].boolOr(false); }
// Stored without observedSet, so changing it neither marks the document edited nor notifies. The
// version setter below works the same way.
void MLSessionSettings::setShouldIgnoreMissingVolume(bool v) { setStored("MLIgnoreMissingVolume", v); }
long MLSessionSettings::sessionSettingsVersion() const { return long(settings_["MLSessionSettingsVersion"].intOr(0)); }
void MLSessionSettings::setSessionSettingsVersion(long v) { setStored("MLSessionSettingsVersion", int64_t(v)); }

// Only the object is replaced here. The dictionary gets its reference on writing, and
// observedChange takes over the name, for which the key text must match exactly.
void MLSessionSettings::setSourceVolume(Disk v) {
    observedSet(
        "sourceVolume", [&] { return sourceVolume_; }, [&] { sourceVolume_ = v; });
}
void MLSessionSettings::setTargetVolume(Disk v) {
    observedSet(
        "targetVolume", [&] { return targetVolume_; }, [&] { targetVolume_ = v; });
}
// The choice lives in memory only: dataRepresentationOfType doesn't write it, and observedChange
// takes back the edit mark it causes.
void MLSessionSettings::setCopyFromSnapshot(std::shared_ptr<MLSnapshot> s) {
    observedSet(
        "copyFromSnapshot", [&] { return copyFromSnapshot_; }, [&] { copyFromSnapshot_ = s; });
}

// --- The crontab command ---

std::string MLSessionSettings::scheduledJobCommandForSettings(const std::string& packagePathOrName) {
    auto& app = MLAppSettings::sharedSettings();
    // Only the last path component counts, so a package lying anywhere yields the command for its
    // namesake in the scheduled copies folder.
    std::string name = fs::path(packagePathOrName).filename().string();
    // A trailing slash makes the file name empty. For "/a/Daily.x/" the parent path is
    // "/a/Daily.x", which gives "Daily.x".
    if (name.empty()) name = fs::path(packagePathOrName).parent_path().filename().string();
    // A package name never carries a path separator into the line.
    std::replace(name.begin(), name.end(), '/', ':');
    std::string url = FileURL((fs::path(app.pathToScheduledCopies()) / name).string()).absoluteString();
    while (!url.empty() && url.back() == '/') url.pop_back();
    using MLPathUtilities::stringByEscapingAsUnQuotedCharacters;
    // Each part is escaped by itself, so the "||" remains a shell operator: the helper starts only
    // if the first command exits with a failure. loadDataRepresentation compares this text
    // exactly, so a change in its format would stop existing crontab lines from matching by
    // command.
    return stringByEscapingAsUnQuotedCharacters(app.linkPathForMLUtil()) + " -i || " +
           stringByEscapingAsUnQuotedCharacters(app.linkPathForAutomatedCopyHelper()) + " " +
           stringByEscapingAsUnQuotedCharacters(url);
}

std::string MLSessionSettings::scheduledJobCommandForSettings(const MLSessionSettings& doc) {
    return scheduledJobCommandForSettings(doc.fileName().value_or(""));
}

// --- Key observing ---

const std::vector<std::string>& MLSessionSettings::keyPathsToObserve() {
    // These are the keys passed to observedSet, which doesn't consult the list; a newly observed
    // setter has to be added here as well. The missing-volume switch and the version are absent
    // because their setters bypass observing.
    static const std::vector<std::string> keys = {"sourceVolume",
                                                  "targetVolume",
                                                  "copyScript",
                                                  "copyMode",
                                                  "shouldCopyACLs",
                                                  "shouldRepairSourcePermissions",
                                                  "shouldCreateASRimage",
                                                  "ASRimageFile",
                                                  "ASRimageFileFormat",
                                                  "shouldInstallPackage",
                                                  "installerPackage",
                                                  "shouldInvokeBeforeCopyScript",
                                                  "beforeCopyScript",
                                                  "shouldInvokeSiteCustomizationScript",
                                                  "siteCustomizationScript",
                                                  "uponSuccessAction",
                                                  "scheduledJob",
                                                  "shouldRunAtScheduledTime",
                                                  "shouldRunOnMount",
                                                  "copyFromSnapshot"};
    return keys;
}

// One flag covers all keys, and observedSet reads it on each call.
void MLSessionSettings::setUpDocumentKeyObserving() { observing_ = true; }
void MLSessionSettings::tearDownDocumentKeyObserving() { observing_ = false; }

// Coalescing by name can merge several quick changes into one notification, so a receiver should
// read the document's present state and not count messages.
void MLSessionSettings::publishSettingsChangedNotification() {
    platform::Notification n;
    n.name = kChangeNotification;
    n.sender = this;
    // shared_from_this needs a document already owned by a shared pointer, as the init functions
    // return it; it can't work during construction or destruction.
    n.object = std::static_pointer_cast<MLSessionSettings>(shared_from_this());
    platform::NotificationCenter::defaultCenter().enqueue(std::move(n), platform::PostingStyle::AsSoonAsPossible,
                                                          platform::CoalescingOnName);
}
