// The frame text saved for the main window, its title and menu validation.
#include "app/session/logs/Logger.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/ui/tests/UiTestSupport.h"

#include <gtest/gtest.h>

using namespace mluitest;

namespace {

// The text form is the eight numbers in field order, each followed by a space, the last one too.
// The comparisons with frameText therefore need that trailing space.
TEST(WindowFrame, SavedCollapsedWithItsTopEdgeInPlace) {
    // 400 from the bottom, 300 high: the top edge is at 700. Collapsed to 122,
    // the origin moves up to 578, so the top stays at 700.
    WindowFrame f{50, 400, 560, 300, 0, 0, 1920, 1080};
    WindowFrame c = collapsedFrame(f, 122);
    EXPECT_EQ(c, (WindowFrame{50, 578, 560, 122, 0, 0, 1920, 1080}));
    EXPECT_EQ(frameText(c), "50 578 560 122 0 0 1920 1080 ");
    // Field by field: a frame whose x equals its height keeps its x.
    WindowFrame same{300, 300, 300, 300, 0, 0, 300, 300};
    // The top edge is at 300 + 300 = 600, so a height of 100 moves y to 500. Only y and height may
    // change, although five other fields also hold 300 or could be mistaken for them by value.
    EXPECT_EQ(frameText(collapsedFrame(same, 100)), "300 500 300 100 0 0 300 300 ");
    EXPECT_EQ(frameFromText("50 578 560 122 0 0 1920 1080 "), c);
    // Refused are an empty text, too few numbers, words in place of numbers, and eight zeros,
    // which read well as numbers but describe a frame without size.
    for (const char* bad : {"", "1 2 3", "a b c d e f g h", "0 0 0 0 0 0 0 0"}) EXPECT_FALSE(frameFromText(bad)) << bad;
}

// A move makes the controller read the view's frame, shrink it to the collapsed height and store
// its text in the user defaults, where the next controller to wake finds it.
TEST(WindowFrame, MovingTheWindowStoresTheCollapsedFrame) {
    FreshApplication fresh;
    Launched app;
    ASSERT_TRUE(app.launched);
    auto& view = app.view;
    auto& controller = app.controller;
    EXPECT_EQ(applicationState().collapsedWindowHeight, 122);
    // The top edge is at 200 + 422 = 622. Collapsed to 122 the origin becomes 622 - 122 = 500, the
    // y expected in the stored text.
    view.frame_ = {10, 200, 600, 422, 0, 0, 1920, 1080};
    controller.windowDidMove();
    auto stored = platform::UserDefaults::standard().objectForKey(kMainWindowFrameKey);
    ASSERT_TRUE(stored.isString());
    EXPECT_EQ(stored.asString(), "10 500 600 122 0 0 1920 1080 ");

    // The next start puts the window back there.
    std::vector<std::string> again;
    // The view is declared before the controller that is given it, and the list before the view
    // that writes to it, so each outlives its user when the test ends.
    RecordingView next(again);
    MainController second;
    ASSERT_TRUE(second.awakeFromNib(next));
    EXPECT_EQ(next.frame().x, 10);
    EXPECT_EQ(next.frame().y, 500);
    EXPECT_NE(std::find(again.begin(), again.end(), "view: frame restored"), again.end());
}

// The name shown is the file name without its folder and without its last extension only, so
// "Two.dots.mlsp" keeps "Two.dots". With logging on, the stars go round the whole title, document
// name included.
TEST(WindowTitle, NamesTheDocumentAndMarksCommandLogging) {
    struct C {
        std::optional<std::string> file;
        bool logging;
        const char* title;
    };
    for (const C& c : {C{std::nullopt, false, "Mirrorlark"}, C{std::nullopt, true, "* Mirrorlark *"},
                       C{"/home/u/Saved Settings/Weekly.mlsp", false, "Mirrorlark - Weekly"},
                       C{"/home/u/Saved Settings/Weekly.mlsp", true, "* Mirrorlark - Weekly *"},
                       C{"/x/Two.dots.mlsp", false, "Mirrorlark - Two.dots"}})
        EXPECT_EQ(windowTitle("Mirrorlark", c.file, c.logging), c.title);
}

TEST(MenuValidation, FollowsTheRunAndTheLog) {
    FreshApplication fresh;
    MainController controller;
    EXPECT_FALSE(controller.validateMenuItem(""));  // the copy-script menu's headers
    EXPECT_TRUE(controller.validateMenuItem("Load Settings..."));
    EXPECT_TRUE(controller.validateMenuItem("Check for Update..."));
    EXPECT_TRUE(controller.validateMenuItem("Send Feedback..."));
    // No run log yet, in a fresh home.
    EXPECT_FALSE(Logger::sharedInstance().logFilePath());
    EXPECT_FALSE(controller.validateMenuItem("Show Log"));
    std::filesystem::create_directories(fresh.home.path() / "Logs");
    // The controller is not told of the new log. The same object answers differently on the next
    // call, so the state of "Show Log" has to be worked out each time it is asked for.
    Logger::sharedInstance().newLogInFolder((fresh.home.path() / "Logs").string());
    EXPECT_TRUE(controller.validateMenuItem("Show Log"));
}

// Five entries are made and three are listed: notes.txt has the wrong extension despite its
// Composite class, and Folder.dset is a directory.
TEST(CopyScripts, OnlyRegularDsetFilesComposedOnesFirst) {
    mltest::TempDir dir("mlui-dsets");
    // A null cls leaves the Class key out of the file altogether, which is not the same as an
    // empty class.
    auto script = [&](const std::string& name, const char* cls) {
        mltest::writeFile(dir / name,
                          std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>") +
                              (cls ? std::string("<key>Class</key><string>") + cls + "</string>" : "") +
                              "</dict></plist>\n");
    };
    script("Zeta.dset", "Include");
    script("Alpha.dset", nullptr);
    script("Beta.dset", "Composite");
    script("notes.txt", "Composite");
    std::filesystem::create_directory(dir / "Folder.dset");
    auto list = directiveSetsInDir(dir.path().string());
    ASSERT_EQ(list.size(), 3u);
    // Alpha has no Class key and is listed as Composite, the default. An entry's name drops the
    // extension, while its path keeps it.
    EXPECT_EQ(list[0], (CopyScriptEntry{"Alpha", (dir / "Alpha.dset").string(), "Composite"}));
    EXPECT_EQ(list[1].name, "Beta");
    EXPECT_EQ(list[2], (CopyScriptEntry{"Zeta", (dir / "Zeta.dset").string(), "Include"}));
}

}  // namespace

namespace {

// Separators become "-", so one comparison of lists checks the texts, their order and where the
// separators stand. Headers look like ordinary items here and need a check of their kind.
std::vector<std::string> titles(const std::vector<PopupItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.kind == PopupItem::Kind::Separator ? "-" : i.title);
    return out;
}

// The script folder is looked at again when the window becomes key, and the menu is rebuilt only
// if the number of files differs. The steps go from none to one (rebuilt), one to one (kept) and
// one to two (rebuilt).
TEST(CopyScriptMenu, IsRebuiltWhenTheNumberOfScriptsChanges) {
    FreshApplication fresh;
    Launched app;
    ASSERT_TRUE(app.launched);
    auto& view = app.view;
    auto& controller = app.controller;
    ASSERT_TRUE(runUntil([&] { return !view.scripts.empty(); }, std::chrono::seconds(10)));
    const std::vector<std::string> standardOnly{"Standard Scripts", "Backup - all files", "-", "New Copy Script",
                                                "Edit Selected Copy Script"};
    EXPECT_EQ(titles(view.scripts), standardOnly);
    EXPECT_EQ(view.scripts[0].kind, PopupItem::Kind::Header);
    EXPECT_FALSE(view.scripts[0].enabled);

    const std::filesystem::path user = MLAppSettings::sharedSettings().pathToCopyScripts();
    auto script = [&](const std::string& name, const char* cls) {
        mltest::writeFile(user / name, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                                                   "<dict><key>Class</key><string>") +
                                           cls + "</string></dict></plist>\n");
    };
    script("Mine.dset", "Composite");
    controller.windowDidBecomeKey();
    EXPECT_EQ(titles(view.scripts),
              (std::vector<std::string>{"Custom Scripts", "Mine", "Standard Scripts", "Backup - all files", "-",
                                        "New Copy Script", "Edit Selected Copy Script"}));
    // The two rows added in front push this script from index 1 to index 3, so the selection has
    // to follow the script and not its old index.
    EXPECT_EQ(view.scripts[view.scriptSelected].title, "Backup - all files");

    // One file in place of another: the count stays, and so does the menu.
    std::filesystem::rename(user / "Mine.dset", user / "Other.dset");
    controller.windowDidBecomeKey();
    // The menu still shows the old name although the file is now Other.dset; the rename appears
    // only with the next rebuild below.
    EXPECT_EQ(view.scripts[1].title, "Mine");

    // One more, an include-only script: rebuilt, and include-only scripts are not offered.
    script("Part.dset", "Include");
    controller.windowDidBecomeKey();
    // Part.dset counts towards the number that triggers the rebuild even though it gets no row of
    // its own.
    EXPECT_EQ(titles(view.scripts),
              (std::vector<std::string>{"Custom Scripts", "Other", "Standard Scripts", "Backup - all files", "-",
                                        "New Copy Script", "Edit Selected Copy Script"}));
    // Choosing a script stores it in the settings.
    controller.selectDirectiveSet(1);
    // The index is that of the menu row, with the header at 0, so 1 is "Other". What is stored is
    // the full path of the file, not its title.
    EXPECT_EQ(controller.document()->copyScript(), (user / "Other.dset").string());
    // The menu follows the settings' change.
    EXPECT_TRUE(runUntil([&] { return view.scriptSelected == 1; }, std::chrono::seconds(5)));
    controller.applicationWillTerminate();
}

}  // namespace
