#pragma once
// The volumes named by the user's saved settings: every settings package
// (".mlsp", at any depth under the settings folder), its session-settings file
// and the source and target references read from it. Only reads.
//
//   auto& s = SettingsManager::shared();   // the folder Application Support/Mirrorlark
//   for (const SettingsReference& r : s.settingsReferences(out)) ...
//   s.volumeReferences(out)                // distinct references, in first-seen order
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MLDiag/ReportOutput.h"
#include "foundation/FileURL.h"
#include "foundation/UUID.h"
#include "platform/Plist.h"

// A settings document's reference to a volume: the registry GUID and the
// volume name recorded beside it. Names compare under canonical equivalence
// (composed and decomposed forms are equal and hash alike).
struct SettingsVolumeReference {
    UUID guid;
    std::string name;

    // The reference under the two keys of a session-settings dictionary: an
    // error text when either value is missing or not a text; none when the GUID
    // text is not a UUID.
    static std::expected<std::optional<SettingsVolumeReference>, std::string> make(
        const platform::plist::Value& settings, const std::string& guidKey, const std::string& nameKey);

    // "GUID: G, Name: “N”"
    std::string description() const;
    size_t hash() const;
    friend bool operator==(const SettingsVolumeReference& a, const SettingsVolumeReference& b);
};

// Distinct references, kept in the order they were first inserted.
class VolumeReferenceSet {
public:
    bool insert(const SettingsVolumeReference& r);  // false when an equal one is there
    bool contains(const SettingsVolumeReference& r) const;
    const std::vector<SettingsVolumeReference>& items() const { return items_; }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

private:
    std::vector<SettingsVolumeReference> items_;
};

struct SettingsReference {
    FileURL path;  // the session-settings file
    std::optional<SettingsVolumeReference> source;
    std::optional<SettingsVolumeReference> target;
    std::optional<int64_t> version;

    // None when no file is there, or (with a " reading " line) when it is not a
    // property-list dictionary. Broken volume entries print an "Error " line and
    // keep what was read before them.
    static std::optional<SettingsReference> make(const FileURL& sessionSettings, ReportOutput& out);
};

class SettingsManager {
public:
    static constexpr const char* kPackageExtension = ".mlsp";
    static constexpr const char* kSessionSettingsFile = "Session Settings.mlss";

    // The instance over the user's settings folder, made on first use.
    static SettingsManager& shared();
    explicit SettingsManager(std::filesystem::path settingsFolder);

    // Application Support + "/Mirrorlark".
    static std::filesystem::path defaultSettingsFolder();
    const FileURL& settingsFolderURL() const { return folderURL_; }

    // Each computed on first read and kept; messages of the scan go to `out`.
    const std::vector<FileURL>& settingsPackages(ReportOutput& out);
    const std::vector<SettingsReference>& settingsReferences(ReportOutput& out);
    const VolumeReferenceSet& volumeReferences(ReportOutput& out);

    // The path of the URL's parent folder with as many leading characters cut
    // as the settings folder's path and "/" have (characters as a reader counts them).
    std::string settingsRelativePath(const FileURL& url) const;

private:
    std::filesystem::path folder_;
    FileURL folderURL_;
    std::optional<std::vector<FileURL>> packages_;
    std::optional<std::vector<SettingsReference>> references_;
    std::optional<VolumeReferenceSet> volumeReferences_;
};

// The user-perceived characters of a UTF-8 text.
size_t graphemeCount(const std::string& text);
// The text without its first `count` user-perceived characters.
std::string dropGraphemes(const std::string& text, size_t count);
