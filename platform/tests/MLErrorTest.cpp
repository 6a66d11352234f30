/*
 * Pins the describe() format: domain, code in parentheses, then a colon and the text only if one
 * was given.
 */
#include "platform/base/MLError.h"

#include <gtest/gtest.h>

TEST(MLError, DescribeJoinsDomainCodeAndText) {
    EXPECT_EQ(MLError("MLDiskManager", 3, "gone").describe(), "MLDiskManager (3): gone");
    EXPECT_EQ(MLError("X", -1).describe(), "X (-1)");
}
