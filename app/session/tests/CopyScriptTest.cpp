/*
 * Exercises copy-script documents, property lists with a class, a description, includes and
 * ordered directives, from creation through saving, reopening and editing. Each test gets fresh
 * settings, and the fixture creates the user's script folder in them before the body runs.
 * Documents change through their own methods or through the directive array they hand out by
 * reference, while static helpers translate words, resolve includes and work out row moves without
 * a document.
 */
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLDocumentController.h"
#include "app/session/settings/PLXeditorDocument.h"
#include "platform/UserDefaults.h"
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace mlsessiontest;
using platform::plist::Array;
using platform::plist::Dict;
using platform::plist::Value;

namespace {
struct CopyScriptFixture : ::testing::Test {
    FreshSettings home;
    // The home member is built before this body runs, so the path asked for here already belongs
    // to the fresh settings.
    CopyScriptFixture() { fs::create_directories(MLAppSettings::sharedSettings().pathToCopyScripts()); }
};
}  // namespace

TEST_F(CopyScriptFixture, NewScriptRoundTripAndDirectiveWords) {
    auto doc = PLXeditorDocument::init();
    EXPECT_EQ(doc->getDescription(), "");
    EXPECT_EQ(doc->getClass(), "Composite");
    EXPECT_TRUE(doc->getIncludes().empty());
    EXPECT_FALSE(doc->isDocumentEdited());
    doc->setDescription("Everything but caches");
    fs::path file = fs::path(MLAppSettings::sharedSettings().pathToCopyScripts()) / "Mine.dset";
    // Items are stored relative to their volume, so the root "/" becomes the empty string that the
    // saved file is checked for below.
    long i = doc->addItem("/");
    EXPECT_EQ(i, 0);
    // The array is the document's own, so this row skips addItem and its default word, and is
    // saved second.
    doc->getDirectives().push_back(Value(Dict{{"Directive", "clone"}, {"Item", "Users"}}));
    ASSERT_TRUE(doc->writeToFile(file.string(), PLXeditorDocument::kDocumentType));
    auto stored = platform::plist::readFile(file);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["Description"].asString(), "Everything but caches");
    EXPECT_EQ((*stored)["Class"].asString(), "Composite");
    // addItem gave the row this word by itself; the user sees it as "ignore".
    EXPECT_EQ((*stored)["Directives"][0]["Directive"].asString(), "exclude");
    EXPECT_EQ((*stored)["Directives"][0]["Item"].asString(), "");
    EXPECT_EQ((*stored)["Directives"][1]["Item"].asString(), "Users");

    auto again = PLXeditorDocument::initWithContentsOfFile(file.string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fileName(), file.string());
    // The reopened document must equal the whole stored dictionary, so neither saving nor loading
    // may drop or add a key.
    EXPECT_EQ(again->directivesSet(), stored->asDict());

    // Shown and stored words, and the engine's codes.
    struct W {
        const char* shown;
        const char* stored;
        int code;
    };
    // Each row is checked in both directions: "ignore" is stored as "exclude", reads back as
    // "ignore" and has code 3.
    for (const W& w : {W{"ignore", "exclude", 3}, W{"share", "symlink", 2}, W{"copy", "clone", 1}}) {
        EXPECT_EQ(PLXeditorDocument::storedDirectiveForShown(w.shown), w.stored);
        EXPECT_EQ(PLXeditorDocument::shownDirectiveForStored(w.stored), w.shown);
        EXPECT_EQ(PLXeditorDocument::directiveCode(w.stored), w.code);
    }
    EXPECT_EQ(PLXeditorDocument::shownDirectives(), (std::vector<std::string>{"ignore", "share", "copy"}));
    // Stored words are not accepted as shown ones, so mixing up the two vocabularies gives an
    // empty answer.
    EXPECT_FALSE(PLXeditorDocument::storedDirectiveForShown("exclude"));
    // Takes the shown word and stores its counterpart, so "copy" ends up as "clone", and marks the
    // document edited.
    again->setDirectiveAtIndex(0, "copy");
    EXPECT_EQ(again->getDirectives()[0].getString("Directive"), "clone");
    EXPECT_TRUE(again->isDocumentEdited());
}

TEST_F(CopyScriptFixture, MissingClassIsMadeAndStandardScriptsAreReadOnly) {
    fs::path standard = fs::path(MLAppSettings::sharedSettings().pathToBundledCopyScripts());
    fs::create_directories(standard);
    // The file has no Class key, which is what the checks on getClass below depend on.
    ASSERT_TRUE(platform::plist::writeFile(standard / "Backup - all files.dset",
                                           Value(Dict{{"Description", "All"}, {"Directives", Array{}}})));
    auto doc = PLXeditorDocument::initWithContentsOfFile((standard / "Backup - all files.dset").string());
    ASSERT_TRUE(doc);
    // A standard script opens without a file name, so saving cannot go back to it; the save folder
    // offered is the user's own.
    EXPECT_FALSE(doc->fileName());
    EXPECT_FALSE(doc->isDocumentEdited());
    // This getter has a side effect: it fills in the missing class and thereby marks the document
    // edited. The check before it must therefore come first.
    EXPECT_EQ(doc->getClass(), "Composite");
    EXPECT_TRUE(doc->isDocumentEdited());
    EXPECT_EQ(doc->saveFolder(), MLAppSettings::sharedSettings().pathToCopyScripts());
    // The markup breaks off inside a key, and opening it has to answer null.
    mltest::writeFile(standard / "bad.dset", "<plist><dict><key>");
    EXPECT_FALSE(PLXeditorDocument::initWithContentsOfFile((standard / "bad.dset").string()));
    // Opened through the document controller as any other document.
    MLDocumentController dc;
    EXPECT_EQ(dc.typeFromFileExtension("dset"), PLXeditorDocument::kDocumentType);
    EXPECT_TRUE(std::dynamic_pointer_cast<PLXeditorDocument>(
        dc.openDocumentWithContentsOfFile((standard / "Backup - all files.dset").string(), true)));
}

TEST_F(CopyScriptFixture, IncludesByNameInTheSearchFoldersElseByPath) {
    auto doc = PLXeditorDocument::init();
    std::string user = MLAppSettings::sharedSettings().pathToCopyScripts();
    mltest::TempDir elsewhere("mlsession-dset");
    mltest::writeFile(fs::path(user) / "Base.dset", "x");
    // Of three chosen paths two remain: the repeated one is dropped, Base.dset shrinks to its name
    // because it lies in a search folder, and the other keeps its full path although no such file
    // exists.
    doc->addChosenSets({user + "/Base.dset", (elsewhere / "Other.dset").string(), user + "/Base.dset"});
    EXPECT_EQ(doc->getIncludes(), (Array{"Base.dset", (elsewhere / "Other.dset").string()}));
    EXPECT_EQ(PLXeditorDocument::resolveInclude("Base.dset"), user + "/Base.dset");
    EXPECT_FALSE(PLXeditorDocument::resolveInclude("Nowhere.dset"));
    EXPECT_EQ(PLXeditorDocument::searchPaths().back(), user);
}

TEST_F(CopyScriptFixture, RowsMoveByTheDragRule) {
    Array rows{"first", "second", "third"};
    // Row 0 dragged onto row 1 gives drop position 2, the gap below row 1. Taking out the row
    // first shifts that gap to 1, so "first" ends between "second" and "third", and moveRow
    // answers 1.
    auto drop = PLXeditorDocument::dropRowForDrag(0, 1, rows.size());
    ASSERT_EQ(drop, 2u);
    EXPECT_EQ(PLXeditorDocument::moveRow(rows, 0, *drop), 1u);
    EXPECT_EQ(rows, (Array{"second", "first", "third"}));
    // Upwards: the third onto the first row.
    drop = PLXeditorDocument::dropRowForDrag(2, 0, rows.size());
    // Going up, nothing before the gap is removed, so the drop position and the new index are both
    // 0.
    ASSERT_EQ(drop, 0u);
    EXPECT_EQ(PLXeditorDocument::moveRow(rows, 2, *drop), 0u);
    EXPECT_EQ(rows, (Array{"third", "second", "first"}));
    // Dropped above itself: unchanged, and it stays selected.
    EXPECT_EQ(PLXeditorDocument::moveRow(rows, 1, 1), 1u);
    EXPECT_EQ(PLXeditorDocument::moveRow(rows, 0, 0), 0u);
    EXPECT_EQ(rows, (Array{"third", "second", "first"}));
    // With three rows only 0 to 2 are valid targets; -1 and 3 give no drop position.
    EXPECT_FALSE(PLXeditorDocument::dropRowForDrag(0, -1, 3));
    EXPECT_FALSE(PLXeditorDocument::dropRowForDrag(0, 3, 3));
}

TEST_F(CopyScriptFixture, ItemPathsAreRelativeToTheVolumeThatHoldsThem) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume vol("ext4", 32, "Backup");
    mltest::TempDir at("mlsession-items");
    fs::path mp = at / "Backup";
    fs::create_directories(mp);
    vol.mount(false, mp);
    fs::create_directories(mp / "Users/Shared");
    // The link lies outside the volume, so a purely textual prefix check against the mount point
    // would miss it.
    fs::create_symlink(mp / "Users", at / "link-to-users");
    auto doc = PLXeditorDocument::init();
    EXPECT_EQ(PLXeditorDocument::itemPathForPath((mp / "Users/Shared").string()), "Users/Shared");
    // Through a link: the real path counts.
    EXPECT_EQ(PLXeditorDocument::itemPathForPath((at / "link-to-users/Shared").string()), "Users/Shared");
    // The volume's own folder is an entry of the volume that holds it.
    std::string self = PLXeditorDocument::itemPathForPath(mp.string());
    EXPECT_FALSE(self.empty());
    EXPECT_NE(self.front(), '/');
    // Only the last part is compared, because what precedes it depends on where the temporary
    // folder lies.
    EXPECT_EQ(fs::path(self).filename(), "Backup");

    EXPECT_EQ(doc->addItem((mp / "Users/Shared").string()), 0);
    // Adding the same item again answers the existing row instead of making a second one.
    EXPECT_EQ(doc->addItem((mp / "Users/Shared").string()), 0);
    EXPECT_EQ(doc->getDirectives().size(), 1u);
    EXPECT_EQ(doc->getDirectives()[0].getString("Directive"), "exclude");
    // A leading slash is ignored in the lookup, but a parent folder does not match: "/Users" gives
    // -1.
    EXPECT_EQ(doc->indexOfItem("/Users/Shared"), 0);
    EXPECT_EQ(doc->indexOfItem("/Users"), -1);
    // Needed explicitly: locals are destroyed in reverse order, so the temporary folder would
    // otherwise go while the volume is still mounted inside it.
    vol.unmount();
}
