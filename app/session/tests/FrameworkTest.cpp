/*
 * Checks the general layer below the settings documents: table texts and format filling, folder
 * trees held in FileWrapper, opening and showing documents, and the shared ports for alerts and
 * volumes. A registered document type ties file extensions to a maker for new documents and a
 * reader for files, and a separate shower per type is called when a document is to be displayed. A
 * ScriptedAlertPresenter takes over the shared alert port for its lifetime and answers from queued
 * entries. Answers with a delay arrive only while the main run loop runs, so those tests run it
 * themselves.
 */
#include "app/session/documents/DocumentControllerBase.h"
#include "app/session/documents/FileWrapper.h"
#include "app/session/headless/EmptyVolumeRegistry.h"
#include "app/session/headless/HeadlessAlertPresenter.h"
#include "app/session/ports/SharedPort.h"
#include "app/session/text/LocalizedStrings.h"
#include "foundation/MLPathUtilities.h"
#include "platform/RunLoop.h"
#include "tests/support/session/SessionTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace mlsessiontest;

TEST(LocalizedStrings, TableTextsAndMissingKeys) {
    // The blanks around the word are part of the table text, so it can be put between two names
    // without adding any.
    EXPECT_EQ(localizedString("and"), " and ");
    // Directives come back unfilled; filling them is the job of stringWithFormat.
    EXPECT_EQ(localizedString("ReadOnlyImage"), "%@ (read-only disk image)");
    EXPECT_EQ(localizedString("Mounting volume “%@”"), "Mounting volume “%@”");
    // A key the table lacks is its own text.
    EXPECT_EQ(localizedString("NoSuchKey-42"), "NoSuchKey-42");
}

TEST(LocalizedStrings, FormatFillsDirectivesInOrder) {
    struct Case {
        const char* format;
        std::vector<std::string> args;
        const char* want;
    };
    // Arguments are strings whatever the directive says, so %i and %li simply insert their text.
    // In %3.3s the precision cuts "Smart Update" to "Sma", and the width of 3 then adds no
    // padding. %% uses up no argument, a directive without an argument becomes empty, and a dollar
    // sign stays as it is in both the format and the values.
    const Case cases[] = {
        {"Mounting volume “%@”", {"Backup"}, "Mounting volume “Backup”"},
        {"Mirrorlark cannot find %@ volume “%@”.",
         {"source", "Macintosh HD"},
         "Mirrorlark cannot find source volume “Macintosh HD”."},
        {"Invalid copyMode = %i", {"7"}, "Invalid copyMode = 7"},
        {"loadVolumes - settingsVersion: %li", {"4"}, "loadVolumes - settingsVersion: 4"},
        {"Copy Mode %3.3s %@\n", {"Smart Update", "x"}, "Copy Mode Sma x\n"},
        {"100%% of %@", {"it"}, "100% of it"},
        {"%@ and %@", {"one"}, "one and "},
        {"a value %@ with 100$", {"$HOME"}, "a value $HOME with 100$"},
    };
    for (const auto& c : cases) EXPECT_EQ(stringWithFormat(c.format, c.args), c.want) << c.format;
}

TEST(FileWrapper, FolderRoundTripKeepsContentsModesDatesAndLinks) {
    mltest::TempDir dir("mlsession-wrapper");
    fs::path src = dir / "pkg.mlsp";
    fs::create_directories(src / "Logs");
    mltest::writeFile(src / "Logs" / "a.mllog", "log a");
    // The explicit length is needed: without it the string would end at the leading zero byte and
    // the file would be empty. With it, the zero and the 0xff byte test that contents are kept as
    // raw bytes.
    mltest::writeFile(src / "data", std::string("\0bin\xff", 5));
    ::chmod((src / "data").c_str(), 0600);
    fs::create_symlink("Logs/a.mllog", src / "link");
    // A date long past, set after the file is written, so a copy stamped with the current time
    // cannot pass for it.
    struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    ::utimensat(AT_FDCWD, (src / "Logs" / "a.mllog").c_str(), old, 0);

    auto w = FileWrapper::readFromPath(src);
    ASSERT_TRUE(w) << w.error().describe();
    ASSERT_TRUE((*w)->isDirectory());
    ASSERT_TRUE((*w)->wrapperForKey("Logs"));
    EXPECT_EQ((*w)->wrapperForKey("Logs")->wrapperForKey("a.mllog")->regularFileContents(), "log a");
    EXPECT_EQ((*w)->wrapperForKey("missing"), nullptr);
    EXPECT_EQ((*w)->wrapperForKey("data")->wrapperForKey("x"), nullptr);  // no children of a file

    fs::path out = dir / "copy.mlsp";
    ASSERT_TRUE((*w)->writeToPath(out));
    EXPECT_EQ(mltest::readFile(out / "data"), std::string("\0bin\xff", 5));
    struct stat st {};
    ASSERT_EQ(::stat((out / "data").c_str(), &st), 0);
    // With a usual umask a newly created file would come out as 0644, so 0600 shows that the mode
    // was carried over.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((out / "Logs" / "a.mllog").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
    // The link is copied as a link with its relative target, not as the contents of the log it
    // points to.
    EXPECT_EQ(fs::read_symlink(out / "link"), "Logs/a.mllog");
}

TEST(FileWrapper, ReplacingAFolderSwapsItWhole) {
    mltest::TempDir dir("mlsession-wrapper");
    fs::path p = dir / "pkg";
    fs::create_directories(p);
    mltest::writeFile(p / "old", "old");
    auto w = FileWrapper::directory();
    w->setWrapperForKey(FileWrapper::regularFile("new"), "new");
    // The folder takes on exactly the wrapper's contents: "old" is not in the wrapper, so it has
    // to disappear rather than be merged.
    ASSERT_TRUE(w->writeReplacingPath(p));
    EXPECT_FALSE(fs::exists(p / "old"));
    EXPECT_EQ(mltest::readFile(p / "new"), "new");
    // Nothing is left beside it.
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++n;
    // The one entry is pkg itself; a forgotten temporary or backup copy would make it two.
    EXPECT_EQ(n, 1u);
    // A file wrapper takes no children.
    auto f = FileWrapper::regularFile("x");
    // The call is ignored without an error, so a caller has to check isDirectory() if it matters.
    f->setWrapperForKey(FileWrapper::regularFile("y"), "y");
    EXPECT_TRUE(f->fileWrappers().empty());
}

namespace {
// The smallest possible document: its content is the file's text, and the type is ignored. The
// counter lets a test tell a document that was found open from one that was read again.
class TextDocument : public Document {
public:
    using Document::Document;
    bool loadDataRepresentation(const std::string& d, const std::string&) override {
        ++reads;
        text = d;
        return true;
    }
    std::optional<std::string> dataRepresentationOfType(const std::string&) override { return text; }
    std::string text;
    int reads = 0;
};
}  // namespace

TEST(DocumentFramework, DisplayedDocumentsGoThroughTheirTypesShower) {
    mltest::TempDir dir("mlsession-shown");
    mltest::writeFile(dir / "a.txt", "a");
    mltest::writeFile(dir / "b.log", "b");
    DocumentControllerBase dc;
    // The return type is spelled out because the two return statements have different types. The
    // reader sets the file name itself and reports a failed read as null.
    auto reader = [](const std::string& p, const std::string& t) -> std::shared_ptr<Document> {
        auto d = std::make_shared<TextDocument>(t);
        if (!d->readFromFile(p, t)) return nullptr;
        d->setFileName(p);
        return d;
    };
    auto maker = [](const std::string& t) { return std::make_shared<TextDocument>(t); };
    // Both types share maker and reader, so in the steps below they differ only in that Log has no
    // shower.
    dc.registerDocumentType({"Text", {"txt"}, maker, reader});
    dc.registerDocumentType({"Log", {"log"}, maker, reader});
    std::vector<std::string> shown;
    dc.setDocumentShower(
        "Text", [&](const std::shared_ptr<Document>& d) { shown.push_back(d->fileName().value_or("untitled")); });
    const std::string a = (dir / "a.txt").string();
    struct Step {
        std::string path;  // "" for a new document
        bool display;
        std::vector<std::string> shownAfter;
    };
    // The steps build on each other: the document opened in the first stays open for the next two,
    // and shownAfter is the whole record so far, not just what one step adds.
    const Step steps[] = {
        {a, false, {}},                            // opened without display: no window
        {a, true, {a}},                            // the open one shown now
        {a, true, {a, a}},                         // and again, to the front
        {(dir / "b.log").string(), true, {a, a}},  // a type without a shower shows nothing
        {"", true, {a, a, "untitled"}},            // a new one
        {"", false, {a, a, "untitled"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.path + (s.display ? " displayed" : ""));
        auto d = s.path.empty() ? dc.openUntitledDocumentOfType("Text", s.display)
                                : dc.openDocumentWithContentsOfFile(s.path, s.display);
        ASSERT_TRUE(d);
        EXPECT_EQ(shown, s.shownAfter);
    }
    // A shower taken away shows nothing more.
    dc.setDocumentShower("Text", nullptr);
    // The result is false when the document's type has no shower, even though the document itself
    // is still open.
    EXPECT_FALSE(dc.showDocument(dc.documentForFileName(a)));
    EXPECT_EQ(shown.size(), 3u);
}

TEST(DocumentFramework, OpenReturnsTheOpenDocumentAndNotesRecentFiles) {
    mltest::TempDir dir("mlsession-docs");
    mltest::writeFile(dir / "a b.txt", "hello");
    DocumentControllerBase dc;
    dc.registerDocumentType({"Text",
                             {"txt"},
                             [](const std::string& t) { return std::make_shared<TextDocument>(t); },
                             [](const std::string& p, const std::string& t) -> std::shared_ptr<Document> {
                                 auto d = std::make_shared<TextDocument>(t);
                                 if (!d->readFromFile(p, t)) return nullptr;
                                 d->setFileName(p);
                                 return d;
                             }});
    // Extensions are matched without regard to case.
    EXPECT_EQ(dc.typeFromFileExtension("TXT"), "Text");
    auto d = dc.openDocumentWithContentsOfFile((dir / "a b.txt").string(), true);
    ASSERT_TRUE(d);
    // The cast is valid because this type's reader creates nothing but TextDocument objects.
    auto* td = static_cast<TextDocument*>(d.get());
    EXPECT_EQ(td->text, "hello");
    EXPECT_EQ(d->displayName(), "a b");
    // The extra "." makes the path a different string for the same file, so open documents must be
    // matched by normalized path and not by the text passed in.
    auto again = dc.openDocumentWithContentsOfFile((dir / "." / "a b.txt").string(), false);
    EXPECT_EQ(again, d);
    EXPECT_EQ(td->reads, 1);
    ASSERT_EQ(dc.recentDocumentURLs().size(), 1u);
    // The blank in the name is percent-escaped in the URL. The second open added no further entry.
    EXPECT_EQ(dc.recentDocumentURLs()[0],
              "file://" + MLPathUtilities::stringByAddingPercentEscapes((dir / "a b.txt").string()));
    EXPECT_FALSE(dc.openDocumentWithContentsOfFile((dir / "missing.txt").string(), true));
    // Fails at the type look-up, as no registered type has this extension, whereas the path before
    // it has a known one but no file.
    EXPECT_FALSE(dc.openDocumentWithContentsOfFile((dir / "a.unknown").string(), true));

    // Edited state, save and close.
    td->text = "changed";
    // Setting the text does not mark the document as edited; the change count has to be raised
    // explicitly.
    d->updateChangeCount(Document::ChangeType::Done);
    EXPECT_TRUE(d->isDocumentEdited());
    bool saved = false;
    // The result is checked on the next line, so the callback has to run before this call returns.
    d->saveDocumentWithDelegate([&](Document&, bool ok) { saved = ok; });
    EXPECT_TRUE(saved);
    EXPECT_FALSE(d->isDocumentEdited());
    EXPECT_EQ(mltest::readFile(dir / "a b.txt"), "changed");

    DocumentWindowController wc;
    d->addWindowController(&wc);
    EXPECT_EQ(wc.document(), d);
    // Closing has to cut the link on both sides. The document was given a plain pointer to wc, and
    // wc is destroyed before the document is.
    d->close();
    EXPECT_EQ(wc.document(), nullptr);
    EXPECT_TRUE(dc.documents().empty());
}

TEST(ScriptedPresenter, RecordsAlertsAndAnswersFromTheScript) {
    ScriptedAlertPresenter p;
    // Constructing the presenter is enough to install it.
    EXPECT_EQ(&AlertPresenter::shared(), &p);
    // An entry holds the answer, its delay and a hook for when the alert is shown. With a delay of
    // 0 the answer arrives before beginSheet returns, which is why it can be checked right away.
    p.script({kAlertThirdButtonReturn, 0, {}});
    long got = 0;
    AlertPresenter::shared().beginSheet({AlertStyle::Warning, "Q", "", {"Save", "Don't Save", "Cancel"}},
                                        [&](long r) { got = r; });
    EXPECT_EQ(got, kAlertThirdButtonReturn);
    // A later answer comes from the main queue; ending the sheet first wins.
    bool shown = false;
    p.script({kAlertFirstButtonReturn, 50, [&] { shown = true; }});
    std::optional<long> later;
    // With a delay the hook still runs inside this call, but the completion waits for the run
    // loop, and the sheet stays visible until then.
    auto s = AlertPresenter::shared().beginSheet({AlertStyle::Informational, "Wait", "", {"Cancel"}},
                                                 [&](long r) { later = r; });
    EXPECT_TRUE(shown);
    EXPECT_FALSE(later);
    EXPECT_TRUE(s->isVisible());
    // Stops as soon as the answer arrives; the five seconds only bound a failing run.
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return later.has_value(); },
                                                   std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    EXPECT_EQ(later, kAlertFirstButtonReturn);
    EXPECT_FALSE(s->isVisible());
    p.script({kAlertFirstButtonReturn, 50, {}});
    std::vector<long> ended;
    auto e = AlertPresenter::shared().beginSheet({AlertStyle::Informational, "Ended", "", {"Cancel"}},
                                                 [&](long r) { ended.push_back(r); });
    e->end(kModalResponseStop);
    // Runs well past the scripted delay, so a late answer from the script would turn up as a
    // second entry in the list.
    platform::RunLoop::main().runFor(std::chrono::milliseconds(150));
    EXPECT_EQ(ended, (std::vector<long>{kModalResponseStop}));
    EXPECT_EQ(p.messages(), (std::vector<std::string>{"Q", "Wait", "Ended"}));
}

// A port answers with the installed implementation, else with the default the
// program's start set; with neither, the process stops and names the port.
TEST(SharedPorts, TheInstalledOneElseTheDefaultElseAStop) {
    AlertPresenter& before = AlertPresenter::shared();
    // These checks expect nothing to be installed, so a test in the same process that installs an
    // implementation has to take it out again, as the fixtures do with setShared(nullptr).
    EXPECT_NE(dynamic_cast<HeadlessAlertPresenter*>(&before), nullptr);
    EXPECT_NE(dynamic_cast<EmptyVolumeRegistry*>(&VolumeRegistry::shared()), nullptr);
    {
        // The inner scope ends the scripted presenter's life, after which the port must fall back
        // to the default.
        ScriptedAlertPresenter scripted;
        EXPECT_EQ(&AlertPresenter::shared(), &scripted);
    }
    EXPECT_EQ(&AlertPresenter::shared(), &before);

    SharedPort<AlertPresenter> slot("test presenter");
    // The death test runs the call in a child process, so the slot can still be used here
    // afterwards. The message contains the name given to the constructor.
    EXPECT_DEATH(slot.get(), "No test presenter is installed");
    HeadlessAlertPresenter fallback;
    // The slot is given a plain pointer, so the fallback has to live for as long as the slot is
    // asked for it.
    slot.setDefault(&fallback);
    EXPECT_EQ(&slot.get(), &fallback);
}

// Without a display an alert with buttons answers its first at once; one
// without buttons stays up until its owner ends it, and its completion then
// gets the owner's code, once.
TEST(HeadlessAlerts, ASheetAnswersItsFirstButtonOrTheCodeItIsEndedWith) {
    HeadlessAlertPresenter presenter;
    std::vector<long> answers;
    AlertRequest withButtons;
    withButtons.messageText = "Question";
    withButtons.buttons = {"OK", "Cancel"};
    auto answered = presenter.beginSheet(withButtons, [&](long response) { answers.push_back(response); });
    EXPECT_FALSE(answered->isVisible());
    // The completion ran inside beginSheet, so the returned sheet is already closed and the caller
    // must be ready to be answered before it holds the sheet.
    EXPECT_EQ(answers, std::vector<long>{kAlertFirstButtonReturn});

    answers.clear();
    AlertRequest progress;
    progress.messageText = "Please wait.";
    auto sheet = presenter.beginSheet(progress, [&](long response) { answers.push_back(response); });
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(answers.empty());
    sheet->end(kModalResponseStop);
    EXPECT_FALSE(sheet->isVisible());
    // Ending a sheet twice is harmless: the first code stands, and the completion does not run
    // again.
    sheet->end(kModalResponseAbort);
    EXPECT_EQ(answers, std::vector<long>{kModalResponseStop});
}
