/*
 * Finds saved settings packages in a folder tree and reduces them to distinct volume references.
 * The three getters form a chain: volumeReferences asks settingsReferences, which asks
 * settingsPackages, and each stage keeps its result in an optional. The disk is therefore read
 * once per instance, and its messages go to the output of the call that first fills a stage. The
 * grapheme helpers at the end serve settingsRelativePath.
 */
#include "MLDiag/SettingsManager.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <system_error>

#include "foundation/StringCompare.h"
#include "platform/Folders.h"
#include "platform/base/Posix.h"

namespace fs = std::filesystem;
namespace plist = platform::plist;

namespace {
// Canonical decomposition (NFD). If ICU reports a failure the text comes back unchanged.
std::string decomposed(const std::string& s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return s;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    icu::UnicodeString n = nfd->normalize(u, status);
    if (U_FAILURE(status)) return s;
    std::string out;
    n.toUTF8String(out);
    return out;
}
}  // namespace

std::expected<std::optional<SettingsVolumeReference>, std::string> SettingsVolumeReference::make(
    const plist::Value& settings, const std::string& guidKey, const std::string& nameKey) {
    const plist::Value& guid = settings[guidKey];
    if (!guid.isString()) return std::unexpected("unable to access " + guidKey + " in settings - may not exist.");
    const plist::Value& name = settings[nameKey];
    if (!name.isString()) return std::unexpected("unable to access " + nameKey + " in settings - may not exist.");
    // Both values are checked before the GUID is parsed, so a missing name is an error even beside
    // a malformed GUID.
    auto uuid = UUID::fromString(guid.asString());
    if (!uuid) return std::optional<SettingsVolumeReference>();
    return std::optional<SettingsVolumeReference>(SettingsVolumeReference{*uuid, name.asString()});
}

std::string SettingsVolumeReference::description() const {
    return "GUID: " + guid.uuidString() + ", Name: \u201C" + name + "\u201D";
}

size_t SettingsVolumeReference::hash() const {
    size_t h = std::hash<UUID>()(guid);
    // Equal names may differ in bytes: "é" can be U+00E9 or "e" plus U+0301. Hashing the
    // decomposed form gives both the same value, which operator== requires of equal references.
    return h ^ (std::hash<std::string>()(decomposed(name)) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

bool operator==(const SettingsVolumeReference& a, const SettingsVolumeReference& b) {
    return a.guid == b.guid && stringsEqual(a.name, b.name);
}

bool VolumeReferenceSet::insert(const SettingsVolumeReference& r) {
    if (contains(r)) return false;
    items_.push_back(r);
    return true;
}

bool VolumeReferenceSet::contains(const SettingsVolumeReference& r) const {
    return std::find(items_.begin(), items_.end(), r) != items_.end();
}

std::optional<SettingsReference> SettingsReference::make(const FileURL& url, ReportOutput& out) {
    SettingsReference r;
    r.path = url;
    std::error_code ec;
    std::string path = url.fileSystemPath();
    // With an error code, exists returns false instead of throwing, so a path that cannot be
    // examined also ends here without a message.
    if (!fs::exists(path, ec)) return std::nullopt;
    std::optional<std::string> bytes;
    if (fs::is_regular_file(path, ec)) {
        if (auto read = platform::readFile(path)) bytes = std::move(*read);
    }
    // Starts as an error, so that a file that could not be read and one that does not parse share
    // the branch below.
    std::expected<plist::Value, MLError> parsed = std::unexpected(MLError());
    if (bytes) parsed = plist::parse(std::string_view(*bytes));
    if (!parsed || !parsed->isDict()) {
        out.print({" reading " + url.absoluteString()});
        return std::nullopt;
    }
    const plist::Value& settings = *parsed;
    auto source = SettingsVolumeReference::make(settings, "MLSourceVolume", "MLsourceVolumeName");
    if (!source) {
        out.print({"Error " + source.error() + " occurred while accessing volume information in " +
                   url.absoluteString() + " - skipping"});
        // The entry still counts as a settings reference, but only its path is set; target and
        // version are not looked at.
        return r;
    }
    r.source = *source;
    auto target = SettingsVolumeReference::make(settings, "MLTargetVolume", "MLtargetVolumeName");
    if (!target) {
        out.print({"Error " + target.error() + " occurred while accessing volume information in " +
                   url.absoluteString() + " - skipping"});
        return r;
    }
    r.target = *target;
    const plist::Value& version = settings["MLSessionSettingsVersion"];
    if (version.isInteger()) r.version = version.asInt();
    return r;
}

SettingsManager& SettingsManager::shared() {
    static SettingsManager instance(defaultSettingsFolder());
    return instance;
}

// folder_ is declared before folderURL_ and so is initialised first; the URL is built from the
// member because the parameter has been moved from by then.
SettingsManager::SettingsManager(fs::path settingsFolder)
    : folder_(std::move(settingsFolder)), folderURL_(FileURL::directory(folder_.string())) {}

fs::path SettingsManager::defaultSettingsFolder() { return platform::folders::applicationSupport() / "Mirrorlark"; }

const std::vector<FileURL>& SettingsManager::settingsPackages(ReportOutput& out) {
    if (packages_) return *packages_;
    // Set before the scan, so a failed scan leaves an empty list that later calls return without
    // trying again.
    packages_.emplace();
    std::error_code ec;
    std::vector<std::string> subpaths;
    fs::recursive_directory_iterator it(folder_, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        out.print({"Failed to collect subpaths"});
        return *packages_;
    }
    // increment reports a failure through ec instead of throwing; the scan then ends and keeps the
    // paths gathered so far.
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        subpaths.push_back(it->path().lexically_relative(folder_).string());
    }
    // A listing in name order, so that every run reports the documents alike.
    std::sort(subpaths.begin(), subpaths.end());
    std::string base = folderURL_.fileSystemPath();
    for (const auto& rel : subpaths) {
        const std::string ext = kPackageExtension;
        // A plain suffix test on the relative path: "Work/A.mlsp" matches at any depth, whether it
        // is a folder or a file.
        if (rel.size() >= ext.size() && rel.compare(rel.size() - ext.size(), ext.size(), ext) == 0)
            packages_->push_back(FileURL(base + "/" + rel));
    }
    return *packages_;
}

const std::vector<SettingsReference>& SettingsManager::settingsReferences(ReportOutput& out) {
    if (references_) return *references_;
    const auto& packages = settingsPackages(out);
    references_.emplace();
    for (const auto& p : packages)
        if (auto r = SettingsReference::make(FileURL(p.fileSystemPath() + "/" + kSessionSettingsFile), out))
            references_->push_back(std::move(*r));
    return *references_;
}

const VolumeReferenceSet& SettingsManager::volumeReferences(ReportOutput& out) {
    if (volumeReferences_) return *volumeReferences_;
    const auto& refs = settingsReferences(out);
    volumeReferences_.emplace();
    for (const auto& r : refs) {
        if (r.source) volumeReferences_->insert(*r.source);
        if (r.target) volumeReferences_->insert(*r.target);
    }
    return *volumeReferences_;
}

std::string SettingsManager::settingsRelativePath(const FileURL& url) const {
    std::string parent = fs::path(url.fileSystemPath()).parent_path().string();
    // Cuts by count, without comparing the prefix. With the folder "/d/Mirrorlark" the count is
    // 14, so "/d/Mirrorlark/Work/A.mlsp" has the parent "/d/Mirrorlark/Work" and gives "Work". A
    // package directly in the folder has a parent of 13 characters and gives an empty text.
    return dropGraphemes(parent, graphemeCount(folderURL_.fileSystemPath() + "/"));
}

namespace {
// The iterator refers to the caller's string rather than owning it, so u must outlive the result
// and stay unchanged. Null when ICU cannot create one.
std::unique_ptr<icu::BreakIterator> characterIterator(const icu::UnicodeString& u) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> bi(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return nullptr;
    bi->setText(u);
    return bi;
}
}  // namespace

size_t graphemeCount(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    auto bi = characterIterator(u);
    // Without an iterator, code points are counted instead; "e" plus U+0301 then counts as two,
    // not one.
    if (!bi) return static_cast<size_t>(u.countChar32());
    size_t n = 0;
    bi->first();
    while (bi->next() != icu::BreakIterator::DONE) ++n;
    return n;
}

std::string dropGraphemes(const std::string& text, size_t count) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    auto bi = characterIterator(u);
    if (!bi) return {};
    int32_t pos = bi->first();
    for (size_t i = 0; i < count; ++i) {
        int32_t next = bi->next();
        // Fewer characters than count: nothing is left.
        if (next == icu::BreakIterator::DONE) return {};
        pos = next;
    }
    std::string out;
    // pos is an offset in UTF-16 units, as ICU's boundaries are, so the cut is made before
    // converting back to UTF-8.
    u.tempSubString(pos).toUTF8String(out);
    return out;
}
