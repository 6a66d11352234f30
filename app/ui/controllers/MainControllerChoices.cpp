// The upper half of the main window: the source and target menus with their
// "Disk Image..." choices, the copy-script menu, the ways a settings document
// reaches the window, and the menus keeping up with volumes that come, go and
// get new names while the application runs.
#include "app/session/ports/AlertPresenter.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLDocumentController.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/settings/PLXeditorDocument.h"
#include "app/session/text/LocalizedStrings.h"
#include "app/ui/controllers/MainController.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/NumberText.h"
#include "platform/Plist.h"
#include "platform/Workspace.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace plist = platform::plist;

namespace {

// Disk images get this image in the menus, the "Disk Image..." item too.
constexpr const char* kDiskImageIcon = "media-optical";

// The volume test comes first, so an object that is both a volume and an image file counts as a
// volume. Null gives false, which lets callers pass the get() of an empty pointer.
bool isImageFile(const MLDisk* d) {
    return d && !dynamic_cast<const MLDiskVolume*>(d) && dynamic_cast<const MLDiskImageFile*>(d);
}

// A cast across to another interface: the result is null when d is null or its class does not
// implement DiskVolumeCompatible, so callers test it before use.
const DiskVolumeCompatible* compatible(const MLDisk* d) { return dynamic_cast<const DiskVolumeCompatible*>(d); }

// The two sides may not stay as they are: the same volume, two image files,
// or two things on one image.
bool clash(const MLDisk* chosen, const MLDisk* other) {
    // An empty side cannot clash, so choosing the first of the two volumes leaves the other side
    // alone.
    if (!chosen || !other) return false;
    if (DiskVolumePopUpButton::representsSame(chosen, other)) return true;
    // Two image files clash even when their paths differ: with a.dmg as the source, choosing b.dmg
    // as the target is already a clash.
    if (isImageFile(chosen) && isImageFile(other)) return true;
    // Two different volumes that both report /x/a.dmg as their image clash here, although
    // representsSame may tell them apart. A side that has no image path does not clash by this
    // test.
    auto a = compatible(chosen) ? compatible(chosen)->imagePath() : std::nullopt;
    auto b = compatible(other) ? compatible(other)->imagePath() : std::nullopt;
    return a && b && a->fileSystemPath() == b->fileSystemPath();
}

// An unknown size is written as the text for zero bytes, so the tool tips need no case of their
// own for it.
std::string sizeText(std::optional<int64_t> bytes) { return fileSizeString(bytes.value_or(0)); }

// Takes the text through FileURL::directory so that the unmount handler compares two file system
// paths in the same form, and not a URL with a path.
std::string urlPath(const std::string& url) { return FileURL::directory(url).fileSystemPath(); }

}  // namespace

std::vector<CopyScriptEntry> directiveSetsInDir(const std::string& folder) {
    std::vector<CopyScriptEntry> out;
    std::error_code ec;
    // The error_code forms do not throw. A folder that is missing or cannot be read gives an empty
    // list, and a failure while stepping on ends the loop with the entries found so far.
    // Subfolders are not entered.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".dset" || !it->is_regular_file(ec)) continue;
        auto script = plist::readFile(it->path());
        // A property list that cannot be read, or one whose Class is anything but exactly
        // "Include", counts as Composite. Such a script still shows in the menu, which lists the
        // Composite ones.
        std::string cls = script && script->getString("Class") == "Include" ? "Include" : "Composite";
        out.push_back({it->path().stem().string(), it->path().string(), cls});
    }
    // The folder is walked in no fixed order, so the order of the menu is made here: "Composite"
    // sorts before "Include", then names go by their bytes, which puts "Zebra" before "alpha".
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.scriptClass != b.scriptClass) return a.scriptClass < b.scriptClass;
        return a.name < b.name;
    });
    return out;
}

// --- Candidates and tool tips ------------------------------------------------------------

bool MainController::_candidateSourceVolume(const MLDisk& d) {
    auto* v = dynamic_cast<const MLDiskVolume*>(&d);
    if (!v) return false;  // a disk-image file is no source candidate
    // Being writable or being the boot volume plays no part for a source, unlike for a target: a
    // read-only volume can still be copied from.
    return !v->isForeignFileSystem() && v->volumeRole() != VolumeRole::data;
}

bool MainController::_candidateTargetVolume(const MLDisk& d) {
    if (isImageFile(&d)) return true;
    auto* v = dynamic_cast<const MLDiskVolume*>(&d);
    if (!v) return false;
    // This return stands ahead of the writable test below, so a system volume paired with a data
    // volume is offered even when it is not writable itself.
    if (v->volumeRole() == VolumeRole::system && v->dataVolume()) return true;
    return v->isWritable() && !v->isBootVolume() && !v->isForeignFileSystem() && v->volumeRole() != VolumeRole::data;
}

std::string MainController::_toolTipForControl(bool sourceControl, const MLDisk& d) {
    auto* v = dynamic_cast<const MLDiskVolume*>(&d);
    // An image file that is not mounted has no volume capacities or format to ask for, so it
    // leaves with a fixed text before the casts' result is used.
    if (!v) return "Unmounted disk image";
    // The source side tells how much there is to copy and the target side how much room there is.
    // Callers holding a "target" flag must therefore pass its opposite.
    std::string capacity = sourceControl ? fmt::format("{} used", sizeText(v->volumeUsedCapacity()))
                                         : fmt::format("{} available", sizeText(v->volumeAvailableCapacity()));
    return fmt::format("{} volume, {}\n{} as {}", sizeText(v->volumeTotalCapacity()), capacity,
                       v->isForeignFileSystem() ? "Not Formatted" : "Formatted",
                       v->volumeFormatDescription().value_or(""));
}

// --- Wiring ---------------------------------------------------------------------------------

void MainController::wireChoices() {
    // The popups hold the menu state and these callbacks pass it on to the window. view_ is tested
    // at the time of the call, so the popups can be updated while there is no window.
    sourcePopup_.setDisplay([this](const std::vector<PopupItem>& items, int selected) {
        if (view_) view_->setSourceItems(items, selected);
    });
    targetPopup_.setDisplay([this](const std::vector<PopupItem>& items, int selected) {
        if (view_) view_->setTargetItems(items, selected);
    });
    // The validators go through validateVolume and not straight to the candidate tests, because
    // the target's answer also depends on the Option key. The first argument is the target flag,
    // so false means the source.
    sourcePopup_.setValidator([this](const MLDisk& v) { return validateVolume(false, v); });
    targetPopup_.setValidator([this](const MLDisk& v) { return validateVolume(true, v); });
    elapsedTimerController_.setLabel({[this](const std::string& text) {
                                          if (view_) view_->setElapsedTimeText(text);
                                      },
                                      [this](bool hidden) {
                                          if (view_) view_->setElapsedTimeHidden(hidden);
                                      }});
    // Kept as a replaceable function. _foreignFileSystemAlertSheetDidEnd calls it and treats an
    // empty function like a launch that failed.
    launchApplication = [](const std::string& name) { return platform::Workspace::shared().launchApplication(name); };
}

void MainController::observeWorkspaceVolumes() {
    // A second call does nothing while observers are registered; otherwise one mount would be
    // handled twice.
    if (!workspaceObservers_.empty()) return;
    auto& ws = platform::Workspace::shared();
    auto text = [](const platform::Notification& n, const char* key) -> std::optional<std::string> {
        // A missing key, a value that is not a std::string and an empty string all come out as
        // nullopt. The pointer form of any_cast gives null for a wrong type where the reference
        // form would throw.
        auto it = n.userInfo.find(key);
        if (it == n.userInfo.end()) return std::nullopt;
        const auto* s = std::any_cast<std::string>(&it->second);
        return s && !s->empty() ? std::optional(*s) : std::nullopt;
    };
    workspaceObservers_.push_back(ws.addObserver(
        platform::Workspace::kDidMountNotification,
        [this, text](const platform::Notification& n) {
            handleLocalVolumeMountNotification(text(n, platform::Workspace::kVolumeURLKey));
        },
        this));
    workspaceObservers_.push_back(ws.addObserver(
        platform::Workspace::kDidUnmountNotification,
        [this, text](const platform::Notification& n) {
            handleLocalVolumeUnmountNotification(text(n, platform::Workspace::kVolumeURLKey));
        },
        this));
    // The rename handler takes plain strings, so a missing URL reaches it as "". The mount and
    // unmount handlers get the optional itself and return early on nullopt.
    workspaceObservers_.push_back(ws.addObserver(
        platform::Workspace::kDidRenameVolumeNotification,
        [this, text](const platform::Notification& n) {
            handleLocalVolumeRenameNotification(text(n, platform::Workspace::kVolumeOldURLKey).value_or(""),
                                                text(n, platform::Workspace::kVolumeURLKey).value_or(""));
        },
        this));
}

void MainController::stopObservingWorkspaceVolumes() {
    for (auto t : workspaceObservers_) platform::Workspace::shared().removeObserver(t);
    // The cleared list is what lets observeWorkspaceVolumes register again, since it returns at
    // once while tokens are held.
    workspaceObservers_.clear();
}

// --- Settings documents ------------------------------------------------------------------------

void MainController::handleSettingsLoadNotification(const platform::Notification& n) {
    auto& nc = platform::NotificationCenter::defaultCenter();
    // The observer of the previous document goes first, or changes to a document that this window
    // no longer shows would still redraw its menus. Zero stands for no observer.
    if (settingsChangeObserver_) nc.removeObserver(settingsChangeObserver_);
    settingsChangeObserver_ = 0;
    // The settings come from the notification's object when it holds a document. With another type
    // in there, or nothing, the controller's present document is used.
    const auto* doc = std::any_cast<std::shared_ptr<MLSessionSettings>>(&n.object);
    settings_ = doc ? *doc : document();
    if (settings_)
        settingsChangeObserver_ = nc.addObserver(
            MLSessionSettings::kChangeNotification, settings_.get(),
            [this](const platform::Notification&) { handleSettingsChangeNotification(); }, this);
    auto& state = applicationState();
    // The outcome of an earlier run does not carry over to a newly loaded document. Any other word
    // stays, so loading settings during a run does not turn its state to idle. The words have four
    // characters, hence the space in "Err ".
    if (state.statusWord == statusWord("Err ") || state.statusWord == statusWord("Done"))
        state.statusWord = statusWord("Idle");
    // Loading the volumes is skipped in one case: the default document is in use and the user does
    // not want its volumes restored. A document opened from a file loads its volumes whatever that
    // preference says.
    if (settings_ && !(documentController_->isUsingDefaultSettingsDocument() &&
                       !MLAppSettings::sharedSettings().shouldRestoreDefaultVolumes()))
        settings_->loadVolumes();
    // The window shows the new document at once, unless a run holds its menus.
    if (!CommandProcessor::sharedProcessor().busy()) {
        _restoreMainWindowSettings();
        updateCopyScriptMenuEnabled();
    }
    if (view_) view_->setTitle(windowTitleForDocumentDisplayName());
}

void MainController::handleSettingsChangeNotification() {
    // While a run goes the menus are off and stay as they are.
    if (!view_ || !view_->volumeMenusEnabled()) return;
    _restoreMainWindowSettings();
    _setState();
}

void MainController::_restoreMainWindowSettings() {
    if (!view_) return;
    // Everything here is rebuilt from the document, and the volume menus are switched on without a
    // test. Callers must first make sure that no run holds the menus: one asks the command
    // processor, the other asks whether the menus are enabled.
    _configureSourceAndTargetMenus();
    view_->setVolumeMenusEnabled(true);
    _configureDirectiveSetMenu();
    // A newer version, once reported, is shown once.
    if (upgradeIsAvailable_ && document()) {
        // The flag drops before the block is queued, so another restore in the meantime does not
        // queue a second one. The block runs after this call has returned, and the weak pointer
        // stops it if the controller is gone by then.
        upgradeIsAvailable_ = false;
        platform::dispatch::Queue::main().async([this, alive = std::weak_ptr(alive_)] {
            if (alive.lock()) displayInfoViewAtIndex(3);
        });
    }
}

void MainController::updateCopyScriptMenuEnabled() {
    if (!view_) return;
    int mode = MLAppSettings::sharedSettings().runMode();
    // Without a selected script the menu is off, and run modes -1 and 3 turn it off as well.
    // copyScriptSelected_ must be current, so this is called after _configureDirectiveSetMenu.
    view_->setCopyScriptMenuEnabled(copyScriptSelected_ >= 0 && mode != -1 && mode != 3);
}

// --- The volume menus --------------------------------------------------------------------------

void MainController::_configureSourceAndTargetMenus() {
    // Emptying the popups also drops image files inserted earlier and the selection. Both are put
    // back from the document further down. One volume may go into both menus.
    sourcePopup_.removeAllItems();
    targetPopup_.removeAllItems();
    for (const auto& v : MLDiskVolume::localBrowsableVolumes()) {
        if (_candidateSourceVolume(*v)) sourcePopup_.addVolume(v);
        if (_candidateTargetVolume(*v)) targetPopup_.addVolume(v);
    }
    // This item must stay last, because volumes are later inserted at numberOfItems() - 1, just
    // before it. With three volumes and this item the count is 4, so a new volume goes in at index
    // 3 and the item moves to 4.
    for (auto* popup : {&sourcePopup_, &targetPopup_})
        popup->addItemWithTitle(DiskVolumePopUpButton::kDiskImageTitle, kDiskImageIcon);
    auto d = document();
    // A chosen volume that is not there (unmounted, an image file gone) is
    // shown as no choice; the settings keep it until the user chooses.
    auto place = [&](DiskVolumePopUpButton& popup, const std::shared_ptr<MLDisk>& chosen, bool target) {
        std::string toolTip;
        if (chosen && chosen->isReady()) {
            // A chosen image file was lost when the popup was emptied, so it goes in again. The
            // index test keeps it from being listed twice.
            if (isImageFile(chosen.get()) && popup.indexOfItemWithVolume(chosen.get()) < 0)
                popup.insertVolume(chosen, popup.numberOfItems() - 1);
            // A chosen target that fails the candidate test, as one picked with the Option key
            // may, stays selected but gets an empty tool tip.
            if (!target || _candidateTargetVolume(*chosen)) toolTip = _toolTipForControl(!target, *chosen);
            popup.selectItemWithVolume(chosen.get());
        } else {
            popup.selectItemAtIndex(-1);
        }
        popup.setToolTip(toolTip);
    };
    place(sourcePopup_, d ? d->sourceVolume() : nullptr, false);
    place(targetPopup_, d ? d->targetVolume() : nullptr, true);
    sourcePopup_.update();
    targetPopup_.update();
    // The display callbacks carry just the items and the selected index, so the tool tips have to
    // be handed to the window separately.
    if (view_) {
        view_->setSourceToolTip(sourcePopup_.toolTip());
        view_->setTargetToolTip(targetPopup_.toolTip());
    }
}

bool MainController::validateVolume(bool target, const MLDisk& v) const {
    // With the Option key held, volumes that are normally ruled out can be chosen as a target.
    // takeSelectedVolume still turns away those with a foreign file system.
    if (target) return targetPopup_.optionKeyDown() || _candidateTargetVolume(v);
    return _candidateSourceVolume(v);
}

bool MainController::validateVolumeMenuItem(bool target, int index) const {
    const auto& popup = target ? targetPopup_ : sourcePopup_;
    auto v = popup.volumeAtIndex(index);
    if (!v) return true;  // "Disk Image..." and anything else
    return validateVolume(target, *v);
}

void MainController::volumeMenuWillOpen(bool target, bool optionKeyHeld) {
    auto& popup = target ? targetPopup_ : sourcePopup_;
    // The key state has to be recorded before the update, because validateVolume reads it from the
    // popup to decide which targets are allowed.
    popup.mouseDown(optionKeyHeld);
    popup.update();
}

void MainController::selectSource(int index) {
    sourcePopup_.selectItemAtIndex(index);
    // The item is told by its title, since its index moves as volumes are inserted. The popup's
    // selection now stands on "Disk Image..." itself, so the panel's callback has to move it, also
    // after a cancel.
    if (sourcePopup_.titleOfSelectedItem() == DiskVolumePopUpButton::kDiskImageTitle) return chooseSourceImage();
    takeSelectedVolume(false);
}

void MainController::selectTarget(int index) {
    targetPopup_.selectItemAtIndex(index);
    if (targetPopup_.titleOfSelectedItem() == DiskVolumePopUpButton::kDiskImageTitle) return chooseTargetImage();
    takeSelectedVolume(true);
}

void MainController::chooseSourceImage() {
    auto d = document();
    if (!view_ || !d) return;
    FilePanelRequest panel;
    panel.title = "Choose a Disk Image";
    panel.fileTypes = {"dmg"};
    panel.directory = MLAppSettings::pathToUserDocumentsDirectory();
    // When the source is already an image file the panel opens on that file. For a mounted volume
    // it stays at the documents folder, even if the volume came from an image.
    if (isImageFile(d->sourceVolume().get()))
        if (auto p = d->sourceVolume()->path()) {
            panel.directory = fs::path(p->fileSystemPath()).parent_path().string();
            panel.fileName = p->lastPathComponent();
        }
    // The answer comes later, when the controller may be gone or another document may be in place.
    // So the weak pointer is tested and the document fetched again, and not captured.
    view_->beginFilePanel(panel, [this, alive = std::weak_ptr(alive_)](std::optional<FilePanelResult> chosen) {
        if (!alive.lock()) return;
        auto d = document();
        if (!d) return;
        if (chosen) {
            auto image = MLDiskImageFile::initWithImagePath(FileURL(chosen->path()));
            sourcePopup_.insertVolume(image, sourcePopup_.numberOfItems() - 1);
            sourcePopup_.selectItemWithVolume(image.get());
        } else {
            // After a cancel the popup would still stand on "Disk Image...". The document's own
            // source is selected again, and takeSelectedVolume then runs as it does for a new
            // choice.
            sourcePopup_.selectItemWithVolume(d->sourceVolume().get());
        }
        takeSelectedVolume(false);
    });
}

void MainController::chooseTargetImage() {
    auto d = document();
    if (!view_ || !d) return;
    FilePanelRequest panel;
    panel.save = true;
    panel.title = "New Disk Image";
    panel.fileTypes = {"dmg", "sparseimage", "sparsebundle"};
    panel.accessory = &imageSavePanelAccessoryView_;
    panel.directory = MLAppSettings::pathToUserDocumentsDirectory();
    if (isImageFile(d->targetVolume().get()))
        if (auto p = d->targetVolume()->path()) {
            panel.directory = fs::path(p->fileSystemPath()).parent_path().string();
            panel.fileName = p->lastPathComponent();
        }
    imageSavePanelAccessoryView_.viewWillMoveToSuperview();
    view_->beginFilePanel(panel, [this, alive = std::weak_ptr(alive_)](std::optional<FilePanelResult> chosen) {
        if (!alive.lock()) return;
        auto d = document();
        if (!d) return;
        if (!chosen) {
            targetPopup_.selectItemWithVolume(d->targetVolume().get());
            return takeSelectedVolume(true);
        }
        // The path used from here on is the accessory view's and not the panel's. The accessory
        // must be given the folder and name first, since filename() is read back from it on the
        // next line.
        imageSavePanelAccessoryView_.panelUserEnteredFilename(chosen->directory, chosen->name, true);
        const std::string path = imageSavePanelAccessoryView_.filename();
        std::error_code ec;
        // Just a path with nothing at it gets a new file; opening an existing image for writing
        // would empty it. symlink_status does not follow links, so a link whose target is missing
        // counts as existing and nothing is created through it.
        if (!fs::exists(fs::symlink_status(path, ec))) {
            const std::string folder = fs::path(path).parent_path().string();
            if (::access(folder.c_str(), W_OK) != 0) {
                AlertRequest alert;
                alert.style = AlertStyle::Warning;
                alert.messageText = "Unable to save image";
                alert.informativeText =
                    "The folder you selected is read only. Either allow write access for your user with the Finder’s "
                    "“Get Info” panel or select another location.";
                alert.buttons = {"OK"};
                alert.window = view_ ? view_->windowHandle() : nullptr;
                // The sheet may end after this callback has returned, so the log and the path are
                // captured as copies. The controller is not captured, which is why no alive test
                // is needed here.
                AlertPresenter::shared().beginSheet(alert, [log = log_, path](long) {
                    log.error(fmt::format("Unable to create image at path {}", path));
                });
            } else if (path.ends_with(".sparsebundle")) {
                // A sparse bundle is a folder on disk, while the other two kinds are single files.
                // Either way an empty item is put at the path.
                fs::create_directory(path, ec);
            } else {
                std::ofstream(path, std::ios::binary).close();
            }
        }
        auto image = MLDiskImageFile::initWithImagePath(FileURL(path));
        targetPopup_.insertVolume(image, targetPopup_.numberOfItems() - 1);
        targetPopup_.selectItemWithVolume(image.get());
        takeSelectedVolume(true);
    });
}

// The one way from a menu choice into the settings. Callers set the popup's selection first; this
// reads it back, stores it in the document and settles a clash with the other side. A refused
// choice leaves the document as it was.
void MainController::takeSelectedVolume(bool target) {
    auto d = document();
    auto& popup = target ? targetPopup_ : sourcePopup_;
    auto& other = target ? sourcePopup_ : targetPopup_;
    auto chosen = popup.volumeOfSelectedItem();
    if (!d || !chosen) {
        popup.selectItemWithVolume((target ? d->targetVolume() : d->sourceVolume()).get());
        popup.update();
        return;
    }
    auto* v = dynamic_cast<const MLDiskVolume*>(chosen.get());
    // This also stops volumes that the Option key made selectable, so a foreign file system does
    // not get into the document from the menus.
    if (v && v->isForeignFileSystem()) {
        const std::string name = v->name();
        const std::string format = v->volumeFormatDescription().value_or("");
        AlertRequest alert;
        alert.style = AlertStyle::Warning;
        if (target) {
            alert.messageText = stringWithFormat(localizedString("unsupportedTargetFileSystemTitle"), {name});
            alert.informativeText =
                stringWithFormat(localizedString("unsupportedTargetFileSystemMessage"), {name, format, name});
            alert.buttons = {localizedString("Launch Disk Utility..."), localizedString("Choose another volume")};
        } else {
            alert.messageText = "Volume does not contain a Macintosh file system.";
            alert.informativeText = fmt::format(
                "{} contains a {} file system which is not the native file system for Apple Macintosh computers.  You "
                "can use Disk Utility to reformat {} if you want to use it as a source volume for Mirrorlark",
                name, format, name);
            alert.buttons = {"Launch Disk Utility...", "Choose another volume"};
        }
        alert.window = view_ ? view_->windowHandle() : nullptr;
        AlertPresenter::shared().beginSheet(alert, [this, alive = std::weak_ptr(alive_)](long response) {
            if (alive.lock()) _foreignFileSystemAlertSheetDidEnd(response);
        });
        // The old choice comes back at once, without waiting for the sheet's answer: whichever
        // button is pressed, the foreign volume is not taken.
        popup.selectItemWithVolume((target ? d->targetVolume() : d->sourceVolume()).get());
        popup.update();
        return;
    }
    if (target) {
        d->setTargetVolume(chosen);
        d->setTargetVolumeName(chosen->name());
        // The newest choice wins and the other side is emptied. With A as source and B as target,
        // choosing A as the target makes A the target and leaves the source without a choice. The
        // branch for the source mirrors this.
        if (clash(d->targetVolume().get(), d->sourceVolume().get())) {
            other.selectItemAtIndex(-1);
            d->setSourceVolume(nullptr);
        }
    } else {
        d->setSourceVolume(chosen);
        d->setSourceVolumeName(chosen->name());
        if (clash(d->sourceVolume().get(), d->targetVolume().get())) {
            other.selectItemAtIndex(-1);
            d->setTargetVolume(nullptr);
        }
    }
    popup.update();
    // Both popups are updated, because a clash may have taken away the other one's selection.
    other.update();
}

void MainController::_foreignFileSystemAlertSheetDidEnd(long returnCode) {
    // This relies on the launch button being the first in both alerts of takeSelectedVolume;
    // changing the order there would change what this does. The other button needs no work, as the
    // selection was already put back.
    if (returnCode != kAlertFirstButtonReturn) return;
    if (!launchApplication || !launchApplication("Disk Utility")) log_.error("Unable to launch Disk Utility");
}

// --- The copy-script menu ----------------------------------------------------------------------

void MainController::_configureDirectiveSetMenu() {
    auto d = document();
    if (!d || !view_) return;
    auto& settings = MLAppSettings::sharedSettings();
    auto user = directiveSetsInDir(settings.pathToCopyScripts());
    auto standard = directiveSetsInDir(settings.pathToBundledCopyScripts());
    auto& state = applicationState();
    // The position in copyScriptPaths_ is also the index in the menu. An empty path must give -1,
    // because headers, the separator and the editor's commands are stored as "" and would
    // otherwise match.
    auto index = [&](const std::string& p) {
        auto it = std::find(copyScriptPaths_.begin(), copyScriptPaths_.end(), p);
        return it == copyScriptPaths_.end() || p.empty() ? -1 : static_cast<int>(it - copyScriptPaths_.begin());
    };
    // As many scripts as when the menu was made: the menu stays, only its
    // selection follows the settings.
    if (!copyScriptItems_.empty() && state.copyScriptCount == user.size() + standard.size()) {
        copyScriptSelected_ = index(d->copyScript());
        view_->setCopyScriptItems(copyScriptItems_, copyScriptSelected_);
        return;
    }
    std::vector<PopupItem> items;
    copyScriptPaths_.clear();
    // The count takes in Include scripts although the menu does not list them. It has to be the
    // same sum as in the test above, or the menu would be rebuilt on every call.
    state.copyScriptCount = user.size() + standard.size();
    // Every item pushed needs one path pushed with it. With no custom scripts and two standard
    // ones, the items are a header at 0, scripts at 1 and 2, a separator at 3 and the commands at
    // 4 and 5, so just paths 1 and 2 are filled.
    auto add = [&](const CopyScriptEntry& e) {
        items.push_back({PopupItem::Kind::Item, e.name, e.path, true, false, ""});
        copyScriptPaths_.push_back(e.path);
    };
    auto header = [&](const char* title) {
        items.push_back({PopupItem::Kind::Header, title, "", false, false, ""});
        copyScriptPaths_.push_back("");
    };
    // The custom header appears when there is a Composite script to put under it; a folder holding
    // nothing but Include scripts gets none. The standard header is always there.
    if (std::any_of(user.begin(), user.end(), [](const auto& e) { return e.scriptClass == "Composite"; }))
        header("Custom Scripts");
    for (const auto& e : user)
        if (e.scriptClass == "Composite") add(e);
    header("Standard Scripts");
    for (const auto& e : standard)
        if (e.scriptClass == "Composite") add(e);
    items.push_back({PopupItem::Kind::Separator, "", "", false, false, ""});
    copyScriptPaths_.push_back("");
    // The copy-script editor's commands (selectDirectiveSet tells them by title).
    for (const char* title : {"New Copy Script", "Edit Selected Copy Script"}) {
        items.push_back({PopupItem::Kind::Item, title, "", true, false, ""});
        copyScriptPaths_.push_back("");
    }
    std::string wanted = d->copyScript();
    // A relative name such as "Daily.dset" is taken to be in the folder of bundled scripts. It
    // must become a full path, because index compares whole path strings.
    if (!wanted.empty() && fs::path(wanted).is_relative())
        wanted = (fs::path(settings.pathToBundledCopyScripts()) / wanted).string();
    int selected = index(wanted);
    // A script that is no longer in the menu gives way to the default one. If that is not listed
    // either, selected stays -1 and the menu shows no choice, while the default's path still goes
    // into the settings.
    if (selected < 0) {
        wanted = settings.defaultCopyScript();
        selected = index(wanted);
    }
    copyScriptItems_ = items;
    copyScriptSelected_ = selected;
    view_->setCopyScriptItems(items, selected);
    // The setter comes last. Should its change lead back into this method, the items and the count
    // are already stored and the short branch above is taken. An unchanged path is not set again.
    if (wanted != d->copyScript()) d->setCopyScript(wanted);
}

void MainController::selectDirectiveSet(int index) {
    auto d = document();
    // An index of -1 for no selection, or one past the end, is ignored before it is used to look
    // up a path.
    if (!d || index < 0 || index >= static_cast<int>(copyScriptPaths_.size())) return;
    if (copyScriptPaths_[index].empty()) {
        // No script there: the menu goes back to the chosen one, and the
        // editor's commands open their editor.
        if (view_) view_->setCopyScriptItems(copyScriptItems_, copyScriptSelected_);
        // The title is read from the stored items by the same index as the path, which works
        // because the two lists are filled in step. Headers and the separator match neither title
        // and do nothing more.
        const std::string title = size_t(index) < copyScriptItems_.size() ? copyScriptItems_[index].title : "";
        if (title == "New Copy Script")
            documentController_->openUntitledDocumentOfType(PLXeditorDocument::kDocumentType, true);
        else if (title == "Edit Selected Copy Script")
            openDirectiveSet();
        return;
    }
    d->setCopyScript(copyScriptPaths_[index]);
    copyScriptSelected_ = index;
}

void MainController::openDirectiveSet() {
    // With no script chosen the path is empty, and openFile then returns false without opening
    // anything.
    if (auto d = document()) openFile(d->copyScript());
}

void MainController::openDocument() {
    if (!view_) return;
    FilePanelRequest panel;
    panel.title = "Open Copy Script";
    panel.directory = MLAppSettings::sharedSettings().pathToCopyScripts();
    if (auto d = document(); d && !d->copyScript().empty())
        panel.fileName = fs::path(d->copyScript()).filename().string();
    panel.fileTypes = documentController_->fileExtensionsFromType(PLXeditorDocument::kDocumentType);
    view_->beginFilePanel(panel, [this, alive = std::weak_ptr(alive_)](std::optional<FilePanelResult> chosen) {
        // A cancel leaves everything as it was. The file goes straight to the document controller,
        // without the conversion in openFile, since the panel asks for copy scripts and not for
        // settings.
        if (alive.lock() && chosen) documentController_->openDocumentWithContentsOfFile(chosen->path(), true);
    });
}

// --- Loading and opening settings --------------------------------------------------------------

void MainController::loadSettings() {
    if (!view_) return;
    FilePanelRequest panel;
    panel.title = "Load Settings";
    panel.asSheet = true;
    panel.directory = MLAppSettings::sharedSettings().pathToSavedSettings();
    // The extensions of both types are offered, so older settings files can be picked too.
    // openFile converts those before opening them.
    for (const char* type : {MLSessionSettings::kDocumentType, MLDocumentController::kLegacySettingsType})
        for (const auto& e : documentController_->fileExtensionsFromType(type)) panel.fileTypes.push_back(e);
    view_->beginFilePanel(panel, [this, alive = std::weak_ptr(alive_)](std::optional<FilePanelResult> chosen) {
        if (alive.lock()) _loadSettingsOpenPanelDidEnd(chosen);
    });
}

void MainController::_loadSettingsOpenPanelDidEnd(const std::optional<FilePanelResult>& chosen) {
    if (chosen) openFile(chosen->path());
}

bool MainController::openFile(const std::string& given) {
    std::string path = given;
    std::string type = documentController_->typeFromFileExtension(fs::path(path).extension().string());
    std::error_code ec;
    // An empty path or a missing file gives false before any conversion is tried. The error_code
    // form keeps a failing lookup from throwing.
    if (path.empty() || !fs::exists(path, ec)) return false;
    if (type == MLDocumentController::kLegacySettingsType) {
        if (!_convertLegacySettings(path)) return false;
        // The conversion removes the older file, so the path has to move on to the package beside
        // it: same folder and name, new extension. The first extension listed for the type must
        // match kPackageExtension, under which _convertLegacySettings writes, or the file opened
        // is not the one written.
        path =
            fs::path(path)
                .replace_extension(documentController_->fileExtensionsFromType(MLSessionSettings::kDocumentType).at(0))
                .string();
    }
    return documentController_->openDocumentWithContentsOfFile(path, true) != nullptr;
}

bool MainController::_convertLegacySettings(const std::string& path) {
    // An older settings file is the stored settings alone, one property
    // list: it is read as the package's settings would be.
    auto data = [&]() -> std::optional<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // A passing document that serves for the conversion alone. It is closed once written, and
    // openFile then opens the package as a document of its own.
    auto doc = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    // The order of the tests matters: data and doc must both be there before either is used. On
    // failure the older file is left untouched.
    if (!data || !doc || !doc->loadDataRepresentation(*data, MLSessionSettings::kDocumentType)) {
        log_.error(fmt::format("Unable to read older settings at {}", path));
        return false;
    }
    const std::string newPath = fs::path(path).replace_extension(MLSessionSettings::kPackageExtension).string();
    doc->setFileType(MLSessionSettings::kDocumentType);
    doc->setFileName(newPath);
    bool written = doc->writeToFile(newPath, MLSessionSettings::kDocumentType);
    // Closed whether or not the write worked, so a failed conversion leaves no open document
    // behind.
    doc->close();
    if (!written) return false;
    // The older file goes only once its settings are safe in the package.
    std::error_code ec;
    return fs::remove(path, ec) && !ec;
}

// --- Volumes that come, go and get new names ------------------------------------------------------

void MainController::handleLocalVolumeMountNotification(const std::optional<std::string>& url) {
    log_.debug(fmt::format("handleLocalVolumeMountNotification:  {}", url.value_or("(null)")));
    if (!url) return;
    auto volume = MLDiskVolume::initWithVolumePath(FileURL::directory(*url));
    auto d = document();
    if (!volume || !d) return;
    const bool enabled = view_ && view_->volumeMenusEnabled();
    struct Side {
        DiskVolumePopUpButton& popup;
        bool candidate;
        // The choice as the settings remember it, which can still name a volume that is not there.
        // It is what lets a returning volume be recognised.
        MLSessionSettings::Disk stored;
        bool target;
    };
    for (Side side : {Side{sourcePopup_, _candidateSourceVolume(*volume), d->sourceVolumeFromBackingStore(), false},
                      Side{targetPopup_, _candidateTargetVolume(*volume), d->targetVolumeFromBackingStore(), true}}) {
        if (side.candidate) side.popup.insertVolume(volume, side.popup.numberOfItems() - 1);
        // A remembered volume that comes back becomes the chosen one again without the user doing
        // anything. For any other volume the document's choice is selected once more after the
        // insertion, unless the menus are off.
        if (side.stored && DiskVolumePopUpButton::representsSame(volume.get(), side.stored.get())) {
            if (side.target)
                d->setTargetVolume(side.stored);
            else
                d->setSourceVolume(side.stored);
        } else if (enabled) {
            side.popup.selectItemWithVolume((side.target ? d->targetVolume() : d->sourceVolume()).get());
        }
        side.popup.update();
    }
}

void MainController::handleLocalVolumeUnmountNotification(const std::optional<std::string>& url) {
    log_.debug(fmt::format("handleLocalVolumesUnmountNotification:  {}", url.value_or("(null)")));
    auto d = document();
    if (!url || !d) return;
    // Both sides of the comparison below are file system paths, so the URL from the notification
    // is turned into one first.
    const std::string gone = urlPath(*url);
    const bool enabled = view_ && view_->volumeMenusEnabled();
    auto isGone = [&](const MLSessionSettings::Disk& v) {
        auto p = v ? v->path() : std::nullopt;
        return p && p->fileSystemPath() == gone;
    };
    // If the chosen volume is gone, the document gives it up. Otherwise its entry leaves the menu,
    // and that waits while the menus are off. The two sides are checked separately, as the volume
    // may be listed in both.
    if (isGone(d->sourceVolume()))
        d->setSourceVolume(nullptr);
    else if (enabled)
        sourcePopup_.removeVolumeForPath(FileURL::directory(gone));
    if (isGone(d->targetVolume()))
        d->setTargetVolume(nullptr);
    else if (enabled)
        targetPopup_.removeVolumeForPath(FileURL::directory(gone));
    sourcePopup_.update();
    targetPopup_.update();
}

void MainController::handleLocalVolumeRenameNotification(const std::string& oldURL, const std::string& newURL) {
    log_.debug(fmt::format("handleLocalVolumeRenameNotification: {} -> {}", oldURL, newURL));
    auto volume = MLDiskVolume::initWithVolumePath(FileURL::directory(newURL));
    auto d = document();
    if (!volume || !d) return;
    // The match goes by the volume's UUID, because a rename can change both its name and its mount
    // path. The old URL serves for the log alone.
    auto sameVolume = [&](const MLSessionSettings::Disk& chosen) {
        if (!chosen || isImageFile(chosen.get())) return false;
        auto* v = dynamic_cast<const MLDiskVolume*>(chosen.get());
        // The first UUID must be there: two empty optionals compare equal, so without this test
        // two volumes lacking a UUID would pass for the same one.
        return v && v->volumeUUIDString() && v->volumeUUIDString() == volume->volumeUUIDString();
    };
    if (sameVolume(d->sourceVolume())) {
        log_.debug(fmt::format("setting source to {}", volume->description()));
        // The document gets the object just made from the new URL, in place of the one made before
        // the rename.
        d->setSourceVolume(volume);
    }
    if (sameVolume(d->targetVolume())) {
        log_.debug(fmt::format("setting target to {}", volume->description()));
        d->setTargetVolume(volume);
    }
    // The menus show volumes by name: a volume renamed that neither side
    // holds would keep its old name there.
    if (view_ && view_->volumeMenusEnabled()) _configureSourceAndTargetMenus();
}
