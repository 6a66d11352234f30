// UTF-8 as the strict reading takes it: what is valid, what decodes to which
// code points (a replacement character for each byte that begins none), and
// the UTF-16 length that texts report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Utf8.h"

namespace {

// Runs the validity check, the decoder and the UTF-16 counter over one table, so the bytes of each
// row must satisfy all three, then checks the encoder against literal bytes and back through the
// decoder. Bytes are held as std::string, which lets a row carry a NUL. The rows share no state,
// and a row's label becomes part of its test's name.
struct Utf8Case {
    const char* label;
    std::string bytes;
    bool valid;
    std::vector<char32_t> decoded;
    std::size_t utf16;
};

class UTF8Cases : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(UTF8Cases, ValidityDecodingAndLength) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(Utf8::isValid(c.bytes), c.valid);
    EXPECT_EQ(Utf8::decode(c.bytes), c.decoded);
    // Counts UTF-16 units, not bytes or code points: TwoThreeFour has 9 bytes and 3 code points
    // but 1 + 1 + 2 = 4 units, since 0x1F600 takes a surrogate pair.
    EXPECT_EQ(Utf8::utf16Length(c.bytes), c.utf16);
}

// Labels must be unique and alphanumeric, as gtest builds names from them. Literals are split
// where a hex digit such as A follows an escape, which would otherwise swallow it.
INSTANTIATE_TEST_SUITE_P(
    Bytes, UTF8Cases,
    ::testing::Values(Utf8Case{"Empty", "", true, {}, 0},
                      Utf8Case{"AsciiWithNul", std::string("a\0b", 3), true, {U'a', 0, U'b'}, 3},
                      Utf8Case{
                          "TwoThreeFour", "\xC3\xA9\xE2\x80\x9C\xF0\x9F\x98\x80", true, {0xE9, 0x201C, 0x1F600}, 4},
                      Utf8Case{"Highest", "\xF4\x8F\xBF\xBF", true, {0x10FFFF}, 2},
                      Utf8Case{"OverlongTwo", "\xC0\x80", false, {0xFFFD, 0xFFFD}, 2},
                      Utf8Case{"OverlongThree", "\xE0\x80\xAF", false, {0xFFFD, 0xFFFD, 0xFFFD}, 3},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", false, {0xFFFD, 0xFFFD, 0xFFFD}, 3},
                      Utf8Case{"AboveRange", "\xF4\x90\x80\x80", false, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, 4},
                      Utf8Case{"BadLead", "\xF5z", false, {0xFFFD, U'z'}, 2},
                      // A cut sequence gives one replacement for each of its bytes, then
                      // the next character is read whole.
                      Utf8Case{"Truncated",
                               "\xE2\x82"
                               "A\xC3\xA9",
                               false,
                               {0xFFFD, 0xFFFD, U'A', 0xE9},
                               4},
                      Utf8Case{"LoneContinuation",
                               "\x80"
                               "a",
                               false,
                               {0xFFFD, U'a'},
                               2},
                      Utf8Case{"CutAtEnd", "a\xF0\x9F\x98", false, {U'a', 0xFFFD, 0xFFFD, 0xFFFD}, 4}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(UTF8, EncodesEveryLengthAndRoundTrips) {
    EXPECT_EQ(Utf8::encode(U'a'), "a");
    EXPECT_EQ(Utf8::encode(0xE9), "\xC3\xA9");
    EXPECT_EQ(Utf8::encode(0x201C), "\xE2\x80\x9C");
    EXPECT_EQ(Utf8::encode(0x1F600), "\xF0\x9F\x98\x80");
    // Both sides of each step in encoded length: 0x7F is the last one-byte value and 0x80 the
    // first of two, 0x7FF and 0x800 part two from three, 0xFFFF and 0x10000 three from four.
    for (char32_t cp : {char32_t(0), char32_t(0x7F), char32_t(0x80), char32_t(0x7FF), char32_t(0x800), char32_t(0xFFFF),
                        char32_t(0x10000), char32_t(0x10FFFF)}) {
        std::string bytes = Utf8::encode(cp);
        EXPECT_TRUE(Utf8::isValid(bytes)) << std::hex << uint32_t(cp);
        EXPECT_EQ(Utf8::decode(bytes), std::vector<char32_t>{cp}) << std::hex << uint32_t(cp);
    }
}

}  // namespace
