/*
 * Tests MLSystemVersion, which packs major, minor and point into one integer with two digits each,
 * written so that the hexadecimal form reads like the version: 10.13.4 is 0x101304. The cases
 * cover parsing, printing, bounds, comparison and the predicates named after releases. One test
 * points the platform configuration at a temporary file through an environment variable, which is
 * state shared by the whole process and is put back at the end. The last test looks up names and
 * comments for status codes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "foundation/MLSystemVersion.h"
#include "foundation/ProcessInfo.h"
#include "platform/Config.h"
#include "platform/Plist.h"
#include "tests/support/TestSupport.h"

namespace {
MLSystemVersion V(const char* text) { return MLSystemVersion::systemVersionFromStringRepresentation(text); }
}  // namespace

TEST(SystemVersion, TextsPackAndPrint) {
    // Each row goes from text to packed value to components and back to text. The way back need
    // not give the input: a point of 0 is not printed, "12" becomes "12.0", and a fourth component
    // is dropped. In "10.9b" the digits before the letter count, and the empty component in
    // "10..3" reads as 0.
    struct Case {
        const char* text;
        std::uint64_t packed;
        int major, minor, point;
        const char* back;
    } cases[] = {
        {"10.13.4", 0x101304, 10, 13, 4, "10.13.4"},
        {"10.15.7", 0x101507, 10, 15, 7, "10.15.7"},
        {"11.2.3", 0x110203, 11, 2, 3, "11.2.3"},
        {"13.0", 0x130000, 13, 0, 0, "13.0"},
        {"10.15", 0x101500, 10, 15, 0, "10.15"},
        {"10.15.0", 0x101500, 10, 15, 0, "10.15"},
        {"12", 0x120000, 12, 0, 0, "12.0"},
        {"10.13.4.1", 0x101304, 10, 13, 4, "10.13.4"},
        {"", 0, 0, 0, 0, "0.0"},
        {"abc", 0, 0, 0, 0, "0.0"},
        {" 10.9.5", 0x100905, 10, 9, 5, "10.9.5"},
        {"10.9b", 0x100900, 10, 9, 0, "10.9"},
        {"10..3", 0x100003, 10, 0, 3, "10.0.3"},
        {"99.99.99", 0x999999, 99, 99, 99, "99.99.99"},
    };
    for (const auto& c : cases) {
        MLSystemVersion v(c.text);
        EXPECT_EQ(v.systemVersion(), c.packed) << c.text;
        // The hash is the packed value, so versions that are equal, such as 10.15 and 10.15.0,
        // also hash alike.
        EXPECT_EQ(v.hash(), c.packed);
        EXPECT_EQ(v.major(), c.major) << c.text;
        EXPECT_EQ(v.minor(), c.minor) << c.text;
        EXPECT_EQ(v.point(), c.point) << c.text;
        EXPECT_EQ(v.stringRepresentation(), c.back) << c.text;
        EXPECT_EQ(v.description(), c.back);
        EXPECT_EQ(MLSystemVersion::systemVersionFromMajor(c.major, c.minor, c.point).systemVersion(), c.packed);
        EXPECT_EQ(MLSystemVersion::initWithLong(c.packed).stringRepresentation(), c.back);
    }
}

TEST(SystemVersion, ComponentsOutsideTwoDigitsDoNotSpill) {
    // A component over 99 or below 0 would corrupt its neighbour; it is held at the bounds.
    EXPECT_EQ(MLSystemVersion(10, 100, 0).systemVersion(), 0x109900u);
    // -1 is held at 0, which leaves the pairs 00, 02 and 03.
    EXPECT_EQ(MLSystemVersion(-1, 2, 3).systemVersion(), 0x000203u);
    EXPECT_EQ(V("10.-5").systemVersion(), 0x100000u);
}

// The result is 1 when the argument is the newer version, the opposite of the usual sign. A check
// for "at least this version" on the receiver therefore accepts 0 and -1, and an ascending sort by
// this result puts the newest version first.
TEST(SystemVersion, CompareIsReversed) {
    EXPECT_EQ(V("10.14").compare(V("10.15")), 1);   // the receiver is older
    EXPECT_EQ(V("10.15").compare(V("10.14")), -1);  // the receiver is newer
    EXPECT_EQ(V("10.15").compare(V("10.15.0")), 0);
    EXPECT_TRUE(V("10.15").isEqual(V("10.15.0")));
    EXPECT_TRUE(V("10.15") == V("10.15.0"));
    EXPECT_FALSE(V("10.15") == V("10.15.1"));
    // Numeric, never floating point: 10.9 is older than 10.10, 10.13.4 newer than 10.13.
    EXPECT_EQ(V("10.9").compare(V("10.10")), 1);
    // A missing point counts as 0, so this compares 0x101304 with 0x101300.
    EXPECT_EQ(V("10.13.4").compare(V("10.13")), -1);
    EXPECT_EQ(V("10.15.7").compare(V("11.0")), 1);
    EXPECT_EQ(V("12.0.1").compare(V("11.6.8")), -1);
    EXPECT_EQ(MLSystemVersion::initWithLong(0x101304).compare(V("10.13.4")), 0);
}

// For 10.x releases the plain predicate ignores the point, so 10.15.7 is Catalina. From 11 on the
// minor number counts too: 11.0 is Big Sur but 11.1 is not, and 12.3 is not Monterey. To cover a
// whole release from 11 on, combine the range predicates, as isBigSurOrLater with
// isEarlierThanMonterey does for 11.1.
TEST(SystemVersion, ReleasePredicates) {
    MLSystemVersion bigSurPoint = V("11.1");
    EXPECT_FALSE(bigSurPoint.isBigSur());
    EXPECT_TRUE(bigSurPoint.isBigSurOrLater());
    EXPECT_TRUE(bigSurPoint.isEarlierThanMonterey());
    EXPECT_TRUE(bigSurPoint.isCatalinaOrLater());
    EXPECT_FALSE(bigSurPoint.isCatalina());

    MLSystemVersion catalina = V("10.15.7");
    EXPECT_TRUE(catalina.isCatalina());
    EXPECT_TRUE(catalina.isEarlierThanBigSur());
    EXPECT_TRUE(catalina.isHighSierraOrLater());
    EXPECT_FALSE(catalina.isBigSurOrLater());

    EXPECT_TRUE(V("11.0").isBigSur());
    EXPECT_TRUE(V("12.0").isMonterey());
    EXPECT_FALSE(V("12.3").isMonterey());
    EXPECT_TRUE(V("12.3").isMontereyOrLater());
    EXPECT_TRUE(V("13.0").isMontereyOrLater());
    EXPECT_TRUE(V("10.9.5").isMavericks());
    EXPECT_TRUE(V("10.9.5").isEarlierThanYosemite());
    EXPECT_TRUE(V("10.10").isYosemiteOrLater());
    EXPECT_FALSE(V("10.10").isEarlierThanYosemite());
    EXPECT_TRUE(V("10.3").isPanther());
    EXPECT_TRUE(V("10.2.8").isEarlierThanPanther());
    EXPECT_TRUE(V("10.12").isSierra());
    EXPECT_TRUE(V("10.11.6").isEarlierThanSierra());
    EXPECT_TRUE(V("10.13.4").isHighSierra());
    EXPECT_TRUE(V("10.14").isMojave());
    EXPECT_TRUE(V("10.6.8").isSnowLeopard());
    EXPECT_TRUE(V("10.7").isLionOrLater());
    EXPECT_TRUE(V("10.8").isMountainLion());
    EXPECT_TRUE(V("10.11").isElCapitan());
    EXPECT_TRUE(V("10.5").isLeopard());
    EXPECT_TRUE(V("10.4.11").isTiger());
}

TEST(SystemVersion, RunningSystemComesFromThePlatformConfiguration) {
    mltest::TempDir d("mlsysver");
    auto file = d / "platform.plist";
    platform::plist::Value cfg = platform::plist::Dict{{"SystemVersion", "10.15.7"}};
    // Asserted while the environment is still untouched, so an early return here leaves nothing to
    // restore. The checks after the change use EXPECT, so a failed one still reaches the restoring
    // code.
    ASSERT_TRUE(platform::plist::writeFile(file, cfg, platform::plist::Format::XML));
    const char* old = std::getenv(platform::Config::kEnvironmentVariable);
    // Copied, because a later setenv may invalidate the text that getenv points to.
    std::string saved = old ? old : "";
    setenv(platform::Config::kEnvironmentVariable, file.c_str(), 1);
    platform::Config::reloadForTesting();
    // The default constructor takes the version of the running system, here the 10.15.7 from the
    // file.
    MLSystemVersion running;
    EXPECT_EQ(running.systemVersion(), 0x101507u);
    EXPECT_TRUE(MLSystemVersion::currentSystemVersion().isCatalina());
    // A variable that was not set is removed again rather than set to an empty text.
    if (old)
        setenv(platform::Config::kEnvironmentVariable, saved.c_str(), 1);
    else
        unsetenv(platform::Config::kEnvironmentVariable);
    // Reloaded once more after the variable is restored, so that later tests in this process do
    // not run with the version set here.
    platform::Config::reloadForTesting();
}

// Negative classic Mac codes and positive errno values go through the same two lookups. A code
// unknown to them gives an empty text, so callers must be ready for one.
TEST(ProcessInfo, StatusTexts) {
    EXPECT_EQ(ProcessInfo::macOSStatusErrorString(-43), "fnfErr");
    EXPECT_EQ(ProcessInfo::macOSStatusCommentString(-43), "File not found");
    EXPECT_EQ(ProcessInfo::macOSStatusErrorString(0), "noErr");
    EXPECT_EQ(ProcessInfo::macOSStatusErrorString(1), "EPERM");
    EXPECT_EQ(ProcessInfo::macOSStatusCommentString(13), "Permission denied");
    EXPECT_EQ(ProcessInfo::macOSStatusErrorString(-987654), "");
    EXPECT_EQ(ProcessInfo::macOSStatusCommentString(-987654), "");
    EXPECT_EQ(ProcessInfo::macOSStatusErrorString(99999), "");
}
