#pragma once
// The settings document of one copy setup (document type "Settings Package"):
// a folder with the extension "mlsp" holding "Session Settings.mlss" (the
// stored settings), the job-properties file of a scheduled copy, the logs of
// its runs and anything else, which is kept untouched. The document keeps the
// stored values in one dictionary and adds the live source and target, the
// chosen source snapshot and a cached symbol table.
#include "app/session/cron/MLCronJob.h"
#include "app/session/documents/Document.h"
#include "foundation/Log.h"
#include "platform/Plist.h"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MLDisk;
class MLDiskVolume;
class MLDiskImageFile;
class MLSnapshot;
class MLVolumeReference;

class MLSessionSettings : public Document {
public:
    static constexpr const char* kDocumentType = "Settings Package";
    static constexpr const char* kPackageExtension = "mlsp";
    static constexpr const char* kSessionSettingsFileName = "Session Settings.mlss";
    static constexpr const char* kJobPropertiesFileName = ".scheduledJobProperties";
    static constexpr const char* kLogsFolderName = "Logs";
    static constexpr const char* kChangeNotification = "MLsettingsChangeNotification";
    static constexpr int kClassVersion = 4;

    using Ptr = std::shared_ptr<MLSessionSettings>;
    using Disk = std::shared_ptr<MLDisk>;
    using SymbolTable = std::map<std::string, std::string>;

    // A new document of the type with the defaults alone (no key observing).
    static Ptr initWithType(const std::string& type);
    // The package or settings file at `path`; none when it cannot be read.
    static Ptr initWithContentsOfFile(const std::string& path, const std::string& type);
    ~MLSessionSettings() override;

    // The defaults of every stored key (MLScheduledJob is a new job, kept aside).
    static platform::plist::Dict defaultValues();
    static platform::plist::Dict mergeWithDefaultValues(const platform::plist::Dict& d);

    // --- Reading and writing ---
    bool loadFileWrapperRepresentation(const FileWrapper::Ptr& wrapper, const std::string& type) override;
    bool loadDataRepresentation(const std::string& data, const std::string& type) override;
    FileWrapper::Ptr fileWrapperRepresentationOfType(const std::string& type) override;
    std::optional<std::string> dataRepresentationOfType(const std::string& type) override;
    // Writes the package, then the job-properties synopsis.
    bool writeToFile(const std::string& path, const std::string& type) override;
    void close() override;
    void canCloseDocumentWithDelegate(CloseCallback callback) override;
    // The document's file; the default settings path for the hidden default document.
    std::string path() const;
    // Every menu item the document validates is enabled only with both volumes set.
    bool validateMenuItem() const { return sourceVolume_ && targetVolume_; }
    // The folder the save panel starts in.
    std::string saveFolder() const;

    static void pruneOlderFilesAtPath(const std::string& folder, const std::string& extension, size_t keeping);

    // --- Plain accessors ---
    const platform::plist::Dict& sessionSettings() const { return settings_; }
    std::string copyScript() const;
    void setCopyScript(const std::optional<std::string>& v);
    long copyMode() const;
    void setCopyMode(long v);
    bool shouldCopyACLs() const;
    void setShouldCopyACLs(bool v);
    void setShouldRepairSourcePermissions(bool v);
    void setShouldCreateASRimage(bool v);
    std::string ASRimageFile() const;
    void setASRimageFile(const std::optional<std::string>& v);
    std::string ASRimageFileFormat() const;
    void setASRimageFileFormat(const std::string& v);
    bool shouldInstallPackage() const;
    void setShouldInstallPackage(bool v);
    std::string installerPackage() const;
    void setInstallerPackage(const std::optional<std::string>& v);
    bool shouldInvokeBeforeCopyScript() const;
    void setShouldInvokeBeforeCopyScript(bool v);
    std::string beforeCopyScript() const;
    void setBeforeCopyScript(const std::optional<std::string>& v);
    bool shouldInvokeSiteCustomizationScript() const;
    void setShouldInvokeSiteCustomizationScript(bool v);
    std::string siteCustomizationScript() const;
    void setSiteCustomizationScript(const std::optional<std::string>& v);
    uint16_t uponSuccessAction() const;
    void setUponSuccessAction(long v);
    // The crontab job of the package (unarchived on first use). Data that
    // cannot be unarchived reads as a new job with the default schedule and
    // stays stored as it was.
    MLCronJob scheduledJob();
    void setScheduledJob(const MLCronJob& job);
    bool shouldRunAtScheduledTime() const;
    void setShouldRunAtScheduledTime(bool v);
    bool shouldRunOnMount() const;
    void setShouldRunOnMount(bool v);
    bool shouldIgnoreMissingVolume() const;
    void setShouldIgnoreMissingVolume(bool v);
    long sessionSettingsVersion() const;
    void setSessionSettingsVersion(long v);
    const std::optional<std::string>& sourceVolumeName() const { return sourceVolumeName_; }
    void setSourceVolumeName(std::optional<std::string> v) { sourceVolumeName_ = std::move(v); }
    const std::optional<std::string>& targetVolumeName() const { return targetVolumeName_; }
    void setTargetVolumeName(std::optional<std::string> v) { targetVolumeName_ = std::move(v); }
    const Disk& sourceVolume() const { return sourceVolume_; }
    void setSourceVolume(Disk v);
    const Disk& targetVolume() const { return targetVolume_; }
    void setTargetVolume(Disk v);
    const std::shared_ptr<MLSnapshot>& copyFromSnapshot() const { return copyFromSnapshot_; }
    void setCopyFromSnapshot(std::shared_ptr<MLSnapshot> s);
    bool isScheduled() const { return shouldRunAtScheduledTime() || shouldRunOnMount(); }

    // The crontab command of a package (by document or path): always the
    // package of that name inside "Scheduled Copies".
    static std::string scheduledJobCommandForSettings(const std::string& packagePathOrName);
    static std::string scheduledJobCommandForSettings(const MLSessionSettings& doc);

    // How the document finds lines of the user's crontab (tests install their own).
    using CrontabReader = std::function<std::optional<std::vector<MLCronJob>>()>;
    static void setCrontabReader(CrontabReader reader);
    static std::optional<std::vector<MLCronJob>> readUserCrontab();

    // --- Volumes and change notification ---
    // Resolves the stored source and target into live volumes, then publishes
    // the change and runs `completion`. A volume that must be mounted or
    // attached first is waited for behind a sheet, on the main queue: the load
    // returns at once and the completion runs later, once both volumes are
    // there, cancelled or known to be none. Without a wait it runs before the
    // load returns.
    void loadVolumes(std::function<void()> completion = {});
    // One stored volume; `completion` runs once with it (or none), as above.
    void loadVolumeForKey(const std::string& key, std::function<void(Disk)> completion);
    void loadVolumeForGUID(const std::string& guid, std::function<void(std::shared_ptr<MLDiskVolume>)> completion);
    Disk volumeFromBackingStoreForKey(const std::string& key) const;
    Disk sourceVolumeFromBackingStore() const { return volumeFromBackingStoreForKey("MLSourceVolume"); }
    Disk targetVolumeFromBackingStore() const { return volumeFromBackingStoreForKey("MLTargetVolume"); }
    std::optional<MLVolumeReference> sourceVolumeReference() const;
    std::optional<MLVolumeReference> targetVolumeReference() const;
    bool targetVolumeIsUnmountable() const;
    void publishSettingsChangedNotification();
    static const std::vector<std::string>& keyPathsToObserve();
    bool isObservingKeys() const { return observing_; }

    // --- Symbols ---
    const SymbolTable& symbolTable() { return symbolTable(false); }
    const SymbolTable& symbolTable(bool rebuild);
    bool hasCachedSymbolTable() const { return symbolTable_.has_value(); }
    std::string replaceSymbolsInString(const std::string& text);
    // Replaces in one pass over the text, longest name first, never
    // rescanning inserted values; case-insensitive or not.
    static std::string replaceSymbols(const std::string& text, const SymbolTable& table, bool caseInsensitive);
    static void addSymbol(SymbolTable& table, const std::string& name, const std::optional<std::string>& value);

    // --- Run predicates and summaries ---
    bool shouldEraseTarget() const;
    bool shouldMountTargetImage() const;
    bool shouldCreateASRimage() const;
    bool shouldRepairSourcePermissions() const;
    bool shouldUpdateAPFSSupportVolumes() const;
    bool shouldUseSnapshot() const;
    bool shouldCopySystemVolumeMember() const;
    bool shouldBlessTargetSystem() const;
    bool shouldUpdatePrebindingOnTarget() const;
    bool shouldRebuildKEXTCacheOnTarget() const;
    bool shouldRestoreTargetIndexing() const;
    bool shouldStayInMirrorlark() const { return uponSuccessAction() == 0; }
    bool shouldRebootFromTarget() const;
    bool shouldSetTargetAsStartupDisk() const;
    bool shouldShutdownComputer() const { return uponSuccessAction() == 3; }
    bool shouldSleepComputer() const { return uponSuccessAction() == 4; }
    bool shouldQuitMirrorlark() const { return uponSuccessAction() == 5; }
    bool shouldUnmountTargetVolume() const;
    bool needsSleepOrShutdownPermission() const { return shouldSleepComputer() || shouldShutdownComputer(); }
    bool needsVolumeUnlockPreauthorization() const { return !lockedAPFSVolumes().empty(); }
    std::vector<std::shared_ptr<MLDiskVolume>> lockedAPFSVolumes() const;
    // The answer of a predicate by the name a copy plan's "Action" holds; NO for unknown names.
    bool answerPredicate(const std::string& name) const;
    std::string copyModeSynopsis();
    std::string scheduledJobSynopsis();

    const Log& log() const { return log_; }

private:
    explicit MLSessionSettings(const std::string& type);
    void setUpDocumentKeyObserving();
    void tearDownDocumentKeyObserving();
    // One observed change: the getter's answer before and after the setter.
    void observedChange(const std::string& key, const std::string& oldText, const std::string& newText, bool equal);
    template <class Get, class Set>
    void observedSet(const std::string& key, Get get, Set set);
    void setStored(const std::string& key, platform::plist::Value v);
    void resolveSerializedVolume(const platform::plist::Data& data, const std::string& which,
                                 std::function<void(Disk)> completion);
    void buildSymbolTable();
    void writeJobPropertiesSynopsis(const std::string& packagePath);

    platform::plist::Dict settings_;
    std::optional<SymbolTable> symbolTable_;
    FileWrapper::Ptr packageWrapper_;
    std::optional<std::string> sourceVolumeName_, targetVolumeName_;
    Disk sourceVolume_, targetVolume_;
    std::shared_ptr<MLSnapshot> copyFromSnapshot_;
    Log log_;
    std::optional<MLCronJob> scheduledJob_;  // the job object once used or found in the crontab
    bool observing_ = false;
    std::string readPath_;  // the path being read (for messages)
};
