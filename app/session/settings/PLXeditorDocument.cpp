/*
 * Keeps a copy script in memory as one property-list dictionary, set_, and edits it through typed
 * accessors. Loading parses the data into set_ and saving turns set_ back into XML, while the
 * getters replace a missing or wrongly typed key as they read it. The edits by index check the
 * index, change the array inside set_ and then raise the change count. Included scripts are stored
 * as entries that resolveInclude turns into files through searchPaths. For a table drag,
 * dropRowForDrag picks the target row and moveRow carries out the move.
 */
#include "app/session/settings/PLXeditorDocument.h"

#include "app/session/settings/MLAppSettings.h"
#include "platform/Bundle.h"
#include "platform/LogChannel.h"
#include "platform/disks/MountTable.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
using platform::plist::Array;
using platform::plist::Dict;
using platform::plist::Value;

namespace {

struct Words {
    const char* shown;
    const char* stored;
    int code;
};
// One row ties a shown word to its stored word and code, so the lookups below agree: "share" is
// stored as "symlink" and has code 2. shownDirectives keeps its own list for the menu order, so a
// new word has to be added in both places.
constexpr Words kWords[] = {{"ignore", "exclude", 3}, {"share", "symlink", 2}, {"copy", "clone", 1}};

// Compares whole path components, so "/a/bc" is not under "/a/b" although its text begins the
// same. A path counts as under itself. The comparison is lexical and resolves no links.
bool isUnder(const fs::path& path, const fs::path& folder) {
    auto p = path.lexically_normal(), f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

}  // namespace

PLXeditorDocument::PLXeditorDocument() : Document(kDocumentType) {}

PLXeditorDocument::Ptr PLXeditorDocument::init() {
    Ptr d(new PLXeditorDocument());
    d->set_ =
        Dict{{"Description", ""}, {"Class", "Composite"}, {"Include Directives", Array{}}, {"Directives", Array{}}};
    return d;
}

PLXeditorDocument::Ptr PLXeditorDocument::initWithContentsOfFile(const std::string& path) {
    Ptr d(new PLXeditorDocument());
    if (!d->readFromFile(path, kDocumentType)) {
        platform::LogChannel::writeSystemLog(platform::LogLevel::Error, "Could not parse directives set " + path);
        return nullptr;
    }
    // The name is set for every script and taken away again for a standard one. Without a name,
    // revertToSaved refuses too.
    d->setFileName(path);
    // Standard scripts are read-only: a save must ask for a new file.
    if (isUnder(path, MLAppSettings::sharedSettings().pathToBundledCopyScripts())) d->setFileName(std::nullopt);
    if (auto res = platform::Bundle::main().pathForResource("Copy Scripts"); res && isUnder(path, *res))
        d->setFileName(std::nullopt);
    return d;
}

bool PLXeditorDocument::loadDataRepresentation(const std::string& data, const std::string&) {
    auto v = platform::plist::parse(std::string_view(data));
    // Only the outermost value is checked, and before set_ is touched, so a failed load keeps the
    // old contents. The types of the single keys are left to the getters.
    if (!v || !v->isDict()) return false;
    set_ = v->asDict();
    return true;
}

std::optional<std::string> PLXeditorDocument::dataRepresentationOfType(const std::string&) {
    return platform::plist::toXML(Value(set_));
}

bool PLXeditorDocument::writeToFile(const std::string& path, const std::string& type) {
    if (Document::writeToFile(path, type)) return true;
    platform::LogChannel::writeSystemLog(platform::LogLevel::Error, "Could not write directives set " + path);
    return false;
}

std::string PLXeditorDocument::saveFolder() const { return MLAppSettings::sharedSettings().pathToCopyScripts(); }

std::string PLXeditorDocument::getDescription() {
    // A value of another type is replaced just like a missing one. Unlike getClass, this leaves
    // the change count alone.
    if (!set_["Description"].isString()) set_.set("Description", "");
    return set_["Description"].asString();
}

std::string PLXeditorDocument::getClass() {
    if (!set_["Class"].isString()) {
        set_.set("Class", "Composite");
        updateChangeCount(ChangeType::Done);
    }
    return set_["Class"].asString();
}

// The reference points into set_, so edits through it change the document directly but do not
// raise the change count. Loading assigns set_ anew, so fetch the array again afterwards.
// getDirectives works the same way.
Array& PLXeditorDocument::getIncludes() {
    if (!set_["Include Directives"].isArray()) set_.set("Include Directives", Array{});
    return set_.find("Include Directives")->asArray();
}

Array& PLXeditorDocument::getDirectives() {
    if (!set_["Directives"].isArray()) set_.set("Directives", Array{});
    return set_.find("Directives")->asArray();
}

void PLXeditorDocument::setDescription(const std::string& d) {
    set_.set("Description", d);
    updateChangeCount(ChangeType::Done);
}

void PLXeditorDocument::setClass(const std::string& c) {
    set_.set("Class", c);
    updateChangeCount(ChangeType::Done);
}

std::optional<std::string> PLXeditorDocument::storedDirectiveForShown(const std::string& shown) {
    for (const auto& w : kWords)
        if (shown == w.shown) return w.stored;
    return std::nullopt;
}

std::optional<std::string> PLXeditorDocument::shownDirectiveForStored(const std::string& stored) {
    for (const auto& w : kWords)
        if (stored == w.stored) return w.shown;
    return std::nullopt;
}

const std::vector<std::string>& PLXeditorDocument::shownDirectives() {
    static const std::vector<std::string> words = {"ignore", "share", "copy"};
    return words;
}

int PLXeditorDocument::directiveCode(const std::string& stored) {
    for (const auto& w : kWords)
        if (stored == w.stored) return w.code;
    return 0;
}

std::string PLXeditorDocument::itemPathForPath(const std::string& path) {
    std::error_code ec;
    // Resolving links gives a path that can be compared with the mount points. This fails for a
    // path that does not exist, which is then only normalized as text.
    fs::path p = fs::canonical(path, ec);
    if (ec) p = fs::path(path).lexically_normal();
    fs::path best = "/";
    for (const auto& entry : platform::disks::readMountInfo()) {
        fs::path m = entry.mountPoint;
        // The longest mount point above the path wins. With "/" and "/mnt/data" mounted,
        // "/mnt/data/a" gives "a", while "/mnt/data" itself is skipped as its own volume and gives
        // "mnt/data".
        if (m == p || !isUnder(p, m)) continue;
        if (m.string().size() > best.string().size()) best = m;
    }
    std::string item = p.lexically_relative(best).string();
    // The root relative to itself is ".", which is stored as an empty item.
    if (item == ".") item.clear();
    return item;
}

long PLXeditorDocument::indexOfItem(const std::string& path) {
    std::string item = path;
    // Just one leading slash is dropped, so "/a/b" finds the item "a/b". Among duplicates the
    // first index is answered.
    if (!item.empty() && item.front() == '/') item.erase(0, 1);
    auto& dirs = getDirectives();
    for (size_t i = 0; i < dirs.size(); ++i)
        if (dirs[i].getString("Item") == item) return long(i);
    return -1;
}

long PLXeditorDocument::addItem(const std::string& path) {
    std::string item = itemPathForPath(path);
    // An item already listed keeps its directive, and the document is not marked edited.
    if (long i = indexOfItem(item); i >= 0) return i;
    getDirectives().push_back(Value(Dict{{"Directive", "exclude"}, {"Item", item}}));
    updateChangeCount(ChangeType::Done);
    return long(getDirectives().size() - 1);
}

void PLXeditorDocument::removeItemAtIndex(size_t index) {
    auto& dirs = getDirectives();
    if (index >= dirs.size()) return;
    dirs.erase(dirs.begin() + long(index));
    updateChangeCount(ChangeType::Done);
}

void PLXeditorDocument::setDirectiveAtIndex(size_t index, const std::string& shownWord) {
    auto& dirs = getDirectives();
    auto stored = storedDirectiveForShown(shownWord);
    if (index >= dirs.size() || !stored || !dirs[index].isDict()) return;
    dirs[index].set("Directive", *stored);
    updateChangeCount(ChangeType::Done);
}

void PLXeditorDocument::setDirectiveValueAtIndex(size_t index, const std::string& key, const std::string& value) {
    auto& dirs = getDirectives();
    if (index >= dirs.size() || !dirs[index].isDict()) return;
    dirs[index].set(key, value);
    updateChangeCount(ChangeType::Done);
}

bool PLXeditorDocument::revertToSaved() {
    if (!fileName()) return false;
    // The copy lets a failed read put back the unsaved edits exactly as they were.
    Dict before = set_;
    if (!readFromFile(*fileName(), fileType())) {
        set_ = std::move(before);
        platform::LogChannel::writeSystemLog(platform::LogLevel::Error,
                                             "Could not parse directives set " + *fileName());
        return false;
    }
    updateChangeCount(ChangeType::Cleared);
    return true;
}

std::vector<std::string> PLXeditorDocument::searchPaths() {
    std::vector<std::string> out;
    // The order matters: resolveInclude takes the first match, so a standard script wins over a
    // user's script of the same name.
    out.push_back((platform::Bundle::main().resourcePath() / "Copy Scripts").string());
    out.push_back(MLAppSettings::sharedSettings().pathToCopyScripts());
    return out;
}

void PLXeditorDocument::addChosenSets(const std::vector<std::string>& paths) {
    auto folders = searchPaths();
    auto& includes = getIncludes();
    for (const auto& p : paths) {
        std::string entry = p;
        for (const auto& f : folders)
            if (isUnder(p, f)) {
                entry = fs::path(p).filename().string();
                break;
            }
        // The stored form is compared, so a file chosen twice in one call is added once.
        if (std::find(includes.begin(), includes.end(), Value(entry)) == includes.end())
            includes.push_back(Value(entry));
    }
    updateChangeCount(ChangeType::Done);
}

void PLXeditorDocument::removeSetAtIndex(size_t index) {
    auto& inc = getIncludes();
    if (index >= inc.size()) return;
    inc.erase(inc.begin() + long(index));
    updateChangeCount(ChangeType::Done);
}

std::optional<std::string> PLXeditorDocument::resolveInclude(const std::string& entry) {
    std::error_code ec;
    // An absolute entry is answered without looking at the disk; only relative ones must name a
    // regular file.
    if (!entry.empty() && entry.front() == '/') return entry;
    for (const auto& f : searchPaths()) {
        fs::path p = fs::path(f) / entry;
        if (fs::is_regular_file(p, ec)) return p.string();
    }
    return std::nullopt;
}

std::optional<size_t> PLXeditorDocument::moveRow(Array& rows, size_t from, size_t dropRow) {
    if (from >= rows.size() || dropRow > rows.size()) return std::nullopt;
    // Dropped above itself: it stays, and stays selected.
    if (dropRow == from) return from;
    // The copy is inserted before the old entry is erased. Moving row 1 to drop row 3 in a, b, c,
    // d gives a, b, c, b, d and then a, c, b, d, with row 2 to select.
    Value moved = rows[from];
    rows.insert(rows.begin() + long(dropRow), moved);
    // Inserting at or before the old entry pushes it down by one, hence from + 1 for an upward
    // move. Row 3 dropped above row 1 is erased at 4.
    rows.erase(rows.begin() + long(from < dropRow ? from : from + 1));
    return from > dropRow ? dropRow : dropRow - 1;
}

std::optional<size_t> PLXeditorDocument::dropRowForDrag(size_t from, long proposedRow, size_t rowCount) {
    if (proposedRow < 0 || size_t(proposedRow) >= rowCount) return std::nullopt;
    // Row 3 over row 1 drops above 1; row 1 over row 3 drops above 4, which is the end of four
    // rows. A row over itself gives from + 1, which moveRow turns into no visible change.
    return from > size_t(proposedRow) ? size_t(proposedRow) : size_t(proposedRow) + 1;
}
