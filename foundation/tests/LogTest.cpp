/*
 * Checks how Log writes its entries on systems with and without unified logging. Since that choice
 * depends on the configured system version, runLogHelper starts a separate helper program with a
 * configuration of its own and reads back the log file it leaves. The factory test runs in this
 * process instead and therefore depends on the machine's configuration.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "foundation/Log.h"
#include "platform/Plist.h"
#include "tests/support/TestSupport.h"

namespace {

struct LogRun {
    std::string mode;                // "unified" or "fallback"
    std::vector<std::string> lines;  // the LogFile's lines, without time and process
};

// Runs the helper with its own configuration: SystemVersion `version` and a LogFile.
LogRun runLogHelper(const std::string& version, const std::string& group, const std::string& category,
                    const std::string& text) {
    mltest::TempDir d("mllog");
    auto cfgFile = d / "platform.plist", logFile = d / "log.txt";
    platform::plist::Value cfg = platform::plist::Dict{{"SystemVersion", version}, {"LogFile", logFile.string()}};
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a LogRun.
    EXPECT_TRUE(platform::plist::writeFile(cfgFile, cfg, platform::plist::Format::XML));
    auto r = mltest::run({"/usr/bin/env", "MIRRORLARK_PLATFORM=" + cfgFile.string(), ML_FOUNDATION_TEST_HELPER, "log",
                          group, category, text});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // logging never writes to standard error
    LogRun run;
    // The helper prints its mode on the first line. Without a line break the whole output is
    // taken.
    run.mode = r.out.substr(0, r.out.find('\n'));
    std::istringstream in(mltest::readFile(logFile));
    // "<date> <time> <program>[<pid>] <rest>": keep the rest.
    for (std::string line; std::getline(in, line);) {
        // The first "] " closes the process number; the one after the category stays in the rest.
        // So "helper[12] <Info> [a:b] text" becomes "<Info> [a:b] text". A line without it is kept
        // whole and then fails the comparison.
        std::size_t p = line.find("] ");
        run.lines.push_back(p == std::string::npos ? line : line.substr(p + 2));
    }
    return run;
}

}  // namespace

TEST(Log, UnifiedEntriesCarrySubsystemCategoryAndLevel) {
    // The text is full of format specifiers on purpose: it has to come out literally and must not
    // be used as a format.
    LogRun r = runLogHelper("12.0", "Utilities", "CommandProcessor", "50% done %@ %s %{public}@");
    EXPECT_EQ(r.mode, "unified");
    std::vector<std::string> expected;
    for (const char* level : {"Default", "Debug", "Info", "Error", "Fault"})
        expected.push_back(std::string("<") + level +
                           "> [com.fennik.Mirrorlark.Utilities:CommandProcessor] 50% done %@ %s %{public}@");
    expected.push_back("<Info> [com.fennik.Mirrorlark.Utilities:CommandProcessor] second 50% done %@ %s %{public}@");
    EXPECT_EQ(r.lines, expected);
}

TEST(Log, BelowSierraLinesHaveTheLevelPrefix) {
    // The fallback drops group and category, leaving the level as the only prefix.
    LogRun r = runLogHelper("10.11.6", "Volumes", "VolumeBookmark", "%@ and %s");
    EXPECT_EQ(r.mode, "fallback");
    std::vector<std::string> expected = {"DEFAULT: %@ and %s", "DEBUG: %@ and %s", "INFO: %@ and %s",
                                         "ERROR: %@ and %s",   "FAULT: %@ and %s", "INFO: second %@ and %s"};
    EXPECT_EQ(r.lines, expected);
}

TEST(Log, EmptyTextIsAnEmptyEntryOrABarePrefix) {
    // 10.12 is the first version with unified entries, while 10.10 below still falls back.
    LogRun unified = runLogHelper("10.12", "Settings", "X", "");
    ASSERT_EQ(unified.lines.size(), 6u);
    EXPECT_EQ(unified.lines[0], "<Default> [com.fennik.Mirrorlark.Settings:X] ");
    LogRun fallback = runLogHelper("10.10", "Settings", "X", "");
    ASSERT_EQ(fallback.lines.size(), 6u);
    // The entries come in the order Default, Debug, Info, Error, Fault, so index 2 is the Info
    // line.
    EXPECT_EQ(fallback.lines[2], "INFO: ");
}

TEST(Log, FactoryGroups) {
    struct Case {
        Log log;
        const char* subsystem;
    } cases[] = {
        {LogFactory::setting("C"), "com.fennik.Mirrorlark.Settings"},
        {LogFactory::utility("C"), "com.fennik.Mirrorlark.Utilities"},
        {LogFactory::volume("C"), "com.fennik.Mirrorlark.Volumes"},
        {LogFactory::delegate("C"), "com.fennik.Mirrorlark.Delegates"},
        {LogFactory::view("C"), "com.fennik.Mirrorlark.Views"},
        {LogFactory::vc("C"), "com.fennik.Mirrorlark.ViewControllers"},
        {LogFactory::helper("C"), "com.fennik.Mirrorlark.Helpers"},
        {LogFactory::extension("C"), "com.fennik.Mirrorlark.Extensions"},
    };
    for (const auto& c : cases) {
        // Before 10.12 a Log has no system handle, so there is no subsystem to compare.
        if (!c.log.osLog()) GTEST_SKIP() << "this machine's configuration answers a system before 10.12";
        EXPECT_EQ(c.log.osLog()->subsystem(), c.subsystem);
        EXPECT_EQ(c.log.osLog()->category(), "C");
    }
    Log a = LogFactory::extension("NSRunningApplicationExtensions");
    Log b = LogFactory::extension("NSRunningApplicationExtensions");
    EXPECT_NE(a.osLog(), b.osLog());  // every call makes a new handle
    EXPECT_EQ(a.osLog()->category(), b.osLog()->category());
}
