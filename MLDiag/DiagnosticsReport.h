#pragma once
// The diagnostics report: fifteen sections about the local disks, the
// known-volume registry, the volumes the settings documents name and what the
// disk utility says, printed in order to one output. Only reads: registers no
// volume, mounts nothing, writes no file.
//
//   DiagnosticsReport r(out, SettingsManager::shared(), DiskutilOptions::forThisSystem());
//   int status = r.run(embeddedInfoDictionary(), stderr);
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MLDiag/DiskutilCatalog.h"
#include "MLDiag/ReportOutput.h"
#include "MLDiag/SettingsManager.h"
#include "MLDiag/VolumeReferenceResolution.h"
#include "foundation/MLDiskManager.h"
#include "platform/Plist.h"

// "1.0.0 (100-12345)": the three keys of the information dictionary, each
// empty text when missing.
std::string versionText(const platform::plist::Value& infoDictionary);
// "YES" or "NO ".
std::string yesNo(bool flag);
// The text cut or filled with blanks on the right to `width` characters.
std::string padded(const std::string& text, size_t width);

class DiagnosticsReport {
public:
    using RegistryProvider = std::function<MLDiskManager&()>;

    DiagnosticsReport(ReportOutput& out, SettingsManager& settings, DiskutilOptions diskutil,
                      RegistryProvider registry = &MLDiskManager::sharedInstance);

    // The whole report; the exit status (0 when written to its end). A catalog
    // that cannot be built ends the report after section 13 with one line on `err`.
    int run(const platform::plist::Value& infoDictionary, std::FILE* err);

    void versionSection(const platform::plist::Value& infoDictionary);  // 1
    void localDisksSection();                                           // 2
    void registrySection();                                             // 3
    void registryDuplicatesSection();                                   // 4
    void settingsDocumentsSection();                                    // 5
    void referenceSetSection();                                         // 6
    void consistencySection();                                          // 7
    void orphanedReferencesSection();                                   // 8
    void locatingSection();                                             // 9
    void resolvableGUIDsSection();                                      // 10
    void sameGUIDSection();                                             // 11
    void volumeUUIDSection();                                           // 12
    void duplicateUUIDSection();                                        // 13
    std::optional<SerializationError> buildCatalog();
    void diskutilSection();  // 14
    void perDiskSection();   // 15

    const std::vector<VolumeReferenceResolvable>& resolvedReferences() const { return resolved_; }
    const std::optional<DiskutilCatalog>& catalog() const { return catalog_; }
    void setCatalog(DiskutilCatalog c) { catalog_ = std::move(c); }

private:
    MLDiskManager& registry() { return registry_(); }
    // The settings-relative paths of the documents whose source or target is `r`.
    std::vector<std::string> documentsReferring(const SettingsVolumeReference& r);

    ReportOutput& out_;
    SettingsManager& settings_;
    DiskutilOptions diskutil_;
    RegistryProvider registry_;
    std::vector<VolumeReferenceResolvable> resolved_;
    std::optional<DiskutilCatalog> catalog_;
};
