// The small pieces of the window: the elapsed-time text and its timer, the
// name formatter, and the new-image save panel's accessory.
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "app/ui/controllers/MLElapsedTimerController.h"
#include "app/ui/controllers/MLImageSavePanelAccessoryView.h"
#include "app/ui/controllers/MLspaceFormatter.h"
#include "app/ui/tests/UiTestSupport.h"
#include "foundation/MLDiskImageFile.h"

#include <gtest/gtest.h>

using namespace mluitest;

namespace {

// Minutes and seconds always take two digits, hours appear from 3600 seconds on and are neither
// padded nor turned into days: 100 * 3600 + 59 gives "100:00:59".
TEST(ElapsedTime, TextDependsOnTheSecondsAlone) {
    const struct {
        long long seconds;
        const char* text;
    } cases[] = {
        {0, "00:00"},
        {59, "00:59"},
        {61, "01:01"},
        {3599, "59:59"},
        {3600, "1:00:00"},
        {3661, "1:01:01"},
        {86399, "23:59:59"},
        {86400, "24:00:00"},
        {25 * 3600, "25:00:00"},
        {100 * 3600 + 59, "100:00:59"},
    };
    for (const auto& c : cases) EXPECT_EQ(MLElapsedTimerController::elapsedText(c.seconds), c.text) << c.seconds;
}

// The timer reads a clock held in `now`, so hours can pass at once, while its ticks still come
// from the real event loop. Each change of text or visibility is kept in order.
TEST(ElapsedTime, TicksFromStartAndKeepsTheLastTextWhenStopped) {
    double now = 1000.0;
    std::vector<std::string> texts;
    std::vector<bool> hidden;
    MLElapsedTimerController timer(
        {[&](const std::string& t) { texts.push_back(t); }, [&](bool h) { hidden.push_back(h); }}, [&] { return now; });
    // Hidden first, so that start() has something to show: the recorded pair is true from here and
    // false from start().
    timer.hideTimer();
    timer.start();
    EXPECT_EQ(texts.back(), "00:00");
    EXPECT_EQ(hidden, (std::vector<bool>{true, false}));
    // The fraction of a second is cut off.
    now += 3599.9;
    // Called by hand for a reading at an exact moment: 3599.9 seconds have passed and the text is
    // still that of 3599.
    timer.elapsedTimerUpdateHandler();
    EXPECT_EQ(texts.back(), "59:59");
    now += 0.1;
    // The real timer ticks once a second on the main queue.
    ASSERT_TRUE(runUntil([&] { return texts.back() == "1:00:00"; }, std::chrono::seconds(3)));
    timer.stop();
    now += 7200;
    // 1300 ms is longer than one tick. A timer still running would read 3600 + 7200 seconds and
    // show "3:00:00".
    runEventLoopFor(std::chrono::milliseconds(1300));
    EXPECT_EQ(texts.back(), "1:00:00");
    EXPECT_EQ(timer.text(), "1:00:00");
    // Showing a shown label does nothing.
    timer.showTimer();
    EXPECT_EQ(hidden.size(), 2u);
}

TEST(SpaceFormatter, TrimsBlanksAndRefusesEmptyNames) {
    const struct {
        const char* in;
        bool ok;
        const char* object;
    } cases[] = {
        {"Weekly", true, "Weekly"}, {"  Weekly copy \t", true, "Weekly copy"}, {"", false, ""}, {"   ", false, ""},
        {"\t \t", false, ""},
    };
    for (const auto& c : cases) {
        // The starting value shows that a refusal also writes to the object: it ends up empty, not
        // untouched.
        QString object = "untouched";
        EXPECT_EQ(MLspaceFormatter::getObjectValue(object, c.in), c.ok) << c.in;
        EXPECT_EQ(object, QString(c.object)) << c.in;
    }
    // Trimming belongs to the way in; the way out to the display keeps the trailing blank.
    EXPECT_EQ(MLspaceFormatter::stringForObjectValue("As it is "), "As it is ");
}

// The starts are cursor positions before and after the edit. A single typed line break is refused
// silently, while a longer insertion is refused with a beep and a replacement in which each break
// character becomes a blank.
TEST(SpaceFormatter, KeepsLineBreaksOut) {
    const struct {
        const char* what;
        const char* original;
        int originalStart;
        const char* proposed;
        int proposedStart;
        bool accepted;
        std::optional<QString> replacement;
        bool beep;
    } cases[] = {
        {"typing a letter", "Wee", 3, "Week", 4, true, std::nullopt, false},
        {"typing Return", "Week", 4, "Week\r", 5, false, std::nullopt, false},
        {"typing a line feed", "Week", 4, "Week\n", 5, false, std::nullopt, false},
        {"deleting", "Week", 4, "Wee", 3, true, std::nullopt, false},
        {"deleting a selection", "Weekly", 2, "We", 2, true, std::nullopt, false},
        {"pasting words", "", 0, "two words", 9, true, std::nullopt, false},
        {"pasting a line feed", "", 0, "two\nwords", 9, false, QString("two words"), true},
        {"pasting CR LF", "A ", 2, "A one\r\ntwo", 10, false, QString("one  two"), true},
    };
    for (const auto& c : cases) {
        // In the last row the cursor moves from 2 to 10, so the inserted part is "one\r\ntwo". The
        // replacement is that part alone, without the "A " before it, and has two blanks, one for
        // CR and one for LF.
        auto r = MLspaceFormatter::isPartialStringValid(c.proposed, c.proposedStart, c.original, c.originalStart);
        EXPECT_EQ(r.accepted, c.accepted) << c.what;
        EXPECT_EQ(r.proposedString, c.replacement) << c.what;
        EXPECT_EQ(r.beep, c.beep) << c.what;
        EXPECT_EQ(r.errorDescription, c.beep ? "Carriage return not allowed" : "") << c.what;
    }
}

// The accessory over a settings document of its own.
struct Accessory {
    // The view fetches the document through a callback that captures this object, so an Accessory
    // must stay where it was built and not be copied.
    std::shared_ptr<MLSessionSettings> doc = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    MLImageSavePanelAccessoryView view{[this] { return doc; }};
};

// Types 0, 1 and 2 end in .dmg, .sparseimage and .sparsebundle. For types 1 and 2 the answer to
// the panel carries a leading underscore, which the stored path does not have.
TEST(ImageSaveAccessory, NamesTheImageByItsType) {
    FreshApplication fresh;
    const struct {
        int type;
        const char* entered;
        const char* answered;
        const char* path;
    } cases[] = {
        {2, "Backup.sparseimage", "_Backup.sparsebundle", "/images/Backup.sparsebundle"},
        {2, "Backup", "_Backup.sparsebundle", "/images/Backup.sparsebundle"},
        {1, "Backup.dmg", "_Backup.sparseimage", "/images/Backup.sparseimage"},
        {0, "Backup.sparsebundle", "Backup.dmg", "/images/Backup.dmg"},
        {0, "Backup.dmg", "Backup.dmg", "/images/Backup.dmg"},
        // Only the three image extensions go.
        {1, "Backup.2024", "_Backup.2024.sparseimage", "/images/Backup.2024.sparseimage"},
        {0, "My.Backup.dmg", "My.Backup.dmg", "/images/My.Backup.dmg"},
    };
    for (const auto& c : cases) {
        // A new view for each row, so no file name is left over from the row before.
        Accessory a;
        a.view.setASRimageType(c.type);
        EXPECT_EQ(a.view.panelUserEnteredFilename("/images", c.entered, true), c.answered) << c.entered;
        EXPECT_EQ(a.view.filename(), c.path) << c.entered;
    }
    Accessory a;
    // With false as the last argument the text comes back as typed, and no path is stored.
    EXPECT_EQ(a.view.panelUserEnteredFilename("/images", "Typing.sparse", false), "Typing.sparse");
    EXPECT_EQ(a.view.filename(), "");
}

// Without an image target the type is 2, and an extension that is none of the three, such as .img,
// gives 1.
TEST(ImageSaveAccessory, PreselectsTheTargetImagesType) {
    FreshApplication fresh;
    const struct {
        const char* target;  // none: no image target
        int type;
    } cases[] = {{nullptr, 2},
                 {"/images/Old.dmg", 0},
                 {"/images/Old.sparseimage", 1},
                 {"/images/Old.sparsebundle", 2},
                 {"/images/Old.img", 1}};
    for (const auto& c : cases) {
        Accessory a;
        if (c.target) a.doc->setTargetVolume(MLDiskImageFile::initWithImagePath(FileURL(c.target)));
        // The type is read from the document at this call, so the target has to be set first.
        a.view.viewWillMoveToSuperview();
        EXPECT_EQ(a.view.imageType(), c.type) << (c.target ? c.target : "none");
        EXPECT_EQ(a.view.compressionEnabled(), c.type == 0);
        EXPECT_EQ(a.view.descriptionText(), localizedString(MLImageSavePanelAccessoryView::descriptionKeys()[c.type]));
        // A missing translation could show the bare key, which the comparison above would not
        // notice if both sides fell back alike.
        EXPECT_NE(a.view.descriptionText(), MLImageSavePanelAccessoryView::descriptionKeys()[c.type]);
    }
}

TEST(ImageSaveAccessory, StoresTheFormatAsOneOfTheFourWords) {
    FreshApplication fresh;
    Accessory a;
    a.view.setASRimageType(0);
    EXPECT_EQ(a.view.selectedCompressionIndex(), 0);  // the default "UDRO"
    // Ends on index 3, so the longest of the four formats is the one stored for the checks after
    // the loop.
    for (int i = 0; i < 4; ++i) {
        a.view.setASRimageCompression(i);
        EXPECT_EQ(a.doc->ASRimageFileFormat(), MLImageSavePanelAccessoryView::compressLevels()[i]);
    }
    EXPECT_EQ(a.doc->ASRimageFileFormat(), "UDZO -imagekey zlib-level=9");
    // Outside the four: the stored format stays.
    a.view.setASRimageCompression(4);
    a.view.setASRimageCompression(-1);
    EXPECT_EQ(a.doc->ASRimageFileFormat(), "UDZO -imagekey zlib-level=9");
    // A format that is none of the four selects no compression.
    a.doc->setASRimageFileFormat("UDBZ");
    // The document was changed behind the view's back; the selection follows once the view is
    // refreshed.
    a.view._refreshUI();
    EXPECT_EQ(a.view.selectedCompressionIndex(), -1);
    a.doc->setASRimageFileFormat("UDZO");
    a.view._refreshUI();
    // The whole text is compared: "UDZO" is index 1, although the format at index 3 begins with
    // the same word.
    EXPECT_EQ(a.view.selectedCompressionIndex(), 1);
}

// With no source chosen type 0 is still on offer. An image file as source takes it away and leaves
// the other two.
TEST(ImageSaveAccessory, OffersTheReadOnlyTypeOnlyForAVolumeSource) {
    FreshApplication fresh;
    Accessory a;
    EXPECT_TRUE(a.view.validateMenuItem(0));
    a.doc->setSourceVolume(MLDiskImageFile::initWithImagePath(FileURL("/images/Source.sparseimage")));
    EXPECT_FALSE(a.view.validateMenuItem(0));
    EXPECT_TRUE(a.view.validateMenuItem(1));
    EXPECT_TRUE(a.view.validateMenuItem(2));
}

}  // namespace
