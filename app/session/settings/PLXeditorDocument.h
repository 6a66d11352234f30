#pragma once
// A copy script (document type "Directive Set", extension "dset"): a
// property list of a description, a class ("Composite" or "Include"), the
// scripts it includes and its directives, each a stored word ("clone",
// "symlink", "exclude") and an item path relative to the root of its volume.
// The standard scripts of the bundle are read-only: one opened from there has
// no file name, so it can only be saved under a new one.
#include "app/session/documents/Document.h"
#include "platform/Plist.h"

#include <optional>
#include <string>
#include <vector>

class PLXeditorDocument : public Document {
public:
    static constexpr const char* kDocumentType = "Directive Set";
    static constexpr const char* kExtension = "dset";

    using Ptr = std::shared_ptr<PLXeditorDocument>;

    // A new script: empty description, "Composite", no includes, no directives.
    static Ptr init();
    // The script at `path`; none when it cannot be parsed.
    static Ptr initWithContentsOfFile(const std::string& path);

    bool loadDataRepresentation(const std::string& data, const std::string& type) override;
    std::optional<std::string> dataRepresentationOfType(const std::string& type) override;
    bool writeToFile(const std::string& path, const std::string& type) override;
    // The folder the save panel starts in: the user's "Copy Scripts".
    std::string saveFolder() const;

    // The keys, each made when missing (a missing "Class" marks the document edited).
    std::string getDescription();
    std::string getClass();
    platform::plist::Array& getIncludes();
    platform::plist::Array& getDirectives();
    void setDescription(const std::string& d);
    void setClass(const std::string& c);
    const platform::plist::Dict& directivesSet() const { return set_; }
    // Reads the document's file again, dropping the edits; false (and the
    // document as it was) when there is no file or it cannot be parsed.
    bool revertToSaved();

    // --- Directives ---
    // The stored word of a shown one ("ignore" → "exclude") and back; none for others.
    static std::optional<std::string> storedDirectiveForShown(const std::string& shown);
    static std::optional<std::string> shownDirectiveForStored(const std::string& stored);
    // The shown words in menu order: "ignore", "share", "copy".
    static const std::vector<std::string>& shownDirectives();
    // The copy engine's code of a stored word: 1 clone, 2 symlink, 3 exclude; 0 for others.
    static int directiveCode(const std::string& stored);
    // The item of a picked path: relative to the root of the volume holding it
    // (by the mount table), without a leading "/". A path that is itself a
    // mount point is taken as an entry of the volume above it.
    static std::string itemPathForPath(const std::string& path);
    // The index of the directive whose item is the path (leading "/" ignored); -1 when none.
    long indexOfItem(const std::string& path);
    // Adds the picked path as an "exclude" directive unless its item is there;
    // answers the index of its directive.
    long addItem(const std::string& path);
    void removeItemAtIndex(size_t index);
    void setDirectiveAtIndex(size_t index, const std::string& shownWord);
    // Stores `value` under `key` in the directive at `index` (the table's item column).
    void setDirectiveValueAtIndex(size_t index, const std::string& key, const std::string& value);

    // --- Includes ---
    // The bundle's standard scripts, then the user's "Copy Scripts".
    static std::vector<std::string> searchPaths();
    // Adds chosen files: a file in a search folder by its name, others by their path.
    void addChosenSets(const std::vector<std::string>& paths);
    void removeSetAtIndex(size_t index);
    // The file an entry names: a relative entry is looked for in the search folders.
    static std::optional<std::string> resolveInclude(const std::string& entry);

    // A row dragged from `from` and proposed over `proposedRow` (-1: none):
    // dropped above the proposed row when it came from below it, else above the
    // row after it; none when the proposal is outside the rows.
    static std::optional<size_t> dropRowForDrag(size_t from, long proposedRow, size_t rowCount);
    // Moves the entry at `from` above the row `dropRow`; answers the row to
    // select, or none when nothing moved.
    static std::optional<size_t> moveRow(platform::plist::Array& rows, size_t from, size_t dropRow);

private:
    PLXeditorDocument();
    platform::plist::Dict set_;
};
