#pragma once
// The application's one settings object: the preferences in the user
// defaults of the application's domain (registered defaults, the one-time
// migration from the older domain and from older key names), the folders and
// program paths, version texts, proxy and e-mail, the run mode and copy-plan
// choice, the copy plans of the bundle, and the run-state flags. The scans of
// the scheduled settings packages are unattended/ScheduledCopyScans'.
#include "foundation/MLSystemVersion.h"
#include "platform/Plist.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class MLDisk;

class MLDiskVolume;
namespace platform {
class UserDefaults;
}

class MLAppSettings {
public:
    static constexpr const char* kLegacyDomain = "com.fennik.Mirrorlark.legacy";
    static constexpr const char* kTemporaryFolderName = "com.fennik.Mirrorlark";

    // The shared instance (made on first use: registers the defaults, migrates
    // the older domain and older key names, reads the copy-plan list).
    static MLAppSettings& sharedSettings();
    // Forgets the shared instance so that the next use builds it again
    // (tests that change HOME or the bundle).
    static void resetSharedForTesting();

    // The registered defaults and the older domain (class initialisation).
    static void registerDefaultsAndMigrateLegacyDomain(platform::UserDefaults& defaults);
    // Converts or removes older key names in the stored domain.
    static void migrateOlderKeyNames(platform::UserDefaults& defaults);
    static platform::plist::Dict registeredDefaults();

    // --- User defaults ---
    bool shouldAutoviewUsersGuide() const;
    void setShouldAutoviewUsersGuide(bool v);
    bool shouldAutomaticallyCheckForNewVersions() const;
    void setShouldAutomaticallyCheckForNewVersions(bool v);
    bool isSeedProgramParticipant() const;
    bool shouldConfirmTargetOverwrite() const;
    void setShouldConfirmTargetOverwrite(bool v);
    bool shouldAlertUnsupportedInstall() const;
    void setShouldAlertUnsupportedInstall(bool v);
    bool shouldRestoreDefaultVolumes() const;
    bool shouldIgnoreAVErrors() const;
    // None while MLshouldIgnoreAVErrors is off.
    std::optional<std::vector<int64_t>> copyErrorsToIgnore() const;
    double snapshotReservePercentage() const;
    // The stored address unless empty, else the address-book default.
    std::optional<std::string> emailAddress() const;
    void setEmailAddress(const std::optional<std::string>& v);
    bool shouldDisplayScheduledCopiesWindow() const;
    void setShouldDisplayScheduledCopiesWindow(bool v);
    // Writes the defaults to disk (they already are: writes are synchronous).
    void save();

    // --- Folders and paths ---
    static std::string pathToApplicationDirectory();
    static std::string pathToUserLibraryDirectory();
    static std::string pathToUserDocumentsDirectory();
    static std::string pathToUserTemporaryDiretory();
    std::string pathToBundle() const;
    std::string applicationSupportPath() const;
    std::string pathToBundleApplicationSupport() const;
    std::string pathToUserLaunchAgents() const;
    std::string pathToCopyScripts() const;
    std::string pathToBundledCopyScripts() const;
    std::string pathToBundleHelpers() const;
    std::string pathToSavedSettings() const;
    std::string pathToScheduledCopies() const;
    std::string pathToDefaultSettings() const;
    std::string defaultCopyScript() const;
    std::string pathToAutomatedCopyHelper() const;
    std::string pathToBackupByTimeHelper() const;
    std::string pathToBackupOnMountHelper() const;
    std::string linkPathForMLUtil() const;
    std::string linkPathForAutomatedCopyHelper() const;
    std::string pathToTemporaryFilesDirectory() const;
    // A new private folder "scratch.XXXXX" in the temporary-files folder; none
    // when it cannot be made.
    std::optional<std::string> pathToScratchDirectory() const;
    std::optional<std::string> pathToCrashReporterLog(const std::string& prefix) const;
    std::optional<std::string> pathToMirrorlarkCrashLog() const;
    std::optional<std::string> pathToMLCopyCrashLog() const;

    // --- Versions and the machine ---
    static std::string shortVersionString();
    static std::string fullVersionString();
    static std::string debugVersionString();
    static uintptr_t executableLoadAddress();
    // The HTTP proxy of the environment ("host" or "host:port"); none when unset.
    std::optional<std::string> HTTPproxyHost() const;
    std::string architecture() const;
    std::optional<std::string> computerModel() const;
    std::vector<std::string> activeEmailAccounts() const;
    std::optional<std::string> defaultEmailAddress() const;

    // --- Run mode and copy plans ---
    // 4 upgrade, 3 restore from an image, 2 new image, 1 volume to volume, -1 missing.
    // Computed from the current settings document (the main window's).
    int runMode() const;
    int runModeForVolumes(const MLDisk* source, const MLDisk* target) const;
    // The plan type for a run mode and the facts "Replicate" depends on.
    std::optional<std::string> transcriptTypeForRunMode(int runMode, long copyMode, const MLDisk* source) const;
    // The copy-plan path for the current document; none for run mode -1 or no plan.
    std::optional<std::string> transcriptPath() const;
    std::map<std::string, std::string> transcripts() const;
    void setTranscripts(std::map<std::string, std::string> t);
    bool logCommands() const;

    // --- Run-state flags ---
    bool launchedWithCommandKeyDown() const { return launchedWithCommandKeyDown_; }
    void setLaunchedWithCommandKeyDown(bool v) { launchedWithCommandKeyDown_ = v; }
    bool isRunningUnAttended() const { return isRunningUnAttended_; }
    void setIsRunningUnAttended(bool v) { isRunningUnAttended_ = v; }
    bool shouldSuppressUserPrompts() const { return shouldSuppressUserPrompts_; }
    void setShouldSuppressUserPrompts(bool v) { shouldSuppressUserPrompts_ = v; }
    bool userWillUpgrade() const { return userWillUpgrade_; }
    void setUserWillUpgrade(bool v) { userWillUpgrade_ = v; }
    MLSystemVersion systemVersion() const;
    void setSystemVersion(const MLSystemVersion& v);
    // The end of a run (completed, failed or aborted): an upgrade run and an
    // unattended run are over, so the next run is an ordinary attended copy.
    void runDidEnd();

    platform::UserDefaults& defaults() const { return *defaults_; }

private:
    MLAppSettings();
    void getTranscriptList();

    bool launchedWithCommandKeyDown_ = false;
    bool isRunningUnAttended_ = false;
    bool shouldSuppressUserPrompts_ = false;
    bool userWillUpgrade_ = false;
    mutable std::mutex versionMutex_;
    MLSystemVersion systemVersion_;
    std::map<std::string, std::string> transcripts_;
    platform::UserDefaults* defaults_;
};
