// The yes-or-no questions a copy plan asks the current settings document
// before a run, and the texts that describe the copy mode and the schedule.
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskVolume.h"

#include <sys/stat.h>

#include <functional>
#include <map>

namespace {

// Borrowed pointer that lives only as long as the disk held by the caller. An unset disk, or one
// without this interface, gives null, so callers test the result before using it.
const DiskVolumeCompatible* compat(const MLSessionSettings::Disk& d) {
    return dynamic_cast<const DiskVolumeCompatible*>(d.get());
}
const MLDiskVolume* volume(const MLSessionSettings::Disk& d) { return dynamic_cast<const MLDiskVolume*>(d.get()); }

// An unset disk answers false here, so a caller that needs a disk to exist has to test for that
// separately.
bool isImage(const MLSessionSettings::Disk& d) {
    const auto* c = compat(d);
    return c && c->isDiskImage();
}

// A disk-image file, or a volume mounted from an image.
bool isImageOrFromImage(const MLSessionSettings::Disk& d) {
    const auto* c = compat(d);
    return c && (c->isDiskImage() || c->imagePath());
}

// None covers both an unset disk and one that reports no system. Many predicates below treat a
// value here as proof that the source holds a system.
std::optional<std::string> systemOf(const MLSessionSettings::Disk& d) {
    const auto* c = compat(d);
    return c ? c->volumeOperatingSystemString() : std::nullopt;
}

// The system version the predicates compare against comes from the shared app settings, not from
// the document.
MLSystemVersion running() { return MLAppSettings::sharedSettings().systemVersion(); }

}  // namespace

// Only copy mode 0 erases; an unset or read-only target answers no whatever the mode.
bool MLSessionSettings::shouldEraseTarget() const {
    const auto* t = compat(targetVolume_);
    return copyMode() == 0 && t && t->isWritable();
}

bool MLSessionSettings::shouldMountTargetImage() const {
    const auto* t = compat(targetVolume_);
    return t && t->isDiskImage() && t->isWritable();
}

// The stored wish is overruled when the target is itself a writable image, since that one is
// mounted and copied into instead.
bool MLSessionSettings::shouldCreateASRimage() const {
    return settings_["MLshouldCreateASRimage"].boolOr(false) && !shouldMountTargetImage();
}

bool MLSessionSettings::shouldRepairSourcePermissions() const {
    auto sys = systemOf(sourceVolume_);
    const auto* s = compat(sourceVolume_);
    int mode = MLAppSettings::sharedSettings().runMode();
    // The test of sys comes first because the dereference after it needs a value. Both the source
    // system and the running one must predate El Capitan, and run modes 3 and 4 rule the repair
    // out even when the setting is on.
    return sys && MLSystemVersion(*sys).isEarlierThanElCapitan() && running().isEarlierThanElCapitan() && s &&
           s->isWritable() && mode != 3 && mode != 4 && settings_["MLshouldRepairSourcePermissions"].boolOr(false);
}

bool MLSessionSettings::shouldUpdateAPFSSupportVolumes() const {
    return running().isHighSierraOrLater() && running().isEarlierThanBigSur() && systemOf(sourceVolume_).has_value();
}

// Answers yes either because the source is the startup APFS volume with enough free space, or
// because a snapshot was chosen for the document. Failing the first test is therefore not a no; it
// falls through to the second.
bool MLSessionSettings::shouldUseSnapshot() const {
    // These cases win over a chosen snapshot: with no source, an image source or a system before
    // High Sierra the answer is no.
    if (running().isEarlierThanHighSierra() || !sourceVolume_ || isImage(sourceVolume_)) return false;
    const auto* s = volume(sourceVolume_);
    if (s) {
        MLDiskVolume::Ptr counted;
        // In a volume group the Time Machine test is made on the data volume; without a group, or
        // when no data volume is found, it is made on the source itself. The local pointer keeps
        // that volume alive while the reference is in use.
        if (s->volumeGroupUUID()) counted = s->dataVolume();
        const MLDiskVolume& tm = counted ? *counted : *s;
        bool included = tm.volumeIsIncludedInTimeMachine();
        if (s->isBootVolume() && s->isAPFSFileSystem() && included) {
            auto avail = s->volumeAvailableCapacity();
            auto total = s->volumeTotalCapacity();
            // Free space is compared as a fraction of the total, so 50 GB free of 500 GB counts as
            // 0.1 and passes a reserve of 0.1 exactly. The zero check prevents a division by zero.
            if (avail && total && *total > 0 &&
                double(*avail) / double(*total) >= MLAppSettings::sharedSettings().snapshotReservePercentage())
                return true;
        }
    }
    return copyFromSnapshot_ != nullptr;
}

// Applies to Catalina only, and only to a source in a volume group. The cheap reasons to copy come
// first; the kernel files are compared on disk only when none of them settles it.
bool MLSessionSettings::shouldCopySystemVolumeMember() const {
    if (!(running().isCatalinaOrLater() && running().isEarlierThanBigSur())) return false;
    const auto* s = volume(sourceVolume_);
    if (isImage(sourceVolume_) || !s || !s->volumeGroupUUID()) return false;
    if (isImage(targetVolume_)) return true;
    // Two disks that both report no system count as equal here and go on to the checks below. An
    // unset target differs from a source that reports one.
    if (systemOf(sourceVolume_) != systemOf(targetVolume_)) return true;
    if (shouldEraseTarget()) return true;
    // Size and modification time of the prelinked kernel stand in for the state of the system
    // volume. None means no disk, no path or a failed stat.
    auto facts = [](const Disk& d) -> std::optional<std::pair<off_t, struct timespec>> {
        if (!d) return std::nullopt;
        auto p = d->path();
        if (!p) return std::nullopt;
        std::string f = p->fileSystemPath() + "/System/Library/PrelinkedKernels/prelinkedkernel";
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0) return std::nullopt;
        return std::pair{st.st_size, st.st_mtim};
    };
    auto src = facts(sourceVolume_);
    // Without the file on the source there is nothing to compare, so the answer is no; a file
    // missing only on the target means the member must be copied.
    if (!src) return false;
    auto dst = facts(targetVolume_);
    if (!dst) return true;
    if (src->first != dst->first) return true;
    // Nanoseconds count too, so two files of equal size stamped in the same second can still
    // differ.
    return src->second.tv_sec != dst->second.tv_sec || src->second.tv_nsec != dst->second.tv_nsec;
}

// The explicit target test is needed because isImageOrFromImage answers false for an unset disk,
// which would otherwise pass as a real volume.
bool MLSessionSettings::shouldBlessTargetSystem() const {
    return running().isEarlierThanBigSur() && systemOf(sourceVolume_).has_value() && targetVolume_ &&
           !isImageOrFromImage(targetVolume_);
}

bool MLSessionSettings::shouldUpdatePrebindingOnTarget() const {
    if (running().isBigSurOrLater()) return false;
    if (isImage(sourceVolume_)) return true;
    auto sys = systemOf(sourceVolume_);
    if (!sys) return false;
    MLSystemVersion src(*sys);
    // The patch number is zeroed so that only major and minor decide: a 10.13.6 source on a
    // running 10.13.1 compares as 10.13.0 with 10.13.0 and answers yes.
    MLSystemVersion srcMinor(src.major(), src.minor(), 0);
    MLSystemVersion run = running();
    MLSystemVersion runMinor(run.major(), run.minor(), 0);
    if (srcMinor == runMinor) return true;
    // compare answers 1 when the receiver is the older release.
    return srcMinor.compare(runMinor) == 1 && run.compare(MLSystemVersion(10, 13, 4)) == 1;
}

bool MLSessionSettings::shouldRebuildKEXTCacheOnTarget() const {
    const auto* t = volume(targetVolume_);
    return running().isEarlierThanBigSur() && !isImage(targetVolume_) && t && t->isRAIDVolume();
}

bool MLSessionSettings::shouldRestoreTargetIndexing() const { return running().isTigerOrLater(); }

// Shares its conditions with shouldSetTargetAsStartupDisk and differs only in the action code, 1
// against 2, so at most one of them holds. An image source is accepted without a known system.
bool MLSessionSettings::shouldRebootFromTarget() const {
    return running().isEarlierThanElCapitan() && targetVolume_ && !isImageOrFromImage(targetVolume_) &&
           (isImage(sourceVolume_) || systemOf(sourceVolume_).has_value()) && uponSuccessAction() == 1;
}

bool MLSessionSettings::shouldSetTargetAsStartupDisk() const {
    return running().isEarlierThanElCapitan() && targetVolume_ && !isImageOrFromImage(targetVolume_) &&
           (isImage(sourceVolume_) || systemOf(sourceVolume_).has_value()) && uponSuccessAction() == 2;
}

bool MLSessionSettings::shouldUnmountTargetVolume() const {
    const auto* t = compat(targetVolume_);
    return uponSuccessAction() == 6 && t && !t->isBootVolume() && !t->isDiskImage();
}

// Encryption decides, not whether the volume is locked at the moment. A source that is the startup
// volume is left out; the source precedes the target in the result.
std::vector<std::shared_ptr<MLDiskVolume>> MLSessionSettings::lockedAPFSVolumes() const {
    std::vector<std::shared_ptr<MLDiskVolume>> out;
    auto s = std::dynamic_pointer_cast<MLDiskVolume>(sourceVolume_);
    if (s && !s->isBootVolume() && s->isAPFSFileSystem() && s->isEncrypted()) out.push_back(s);
    auto t = std::dynamic_pointer_cast<MLDiskVolume>(targetVolume_);
    if (t && t->isAPFSFileSystem() && t->isEncrypted()) out.push_back(t);
    return out;
}

bool MLSessionSettings::answerPredicate(const std::string& name) const {
    using P = bool (MLSessionSettings::*)() const;
    // Built once and shared by all documents; the entries are member pointers, called on this
    // document. A predicate without an entry here answers no when asked by name, so a new one must
    // be added under its exact spelling.
    static const std::map<std::string, P> predicates = {
        {"shouldEraseTarget", &MLSessionSettings::shouldEraseTarget},
        {"shouldMountTargetImage", &MLSessionSettings::shouldMountTargetImage},
        {"shouldCreateASRimage", &MLSessionSettings::shouldCreateASRimage},
        {"shouldCopyACLs", &MLSessionSettings::shouldCopyACLs},
        {"shouldInstallPackage", &MLSessionSettings::shouldInstallPackage},
        {"shouldInvokeBeforeCopyScript", &MLSessionSettings::shouldInvokeBeforeCopyScript},
        {"shouldInvokeSiteCustomizationScript", &MLSessionSettings::shouldInvokeSiteCustomizationScript},
        {"shouldRepairSourcePermissions", &MLSessionSettings::shouldRepairSourcePermissions},
        {"shouldUpdateAPFSSupportVolumes", &MLSessionSettings::shouldUpdateAPFSSupportVolumes},
        {"shouldUseSnapshot", &MLSessionSettings::shouldUseSnapshot},
        {"shouldCopySystemVolumeMember", &MLSessionSettings::shouldCopySystemVolumeMember},
        {"shouldBlessTargetSystem", &MLSessionSettings::shouldBlessTargetSystem},
        {"shouldUpdatePrebindingOnTarget", &MLSessionSettings::shouldUpdatePrebindingOnTarget},
        {"shouldRebuildKEXTCacheOnTarget", &MLSessionSettings::shouldRebuildKEXTCacheOnTarget},
        {"shouldRestoreTargetIndexing", &MLSessionSettings::shouldRestoreTargetIndexing},
        {"shouldStayInMirrorlark", &MLSessionSettings::shouldStayInMirrorlark},
        {"shouldRebootFromTarget", &MLSessionSettings::shouldRebootFromTarget},
        {"shouldSetTargetAsStartupDisk", &MLSessionSettings::shouldSetTargetAsStartupDisk},
        {"shouldShutdownComputer", &MLSessionSettings::shouldShutdownComputer},
        {"shouldSleepComputer", &MLSessionSettings::shouldSleepComputer},
        {"shouldQuitMirrorlark", &MLSessionSettings::shouldQuitMirrorlark},
        {"shouldUnmountTargetVolume", &MLSessionSettings::shouldUnmountTargetVolume},
        {"shouldRunAtScheduledTime", &MLSessionSettings::shouldRunAtScheduledTime},
        {"shouldRunOnMount", &MLSessionSettings::shouldRunOnMount},
        {"shouldIgnoreMissingVolume", &MLSessionSettings::shouldIgnoreMissingVolume},
        {"isScheduled", &MLSessionSettings::isScheduled},
        {"needsSleepOrShutdownPermission", &MLSessionSettings::needsSleepOrShutdownPermission},
        {"needsVolumeUnlockPreauthorization", &MLSessionSettings::needsVolumeUnlockPreauthorization},
    };
    auto it = predicates.find(name);
    return it != predicates.end() && (this->*(it->second))();
}

std::string MLSessionSettings::copyModeSynopsis() {
    static const char* kKeys[] = {"MLcopyModeAll", "MLcopyModeSmartUpdate", "MLcopyModeNewer", "MLcopyModeDifferent"};
    std::string text;
    if (MLAppSettings::sharedSettings().runMode() == 3) {
        text = localizedString("MLcopyModeRestore");
    } else {
        long mode = copyMode();
        // The order of kKeys follows the copyMode numbers. A stored mode out of range, such as 7,
        // is described with the text of mode 0 instead of reading past the array.
        text = localizedString(kKeys[(mode >= 0 && mode < 4) ? mode : 0]);
    }
    if (copyFromSnapshot_) text += "\n\n" + localizedString("SV_CopyFromSnapshot");
    return replaceSymbolsInString(text);
}

std::string MLSessionSettings::scheduledJobSynopsis() {
    std::string text;
    if (shouldRunOnMount()) text += localizedString("MLScheduledRunOnMountSynposis");
    if (shouldRunAtScheduledTime()) {
        std::string summary = scheduledJob().summary();
        if (shouldRunOnMount()) {
            std::string conj = localizedString("and");
            size_t b = conj.find_first_not_of(" \t\n"), e = conj.find_last_not_of(" \t\n");
            // Trims the localized word and adds one space: " and " gives b = 1 and e = 3, so three
            // characters are kept. A blank word must be caught first, because substr would throw
            // on npos.
            text += (b == std::string::npos ? std::string() : conj.substr(b, e - b + 1)) + " ";
            // The summary now continues a sentence, so its first letter is lowered. The cast
            // matters because tolower is undefined for negative char values, which bytes of
            // accented text can be.
            if (!summary.empty()) summary[0] = char(std::tolower(static_cast<unsigned char>(summary[0])));
        }
        text += summary + ", ";
    }
    if (MLAppSettings::sharedSettings().runMode() != 3) {
        static const char* kPrefixes[] = {"MLscheduledCopyAllPrefix", "MLscheduledSmartUpdatePrefix",
                                          "MLscheduledCopyNewerPrefix", "MLscheduledCopyDifferentPrefix"};
        long mode = copyMode();
        text += localizedString("MLscheduledCopySynopsis");
        text += localizedString(kPrefixes[(mode >= 0 && mode < 4) ? mode : 0]);
    } else {
        text += localizedString("MLscheduledRestoreSynopsis");
    }
    text += copyModeSynopsis();
    return replaceSymbolsInString(text);
}
