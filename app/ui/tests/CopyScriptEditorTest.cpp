// The copy-script editor's controllers without a display: the file-system
// browser (hidden entries, reading order, nodes kept across rereads), item
// paths picked on real mount points, the directive table and its pop-up
// words, row moves by drag and drop in both tables, the description and
// includes tabs, saving, reverting and the close question, and the ways the
// main window opens an editor.
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLDocumentController.h"
#include "app/session/settings/PLXeditorDocument.h"
#include "app/ui/controllers/CopyScriptEditors.h"
#include "app/ui/controllers/FileSystemNode.h"
#include "app/ui/tests/UiTestSupport.h"
#include "platform/Bundle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>

using namespace mluitest;
namespace fs = std::filesystem;
using platform::plist::Array;
using platform::plist::Dict;
using platform::plist::Value;

namespace {

// An editor window that records what its controller asks of it; panels are
// answered with the next scripted answer (none: cancelled).
struct EditorRecord {
    // Titles and edited marks grow together, one entry of each per setTitle call, so the last
    // entries of both describe the same state of the title bar.
    std::vector<std::string> titles;
    std::vector<bool> edited;
    // The request at one index belongs to the flag at the same index in the list of
    // multiple-selection flags.
    std::vector<FilePanelRequest> panels;
    std::vector<bool> multiple;
    // There are two ways to cancel: an empty queue, or an entry without a value. An entry with a
    // value is the list of chosen paths.
    std::deque<std::optional<std::vector<std::string>>> panelAnswers;
    int shown = 0, closed = 0, commits = 0, directiveReloads = 0, includeReloads = 0, descriptionReloads = 0;
    // Stays empty until the controller places the window, which separates a window that was put
    // somewhere from one left at its default. The frame below is what the window reports when
    // asked.
    std::optional<WindowFrame> frameSet;
    WindowFrame frame{40, 300, 700, 500, 0, 0, 1920, 1080};
};

// The view owns nothing but a reference to its record, so the record has to outlive it. The tests
// can then still read what was recorded after the window has been closed.
class RecordingEditorView : public CopyScriptEditorView {
public:
    explicit RecordingEditorView(EditorRecord& r) : r_(r) {}
    void setTitle(const std::string& t, bool edited) override {
        r_.titles.push_back(t);
        r_.edited.push_back(edited);
    }
    void reloadDescription() override { ++r_.descriptionReloads; }
    void reloadDirectives() override { ++r_.directiveReloads; }
    void reloadIncludes() override { ++r_.includeReloads; }
    // The completion is called before this function returns, so a test can check the outcome right
    // after the action that opened the panel, without running an event loop.
    void beginFilePanel(const FilePanelRequest& request, bool multiple,
                        std::function<void(std::optional<std::vector<std::string>>)> completion) override {
        r_.panels.push_back(request);
        r_.multiple.push_back(multiple);
        std::optional<std::vector<std::string>> answer;
        // The answer leaves the queue before the completion runs, so a panel opened from within
        // the completion would get the next one.
        if (!r_.panelAnswers.empty()) {
            answer = r_.panelAnswers.front();
            r_.panelAnswers.pop_front();
        }
        completion(answer);
    }
    void commitEditing() override { ++r_.commits; }
    WindowFrame frame() const override { return r_.frame; }
    void setFrame(const WindowFrame& f) override { r_.frameSet = f; }
    void showWindow() override { ++r_.shown; }
    void closeWindow() override { ++r_.closed; }
    // The address of the view serves as the identity of the window; the tests compare it with the
    // window an alert was attached to.
    const void* windowHandle() const override { return this; }

private:
    EditorRecord& r_;
};

// Editors of copy scripts that a document controller of the application
// displays, each with a recording window (records in the order made).
class EditorFixture : public ::testing::Test {
protected:
    // The factory is installed before the editors are attached to the document controller, so that
    // the first editor displayed already gets a recording window and its record.
    EditorFixture() {
        fs::create_directories(user());
        CopyScriptEditors::setViewFactory([this](CopyScriptEditorController&) {
            records.push_back(std::make_unique<EditorRecord>());
            return std::make_unique<RecordingEditorView>(*records.back());
        });
        editors.attach(documents);
    }
    // This body runs while the members still exist. Closing the editors drops their views,
    // clearing the factory drops its captured pointer to this fixture, and draining the queue lets
    // leftover blocks run before the members they might use are gone.
    ~EditorFixture() override {
        editors.closeAll();
        CopyScriptEditors::setViewFactory(nullptr);
        platform::dispatch::drainMainQueue();
    }

    static fs::path user() { return MLAppSettings::sharedSettings().pathToCopyScripts(); }
    static fs::path standard() { return platform::Bundle::main().resourcePath() / "Copy Scripts"; }
    static void writeScript(const fs::path& p, const Dict& d) { ASSERT_TRUE(platform::plist::writeFile(p, Value(d))); }
    // A file that is missing, unreadable or not a dictionary gives an empty dictionary, so the
    // loss shows up as a failed comparison in the test.
    static Dict readScript(const fs::path& p) {
        auto v = platform::plist::readFile(p);
        return v && v->isDict() ? v->asDict() : Dict{};
    }

    // The editor belongs to the collection, so the reference holds until that editor is closed. A
    // missing editor is thrown as an exception because a function that returns a reference cannot
    // use the fatal assertions.
    CopyScriptEditorController& openEditor(const fs::path& p) {
        auto doc = documents.openDocumentWithContentsOfFile(p.string(), true);
        EXPECT_TRUE(doc);
        auto* e = editors.editorForDocument(doc.get());
        if (!e) throw std::runtime_error("no editor for " + p.string());
        return *e;
    }
    // An untitled document has no file name, so its first save has to ask for one.
    CopyScriptEditorController& newEditor() {
        auto doc = documents.openUntitledDocumentOfType(PLXeditorDocument::kDocumentType, true);
        auto* e = editors.editorForDocument(doc.get());
        if (!e) throw std::runtime_error("no editor for a new script");
        return *e;
    }

    FreshApplication fresh;
    MLDocumentController documents;
    CopyScriptEditors editors;
    // Declared last and therefore destroyed first, ahead of the editors. That works because the
    // fixture's destructor has closed them by then. Holding the records by pointer keeps their
    // addresses fixed when the vector grows, so references to older records stay good.
    std::vector<std::unique_ptr<EditorRecord>> records;
};

std::vector<std::string> names(const std::vector<FileSystemNode::Ptr>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n->displayName());
    return out;
}

// The mount point that holds `p`, as util-linux sees it.
fs::path mountPointHolding(const fs::path& p) {
    // With -T findmnt looks for the file system that contains the path, even if the path is no
    // mount point itself; -n leaves out the heading and -o TARGET prints the mount point alone.
    auto r = mltest::run({"findmnt", "-n", "-o", "TARGET", "-T", p.string()});
    // Without a line break find() gives npos and the whole output is kept. If the tool printed
    // nothing the path is empty, which the caller asserts against.
    std::string t = r.out.substr(0, r.out.find('\n'));
    return t;
}

// The first half checks the order and the kind of the entries in one listing, the second what a
// reread changes and what it must keep.
TEST(CopyScriptBrowser, ListsHiddenEntriesInReadingOrderAndKeepsNodes) {
    mltest::TempDir dir("mlui-browse");
    for (const char* f : {"file10", "file2", ".hidden", "a", "A", "Zeta", "\xef\xbd\x86ile3"})  // fullwidth "f"
        mltest::writeFile(dir / f, "x");
    fs::create_directories(dir / "Folder/inner");
    fs::create_directories(dir / "Tool.app/Contents");
    fs::create_directory_symlink(dir / "Folder", dir / "link");

    auto root = FileSystemNode::initWithPath(dir.path().string());
    auto kids = root->children();
    // Case and width count for nothing, numbers by value; "A" and "a" still in one order.
    EXPECT_EQ(names(kids), (std::vector<std::string>{".hidden", "A", "a", "file2", "\xef\xbd\x86ile3", "file10",
                                                     "Folder", "link", "Tool.app", "Zeta"}));
    auto find = [&](const std::string& n) {
        for (const auto& k : kids)
            if (k->displayName() == n) return k;
        return FileSystemNode::Ptr();
    };
    // Being a directory and being a leaf are separate matters. A package is a directory but
    // doesn't open in the browser, and a link to a folder is no directory at all here, so it ends
    // a path as a file does.
    struct Kind {
        const char* name;
        bool directory, package, leaf;
    };
    for (const Kind& k : {Kind{"Folder", true, false, false}, Kind{"Tool.app", true, true, true},
                          Kind{"link", false, false, true}, Kind{"file2", false, false, true}}) {
        SCOPED_TRACE(k.name);
        auto n = find(k.name);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->isDirectory(), k.directory);
        EXPECT_EQ(n->isPackage(), k.package);
        EXPECT_EQ(BrowserColumns::isLeafItem(*n), k.leaf);
    }
    EXPECT_NE(find("Folder")->description().find(" - file://" + (dir / "Folder").string() + "/"), std::string::npos);

    // Cached until invalidated; then reread, keeping the nodes still there.
    auto folder = find("Folder");
    // Reading the inner folder now fills its list before the disk changes. Without that, the later
    // checks could not tell a reread from a first read.
    auto inner = folder->children();
    ASSERT_EQ(names(inner), std::vector<std::string>{"inner"});
    mltest::writeFile(dir / "new", "x");
    fs::remove(dir / "Zeta");
    mltest::writeFile(dir / "Folder/added", "x");
    // The disk has changed by now, but the list must still come from the cache.
    EXPECT_EQ(root->children().size(), kids.size());
    root->invalidateChildren();
    auto again = root->children();
    EXPECT_EQ(again.size(), kids.size());
    // One entry was added and one removed, so the count is ten before and after. The last name
    // shows the reread: Zeta is gone and Tool.app has taken its place.
    EXPECT_EQ(names(again).back(), "Tool.app");
    EXPECT_NE(std::find(again.begin(), again.end(), folder), again.end());  // the very node
    // Only the root was invalidated, yet the folder below it lists its new file, so the call has
    // to reach nodes that are already loaded further down.
    EXPECT_EQ(names(folder->children()), (std::vector<std::string>{"added", "inner"}));
    // "added" sorts before "inner", so the old entry is now at the back. Comparing pointers shows
    // that it was kept and not made anew, which matters to whoever holds nodes across a reread.
    EXPECT_EQ(folder->children().back(), inner.front());

    // A vanished entry shows the system's text of the error.
    auto gone = FileSystemNode::initWithPath((dir / "nowhere").string());
    EXPECT_EQ(gone->displayName(), std::strerror(ENOENT));
}

// Paths are set as text and by clicks. Each time the path, the selected column and the number of
// columns have to tell the same story.
TEST(CopyScriptBrowser, PathsSelectColumnsAsFarAsTheyExist) {
    mltest::TempDir dir("mlui-columns");
    fs::create_directories(dir / "a/b/c");
    mltest::writeFile(dir / "a/b/file", "x");
    BrowserColumns browser(FileSystemNode::initWithPath("/"));
    // Column zero has to be loaded before the path can be read or set; the browser then stands at
    // its root with nothing selected.
    browser.loadColumnZero();
    EXPECT_EQ(browser.path(), "/");
    EXPECT_FALSE(browser.hasSelection());
    ASSERT_TRUE(browser.setPath((dir / "a/b").string()));
    EXPECT_EQ(browser.path(), (dir / "a/b").string());
    // The folder's entries open in the next column.
    EXPECT_EQ(names(browser.column(browser.columnCount() - 1)), (std::vector<std::string>{"c", "file"}));
    // A leaf opens no column.
    ASSERT_TRUE(browser.setPath((dir / "a/b/file").string()));
    size_t leafColumn = *browser.selectedColumn();
    // Columns count from zero, so the column holding the selected file is also the last one:
    // selected column n means n + 1 columns.
    EXPECT_EQ(browser.columnCount(), leafColumn + 1);
    // Clicking higher up ends the selection there.
    browser.selectRow(leafColumn - 1, 0);
    EXPECT_EQ(browser.path(), (dir / "a/b").string());
    // "b" is the sole entry of the folder "a", so row 0 of that column selects it. Its contents
    // fill the next column again, which leaves the number of columns as it was but that last
    // column without a selection.
    EXPECT_EQ(browser.selectedColumn(), leafColumn - 1);
    EXPECT_EQ(browser.columnCount(), leafColumn + 1);
    EXPECT_FALSE(browser.selectedRowInColumn(leafColumn));
    // "c" sorts before "file", which makes it row 0.
    browser.selectRow(leafColumn, 0);
    EXPECT_EQ(browser.path(), (dir / "a/b/c").string());
    // A missing name stops where the path stops existing.
    EXPECT_FALSE(browser.setPath((dir / "a/missing/x").string()));
    EXPECT_EQ(browser.path(), (dir / "a").string());
}

// The stored item is a path relative to the root of the volume it lies on, while the browser works
// with paths from "/". The picks cover a mounted volume, the volume below it, the mount point
// between them and a link across.
TEST_F(EditorFixture, ItemPathsFromBrowserPathsOnLinuxMountPoints) {
    ML_REQUIRE_ROOT();
    mltest::TempDir at("mlui-editor-items");
    fs::path mp = at / "Volumes/Backup";
    fs::create_directories(mp);
    mltest::LoopVolume vol("ext4", 32, "Backup");
    // Mounted before the folders are made, so that Users/Shared lands on the loop volume and not
    // in the directory underneath it.
    vol.mount(false, mp);
    fs::create_directories(mp / "Users/Shared");
    fs::create_directories(at / "Users/Shared");
    fs::create_symlink(mp / "Users/Shared", at / "link-to-shared");
    // Where the temporary folder lives depends on the machine, so the expected items are computed
    // from its mount point. If that is "/", a folder /tmp/x/Users/Shared gives the item
    // tmp/x/Users/Shared.
    const fs::path below = mountPointHolding(at.path());
    ASSERT_FALSE(below.empty());

    auto& editor = newEditor();
    auto& tab = editor.directivesTab();
    struct Case {
        fs::path picked;
        std::string item;
    };
    const Case cases[] = {
        {mp / "Users/Shared", "Users/Shared"},                                            // on the mounted volume
        {at / "Users/Shared", (at / "Users/Shared").lexically_relative(below).string()},  // on the volume below
        {mp, mp.lexically_relative(below).string()},  // the volume's own folder: an entry of the one below
        {at / "link-to-shared", "Users/Shared"},      // a link counts by what it points at
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picked.string());
        // Setting the path moves the browser's selection; the click that follows, on the row and
        // column now selected, is what tells the tab about it.
        ASSERT_TRUE(tab.browser().setPath(c.picked.string()));
        tab.browserSingleClick(*tab.browser().selectedColumn(),
                               *tab.browser().selectedRowInColumn(*tab.browser().selectedColumn()));
        size_t before = tab.numberOfRows();
        tab.addItem();
        ASSERT_TRUE(tab.selectedRow());
        size_t row = *tab.selectedRow();
        EXPECT_EQ(tab.valueForColumn(row, "Item"), c.item);
        EXPECT_EQ(tab.directiveMenuIndex(row), 0);  // "ignore"
        EXPECT_EQ(tab.directivesList()[row].getString("Directive"), "exclude");
        // The same path again: still one directive, and it is selected.
        tab.addItem();
        EXPECT_EQ(tab.selectedRow(), row);
        // The bound is "at most one more" because a pick may match an existing item. The link
        // resolves to the same Users/Shared as the first pick and adds nothing.
        EXPECT_LE(tab.numberOfRows(), before + 1);
    }
    // The link's item was there already: four picks, three directives.
    EXPECT_EQ(tab.numberOfRows(), 3u);
    EXPECT_TRUE(editor.directiveSetDocument()->isDocumentEdited());

    // A picked path that is a directive's item turns the add button off and selects its row.
    ASSERT_TRUE(tab.browser().setPath((at / "Users").string()));
    // The parent folder is nobody's item, so this click leaves the add button on and no table row
    // selected. That gives the double click below a clear starting point.
    tab.browserSingleClick(*tab.browser().selectedColumn(),
                           *tab.browser().selectedRowInColumn(*tab.browser().selectedColumn()));
    EXPECT_TRUE(tab.addItemEnabled());
    EXPECT_FALSE(tab.selectedRow());
    // The column to the right shows the contents of Users, and row 0 is its one entry. It was the
    // second pick, hence row 1 in the table.
    tab.browserDoubleClick(*tab.browser().selectedColumn() + 1, 0);  // "Shared", added already
    EXPECT_EQ(tab.numberOfRows(), 3u);
    EXPECT_EQ(tab.selectedRow(), 1u);
    // Add stays on where the browser's path (from "/") differs from the item (from the volume's root).
    EXPECT_EQ(tab.addItemEnabled(), below != "/");
    EXPECT_TRUE(tab.removeItemEnabled());
    // A click on a row takes the browser to "/" and its item.
    tab.tableSingleClick(1);
    EXPECT_EQ(tab.browser().path(), (at / "Users/Shared").string());
    vol.unmount();
}

// Covers how the stored words map to the pop-up, and what editing, removing and saving do to the
// list. The third directive carries a word the menu doesn't know.
TEST_F(EditorFixture, DirectiveTableShowsWordsAndStoresTheChosenOnes) {
    fs::path file = user() / "Words.dset";
    writeScript(file, Dict{{"Description", "d"},
                           {"Class", "Composite"},
                           {"Include Directives", Array{}},
                           {"Directives", Array{Value(Dict{{"Directive", "clone"}, {"Item", "Users"}}),
                                                Value(Dict{{"Directive", "symlink"}, {"Item", "Library"}}),
                                                Value(Dict{{"Directive", "frobnicate"}, {"Item", "tmp"}})}}});
    auto& editor = openEditor(file);
    auto& tab = editor.directivesTab();
    // In each pair the first word is shown and the second is stored. The position in this list is
    // the menu index used in the rest of the test, so index 2 shows "copy" and stores "clone".
    EXPECT_EQ(PLXeditorDirectivesTabController::directiveMenuItems(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"ignore", "exclude"}, {"share", "symlink"}, {"copy", "clone"}}));
    ASSERT_EQ(tab.numberOfRows(), 3u);
    EXPECT_EQ(tab.directiveMenuIndex(0), 2);
    EXPECT_EQ(tab.directiveMenuIndex(1), 1);
    EXPECT_EQ(tab.directiveMenuIndex(2), -1);  // a word the menu lacks shows no item
    EXPECT_EQ(tab.valueForColumn(1, "Item"), "Library");
    // Loading an unknown word must not count as an edit, or merely opening such a script would
    // lead to the question about saving.
    EXPECT_FALSE(editor.directiveSetDocument()->isDocumentEdited());
    EXPECT_FALSE(tab.addItemEnabled());  // nothing picked in the browser yet
    EXPECT_FALSE(tab.removeItemEnabled());

    struct Edit {
        size_t row;
        int index;
        const char* stored;
    };
    // The first edit replaces the unknown word by a known one; the last picks the word that row 1
    // holds already, which must leave it as it is.
    for (const Edit& e : {Edit{2, 2, "clone"}, Edit{0, 0, "exclude"}, Edit{1, 1, "symlink"}}) {
        tab.setDirectiveMenuIndex(e.row, e.index);
        EXPECT_EQ(tab.directivesList()[e.row].getString("Directive"), e.stored);
    }
    tab.setDirectiveMenuIndex(0, 3);  // no such item: nothing changes
    EXPECT_EQ(tab.directivesList()[0].getString("Directive"), "exclude");
    tab.setValueForColumn(0, "Item", "Users/Guest");
    tab.setValueForColumn(0, "Directive", "clone");  // only the pop-up stores words
    EXPECT_EQ(tab.directivesList()[0].getString("Item"), "Users/Guest");
    EXPECT_EQ(tab.directivesList()[0].getString("Directive"), "exclude");
    EXPECT_TRUE(editor.directiveSetDocument()->isDocumentEdited());
    EXPECT_EQ(records.back()->edited.back(), true);

    // Remove takes the selected row only.
    tab.removeItem();
    EXPECT_EQ(tab.numberOfRows(), 3u);
    tab.tableSingleClick(1);
    EXPECT_TRUE(tab.removeItemEnabled());
    tab.removeItem();
    EXPECT_EQ(tab.numberOfRows(), 2u);
    // With Library gone, the row for tmp moves up from 2 to 1. The selection doesn't pass to it,
    // so the remove button goes off and a second press cannot take out a row the user didn't
    // choose.
    EXPECT_EQ(tab.valueForColumn(1, "Item"), "tmp");
    EXPECT_FALSE(tab.removeItemEnabled());
    editor.saveDocument();
    auto saved = readScript(file);
    ASSERT_TRUE(saved["Directives"].isArray());
    // The file holds the edits together: row 0 has its new word and item, Library is gone, and the
    // formerly unknown word is now "clone".
    EXPECT_EQ(saved["Directives"].asArray(), (Array{Value(Dict{{"Directive", "exclude"}, {"Item", "Users/Guest"}}),
                                                    Value(Dict{{"Directive", "clone"}, {"Item", "tmp"}})}));
}

// A pasteboard that takes every type, or none.
class TestPasteboard : public RowPasteboard {
public:
    explicit TestPasteboard(bool accepts = true) : accepts_(accepts) {}
    // The data must be empty because the pasteboard carries just a type. Which row is being
    // dragged is remembered by the table's controller, as the drops below show.
    bool declareType(const std::string& type, const std::string& data) override {
        if (accepts_) types.push_back(type);
        EXPECT_EQ(data, "");
        return accepts_;
    }
    std::vector<std::string> types;

private:
    bool accepts_;
};

// Both tables follow the same protocol: write the rows, validate the proposed row, then accept the
// drop with the source table's identity and the pasteboard's types. The table of cases is run
// through each of them.
TEST_F(EditorFixture, RowsMoveByDragAndDropInBothTables) {
    auto& editor = newEditor();
    auto doc = editor.directiveSetDocument();
    auto& directives = editor.directivesTab();
    auto& includes = editor.includesTab();
    auto items = [&] {
        std::vector<std::string> out;
        for (const auto& d : directives.directivesList()) out.push_back(d.getString("Item"));
        return out;
    };
    auto entries = [&] {
        std::vector<std::string> out;
        for (const auto& e : includes.includedList()) out.push_back(e.asString());
        return out;
    };
    // The arrays are refilled through the document, past the controllers, and the change mark is
    // cleared. An edited document after a drop is therefore the work of that drop.
    auto reset = [&] {
        doc->getDirectives() = Array{Value(Dict{{"Directive", "exclude"}, {"Item", "first"}}),
                                     Value(Dict{{"Directive", "clone"}, {"Item", "second"}}),
                                     Value(Dict{{"Directive", "symlink"}, {"Item", "third"}})};
        doc->getIncludes() = Array{"first", "second", "third"};
        doc->updateChangeCount(Document::ChangeType::Cleared);
    };
    struct Case {
        size_t from;
        long proposed;
        std::vector<std::string> order;
        size_t selected;
    };
    // In each case the moved row ends up at the proposed index. From 0 over 1, taking out "first"
    // leaves second, third; putting it back at index 1 gives second, first, third.
    const Case cases[] = {
        {0, 1, {"second", "first", "third"}, 1},  // the first onto the second row
        {0, 2, {"second", "third", "first"}, 2},
        {2, 0, {"third", "first", "second"}, 0},  // upwards: above the proposed row
        {1, 0, {"second", "first", "third"}, 0},
        {0, 0, {"first", "second", "third"}, 0},  // onto itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("from " + std::to_string(c.from) + " over " + std::to_string(c.proposed));
        reset();
        TestPasteboard pb;
        ASSERT_TRUE(directives.tableWriteRows({c.from}, pb));
        EXPECT_EQ(pb.types, std::vector<std::string>{"PLXtableViewPboardType"});
        // The validated row is what gets passed on to acceptDrop; an empty result would mean that
        // the drop is refused.
        auto drop = directives.validateDrop(c.proposed);
        ASSERT_TRUE(drop);
        directives.acceptDrop({directives.tableIdentity(), pb.types}, *drop);
        EXPECT_EQ(items(), c.order);
        EXPECT_EQ(directives.selectedRow(), c.selected);
        // This holds for the drop of a row onto itself as well: the order stays the same, but the
        // document counts as changed.
        EXPECT_TRUE(doc->isDocumentEdited());
        // The directives moved whole, words and all.
        EXPECT_EQ(directives.directivesList()[c.selected].getString("Directive"),
                  std::string(c.order[c.selected] == "first"    ? "exclude"
                              : c.order[c.selected] == "second" ? "clone"
                                                                : "symlink"));

        reset();
        ASSERT_TRUE(includes.tableWriteRows({c.from}, pb));
        drop = includes.validateDrop(c.proposed);
        ASSERT_TRUE(drop);
        includes.acceptDrop({includes.tableIdentity(), pb.types}, *drop);
        EXPECT_EQ(entries(), c.order);
        EXPECT_EQ(includes.selectedRow(), c.selected);
    }

    reset();
    TestPasteboard pb;
    // Starts a drag of row 0 that is still open when the foreign drop arrives further down.
    directives.tableWriteRows({0}, pb);
    // Outside the rows: no drop.
    EXPECT_FALSE(directives.validateDrop(-1));
    // With three rows the valid targets are 0 to 2, so 3, just past the end, is refused like -1.
    EXPECT_FALSE(directives.validateDrop(3));
    // A drag from the includes table dropped on the directives table changes nothing.
    includes.tableWriteRows({0}, pb);
    auto drop = directives.validateDrop(1);
    ASSERT_TRUE(drop);
    // The type on the pasteboard is the same for both tables, so the identity of the source is
    // what tells the foreign drag apart.
    directives.acceptDrop({includes.tableIdentity(), pb.types}, *drop);
    EXPECT_EQ(items(), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_FALSE(doc->isDocumentEdited());
    // ...and the directives table's own drag is forgotten with that drop.
    directives.acceptDrop({directives.tableIdentity(), pb.types}, 2);
    EXPECT_EQ(items(), (std::vector<std::string>{"first", "second", "third"}));
    // A drop without the rows' type changes nothing either.
    directives.tableWriteRows({0}, pb);
    directives.acceptDrop({directives.tableIdentity(), {"text/plain"}}, 2);
    EXPECT_EQ(items(), (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_FALSE(doc->isDocumentEdited());
    // A pasteboard that refuses the type does not stop the drag.
    TestPasteboard refusing(false);
    EXPECT_TRUE(directives.tableWriteRows({2}, refusing));
    // The refusing pasteboard recorded no type, so the type is given by hand. Row 2 is remembered
    // all the same and moves to the top.
    directives.acceptDrop({directives.tableIdentity(), {"PLXtableViewPboardType"}}, 0);
    EXPECT_EQ(items(), (std::vector<std::string>{"third", "first", "second"}));
}

// The check box stands for the class, on for "Composite" and off for "Include", and the text field
// for the description. Both go into the document directly and reach the file on saving.
TEST_F(EditorFixture, DescriptionTabSetsClassAndDescription) {
    fs::path file = user() / "Part.dset";
    writeScript(file, Dict{{"Description", "Caches"}, {"Class", "Include"}, {"Directives", Array{}}});
    auto& editor = openEditor(file);
    auto& tab = editor.descriptionTab();
    // This reference stays good when the second editor adds a record, because the vector holds
    // pointers.
    auto& rec = *records.back();
    EXPECT_FALSE(tab.directiveSetClassIsComposite());
    EXPECT_EQ(tab.directiveSetDescription(), "Caches");
    EXPECT_EQ(rec.titles.back(), "Part");
    EXPECT_EQ(rec.edited.back(), false);
    // The mark in the title bar has to follow the change at once, without waiting for a save.
    tab.setDirectiveSetClass(true);
    EXPECT_EQ(editor.directiveSetDocument()->getClass(), "Composite");
    EXPECT_EQ(rec.edited.back(), true);
    tab.setDirectiveSetClass(false);
    EXPECT_EQ(editor.directiveSetDocument()->getClass(), "Include");
    tab.controlTextDidChange("Caches and logs");
    editor.saveDocument();
    EXPECT_EQ(rec.edited.back(), false);
    auto saved = readScript(file);
    EXPECT_EQ(saved["Class"], Value("Include"));
    EXPECT_EQ(saved["Description"], Value("Caches and logs"));

    // A script without a class shows the check box on, and counts as changed.
    fs::path bare = user() / "Bare.dset";
    writeScript(bare, Dict{{"Directives", Array{}}});
    auto& other = openEditor(bare);
    EXPECT_TRUE(other.descriptionTab().directiveSetClassIsComposite());
    EXPECT_TRUE(other.directiveSetDocument()->isDocumentEdited());
}

// Follows the includes list from the file panel, through editors opened from its entries, to an
// entry whose file has disappeared.
TEST_F(EditorFixture, IncludesAreAddedByNameOrPathAndOpenInEditorsOfTheirOwn) {
    mltest::TempDir elsewhere("mlui-includes");
    writeScript(user() / "Base.dset", Dict{{"Description", "base"}, {"Directives", Array{}}});
    writeScript(elsewhere / "Other.dset", Dict{{"Description", "other"}, {"Directives", Array{}}});
    auto& editor = newEditor();
    auto& tab = editor.includesTab();
    auto& rec = *records.back();
    // The search goes through the standard folder and then the user's; this order is part of what
    // is checked.
    EXPECT_EQ(tab.searchPaths(), (std::vector<std::string>{standard().string(), user().string()}));
    EXPECT_TRUE(tab.addSetEnabled());

    // Cancelled: nothing.
    tab.addSet();
    ASSERT_EQ(rec.panels.size(), 1u);
    EXPECT_FALSE(rec.panels[0].save);
    EXPECT_TRUE(rec.panels[0].asSheet);
    EXPECT_TRUE(rec.multiple[0]);
    EXPECT_EQ(rec.panels[0].directory, user().string());
    EXPECT_EQ(rec.panels[0].fileTypes, std::vector<std::string>{"dset"});
    EXPECT_EQ(tab.numberOfRows(), 0u);
    EXPECT_FALSE(editor.directiveSetDocument()->isDocumentEdited());

    // Four picks give three entries, because Base.dset comes twice. A script lying in one of the
    // search folders is stored by its bare name; the one from elsewhere keeps its full path, as
    // its name alone would not lead back to it.
    rec.panelAnswers.push_back(
        std::vector<std::string>{(user() / "Base.dset").string(), (elsewhere / "Other.dset").string(),
                                 (standard() / "Backup - all files.dset").string(), (user() / "Base.dset").string()});
    tab.addSet();
    EXPECT_EQ(tab.includedList(), (Array{"Base.dset", (elsewhere / "Other.dset").string(), "Backup - all files.dset"}));
    EXPECT_TRUE(editor.directiveSetDocument()->isDocumentEdited());

    // A double click opens the entry in an editor of its own, found in the search folders.
    ASSERT_EQ(editors.editors().size(), 1u);
    tab.tableDoubleClick(0);
    ASSERT_EQ(editors.editors().size(), 2u);
    auto base = editors.editors().back()->directiveSetDocument();
    EXPECT_EQ(base->fileName(), (user() / "Base.dset").string());
    EXPECT_EQ(base->getDescription(), "base");
    // Again: the same editor comes to the front.
    int shownBefore = records.back()->shown;
    tab.tableDoubleClick(0);
    EXPECT_EQ(editors.editors().size(), 2u);
    EXPECT_EQ(records.back()->shown, shownBefore + 1);
    // This entry is a full path, so it has to open although its folder is not among the searched
    // ones.
    tab.tableDoubleClick(1);
    EXPECT_EQ(editors.editors().back()->directiveSetDocument()->getDescription(), "other");
    // A standard script opens read-only: without a file name.
    tab.tableDoubleClick(2);
    EXPECT_FALSE(editors.editors().back()->directiveSetDocument()->fileName());
    // The four are the new script, Base.dset, Other.dset and the standard script, in the order
    // they were opened.
    EXPECT_EQ(editors.editors().size(), 4u);

    // An entry that is nowhere: the alert on the editor's window, the list unchanged.
    fs::remove(elsewhere / "Other.dset");
    // Closing from the end keeps the position of the next one valid: after the fourth editor is
    // gone, Other.dset is still at index 2. It has to be closed, or the double click would just
    // bring its window forward.
    editors.editors().back()->close();
    editors.editors()[2]->close();  // the editor of Other.dset
    ASSERT_EQ(editors.editors().size(), 2u);
    tab.tableSingleClick(1);
    EXPECT_TRUE(tab.removeSetEnabled());
    tab.tableDoubleClick(1);
    ASSERT_EQ(fresh.presenter.shown().size(), 1u);
    const auto& alert = fresh.presenter.shown().back().request;
    EXPECT_EQ(alert.messageText, "Unable to open included copy script");
    EXPECT_EQ(alert.informativeText, "Could not find copy script: " + (elsewhere / "Other.dset").string());
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(alert.window, editor.window());
    EXPECT_EQ(tab.numberOfRows(), 3u);
    // Trying again must not leave a half-opened editor behind either.
    tab.tableDoubleClick(1);
    EXPECT_EQ(editors.editors().size(), 2u);

    // Row 1, clicked before the failed double click, is still selected, so the entry without a
    // file is the one that goes.
    tab.removeSet();
    EXPECT_EQ(tab.includedList(), (Array{"Base.dset", "Backup - all files.dset"}));
    EXPECT_FALSE(tab.removeSetEnabled());
}

// New scripts and bundled ones share this path, since both open without a file name. The panel has
// to propose the user's folder, and the bundled file must come out untouched.
TEST_F(EditorFixture, SavingANewOrStandardScriptAsksForANameInTheUsersFolder) {
    const fs::path bundled = standard() / "Backup - all files.dset";
    // Kept as raw text, so that the comparison at the end notices even a rewrite with equal
    // contents but different formatting.
    const std::string bundledBefore = mltest::readFile(bundled);
    struct Case {
        bool standardScript;
        std::string answer;  // "" cancels
        std::string written;
    };
    const Case cases[] = {
        {false, (user() / "Mine").string(), (user() / "Mine.dset").string()},  // the extension is added
        {false, "", ""},
        {true, (user() / "My Backup.dset").string(), (user() / "My Backup.dset").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        auto& editor = c.standardScript ? openEditor(bundled) : newEditor();
        auto& rec = *records.back();
        EXPECT_EQ(rec.titles.back(), "Untitled");
        editor.descriptionTab().controlTextDidChange("changed");
        // An empty answer queues nothing, which the recording window treats as a cancelled panel.
        if (!c.answer.empty()) rec.panelAnswers.push_back(std::vector<std::string>{c.answer});
        std::optional<bool> saved;
        editor.saveDocument([&](bool ok) { saved = ok; });
        ASSERT_EQ(rec.panels.size(), 1u);
        EXPECT_TRUE(rec.panels[0].save);
        EXPECT_FALSE(rec.multiple[0]);
        EXPECT_EQ(rec.panels[0].directory, user().string());
        EXPECT_EQ(rec.panels[0].fileName, "Untitled.dset");
        EXPECT_GE(rec.commits, 1);  // an edit in progress went in first
        // Comparing the optional with a bool also fails if the callback was not called at all; a
        // cancelled panel has to report false.
        EXPECT_EQ(saved, !c.written.empty());
        if (!c.written.empty()) {
            EXPECT_EQ(readScript(c.written)["Description"], Value("changed"));
            EXPECT_EQ(editor.directiveSetDocument()->fileName(), c.written);
            // The title is the file's name without its extension, so Mine.dset shows as "Mine".
            EXPECT_EQ(rec.titles.back(), fs::path(c.written).stem().string());
            EXPECT_EQ(rec.edited.back(), false);
            // Saved once, the next save goes to the file without a panel.
            editor.descriptionTab().controlTextDidChange("again");
            editor.saveDocument();
            EXPECT_EQ(rec.panels.size(), 1u);
            EXPECT_EQ(readScript(c.written)["Description"], Value("again"));
        } else {
            EXPECT_TRUE(editor.directiveSetDocument()->isDocumentEdited());
        }
        // The cancelled case still has unsaved changes at this point, and performClose() would ask
        // about them.
        editor.close();
    }
    EXPECT_EQ(mltest::readFile(bundled), bundledBefore);

    // A save that cannot be written: an alert, and the changes stay unsaved.
    auto& editor = newEditor();
    editor.descriptionTab().controlTextDidChange("x");
    // The folder in this path doesn't exist, and saving is not expected to create it, so the write
    // fails.
    records.back()->panelAnswers.push_back(std::vector<std::string>{(user() / "no folder/Lost.dset").string()});
    std::optional<bool> saved;
    editor.saveDocument([&](bool ok) { saved = ok; });
    EXPECT_EQ(saved, false);
    EXPECT_TRUE(editor.directiveSetDocument()->isDocumentEdited());
    // The chosen name must not stick after a failure, or the next save would go to the same
    // impossible place without asking.
    EXPECT_FALSE(editor.directiveSetDocument()->fileName());
    ASSERT_FALSE(fresh.presenter.shown().empty());
    EXPECT_EQ(fresh.presenter.shown().back().request.messageText, "The document \u201cLost\u201d could not be saved.");
}

// The question is answered with Cancel, then with Revert, and last with Revert when there is no
// file to go back to. The tabs show whether the document was reloaded or left alone.
TEST_F(EditorFixture, RevertGoesBackToTheFileAfterAsking) {
    fs::path file = user() / "Rev.dset";
    writeScript(file, Dict{{"Description", "on disk"},
                           {"Class", "Composite"},
                           {"Include Directives", Array{"Base.dset"}},
                           {"Directives", Array{Value(Dict{{"Directive", "clone"}, {"Item", "Users"}})}}});
    auto& editor = openEditor(file);
    auto& rec = *records.back();
    // Without changes there is nothing to go back to, so the menu item is off until the first
    // edit.
    EXPECT_FALSE(editor.validateMenuItem("Revert to Saved"));
    editor.descriptionTab().controlTextDidChange("edited");
    // Removing works on the selected row, so a row is clicked first in both tables.
    editor.directivesTab().tableSingleClick(0);
    editor.directivesTab().removeItem();
    editor.includesTab().tableSingleClick(0);
    editor.includesTab().removeSet();
    EXPECT_TRUE(editor.validateMenuItem("Revert to Saved"));

    fresh.presenter.script({kAlertSecondButtonReturn});  // Cancel
    editor.revertDocumentToSaved();
    EXPECT_EQ(editor.descriptionTab().directiveSetDescription(), "edited");
    const auto& q = fresh.presenter.shown().back().request;
    EXPECT_EQ(q.messageText,
              "Do you want to revert to the most recently saved version of the document \u201cRev\u201d?");
    EXPECT_EQ(q.buttons, (std::vector<std::string>{"Revert", "Cancel"}));

    // Counted before the revert, because opening and editing may have reloaded the table already.
    // The new contents show up in the window only if it is told to reload again.
    int reloads = rec.directiveReloads;
    fresh.presenter.script({kAlertFirstButtonReturn});
    editor.revertDocumentToSaved();
    EXPECT_EQ(editor.descriptionTab().directiveSetDescription(), "on disk");
    EXPECT_EQ(editor.directivesTab().numberOfRows(), 1u);
    EXPECT_EQ(editor.includesTab().includedList(), Array{"Base.dset"});
    EXPECT_FALSE(editor.directiveSetDocument()->isDocumentEdited());
    EXPECT_GT(rec.directiveReloads, reloads);
    EXPECT_EQ(rec.edited.back(), false);
    // Edits after the revert land in the document's new arrays.
    editor.directivesTab().setDirectiveMenuIndex(0, 1);
    editor.saveDocument();
    EXPECT_EQ(readScript(file)["Directives"][0]["Directive"], Value("symlink"));

    // A file that went away: the document stays as it is.
    editor.descriptionTab().controlTextDidChange("kept");
    // The file goes away after the edit, so the user's consent is asked as usual and the failure
    // comes afterwards. The last alert shown is then the one about the failure.
    fs::remove(file);
    fresh.presenter.script({kAlertFirstButtonReturn});
    editor.revertDocumentToSaved();
    EXPECT_EQ(editor.descriptionTab().directiveSetDescription(), "kept");
    EXPECT_TRUE(editor.directiveSetDocument()->isDocumentEdited());
    EXPECT_EQ(fresh.presenter.shown().back().request.messageText,
              "The document \u201cRev\u201d could not be reverted.");
}

// The three answers differ in two ways, whether the editor closes and what the file holds
// afterwards. Don't Save closes and leaves "old"; Cancel leaves "old" too but keeps the editor
// open.
TEST_F(EditorFixture, ClosingWithUnsavedChangesAsks) {
    fs::path file = user() / "Close.dset";
    struct Case {
        long response;
        bool closes;
        const char* onDisk;
    };
    const Case cases[] = {
        {kAlertFirstButtonReturn, true, "changed"},  // Save
        {kAlertSecondButtonReturn, true, "old"},     // Don't Save
        {kAlertThirdButtonReturn, false, "old"},     // Cancel
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        // Written anew for each case, because the first one saves "changed" over it.
        writeScript(file, Dict{{"Description", "old"}, {"Class", "Composite"}, {"Directives", Array{}}});
        auto& editor = openEditor(file);
        auto doc = editor.directiveSetDocument();
        editor.descriptionTab().controlTextDidChange("changed");
        fresh.presenter.script({c.response});
        editor.performClose();
        const auto& q = fresh.presenter.shown().back().request;
        EXPECT_EQ(q.messageText, "Do you want to save the changes made to the document \u201cClose\u201d?");
        EXPECT_EQ(q.buttons, (std::vector<std::string>{"Save", "Don't Save", "Cancel"}));
        EXPECT_EQ(q.window, editor.window());
        EXPECT_EQ(readScript(file)["Description"], Value(c.onDisk));
        // This editor is the sole one open, so an empty collection means that it closed.
        EXPECT_EQ(editors.editors().empty(), c.closes);
        // A closed script's document is gone from the document controller too.
        EXPECT_EQ(documents.documentForFileName(file.string()) == nullptr, c.closes);
        EXPECT_EQ(records.back()->closed, c.closes ? 1 : 0);
        // After Cancel the editor would still be there for the checks below. closeAll() takes it
        // away together with its document, with no answer needed.
        if (!c.closes) {
            editors.closeAll();
            EXPECT_EQ(documents.documentForFileName(file.string()), nullptr);
        }
    }
    // Nothing changed: no question.
    size_t asked = fresh.presenter.shown().size();
    auto& editor = openEditor(file);
    editor.performClose();
    EXPECT_EQ(fresh.presenter.shown().size(), asked);
    EXPECT_TRUE(editors.editors().empty());
}

TEST_F(EditorFixture, TheEditorsFrameIsKept) {
    writeScript(user() / "F.dset", Dict{{"Directives", Array{}}});
    auto& first = newEditor();
    // Nothing has been stored at this point, so the first window keeps its default place.
    EXPECT_FALSE(records.back()->frameSet);
    records.back()->frame = WindowFrame{77, 88, 640, 480, 0, 0, 1920, 1080};
    // The controller is told of the change and then asks the window for its frame, which is why
    // the record is altered first.
    first.windowFrameDidChange();
    EXPECT_EQ(platform::UserDefaults::standard().objectForKey("NSWindow Frame Editor Window Frame"),
              Value(frameText(records.back()->frame)));
    openEditor(user() / "F.dset");
    ASSERT_TRUE(records.back()->frameSet);
    // The new record starts with a frame of 40, 300, 700, 500, so these numbers can come only from
    // what the first editor stored.
    EXPECT_EQ(*records.back()->frameSet, (WindowFrame{77, 88, 640, 480, 0, 0, 1920, 1080}));
}

// The other tests call the document controller directly; this one takes the route through the
// launched application, by the file panel and by the copy-script menu.
TEST(CopyScriptEditorOpening, TheMainWindowOpensCopyScriptsInTheEditor) {
    FreshApplication fresh;
    std::vector<std::unique_ptr<EditorRecord>> records;
    CopyScriptEditors::setViewFactory([&](CopyScriptEditorController&) {
        records.push_back(std::make_unique<EditorRecord>());
        return std::make_unique<RecordingEditorView>(*records.back());
    });
    {
        // The inner block ends the application, and with it its editors and their views, before
        // the factory is cleared and the records they refer to are destroyed.
        Launched app;
        ASSERT_TRUE(app.launched);
        // The document and the script menu are both needed below and may not be there right after
        // launch, so both are awaited.
        ASSERT_TRUE(runUntil([&] { return app.controller.document() != nullptr && !app.view.scripts.empty(); },
                             std::chrono::seconds(10)));
        auto& editors = app.controller.copyScriptEditors();
        fs::path mine = fs::path(MLAppSettings::sharedSettings().pathToCopyScripts()) / "Mine.dset";
        ASSERT_TRUE(platform::plist::writeFile(mine, Value(Dict{{"Description", "mine"}, {"Directives", Array{}}})));

        // File > Open Copy Script...
        app.view.panelAnswers.push_back(FilePanelResult{mine.parent_path().string(), "Mine.dset"});
        app.controller.openDocument();
        ASSERT_EQ(editors.editors().size(), 1u);
        EXPECT_EQ(editors.editors()[0]->directiveSetDocument()->fileName(), mine.string());
        EXPECT_EQ(records.back()->shown, 1);
        // Opened again: the same window to the front.
        app.view.panelAnswers.push_back(FilePanelResult{mine.parent_path().string(), "Mine.dset"});
        app.controller.openDocument();
        EXPECT_EQ(editors.editors().size(), 1u);
        EXPECT_EQ(records.back()->shown, 2);
        // Cancelled: nothing more.
        app.controller.openDocument();
        EXPECT_EQ(editors.editors().size(), 1u);

        // The copy-script menu's two commands.
        auto indexOf = [&](const std::string& title) {
            for (size_t i = 0; i < app.view.scripts.size(); ++i)
                if (app.view.scripts[i].title == title) return int(i);
            return -1;
        };
        // Remembered before a command is picked. The two commands sit in the same menu as the
        // scripts, so picking one must not be taken for choosing a script.
        const std::string chosen = app.controller.document()->copyScript();
        int newItem = indexOf("New Copy Script");
        ASSERT_GE(newItem, 0);
        EXPECT_TRUE(app.view.scripts[size_t(newItem)].enabled);
        app.controller.selectDirectiveSet(newItem);
        ASSERT_EQ(editors.editors().size(), 2u);
        EXPECT_FALSE(editors.editors()[1]->directiveSetDocument()->fileName());
        EXPECT_EQ(editors.editors()[1]->directiveSetDocument()->getClass(), "Composite");
        // The menu stays on the chosen script.
        EXPECT_EQ(app.controller.document()->copyScript(), chosen);
        // The menu's own selection is checked as well as the document: the entry it points to has
        // to stand for the same path.
        EXPECT_EQ(app.view.scripts[size_t(app.view.scriptSelected)].representedPath, chosen);

        // The position is looked up again because the menu may have been refilled since the last
        // command.
        app.controller.selectDirectiveSet(indexOf("Edit Selected Copy Script"));
        ASSERT_EQ(editors.editors().size(), 3u);
        auto standard = editors.editors()[2]->directiveSetDocument();
        EXPECT_FALSE(standard->fileName());  // a standard script: read-only
        auto onDisk = platform::plist::readFile(chosen);
        ASSERT_TRUE(onDisk);
        // The script is read directly from its path and compared by description, which shows that
        // the editor holds the chosen script and not an empty one.
        EXPECT_EQ(standard->getDescription(), (*onDisk)["Description"].asString());
    }
    // The factory captured the local list of records by reference, so it has to go before this
    // function returns.
    CopyScriptEditors::setViewFactory(nullptr);
    platform::dispatch::drainMainQueue();
}

}  // namespace
