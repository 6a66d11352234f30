// The live source and target of a settings document: resolving the stored
// forms of every layout version, the sheets while a volume is mounted or
// missing, the prompt-free look-up, and the references handed to a run.
#include "app/session/ports/AlertPresenter.h"
#include "app/session/ports/MainControllerServices.h"
#include "app/session/ports/VolumeRegistry.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "foundation/DiskVolume.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/MLPathUtilities.h"
#include "foundation/MLVolumeReference.h"
#include "platform/Dispatch.h"
#include "platform/KeyedArchive.h"
#include "platform/NotificationCenter.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>

using platform::plist::Data;
using platform::plist::Value;

namespace {

// Turns the stored forms of the source and target into live volumes, and live volumes back into
// references. loadVolumes() settles the source, then the target, and only then drops the cached
// symbols, publishes the change and calls back. Settings older than version 3 go through
// resolveSerializedVolume(), later ones through loadVolumeForKey(), which hands GUID strings to
// loadVolumeForGUID(). Each path reports through a completion that may run before the call returns
// or much later, behind a sheet. The sheets that wait for a missing volume share a small wait
// state, so that the user's answer and the timed re-check cannot both finish the load.
constexpr const char* kAutomountNotification = "Automount Notification";

// The image a version-3 package names by its URL's byte form.
std::shared_ptr<MLDiskImageFile> imageFromURLData(const Data& data) {
    std::string url(data.begin(), data.end());
    constexpr std::string_view scheme = "file://";
    if (url.rfind(scheme, 0) != 0) return nullptr;
    std::string path = MLPathUtilities::stringByRemovingPercentEscapes(url.substr(scheme.size()));
    if (path.empty() || path[0] != '/') return nullptr;
    return MLDiskImageFile::initWithImagePath(FileURL(path));
}

// The "please wait" sheet while the volume `name` is being mounted.
AlertRequest mountingVolumeRequest(const std::string& name, const void* window) {
    // Both callers show this sheet without a completion, so its OK button merely dismisses it and
    // the mount goes on. That is why they test isVisible() before they end it.
    AlertRequest r;
    r.style = AlertStyle::Informational;
    r.messageText = localizedString("Mounting volume.");
    r.informativeText =
        stringWithFormat(localizedString("Mounting volume “%@”"), {name}) + "\n" + localizedString("Please wait.");
    r.buttons = {localizedString("OK")};
    r.window = window;
    return r;
}

// The sheet that waits for the missing volume `name`, with its one button.
AlertRequest missingVolumeRequest(AlertStyle style, std::string messageText, const std::string& name,
                                  const void* window) {
    AlertRequest r;
    r.style = style;
    r.messageText = std::move(messageText);
    r.informativeText =
        stringWithFormat(localizedString("Please attach or mount the volume named “%@”. If you can’t find this "
                                         "volume, or it was erased outside Mirrorlark, click Cancel."),
                         {name});
    r.buttons = {localizedString("Cancel")};
    r.window = window;
    return r;
}

// A volume that belongs to a volume group is usable only when both its system and its data volume
// exist and are ready. One without a group answers for itself.
bool volumeIsReadyForUse(const MLDiskVolume& v) {
    if (!v.volumeGroupUUID()) return v.isReady();
    auto system = v.systemVolume();
    auto data = v.dataVolume();
    return system && data && system->isReady() && data->isReady();
}

}  // namespace

// Work may still be pending when this returns, so callers must wait for the completion before they
// read the volumes. The source is settled before the target is started, which keeps their sheets
// from standing side by side.
void MLSessionSettings::loadVolumes(std::function<void()> completion) {
    long version = sessionSettingsVersion();
    log_.debug(fmt::format("loadVolumes - settingsVersion: {}", version));
    // The shared pointer travels through the callbacks and keeps the document alive until the load
    // ends. The document must already be owned by a shared_ptr, or shared_from_this() throws.
    auto self = std::static_pointer_cast<MLSessionSettings>(shared_from_this());
    // The end of the load, once both volumes are settled.
    auto done = [self, completion = std::move(completion)] {
        // The table goes before the notification, so an observer that asks for symbols gets a new
        // table built from the volumes just loaded.
        self->symbolTable_.reset();
        self->publishSettingsChangedNotification();
        if (completion) completion();
    };
    if (version < 3) {
        // The legacy archives may mount their volume while they are read: a
        // "please wait" sheet stands while the mount lasts.
        struct Legacy {
            std::shared_ptr<AlertSheet> panel;
            platform::NotificationCenter::Token token{};
        };
        // The nested completions below hold this state strongly until the target is settled. The
        // observer has weak pointers to it and to the document, so the registration by itself
        // keeps neither alive.
        auto legacy = std::make_shared<Legacy>();
        auto& nc = platform::NotificationCenter::defaultCenter();
        legacy->token = nc.addObserver(
            kAutomountNotification, nullptr,
            [doc = std::weak_ptr<MLSessionSettings>(self),
             weak = std::weak_ptr<Legacy>(legacy)](const platform::Notification& n) {
                auto state = weak.lock();
                auto owner = doc.lock();
                if (!state || !owner) return;
                // "start" opens the sheet; any other phase, or none, closes it. Both entries must
                // hold a std::string, since any_cast throws on another type.
                auto phase = n.userInfo.find("Phase");
                std::string p = phase != n.userInfo.end() ? std::any_cast<std::string>(phase->second) : std::string();
                if (p == "start") {
                    // The pointer stays set after the user has dismissed the sheet, so a further
                    // "start" opens no new one until the closing phase has come.
                    if (state->panel) return;  // one at a time
                    auto nameIt = n.userInfo.find("Name");
                    std::string name =
                        nameIt != n.userInfo.end() ? std::any_cast<std::string>(nameIt->second) : std::string();
                    const void* window = owner->windowForSheet()
                                             ? owner->windowForSheet()
                                             : MainControllerServices::shared().mainWindowController().window();
                    state->panel = AlertPresenter::shared().beginSheet(mountingVolumeRequest(name, window), nullptr);
                } else {
                    // Ends the sheet if it is still showing, then forgets it either way, so the
                    // next mount can open its own.
                    if (state->panel && state->panel->isVisible()) state->panel->end(kModalResponseStop);
                    state->panel.reset();
                }
            },
            this);
        // One legacy key, then `next`.
        auto resolve = [self](const char* key, const char* which, bool source, std::function<void()> next) {
            // A key that holds no archive goes straight on to the next step, and the member keeps
            // what it had.
            const Value& v = self->settings_[key];
            if (!v.isData()) return next();
            self->resolveSerializedVolume(v.asData(), which, [self, source, next](Disk found) {
                // Volume and name are set together, and the document is marked as changed. When
                // nothing was found both stay as they were, so a remembered name remains available
                // to the symbol table.
                if (found) {
                    (source ? self->sourceVolume_ : self->targetVolume_) = found;
                    (source ? self->sourceVolumeName_ : self->targetVolumeName_) = found->name();
                    self->updateChangeCount(ChangeType::Done);
                }
                next();
            });
        };
        // The target is started from the source's completion, not beside it. The inner call
        // captures resolve by copy, because this function may have returned long before it is
        // needed.
        resolve("MLsourceVolume", "source", true, [resolve, legacy, done] {
            resolve("MLtargetVolume", "target", false, [legacy, done] {
                // The observer goes first, so no late notification can open another sheet. A sheet
                // that is still showing is closed next, and only then is the load reported as
                // finished.
                platform::NotificationCenter::defaultCenter().removeObserver(legacy->token);
                if (legacy->panel && legacy->panel->isVisible()) legacy->panel->end(kModalResponseStop);
                done();
            });
        });
    } else {
        // These keys differ from the legacy ones by one capital letter: "MLSourceVolume" here,
        // "MLsourceVolume" above. Unlike the legacy branch, this one does not mark the document as
        // changed.
        loadVolumeForKey("MLSourceVolume", [self, done](Disk s) {
            if (s) {
                self->sourceVolume_ = s;
                self->sourceVolumeName_ = s->name();
            }
            self->log_.default_("sourceVolume: " +
                                (self->sourceVolume_ ? self->sourceVolume_->name() : std::string("(null)")));
            self->loadVolumeForKey("MLTargetVolume", [self, done](Disk t) {
                if (t) {
                    self->targetVolume_ = t;
                    self->targetVolumeName_ = t->name();
                }
                self->log_.default_("targetVolume: " +
                                    (self->targetVolume_ ? self->targetVolume_->name() : std::string("(null)")));
                done();
            });
        });
    }
}

namespace {

// How often a sheet that waits for a missing volume looks at the mounted volumes again.
constexpr auto kVolumeRecheckInterval = std::chrono::milliseconds(100);

// A wait behind a sheet: the sheet's answer or the re-check ends it, whichever
// comes first, and the completion runs once.
template <class Result>
struct SheetWait {
    std::shared_ptr<AlertSheet> sheet;
    // Set by the re-check before it ends the sheet, because the sheet's completion reads it.
    Result found;
    bool done = false;
};

// Ends the wait once: the sheet's completion holds the wait, so the wait lets
// go of the sheet, after the sheet's own call has returned.
template <class Wait>
bool finishWait(const std::shared_ptr<Wait>& wait) {
    // The second of two answers gets false here, and its caller returns without running the
    // completion again.
    if (wait->done) return false;
    wait->done = true;
    // The wait owns the sheet and the sheet's completion owns the wait, a cycle that would keep
    // both alive for good. Letting go on a later turn of the queue means the sheet is not
    // destroyed in the middle of its own call.
    platform::dispatch::Queue::main().async([wait] { wait->sheet.reset(); });
    return true;
}

// Looks again every interval, on the main queue, until `check` answers true or the wait is over.
template <class Wait>
void recheckUntilDone(std::shared_ptr<Wait> wait, std::function<bool()> check) {
    // Each look schedules the next as a separate one-shot, so a long wait does not deepen the
    // stack. The first look comes one interval after the call, and after a Cancel the chain stops
    // at its next turn.
    platform::dispatch::Queue::main().after(kVolumeRecheckInterval, [wait, check = std::move(check)] {
        if (wait->done || check()) return;
        recheckUntilDone(wait, check);
    });
}

}  // namespace

// Reads a legacy archive and passes on an image or disk object made from its path. Reading it can
// itself throw when the volume is not there; the exception carries the name and UUID with which
// the sheet below waits for the volume.
void MLSessionSettings::resolveSerializedVolume(const Data& data, const std::string& which,
                                                std::function<void(Disk)> completion) {
    std::string bytes(data.begin(), data.end());
    std::string missingName;
    uint64_t high = 0, low = 0;
    try {
        auto v = platform::KeyedUnarchiver::unarchivedObjectOfClass<DiskVolume>(bytes);
        // An archive that cannot be read, or that holds no volume, counts as no volume and brings
        // up no sheet.
        if (!v || !*v) return completion(nullptr);
        DiskVolume::Ptr found = *v;
        // The archived type is used just for its path: an image is opened again from its image
        // file, a disk from its mount point.
        if (found->isDiskImage()) return completion(MLDiskImageFile::initWithImagePath(FileURL(found->imagePath())));
        return completion(MLDiskVolume::initWithVolumePath(FileURL::directory(found->mountPath())));
    } catch (const DiskVolumeException& e) {
        missingName = e.userInfo()["Name"].asString();
        high = e.userInfo()["uuidHigh"].asUInt();
        low = e.userInfo()["uuidLow"].asUInt();
    }
    // With nobody to press Cancel the sheet could stand for ever, so an unattended run goes on
    // without the volume.
    if (MLAppSettings::sharedSettings().isRunningUnAttended()) return completion(nullptr);
    AlertRequest r = missingVolumeRequest(
        AlertStyle::Warning,
        stringWithFormat(localizedString("Mirrorlark cannot find %@ volume “%@”."),
                         {localizedString(which), missingName}),
        missingName,
        windowForSheet() ? windowForSheet() : MainControllerServices::shared().mainWindowController().window());
    // The response with which the re-check ends the sheet, to tell it apart from the user's
    // Cancel.
    constexpr long kFound = 99;
    struct Wait : SheetWait<DiskVolume::Ptr> {
        // The number of volumes seen at the last look. Together with first it decides whether the
        // list is worth scanning again.
        size_t lastCount = 0;
        bool first = true;
    };
    auto wait = std::make_shared<Wait>();
    wait->sheet = AlertPresenter::shared().beginSheet(r, [wait, completion](long response) {
        if (!finishWait(wait)) return;
        // A Cancel gives null even if found has been set, since the response decides and not the
        // field.
        DiskVolume::Ptr found = response == kFound ? wait->found : nullptr;
        if (!found) return completion(nullptr);
        if (found->isDiskImage()) return completion(MLDiskImageFile::initWithImagePath(FileURL(found->imagePath())));
        completion(MLDiskVolume::initWithVolumePath(FileURL::directory(found->mountPath())));
    });
    // A volume of that UUID among the mounted ones ends the sheet; the list is
    // looked at again only when the number of mounted volumes changes.
    auto look = [wait, high, low] {
        if (wait->done) return true;
        auto paths = DiskVolume::mountedLocalVolumePaths();
        // With three volumes mounted, the first look scans all three. Further looks skip the scan
        // while the count is three, and scan again when it becomes two or four. An empty list on
        // the first look has nothing to scan.
        if ((wait->first && !paths.empty()) || paths.size() != wait->lastCount) {
            for (const auto& p : paths) {
                auto id = DiskVolume::getUUIDForVolumeMountedOnPath(p);
                // A zero UUID is passed over, so a volume whose UUID cannot be read does not match
                // an archive whose own halves are zero.
                if (!id.isZero() && id.high == high && id.low == low) {
                    // found has to be filled before the sheet is ended, because ending it leads to
                    // the completion that reads it.
                    wait->found = DiskVolume::volumeWithMountPath(p);
                    wait->sheet->end(kFound);
                    return true;
                }
            }
        }
        wait->first = false;
        wait->lastCount = paths.size();
        return false;
    };
    // Looks once at once, in case the volume has appeared since the archive was read. The timer
    // starts only if that look fails.
    if (!look()) recheckUntilDone(wait, look);
}

// The kind of the stored value picks the way: a string is the GUID of a disk volume, data names an
// image file in a form that depends on the settings version. Anything else gives null.
void MLSessionSettings::loadVolumeForKey(const std::string& key, std::function<void(Disk)> completion) {
    const Value& v = settings_[key];
    if (v.isNone()) return completion(nullptr);
    if (v.isString()) {
        log_.debug(fmt::format("{} volume is represented by guid {}", key, v.asString()));
        return loadVolumeForGUID(v.asString(),
                                 [completion](std::shared_ptr<MLDiskVolume> volume) { completion(volume); });
    }
    if (!v.isData()) return completion(nullptr);
    long version = sessionSettingsVersion();
    if (version >= 4) {
        log_.debug(key + " volume is represented by bookmark");
        return completion(MLDiskImageFile::initWithBookmark(v.asData()));
    }
    if (version == 3) {
        log_.debug(key + " volume is represented by url dataRepresentation");
        return completion(imageFromURLData(v.asData()));
    }
    // Data from versions below 3 is not read here; loadVolumes() sends those settings through
    // resolveSerializedVolume() with the legacy keys.
    completion(nullptr);
}

// Goes from the cheapest answer to the dearest: a volume the registry knows and that is ready, one
// that is already mounted, one that can be mounted now, and at last a sheet that asks the user for
// it.
void MLSessionSettings::loadVolumeForGUID(const std::string& guid,
                                          std::function<void(std::shared_ptr<MLDiskVolume>)> completion) {
    auto& registry = VolumeRegistry::shared();
    if (auto v = registry.volumeForGUIDString(guid); v && volumeIsReadyForUse(*v)) return completion(v);
    auto mounted = registry.mountedVolumeForGUIDString(guid);
    // Without a localized name the sheets show the GUID itself.
    std::string localizedName = registry.volumeLocalizedName(guid).value_or(guid);
    // The look-up has three outcomes: a volume, a null volume without an error, or an error. The
    // first two end here; from here on mounted holds an error, which the code below reads.
    if (mounted && *mounted) return completion(*mounted);
    if (mounted) return completion(nullptr);  // no volume and no reason
    const void* window = MainControllerServices::shared().mainWindowController().window();
    bool unattended = MLAppSettings::sharedSettings().isRunningUnAttended();

    // Without a volume after the mount (or without a mount to try): a sheet
    // asks for it until it appears or the user cancels.
    auto askForVolume = [guid, localizedName, window, unattended, completion](MLDiskVolume::Ptr volume) {
        // Serves as the common end of the mount and no-mount paths: a volume found is passed on at
        // once, and an unattended run passes on null without a sheet.
        if (volume || unattended) return completion(volume);
        AlertRequest r = missingVolumeRequest(AlertStyle::Informational, localizedString("Unable to locate volume."),
                                              localizedName, window);
        auto wait = std::make_shared<SheetWait<MLDiskVolume::Ptr>>();
        wait->sheet = AlertPresenter::shared().beginSheet(r, [wait, completion](long response) {
            if (!finishWait(wait)) return;
            // The re-check ends the sheet with kModalResponseStop; any other response is the
            // user's and gives null.
            completion(response == kModalResponseStop ? wait->found : nullptr);
        });
        recheckUntilDone(wait, [wait, guid] {
            auto again = VolumeRegistry::shared().mountedVolumeForGUIDString(guid);
            // An error and a null volume both mean "not yet", so the wait goes on.
            if (!again || !*again) return false;
            wait->found = *again;
            wait->sheet->end(kModalResponseStop);
            return true;
        });
    };

    // This one error code means that a mount is worth trying. Every other error goes straight to
    // the sheet, or to null in an unattended run.
    if (mounted.error().code != VolumeRegistry::kAutomountableVolumeNotMounted) return askForVolume(nullptr);
    // An unattended run shows nothing; the volume is mounted all the same.
    std::shared_ptr<AlertSheet> sheet =
        unattended ? nullptr
                   : AlertPresenter::shared().beginSheet(mountingVolumeRequest(localizedName, window), nullptr);
    // The registry answers on any queue; the document is the main queue's.
    registry.mountVolumeForGUIDString(guid, [sheet, askForVolume](MLDiskVolume::Ptr volume) {
        platform::dispatch::Queue::main().async([sheet, askForVolume, volume] {
            // The "please wait" sheet is closed before askForVolume() may open the missing-volume
            // sheet, so the two do not overlap on the same window.
            if (sheet && sheet->isVisible()) sheet->end(kModalResponseStop);
            askForVolume(volume);
        });
    });
}

// Reads the same stored forms as loadVolumeForKey(), but answers at once: a GUID gives a volume
// only if it is mounted now, and nothing is mounted or asked for. The live source and target are
// left untouched, and legacy data from before version 3 gives null.
MLSessionSettings::Disk MLSessionSettings::volumeFromBackingStoreForKey(const std::string& key) const {
    const Value& v = settings_[key];
    if (v.isString()) {
        auto m = VolumeRegistry::shared().mountedVolumeForGUIDString(v.asString());
        // An error from the registry becomes null, so the caller cannot tell "not mounted" from
        // "unknown".
        return m ? Disk(*m) : nullptr;
    }
    if (!v.isData()) return nullptr;
    long version = sessionSettingsVersion();
    if (version >= 4) return MLDiskImageFile::initWithBookmark(v.asData());
    if (version == 3) return imageFromURLData(v.asData());
    return nullptr;
}

namespace {
// An image path is tried first, and a GUID only for a disk volume without one. With no disk, or
// with a volume that the registry has no GUID for, the result is empty and the log shows "(null)".
std::optional<MLVolumeReference> referenceFor(const MLSessionSettings::Disk& disk, const char* what, const Log& log) {
    std::optional<MLVolumeReference> ref;
    if (disk) {
        const auto* compat = dynamic_cast<const DiskVolumeCompatible*>(disk.get());
        auto image = compat ? compat->imagePath() : std::nullopt;
        if (image) {
            ref = MLVolumeReference::initWithImageURL(*image);
        } else if (auto* v = dynamic_cast<const MLDiskVolume*>(disk.get())) {
            if (auto guid = VolumeRegistry::shared().GUIDForVolume(*v, false))
                ref = MLVolumeReference::initWithVolumeGUID(*guid);
        }
    }
    log.default_(fmt::format("{} - {}", what, ref ? ref->description() : std::string("(null)")));
    return ref;
}
}  // namespace

std::optional<MLVolumeReference> MLSessionSettings::sourceVolumeReference() const {
    return referenceFor(sourceVolume_, "sourceVolumeReference", log_);
}

std::optional<MLVolumeReference> MLSessionSettings::targetVolumeReference() const {
    return referenceFor(targetVolume_, "targetVolumeReference", log_);
}

bool MLSessionSettings::targetVolumeIsUnmountable() const {
    // The live target decides when it can answer. The stored flag serves while no such target is
    // loaded, and counts as false when it is absent.
    if (const auto* c = dynamic_cast<const DiskVolumeCompatible*>(targetVolume_.get())) return c->isUnMountable();
    return settings_["MLtargetVolumeIsUnmountable"].boolOr(false);
}
