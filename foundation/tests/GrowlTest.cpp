/*
 * Pins the numbers behind Growl's four-character codes and checks that a raw code converts only to
 * the enum it belongs to.
 */
#include <gtest/gtest.h>

#include "foundation/MLGrowl.h"

TEST(FourCharCode, Codes) {
    struct Case {
        const char* text;
        std::uint32_t code;
    } cases[] = {
        {"ascr", 0x61736372}, {"noop", 0x6E6F6F70},  {"quit", 0x71756974}, {"", 0},
        {"a", 0x61},          {"xascr", 0x61736372},  // more than four: the last four
        {"Err ", 0x45727220},
    };
    // Each character moves the earlier ones up by eight bits, so "a" is 0x61 and the x of "xascr"
    // drops out of the 32 bits.
    for (const auto& c : cases) EXPECT_EQ(fourCharCode(c.text), c.code) << c.text;
    EXPECT_EQ(fourCharCode("ascr"), MLFourCC("ascr"));
}

TEST(Growl, RawCodes) {
    EXPECT_EQ(growlRawValue(GrowlGrowlPriority::normal), 0x50724E6Fu);  // 'PrNo'
    EXPECT_EQ(growlValue<GrowlGrowlDefaultLevel>(MLFourCC("DLNo")), GrowlGrowlDefaultLevel::none);
    // A valid code of one enum is none of another: PrNo is a priority, not a default level.
    EXPECT_FALSE(growlValue<GrowlGrowlDefaultLevel>(MLFourCC("PrNo")));
    EXPECT_EQ(growlValue<GrowlGrowlPriority>(MLFourCC("PrNo")), GrowlGrowlPriority::normal);
    EXPECT_FALSE(growlValue<GrowlGrowlPositionOrigin>(0));
    const char* all[] = {"PrVL", "PrMo", "PrNo", "PrHi", "PrEm"};
    for (const char* c : all) EXPECT_TRUE(growlValue<GrowlGrowlPriority>(fourCharCode(c))) << c;
    const char* origins[] = {"PoTL", "PoTR", "PoBL", "PoBR", "PoNO"};
    for (const char* c : origins) EXPECT_TRUE(growlValue<GrowlGrowlPositionOrigin>(fourCharCode(c))) << c;
    const char* levels[] = {"DLDf", "DLGD", "DLNo"};
    for (const char* c : levels) EXPECT_TRUE(growlValue<GrowlGrowlDefaultLevel>(fourCharCode(c))) << c;
}
