// The run log's viewer: the log as it is written (each entry reaches the
// window, errors red up to their line end), one window per log, a log still
// being written stays open when its window closes while a written one is
// closed with it, and the frame is kept for the next log. The real window
// draws the red entry red; with ML_SCREENSHOT_LOG_VIEWER set, it is saved as
// that PNG.
#include "app/session/logs/Logger.h"
#include "app/session/settings/MLDocumentController.h"
#include "app/ui/controllers/FrameAutosave.h"
#include "app/ui/controllers/LogViewerController.h"
#include "app/ui/tests/UiTestSupport.h"
#include "app/ui/widgets/LogViewerWindow.h"
#include "tests/support/TestSupport.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
using namespace mluitest;
using namespace std::chrono_literals;

namespace {

class RecordingLogView : public LogViewerView {
public:
    explicit RecordingLogView(std::vector<RecordingLogView*>& all) : all_(all) { all_.push_back(this); }
    ~RecordingLogView() override { std::erase(all_, this); }
    void setTitle(const std::string& t) override { title = t; }
    void setText(const AttributedString& t) override { text = t; }
    void scrollToEnd() override { ++scrolls; }
    WindowFrame frame() const override { return frame_; }
    void setFrame(const WindowFrame& f) override { frame_ = f; }
    void show() override { ++shows; }
    void close() override {}
    const void* windowHandle() const override { return this; }
    std::string title;
    AttributedString text;
    int scrolls = 0, shows = 0;
    WindowFrame frame_{40, 60, 700, 420, 0, 0, 1920, 1080};

private:
    std::vector<RecordingLogView*>& all_;
};

class LogViewer : public ::testing::Test {
protected:
    void SetUp() override {
        LogViewerController::setViewFactory([this] { return std::make_unique<RecordingLogView>(views); });
    }
    void TearDown() override {
        LogViewerController::closeAll();
        platform::dispatch::drainMainQueue();
        LogViewerController::setViewFactory(nullptr);
    }
    // The logs outlive the application state, whose end closes the run log
    // (a log whose file is gone would stay open for later tests).
    mltest::TempDir logs{"mlui-logviewer"};
    FreshApplication fresh;
    MLDocumentController documents;
    std::vector<RecordingLogView*> views;
};

bool listed(const std::shared_ptr<MLLog>& log) {
    const auto& docs = DocumentControllerBase::sharedIfAny()->documents();
    return std::find(docs.begin(), docs.end(), std::static_pointer_cast<Document>(log)) != docs.end();
}

TEST_F(LogViewer, ShowsTheLogAsItIsWritten) {
    auto& logger = Logger::sharedInstance();
    logger.newLogInFolder(logs.path().string());
    auto log = logger.currentLog();
    ASSERT_TRUE(log && log->isActivelyLogging());
    auto viewer = LogViewerController::showLog(log);
    ASSERT_TRUE(viewer && viewer->view());
    ASSERT_EQ(views.size(), 1u);
    RecordingLogView& view = *views.front();
    EXPECT_EQ(view.title, log->displayName());
    EXPECT_EQ(view.text, log->text());
    EXPECT_EQ(view.shows, 1);

    logger.log("PHASE: Copy\n");
    logger.log("***ERROR OCCURRED: the target is full\n", Logger::kError);
    logger.log("...ACTION: Stop\n");
    EXPECT_EQ(view.text, log->text());
    platform::dispatch::drainMainQueue();
    EXPECT_GE(view.scrolls, 3);
    const std::string& all = view.text.string();
    const std::size_t error = all.find("| Error | ***ERROR OCCURRED");
    ASSERT_NE(error, std::string::npos);
    const std::size_t lineEnd = all.find('\n', error);
    const std::array<uint8_t, 3> red{255, 0, 0};
    EXPECT_EQ(view.text.attributesAt(error)->foregroundColor, red);
    EXPECT_EQ(view.text.attributesAt(lineEnd - 1)->foregroundColor, red);
    EXPECT_EQ(view.text.attributesAt(lineEnd)->foregroundColor, std::nullopt);
    EXPECT_EQ(view.text.attributesAt(all.find("...ACTION"))->foregroundColor, std::nullopt);

    // The same log again: the same window, to the front.
    EXPECT_EQ(LogViewerController::showLog(log), viewer);
    EXPECT_EQ(views.size(), 1u);
    EXPECT_EQ(view.shows, 2);

    // Closed while the run still writes: the log stays open for the run.
    view.frame_ = {300, 200, 640, 360, 0, 0, 1920, 1080};
    view.onClose();
    platform::dispatch::drainMainQueue();
    EXPECT_TRUE(views.empty());
    EXPECT_TRUE(listed(log));
    EXPECT_TRUE(logger.logIsOpen());
    EXPECT_EQ(frameautosave::savedFrame(LogViewerController::kFrameAutosaveName),
              (WindowFrame{300, 200, 640, 360, 0, 0, 1920, 1080}));
    const auto updates = viewer->textUpdates();
    logger.log("written after the window closed\n");
    EXPECT_EQ(viewer->textUpdates(), updates);

    // Once written, a new window shows it where the last was left; closing it closes the log.
    ASSERT_TRUE(logger.saveLog());
    auto again = LogViewerController::showLogAtPath(*log->fileName());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->log(), log);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views.front()->frame_, (WindowFrame{300, 200, 640, 360, 0, 0, 1920, 1080}));
    EXPECT_NE(views.front()->text.string().find("written after the window closed"), std::string::npos);
    views.front()->onClose();
    platform::dispatch::drainMainQueue();
    EXPECT_FALSE(listed(log));
    EXPECT_FALSE(logger.logIsOpen());
}

TEST_F(LogViewer, OpensLogFilesByPath) {
    // A written log read back from its file, with its colours.
    MLLog written;
    written.log("started\n");
    written.log("***ERROR OCCURRED: failed\n", 2);
    const fs::path file = logs / "2024-01-05 14:03:22 +0100.mllog";
    ASSERT_TRUE(written.writeToFile(file.string(), MLLog::kDocumentType));
    auto viewer = LogViewerController::showLogAtPath(file.string());
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->log()->text(), written.text());
    EXPECT_EQ(views.front()->text, written.text());

    // Not RTF: an empty log; no log file at all: nothing is shown.
    const fs::path garbage = logs / "2024-01-06 10:00:00 +0100.mllog";
    mltest::writeFile(garbage, "not rich text");
    auto empty = LogViewerController::showLogAtPath(garbage.string());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->log()->text().length(), 0u);
    const std::size_t shown = views.size();
    mltest::writeFile(logs / "notes.txt", "{\\rtf1 hello}");
    EXPECT_EQ(LogViewerController::showLogAtPath((logs / "notes.txt").string()), nullptr);
    EXPECT_EQ(LogViewerController::showLogAtPath((logs / "missing.mllog").string()), nullptr);
    EXPECT_EQ(views.size(), shown);
}

// The real window: the error entry is drawn red up to its line end, the rest
// in the text colour; the title is the log's display name.
TEST(LogViewerWindowTest, DrawsTheFailedRunsEntryRed) {
    FreshApplication fresh;
    MLDocumentController documents;
    mltest::TempDir dir("mlui-logwindow");
    const fs::path package = dir / "Nightly.mlsp";
    fs::create_directories(package / "Logs");
    MLLog log;
    log.setFileName((package / "Logs/2024-01-05 14:03:22 +0100.mllog").string());
    auto at = std::chrono::system_clock::now();
    log.setClockForTesting([&at] { return at += std::chrono::seconds(3); });
    // A version line of no particular build (the real one names where the bundle is).
    log.log("Mirrorlark Version 1.0.0 (100)\n");
    for (const char* line : {"Started on Fri, Jan 5, 2024 at 2:03 PM\n", "Source: Macintosh HD\n", "Target: Backup\n",
                             "PHASE: Copy files\n", "...ACTION: Copy Macintosh HD to Backup\n",
                             "......COMMAND => MLCopy different \"/\" \"/media/Backup\"\n"})
        log.log(line);
    log.log("***ERROR OCCURRED: Backup ran out of space while copying /home/user/Videos\n\n", 2);
    log.log("Copy of Macintosh HD to Backup failed.\n");
    LogViewerWindow window;
    window.setTitle(log.displayName());
    window.setText(log.text());
    window.show();
    runEventLoopFor(100ms);
    EXPECT_TRUE(window.windowTitle().startsWith("Nightly - ")) << window.windowTitle().toStdString();

    QTextDocument* doc = window.textView()->document();
    auto colourAt = [&](const QString& text) {
        QTextCursor c = doc->find(text);
        EXPECT_FALSE(c.isNull()) << text.toStdString();
        return c.charFormat().foreground().color();
    };
    EXPECT_EQ(colourAt("***ERROR OCCURRED"), QColor(255, 0, 0));
    EXPECT_EQ(colourAt("Videos"), QColor(255, 0, 0));
    EXPECT_NE(colourAt("failed."), QColor(255, 0, 0));
    EXPECT_NE(colourAt("PHASE"), QColor(255, 0, 0));
    if (const char* shot = std::getenv("ML_SCREENSHOT_LOG_VIEWER")) {
        window.resize(860, 300);
        runEventLoopFor(200ms);
        EXPECT_TRUE(window.grab().save(shot, "PNG"));
    }
}

}  // namespace
