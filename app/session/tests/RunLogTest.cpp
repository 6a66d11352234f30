// The run log: entry layout, colours, file names and dates, and the rich-text
// form written to the package's "Logs" folder and read back.
#include "app/session/logs/Logger.h"
#include "app/session/logs/MLLog.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/text/MLRichText.h"
#include "tests/support/TestSupport.h"
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace mlsessiontest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Local time one hour ahead of UTC, without summer time, for the test's life.
class OneHourAhead {
public:
    OneHourAhead() {
        if (const char* tz = std::getenv("TZ")) old_ = tz;
        ::setenv("TZ", "CET-1", 1);
        ::tzset();
    }
    ~OneHourAhead() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

// 14:03:22 on 5 January 2024 at +0100.
Clock::time_point fixedTime() { return Clock::from_time_t(1704459802); }

const std::array<uint8_t, 3> kRed{255, 0, 0};

TEST(RunLog, DatesOfTheFileNameTheStartLineAndEntries) {
    OneHourAhead tz;
    EXPECT_EQ(MLLog::fileNameDate(fixedTime()), "2024-01-05 14:03:22 +0100");
    EXPECT_EQ(MLLog::longDate(fixedTime()), "Fri, Jan 5, 2024 at 2:03 PM");
    EXPECT_EQ(MLLog::entryTime(fixedTime()), "02:03:22 PM");
}

TEST(RunLog, EntriesAndTheirColours) {
    MLLog log;
    log.setClockForTesting([] { return fixedTime(); });
    OneHourAhead tz;
    log.log("first\n");
    log.log("***ERROR OCCURRED: bad\n\n", 2);
    log.log("after\n");
    const std::string first = "| 02:03:22 PM | Info | first\n";
    const std::string error = "| 02:03:22 PM | Error | ***ERROR OCCURRED: bad\n\n";
    const std::string after = "| 02:03:22 PM | Info | after\n";
    ASSERT_EQ(log.text().string(), first + error + after);
    // The whole text in the log's font; the error red up to its last line end.
    for (const auto& run : log.text().runs()) {
        EXPECT_EQ(run.attributes.fontName, "Lucida Grande");
        EXPECT_EQ(run.attributes.fontSize, 10);
    }
    EXPECT_FALSE(log.text().attributesAt(0)->foregroundColor);
    EXPECT_EQ(log.text().attributesAt(first.size())->foregroundColor, kRed);
    EXPECT_EQ(log.text().attributesAt(first.size() + error.size() - 2)->foregroundColor,
              kRed);  // the first of the two line ends
    EXPECT_FALSE(log.text().attributesAt(first.size() + error.size() - 1)->foregroundColor);
    EXPECT_FALSE(log.text().attributesAt(first.size() + error.size())->foregroundColor);
    EXPECT_FALSE(log.text().attributesAt(log.text().length() - 1)->foregroundColor);
}

// A private home and a package's "Logs" folder, with a new log started in it.
struct LogsFolder {
    PrivateHome home;
    mltest::TempDir dir{"mllog-pkg"};
    fs::path logs = dir / "Backup.mlsp" / "Logs";
    LogsFolder() {
        fs::create_directories(logs);
        Logger::sharedInstance().newLogInFolder(logs.string());
    }
};

TEST(RunLog, WrittenToTheLogsFolderAndReadBack) {
    LogsFolder folder;
    const fs::path& logs = folder.logs;
    auto& logger = Logger::sharedInstance();
    logger.log("PHASE: 1. Copy \u201cfiles\u201d {braces} back\\slash\ttab \U0001F600 caf\u00e9\n");
    logger.log("***ERROR OCCURRED: failed\n\n", Logger::kError);
    logger.log("      done\n");
    auto path = logger.logFilePath();
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path).parent_path(), logs);
    EXPECT_EQ(fs::path(*path).extension(), ".mllog");
    EXPECT_TRUE(logger.currentLog()->isActivelyLogging());
    // A log that is still being written refuses to close.
    logger.closeLog();
    ASSERT_TRUE(logger.currentLog());
    ASSERT_TRUE(logger.saveLog());
    EXPECT_FALSE(logger.currentLog()->isActivelyLogging());
    EXPECT_EQ(Logger::logFilesInFolder(logs.string()), std::vector<std::string>{fs::path(*path).filename().string()});

    std::string rtf = mltest::readFile(*path);
    EXPECT_TRUE(rtf.starts_with("{\\rtf1")) << rtf;
    EXPECT_NE(rtf.find("Lucida Grande"), std::string::npos);
    EXPECT_NE(rtf.find("\\red255\\green0\\blue0"), std::string::npos);

    MLLog back;
    ASSERT_TRUE(back.readFromFile(*path, MLLog::kDocumentType));
    EXPECT_EQ(back.text(), logger.currentLog()->text());
    const std::string& t = back.text().string();
    std::size_t at = t.find("| Error | ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(back.text().attributesAt(at)->foregroundColor, kRed);
    EXPECT_NE(t.find("\u201cfiles\u201d {braces} back\\slash\ttab \U0001F600 caf\u00e9\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Started on "), std::string::npos);

    // A later save replaces the file whole and leaves nothing else in the folder.
    logger.log("after the first save\n");
    ASSERT_TRUE(logger.saveLog());
    MLLog again;
    ASSERT_TRUE(again.readFromFile(*path, MLLog::kDocumentType));
    EXPECT_NE(again.text().string().find("after the first save\n"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 1);

    logger.closeLog();
    EXPECT_FALSE(logger.currentLog());
}

TEST(RunLog, DiagnosticsBesideTheLogAreReplacedWholeAndAppendedTo) {
    LogsFolder folder;
    const fs::path& logs = folder.logs;
    auto& logger = Logger::sharedInstance();
    ASSERT_TRUE(logger.diagnosticsFilePath());
    EXPECT_FALSE(logger.readDiagnostics());  // none written yet

    ASSERT_TRUE(logger.writeDiagnostics("first\n"));
    ASSERT_TRUE(logger.appendToDiagnostics("appended\n"));
    EXPECT_EQ(logger.readDiagnostics(), "first\nappended\n");
    ASSERT_TRUE(logger.writeDiagnostics("second\n"));
    EXPECT_EQ(logger.readDiagnostics(), "second\n");
    // Only the diagnostics file: no temporary beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(logs)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{fs::path(*logger.diagnosticsFilePath()).filename().string()});

    // A folder where the file should be is no text, and no write replaces it.
    fs::remove(*logger.diagnosticsFilePath());
    fs::create_directory(*logger.diagnosticsFilePath());
    EXPECT_FALSE(logger.readDiagnostics());
    EXPECT_FALSE(logger.writeDiagnostics("third\n"));
    EXPECT_TRUE(fs::is_directory(*logger.diagnosticsFilePath()));

    logger.closeLog();
}

TEST(RunLog, ForeignRichTextReadsAsItsTextWithColours) {
    const std::string rtf =
        "{\\rtf1\\ansi\\ansicpg1252\\cocoartf2639\n\\cocoatextscaling0\\cocoaplatform0"
        "{\\fonttbl\\f0\\fswiss\\fcharset0 LucidaGrande;}\n"
        "{\\colortbl;\\red255\\green255\\blue255;\\red255\\green0\\blue0;}\n"
        "{\\*\\expandedcolortbl;;\\csgenericrgb\\c100000\\c0\\c0;}\n"
        "\\pard\\tx560\\pardirnatural\\partightenfactor0\n\n"
        "\\f0\\fs20 \\cf0 | 01:00:00 PM | Info | hi \\'e9\\\n"
        "\\cf2 | 01:00:01 PM | Error | bad\\cf0 \\\n}";
    auto t = AttributedString::fromRTF(rtf);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->string(), "| 01:00:00 PM | Info | hi \u00e9\n| 01:00:01 PM | Error | bad\n");
    std::size_t bad = t->string().find("bad");
    EXPECT_EQ(t->attributesAt(bad)->foregroundColor, kRed);
    EXPECT_EQ(t->attributesAt(bad)->fontName, "LucidaGrande");
    EXPECT_EQ(t->attributesAt(bad)->fontSize, 10);
    EXPECT_FALSE(t->attributesAt(0)->foregroundColor);
    EXPECT_FALSE(t->attributesAt(t->string().size() - 1)->foregroundColor);
}

TEST(RunLog, RawBytesOfForeignRichTextAreUTF8WhereTheyFormItElseLatin1) {
    struct Case {
        std::string body;
        std::string text;
    } cases[] = {
        {"caf\xC3\xA9 \xE2\x80\x9C\xF0\x9F\x98\x80", "caf\u00e9 \u201c\U0001F600"},  // whole characters
        {"caf\xE9", "caf\u00e9"},                                                    // a Latin-1 byte
        {"\xE2\x80"
         "A",
         "\u00e2\u0080A"},                       // a cut sequence: each byte on its own
        {"\xC0\xAF", "\u00c0\u00af"},            // an overlong form is no character
        {"\xED\xA0\x80", "\u00ed\u00a0\u0080"},  // nor is a surrogate
        {"\xC3", "\u00c3"},                      // a lead byte at the end
    };
    for (const auto& c : cases) {
        auto t = AttributedString::fromRTF("{\\rtf1\\ansi " + c.body + "}");
        ASSERT_TRUE(t) << c.body;
        EXPECT_EQ(t->string(), c.text) << c.body;
    }
}

TEST(RunLog, UnreadableLogLoadsEmpty) {
    mltest::TempDir dir("mllog-bad");
    mltest::writeFile(dir / "x.mllog", "not rich text at all");
    MLLog log;
    EXPECT_TRUE(log.readFromFile((dir / "x.mllog").string(), MLLog::kDocumentType));
    EXPECT_EQ(log.text().length(), 0u);
}

TEST(RunLog, DisplayNameNamesThePackageAndTheDate) {
    PrivateHome home;
    OneHourAhead tz;
    const std::string file = "2024-01-05 14:03:22 +0100.mllog";
    MLLog log;
    log.setFileName((home.path() / "Work Backup.mlsp" / "Logs" / file).string());
    EXPECT_EQ(log.displayName(), "Work Backup - Fri, Jan 5, 2024 at 2:03 PM");
    // The hidden default settings' logs go by their date alone.
    log.setFileName((fs::path(MLAppSettings::sharedSettings().pathToDefaultSettings()) / "Logs" / file).string());
    EXPECT_EQ(log.displayName(), "Fri, Jan 5, 2024 at 2:03 PM");
}

}  // namespace
}  // namespace mlsessiontest
