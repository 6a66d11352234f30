/*
 * Turns the settings document's copy options into what the options view shows and into a summary
 * sentence of the next run. A load notification binds a document; each change notification from it
 * runs _setViewState, which gathers the facts, has evaluateOptions decide on them, and then
 * localizes the summary pieces and announces the text. The control actions go the other way: they
 * write to the document only, and the view follows when _setViewState next runs. File choosers
 * answer later through panelDidEnd, which acts on whatever document is bound by then.
 */
#include "app/ui/controllers/OptionsViewController.h"

#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLDocumentController.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "foundation/DiskVolumeCompatible.h"
#include "foundation/MLDiskVolume.h"
#include "foundation/NumberText.h"
#include "platform/Plist.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
namespace plist = platform::plist;

namespace {

// std::string is compared with the C string by content, so pointer identity plays no part.
bool contains(const std::vector<std::string>& list, const char* name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// An unknown system counts as not earlier, so whatever depends on this stays off for a volume
// without a system.
bool earlierThanElCapitan(const std::optional<std::string>& system) {
    return system && MLSystemVersion(*system).isEarlierThanElCapitan();
}

// The after-success tags and the summary key of each.
const char* const kUponSuccessKeys[7] = {nullptr,
                                         "SV_RebootComputer",
                                         "SV_SetTargetAsStartupDisk",
                                         "SV_ShutdownComputer",
                                         "SV_SleepComputer",
                                         "SV_QuitMirrorlark",
                                         "SV_UnmountTargetVolume"};

// The summary sentence (the order of its pieces is fixed).
std::vector<SummaryPiece> summaryPieces(const OptionsFacts& f, const OptionsViewState& s) {
    // Pieces are appended strictly in reading order, because the callers simply concatenate them.
    // The sentence runs: opening, steps before the copy, the copy itself, capacity and copy-mode
    // remarks, steps after it, and the final action. Both the facts and the already evaluated
    // state are read, so the boxes and the copy mode must be settled before this is called.
    std::vector<SummaryPiece> out;
    auto key = [&](const char* k) { out.push_back({SummaryPiece::Kind::Key, k, {}}); };
    auto literal = [&](std::string t) { out.push_back({SummaryPiece::Kind::Literal, std::move(t), {}}); };
    const auto& S = f.source;
    const auto& T = f.target;
    // The comma operator appends the key and then yields the list, so a missing drive gives a
    // summary of exactly one piece. Both missing is tested first; otherwise the single-drive
    // messages would hide it.
    if (!S.present && !T.present) return key("SV_NeitherDrive"), out;
    if (!T.present) return key("SV_NoTargetDrive"), out;
    if (!S.present) return key("SV_NoSourceDrive"), out;

    // A box has to be enabled as well as on before its step is mentioned.
    const bool perm = s.repairSourcePermissions.enabled && s.repairSourcePermissions.on;
    const bool restore = f.runMode == 3;
    // Run mode 3 is a restore, for which erasing is never announced, even when the document asks
    // for it.
    const bool erase = f.shouldEraseTarget && !restore;
    const bool before = f.shouldInvokeBeforeCopyScript;
    key("SV_Start");
    // With nothing to do before the copy, a key that starts the sentence directly is used instead
    // of the joined list below.
    if (!perm && !erase && !before) {
        if (restore) {
            key("SV_RestoreWithoutBeforeCopy");
        } else {
            key(f.copyMode != 0 ? "SV_CopyWithoutBeforeCopyWithMode" : "SV_CopyWithoutBeforeCopy");
            // A Time Machine target gets its own remark: replaced when the source is a Time
            // Machine volume too, preserved when it is not. A restore skips this remark in this
            // branch.
            if (T.timeMachine) {
                literal(" ");
                key(S.timeMachine ? "SV_WillReplaceTimeMachine" : "SV_WillPreserveTimeMachine");
                literal(". ");
            }
        }
    } else {
        key("SV_BeforeJoin");
        // The joins depend on how many steps follow. With all three the pieces are permissions, a
        // comma, erase, the join, before-copy script; with permissions and erase alone they are
        // permissions, the join, erase.
        if (perm) {
            key("SV_Permissions");
            if (erase && before)
                literal(",");
            else if (erase || before)
                key("SV_PermissionJoin");
        }
        if (erase) {
            key("SV_Erase");
            if (before) key("SV_PermissionJoin");
        }
        if (before) key("SV_BeforeCopyScript");
        // Erasing takes precedence over the replace or preserve wording, since then the backup's
        // fate does not depend on the source.
        if (T.timeMachine) {
            if (erase) {
                key("SV_WillEraseTimeMachine");
            } else {
                literal(". ");
                key(S.timeMachine ? "SV_WillReplaceTimeMachine" : "SV_WillPreserveTimeMachine");
            }
        }
        if (restore)
            key("SV_Restore");
        else
            key(f.copyMode != 0 ? "SV_CopyWithMode" : "SV_Copy");
    }
    if (f.copyFromSnapshot) {
        key("SV_CopyFromSnapshot");
        literal(" ");
    }
    // A restore leaves out this whole block: the capacity warning, the copy script's description
    // and the copy-mode remarks.
    if (!restore) {
        // Only when both sizes are known: an unknown capacity is no reason to warn.
        if (!S.isImage && !T.isImage && S.usedCapacity && T.totalCapacity && *S.usedCapacity > *T.totalCapacity) {
            // Used space of the source is held against the total, not the free, capacity of the
            // target: 600 GB used against a 500 GB target warns, 400 GB used does not, however
            // full the target is. Image files on either side are exempt.
            literal("\n\n");
            out.push_back({SummaryPiece::Kind::Format,
                           "SV_InsufficientTargetCapacity",
                           {fileSizeString(*S.usedCapacity), fileSizeString(*T.totalCapacity)}});
            literal("\n\n");
        }
        literal(f.copyScriptDescription);
        // Copy-mode remarks belong to run mode 1 only, the one mode in which evaluateOptions
        // enables the pop-up.
        if (s.copyModeEnabled) {
            // The system remarks need Big Sur or later running, a mode other than 0, and real
            // volumes on both sides.
            const bool sameKind = f.running.isBigSurOrLater() && f.copyMode != 0 && !S.isImage && !T.isImage;
            // A mismatch needs both versions known and different, while the non-bootable remark
            // needs a source system and none on the target. The two can therefore never appear
            // together.
            bool mismatch = sameKind && S.system && T.system && *S.system != *T.system;
            const bool nonbootable = sameKind && S.system && !T.system;
            switch (f.copyMode) {
                case 0:
                    mismatch = false;
                    break;
                case 1:
                    key(T.timeMachine ? "SV_Mirror_TM" : "SV_Mirror");
                    break;
                case 2:
                    key("SV_Copy_Newer");
                    break;
                case 3:
                    key("SV_Copy_Different");
                    break;
                // An unknown mode adds no sentence of its own, but the remarks below can still
                // follow.
                default:
                    break;
            }
            if (S.supportsACLs && !f.shouldCopyACLs) key("SV_Copy_ACLs_Disabled");
            if (mismatch) key("SV_Copy_OS_Mismatch");
            if (nonbootable) key("SV_Copy_NonBootableTarget");
        }
    }
    const bool image = s.createImage.enabled && s.createImage.on;
    const bool pkg = s.installPackage.enabled && s.installPackage.on;
    const bool after = s.afterCopyScript.enabled && s.afterCopyScript.on;
    // Image, package and script together give: opening, image, join, install, final join, script,
    // end. Image and package alone put the final join before the install instead, because the
    // package is then the last item.
    if (image || pkg || after) {
        key("SV_AfterOpening");
        if (image) {
            key("SV_RestorableImage");
            if (pkg || after) key("SV_AfterJoin");
        }
        if (pkg) {
            if (image && !after) key("SV_FinalAfterJoin");
            key("SV_Install");
        }
        if (after) {
            // The script is always last in the list, so any earlier item calls for the final join
            // here.
            if (image || pkg) key("SV_FinalAfterJoin");
            key("SV_Script");
        }
        key("SV_EndAfter");
    }
    const int tag = s.uponSuccessTag;
    // Index 0 of the tests is unused, hence the start at 1. A selected tag is not enough: at least
    // one after-success test of the document must hold too.
    if (tag >= 1 && std::any_of(f.afterSuccessTests.begin() + 1, f.afterSuccessTests.end(), [](bool b) { return b; })) {
        key("SV_Final");
        // The table has entries for tags 0 to 6 and its entry 0 is null. The test above rules out
        // 0 and this one rules out larger tags, for which only the opening key is written.
        if (tag <= 6) key(kUponSuccessKeys[tag]);
    }
    return out;
}

}  // namespace

// Works from the facts alone, with no access to the document or the application settings. Each box
// is first enabled or not, then its on value is derived from that, and the summary is built last.
OptionsViewState evaluateOptions(const OptionsFacts& f) {
    OptionsViewState s;
    const auto& S = f.source;
    const auto& T = f.target;
    const auto& actions = f.validActions;
    // Permission repair needs a writable source with a system earlier than El Capitan, a running
    // system that is earlier too, and a plan that contains the action. Any one missing disables
    // the box.
    s.repairSourcePermissions.enabled = S.present && S.writable && S.system && f.running.isEarlierThanElCapitan() &&
                                        earlierThanElCapitan(S.system) &&
                                        contains(actions, "shouldRepairSourcePermissions");
    s.copyModeEnabled = f.runMode == 1;
    s.beforeCopyScript.enabled = contains(actions, "shouldInvokeBeforeCopyScript");
    // Unlike the neighbouring boxes this one does not consult the plan; it depends only on what
    // the source supports.
    s.copyACLs.enabled = S.present && !S.isImage && S.supportsACLs;
    s.afterCopyScript.enabled = contains(actions, "shouldInvokeSiteCustomizationScript");
    // The plan may offer image creation, but the box stays disabled while the document mounts its
    // target from an image.
    s.createImage.enabled = contains(actions, "shouldCreateASRimage") && !f.shouldMountTargetImage;
    s.installPackage.enabled = contains(actions, "shouldInstallPackage");
    // A disabled box shows off whatever the document holds.
    s.repairSourcePermissions.on = s.repairSourcePermissions.enabled && f.shouldRepairSourcePermissions;
    s.createImage.on = s.createImage.enabled && f.shouldCreateASRimage;
    s.installPackage.on = s.installPackage.enabled && f.shouldInstallPackage;
    s.beforeCopyScript.on = s.beforeCopyScript.enabled && f.shouldInvokeBeforeCopyScript;
    s.copyACLs.on = s.copyACLs.enabled && f.shouldCopyACLs;
    s.afterCopyScript.on = s.afterCopyScript.enabled && f.shouldInvokeSiteCustomizationScript;
    s.copyModeIndex = f.copyMode;

    // Restarting from the target needs a system to start and a real disk to start it from.
    const bool bootable = f.running.isEarlierThanElCapitan() && (S.isImage || S.system) && !T.isImage &&
                          !T.hasImagePath && f.runMode != 4;
    // Every item starts out allowed, so tags 0, 3, 4 and 5 have no condition; the lines below
    // narrow 1, 2 and 6.
    for (int tag = 0; tag <= 6; ++tag) s.uponSuccessItemEnabled[tag] = true;
    // Restarting from the target and making it the startup disk share one condition.
    s.uponSuccessItemEnabled[1] = s.uponSuccessItemEnabled[2] = bootable;
    // The volume the computer runs from cannot be unmounted, and an image file is not offered for
    // it either.
    s.uponSuccessItemEnabled[6] = !T.isImage && !T.isBoot;
    const int wanted = f.uponSuccessAction;
    // A choice that is not allowed falls back to 0, "Do Nothing". Wanting 6 with the boot volume
    // as target shows 0, and so does a negative value; the document itself is not changed.
    s.uponSuccessTag = (wanted >= 0 && wanted <= 6 && s.uponSuccessItemEnabled[wanted]) ? wanted : 0;
    // Values beyond the known tags are kept, not reset: 9 stays 9. Code that indexes by this tag
    // must check its range first.
    if (wanted > 6) s.uponSuccessTag = wanted;

    // A disabled box yields an empty string, not none, so the field is cleared instead of keeping
    // its old name.
    s.imageName = s.createImage.enabled ? f.ASRimageFile : std::string();
    s.packageName = f.installerPackage;
    s.beforeScriptName = f.beforeCopyScript;
    s.afterScriptName = f.siteCustomizationScript;
    s.copyModeDescriptionShown = s.copyModeEnabled;
    // Must stay after the assignments above, since summaryPieces reads the boxes, the copy-mode
    // flag and the selected tag from this state.
    s.summary = summaryPieces(f, s);
    return s;
}

std::string summaryPiecesText(const std::vector<SummaryPiece>& pieces) {
    std::string out;
    for (const auto& p : pieces) {
        switch (p.kind) {
            case SummaryPiece::Kind::Key:
                out += "[" + p.text + "]";
                break;
            case SummaryPiece::Kind::Format: {
                out += "[" + p.text;
                // A space comes before the first argument and a bar before each later one, so
                // arguments "6 GB" and "5 GB" give "[KEY 6 GB|5 GB]".
                for (size_t i = 0; i < p.arguments.size(); ++i) out += (i ? "|" : " ") + p.arguments[i];
                out += "]";
                break;
            }
            case SummaryPiece::Kind::Literal:
                out += p.text;
                break;
        }
    }
    return out;
}

// Names keep the plan's order and duplicates stay, which is harmless for the membership tests in
// evaluateOptions. No path, an unreadable file or a missing phase list gives an empty list, and so
// disables every box that needs a plan action.
std::vector<std::string> validActionsOfPlan(const std::optional<std::string>& path) {
    std::vector<std::string> actions;
    if (!path) return actions;
    auto plan = plist::readFile(*path);
    if (!plan || !plan->isDict()) return actions;
    const plist::Value* phases = plan->find("PhaseList");
    if (!phases || !phases->isArray()) return actions;
    for (const auto& phase : phases->asArray()) {
        const plist::Value* list = phase.isDict() ? phase.find("ActionList") : nullptr;
        // A malformed phase or action is skipped on its own, so the rest of the plan still counts.
        if (!list || !list->isArray()) continue;
        for (const auto& action : list->asArray()) {
            if (!action.isDict()) continue;
            std::string name = action.getString("Action");
            if (!name.empty()) actions.push_back(std::move(name));
        }
    }
    return actions;
}

// --- The controller ---------------------------------------------------------------------

const std::vector<std::string>& OptionsViewController::copyModeTitles() {
    // The position is the document's copy mode, which evaluateOptions passes on unchanged as the
    // pop-up's index. Reordering the titles would select the wrong mode.
    static const std::vector<std::string> titles{"Erase, then Copy", "Smart Update", "Copy Newer", "Copy Different"};
    return titles;
}

const std::vector<std::string>& OptionsViewController::uponSuccessTitles() {
    // The position is the tag used by uponSuccessItemEnabled and kUponSuccessKeys, so all three
    // must keep the same order.
    static const std::vector<std::string> titles{
        "Do Nothing",      "Restart from (target)", "Set (target) as Startup Disk", "Shut Down", "Sleep",
        "Quit Mirrorlark", "Unmount (target)"};
    return titles;
}

// Handed out by reference so that _setViewState can both compare the mode and store the new one.
int& OptionsViewController::cachedRunMode() {
    static int mode = -1000;
    return mode;
}

OptionsViewController::OptionsViewController(const void* window)
    : window_(window), log_(LogFactory::makeLog("ViewControllers", "MLInfoOptionsController")) {
    // Only the load notification is observed from the start; the change observer has to wait for a
    // document to bind to.
    observers_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        MLDocumentController::kSettingsLoadNotification, nullptr,
        [this](const platform::Notification& n) { handleSettingsLoadNotification(n); }, this));
}

// The callbacks capture this, so they must be unregistered before the object goes away. A change
// token of 0 means none is registered.
OptionsViewController::~OptionsViewController() {
    auto& nc = platform::NotificationCenter::defaultCenter();
    for (auto t : observers_) nc.removeObserver(t);
    if (changeObserver_) nc.removeObserver(changeObserver_);
}

void OptionsViewController::setTitleTemplate(const std::string& control, const std::string& titleTemplate) {
    titleTemplates_[control] = titleTemplate;
}

void OptionsViewController::handleSettingsLoadNotification(const platform::Notification& n) {
    auto& nc = platform::NotificationCenter::defaultCenter();
    // The old document's observer goes first, so that its later changes can no longer refresh a
    // view bound to another document.
    if (changeObserver_) nc.removeObserver(changeObserver_);
    changeObserver_ = 0;
    // The pointer form of any_cast returns null instead of throwing when the object holds another
    // type. Such a notification unbinds the document. Binding does not compute the view state;
    // that waits for a change notification or a direct call of _setViewState.
    const auto* doc = std::any_cast<std::shared_ptr<MLSessionSettings>>(&n.object);
    settings_ = doc ? *doc : nullptr;
    if (settings_)
        changeObserver_ = nc.addObserver(
            MLSessionSettings::kChangeNotification, settings_.get(),
            [this](const platform::Notification&) { handleSettingsChangeNotification(); }, this);
}

// Uses validActions_ as last read, so _setViewState refreshes that list before calling here. With
// no document, only the run mode, the running system and the actions are filled in and the rest
// keeps its defaults.
OptionsFacts OptionsViewController::gatherFacts() const {
    OptionsFacts f;
    auto& app = MLAppSettings::sharedSettings();
    f.runMode = app.runMode();
    f.running = app.systemVersion();
    f.validActions = validActions_;
    const auto& D = settings_;
    if (!D) return f;
    auto facts = [](const std::shared_ptr<MLDisk>& disk) {
        OptionsVolumeFacts v;
        if (!disk) return v;
        v.present = true;
        // The two casts are independent: a disk that is neither type is still present, but with
        // its other facts at their defaults. Capacities then stay unknown, which suppresses the
        // size warning.
        if (const auto* c = dynamic_cast<const DiskVolumeCompatible*>(disk.get())) {
            v.isImage = c->isDiskImage();
            v.hasImagePath = c->imagePath().has_value();
            v.writable = c->isWritable();
            v.timeMachine = c->isTimeMachineVolume();
            v.isBoot = c->isBootVolume();
            v.system = c->volumeOperatingSystemString();
            v.totalCapacity = c->volumeTotalCapacity();
        }
        if (const auto* volume = dynamic_cast<const MLDiskVolume*>(disk.get())) {
            v.supportsACLs = volume->volumeSupportsExtendedSecurity();
            v.usedCapacity = volume->volumeUsedCapacity();
        }
        return v;
    };
    f.source = facts(D->sourceVolume());
    f.target = facts(D->targetVolume());
    f.copyMode = D->copyMode();
    f.shouldEraseTarget = D->shouldEraseTarget();
    f.shouldMountTargetImage = D->shouldMountTargetImage();
    f.shouldRepairSourcePermissions = D->shouldRepairSourcePermissions();
    f.shouldCopyACLs = D->shouldCopyACLs();
    f.shouldInvokeBeforeCopyScript = D->shouldInvokeBeforeCopyScript();
    f.shouldInvokeSiteCustomizationScript = D->shouldInvokeSiteCustomizationScript();
    f.shouldCreateASRimage = D->shouldCreateASRimage();
    f.shouldInstallPackage = D->shouldInstallPackage();
    f.uponSuccessAction = D->uponSuccessAction();
    // Listed in tag order with a filler at 0, matching kUponSuccessKeys.
    f.afterSuccessTests = {false,
                           D->shouldRebootFromTarget(),
                           D->shouldSetTargetAsStartupDisk(),
                           D->shouldShutdownComputer(),
                           D->shouldSleepComputer(),
                           D->shouldQuitMirrorlark(),
                           D->shouldUnmountTargetVolume()};
    f.copyFromSnapshot = D->copyFromSnapshot() != nullptr;
    f.ASRimageFile = D->ASRimageFile();
    f.installerPackage = D->installerPackage();
    f.beforeCopyScript = D->beforeCopyScript();
    f.siteCustomizationScript = D->siteCustomizationScript();
    // The single space remains when there is no script, it cannot be read, or its description is
    // not a string.
    f.copyScriptDescription = " ";
    if (auto script = D->copyScript(); !script.empty())
        if (auto p = plist::readFile(script); p && p->isDict())
            if (const plist::Value* d = p->find("Description"); d && d->isString())
                f.copyScriptDescription = d->asString();
    return f;
}

// Recomputes everything the view shows, in a fixed order: plan actions, button titles, facts,
// decisions, then texts. The results are stored before showState, so the changed callback can read
// them through the accessors.
void OptionsViewController::_setViewState() {
    auto& app = MLAppSettings::sharedSettings();
    const int mode = app.runMode();
    if (mode != cachedRunMode()) {
        // The plan is read again only when the run mode changes.
        validActions_ = validActionsOfPlan(app.transcriptPath());
        cachedRunMode() = mode;
    }
    // Button titles may hold copy-plan symbols; none is known without both volumes.
    if (settings_ && mode != -1)
        for (const auto& [control, text] : titleTemplates_) titles_[control] = settings_->replaceSymbolsInString(text);
    OptionsFacts facts = gatherFacts();
    OptionsViewState next = evaluateOptions(facts);
    // A field whose document value is none keeps what it shows.
    for (auto [field, old] : {std::pair{&next.packageName, &state_.packageName},
                              std::pair{&next.beforeScriptName, &state_.beforeScriptName},
                              std::pair{&next.afterScriptName, &state_.afterScriptName}})
        if (!*field) *field = *old;
    state_ = std::move(next);
    // The synopsis needs both run mode 1 and a document; otherwise a single space stands in.
    copyModeDescription_ = state_.copyModeDescriptionShown && settings_ ? settings_->copyModeSynopsis() : " ";

    std::string text;
    text.reserve(100);
    for (const auto& p : state_.summary) {
        switch (p.kind) {
            case SummaryPiece::Kind::Key:
                text += localizedString(p.text);
                break;
            case SummaryPiece::Kind::Format:
                text += stringWithFormat(localizedString(p.text), p.arguments);
                break;
            case SummaryPiece::Kind::Literal:
                text += p.text;
                break;
        }
    }
    // Symbols are replaced after the pieces are joined, so those in localized strings, format
    // results and the script's description are all covered in one pass.
    summaryText_ = settings_ ? settings_->replaceSymbolsInString(text) : text;
    showState();
    // Queued, not posted at once, so observers run after this method has returned. Without
    // coalescing every refresh sends its own notification, each carrying its text.
    platform::NotificationCenter::defaultCenter().enqueue({kSummaryTextUpdateNotification, nullptr, summaryText_, {}},
                                                          platform::PostingStyle::AsSoonAsPossible,
                                                          platform::NoCoalescing);
}

void OptionsViewController::showState() {
    if (changed) changed();
}

bool OptionsViewController::validateMenuItem(int tag) const {
    // Also guards the array, which has entries for tags 0 to 6 only; any other item is simply
    // allowed.
    if (tag < 0 || tag > 6) return true;
    return state_.uponSuccessItemEnabled[tag];
}

// --- Actions ----------------------------------------------------------------------------------

void OptionsViewController::repairSourcePermissions(bool on) {
    if (settings_) settings_->setShouldRepairSourcePermissions(on);
}

void OptionsViewController::setShouldCopyACLs(bool on) {
    if (settings_) settings_->setShouldCopyACLs(on);
}

void OptionsViewController::selectCopyMode(int index) {
    if (settings_) settings_->setCopyMode(index);
}

void OptionsViewController::setUponSuccessAction(int tag) {
    if (settings_) settings_->setUponSuccessAction(tag);
}

void OptionsViewController::setShouldRunBeforeCopyScript(bool on) { setOption(Option::Before, on); }
void OptionsViewController::setShouldRunAfterCopyScript(bool on) { setOption(Option::After, on); }
void OptionsViewController::setASRimageCB(bool on) { setOption(Option::Image, on); }
void OptionsViewController::setSeedPackageNameCB(bool on) { setOption(Option::Package, on); }
void OptionsViewController::chooseBeforeCopyScript() { choose(Option::Before); }
void OptionsViewController::chooseAfterCopyScript() { choose(Option::After); }
void OptionsViewController::chooseASRimageName() { choose(Option::Image); }
void OptionsViewController::chooseSeedPackageName() { choose(Option::Package); }

// No document and no file both read as an empty string, which callers take as "nothing chosen
// yet".
std::string OptionsViewController::valueOf(Option option) const {
    if (!settings_) return {};
    switch (option) {
        case Option::Before:
            return settings_->beforeCopyScript();
        case Option::After:
            return settings_->siteCustomizationScript();
        case Option::Image:
            return settings_->ASRimageFile();
        case Option::Package:
            return settings_->installerPackage();
    }
    return {};
}

void OptionsViewController::setValueOf(Option option, const std::string& path) {
    if (!settings_) return;
    switch (option) {
        case Option::Before:
            return settings_->setBeforeCopyScript(path);
        case Option::After:
            return settings_->setSiteCustomizationScript(path);
        case Option::Image:
            return settings_->setASRimageFile(path);
        case Option::Package:
            return settings_->setInstallerPackage(path);
    }
}

// The flag is written before any chooser opens. If that chooser is cancelled with still no file,
// panelDidEnd comes back here with false, which cannot open another one.
void OptionsViewController::setOption(Option option, bool on) {
    if (!settings_) return;
    switch (option) {
        case Option::Before:
            settings_->setShouldInvokeBeforeCopyScript(on);
            break;
        case Option::After:
            settings_->setShouldInvokeSiteCustomizationScript(on);
            break;
        case Option::Image:
            settings_->setShouldCreateASRimage(on);
            break;
        case Option::Package:
            settings_->setShouldInstallPackage(on);
            break;
    }
    // Switched on without a file: the chooser comes at once.
    if (on && valueOf(option).empty()) choose(option);
}

void OptionsViewController::choose(Option option) {
    if (!beginFilePanel) return;
    // An existing file sets the panel's starting folder and name: "/a/b/run.sh" gives "/a/b" and
    // "run.sh".
    const std::string current = valueOf(option);
    FilePanelRequest r;
    r.asSheet = true;
    // The image is a file the run will create, so it gets a save panel; the scripts and the
    // package must already exist.
    r.save = option == Option::Image;
    if (!current.empty()) {
        r.directory = fs::path(current).parent_path().string();
        r.fileName = fs::path(current).filename().string();
    }
    if (option == Option::Image) r.fileTypes = {"dmg"};
    if (option == Option::Package) r.fileTypes = {"pkg"};
    // The answer may arrive after the controller is gone. The weak reference to alive_ expires
    // with the controller, and the callback then leaves this untouched.
    beginFilePanel(r, [this, option, alive = std::weak_ptr(alive_)](std::optional<FilePanelResult> chosen) {
        if (alive.lock()) panelDidEnd(option, chosen);
    });
}

void OptionsViewController::panelDidEnd(Option option, const std::optional<FilePanelResult>& chosen) {
    // The document may have been unbound while the panel was open; a newly bound one receives the
    // choice instead.
    if (!settings_) return;
    if (!chosen) {
        // Cancelled without a file: the option goes off again; with one, it stays.
        if (valueOf(option).empty()) setOption(option, false);
        return;
    }
    const std::string path = chosen->path();
    // Stored before the option is switched on, so that setOption finds a file and does not open
    // the chooser again.
    setValueOf(option, path);
    // The save panel of the image leaves its box as it is; the open panels turn theirs on.
    if (option == Option::Image) return;
    if (option == Option::Package && MLAppSettings::sharedSettings().shouldAlertUnsupportedInstall()) {
        AlertRequest r{AlertStyle::Critical,
                       "Installing a package onto a non-boot volume is not supported by Apple.",
                       stringWithFormat("Apple only supports installing packages onto a boot volume and recommends "
                                        "that you reboot from the target volume before installing %@.",
                                        {fs::path(path).filename().string()}),
                       {"OK"},
                       false,
                       window_};
        // This is a notice, not a question: its completion is empty, and the option is turned on
        // below without waiting for the answer.
        AlertPresenter::shared().beginSheet(r, {});
    }
    setOption(option, true);
}
