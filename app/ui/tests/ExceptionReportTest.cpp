// Exceptions nobody caught: thrown in a slot, reported at the event-dispatch
// boundary, and the application goes on; the report's frames and files.
#include "app/session/logs/Logger.h"
#include "app/ui/controllers/ExceptionReport.h"
#include "app/ui/tests/UiTestSupport.h"
#include "foundation/MLException.h"
#include "platform/Folders.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace mluitest;

namespace {

// Exceptions are let loose in a timer's slot and in a main-queue block, and the tests check that
// the application counts one more exception, still runs later work and leaves one report file.
// crashReports() lists those files; a folder that is missing or can't be read gives an empty list,
// as its errors go to an error code. The expected single file means that the reports folder must
// be empty when a test starts. Two further tests call the reporting functions directly, with
// made-up frames and addresses, to compare exact text.
std::vector<fs::path> crashReports() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(platform::folders::diagnosticReports(), ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    return out;
}

TEST(UnhandledException, InASlotIsReportedAndTheApplicationGoesOn) {
    FreshApplication fresh;
    auto& app = application();
    // The count is compared with its earlier value, so exceptions reported before this test don't
    // matter.
    const int before = app.reportedExceptions();
    bool later = false;
    QTimer::singleShot(0, &app, [] { throw MLException("MLTestException", "A slot gave up"); });
    // This timer fires after the throwing one, so the flag is set only if the event loop outlived
    // the exception.
    QTimer::singleShot(30, &app, [&] { later = true; });
    ASSERT_TRUE(runUntil([&] { return later; }, std::chrono::seconds(5)));
    EXPECT_EQ(app.reportedExceptions(), before + 1);

    auto reports = crashReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].filename().string().starts_with("Mirrorlark_")) << reports[0];
    EXPECT_EQ(reports[0].extension(), ".crash");
    std::string text = mltest::readFile(reports[0]);
    EXPECT_NE(text.find("Unhandled exception A slot gave up\nName: MLTestException\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Executable Base Address: 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("Call Stack Addresses: (\n    0x"), std::string::npos) << text;
}

TEST(UnhandledException, BlocksOfTheMainQueueAreCoveredToo) {
    FreshApplication fresh;
    auto& app = application();
    const int before = app.reportedExceptions();
    bool later = false;
    // This is no MLException, so the report has to take its name from the C++ type and its reason
    // from what().
    platform::dispatch::Queue::main().async([] { throw std::runtime_error("queued work failed"); });
    platform::dispatch::Queue::main().after(std::chrono::milliseconds(30), [&] { later = true; });
    // Only the Qt loop turns here: the main queue is drained through notify().
    for (int i = 0; i < 200 && !later; ++i) runEventLoopFor(std::chrono::milliseconds(10));
    EXPECT_TRUE(later);
    EXPECT_EQ(app.reportedExceptions(), before + 1);
    ASSERT_EQ(crashReports().size(), 1u);
    EXPECT_NE(
        mltest::readFile(crashReports()[0]).find("Unhandled exception queued work failed\nName: std::runtime_error"),
        std::string::npos);
}

TEST(UnhandledException, ReportsGoToTheRunLogAndSomeAreNotReported) {
    FreshApplication fresh;
    std::filesystem::create_directories(fresh.home.path() / "Logs");
    Logger::sharedInstance().newLogInFolder((fresh.home.path() / "Logs").string());
    std::vector<std::string> frames{"f1", "f2", "f3"};
    std::vector<void*> addresses{reinterpret_cast<void*>(0x10), reinterpret_cast<void*>(0x20)};
    ASSERT_TRUE(reportUnhandledException({"NSInternalInconsistencyException", "bad state"}, frames, addresses));
    std::string log = Logger::sharedInstance().currentLog()->text().string();
    EXPECT_NE(log.find("| Error | Unhandled exception bad state\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\n\tf1\n\tf2\n\tf3"), std::string::npos) << log;
    EXPECT_NE(log.find("Call Stack Addresses: \n(\n    0x10,\n    0x20\n)"), std::string::npos) << log;

    // Exceptions with these names are turned down with false and write no file, so the count below
    // stays at the one report made above.
    for (const char* quiet : {"NSAccessibilityException", "initWithCoder"})
        EXPECT_FALSE(reportUnhandledException({quiet, "x"}, frames, addresses)) << quiet;
    EXPECT_EQ(crashReports().size(), 1u);
}

TEST(UnhandledException, FramesOfTheReportingMachineryAreLeftOut) {
    std::vector<std::string> three{"a", "b", "c"};
    EXPECT_EQ(reportedFrames(three), three);
    std::vector<std::string> six{"a", "b", "c", "d", "e", "f"};
    // Six frames lose their first four, a to d, while the three above are kept whole: a short
    // trace is not cut down to nothing.
    EXPECT_EQ(reportedFrames(six), (std::vector<std::string>{"e", "f"}));
    EXPECT_EQ(describeException(std::make_exception_ptr(MLException("N", "R"))).name, "N");
    // A thrown value that is no std::exception still gets a name, that of its type.
    EXPECT_EQ(describeException(std::make_exception_ptr(42)).name, "int");
}

}  // namespace
