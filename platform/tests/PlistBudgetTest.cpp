// The budget check that runs before a property list from someone else is
// decoded: what the encoders write passes and decodes as before; shared-object
// bombs, cycles, deep nesting, too many objects and files that lie about
// themselves are refused without being decoded.
#include "platform/Plist.h"
#include "platform/PlistBudget.h"

#include <gtest/gtest.h>

#include "tests/support/BplistBuilder.h"

using namespace platform;
using mltest::BplistBuilder;
using plist::Value;

namespace {

// The cases below rest on these numbers, so changing one means revisiting them: the XML message
// expected for too many elements names 64, and the 70000-character text is refused because it
// exceeds 64 * 1024 = 65536 bytes.
constexpr plist::Budget kSmall{.objects = 64, .depth = 4, .expandedBytes = 64 * 1024, .strict = true};

// A value of every type, nested `depth` deep in all (the dictionary counts).
Value everyType() {
    // Three levels at the deepest (dictionary, array, element), which leaves one to spare under a
    // depth of 4. The data string is given its length because it starts with a zero byte, which
    // would otherwise end it at once.
    return plist::Dict{
        {"Text", "plain"},
        {"Ünïcødé", "välue — “quoted” & <tagged>"},
        {"Integers", plist::Array{Value(int64_t(-42)), Value(INT64_MAX), Value(0)}},
        {"Real", 1.5e300},
        {"Flags", plist::Array{Value(true), Value(false)}},
        {"Date", plist::Date{600000000}},
        {"Data", Value::data(std::string("\x00\x01\xff", 3))},
        {"UID", plist::UID{7}},
        {"Empty", plist::Dict{}},
    };
}

// Arrays nested `levels` deep around one string.
Value nested(int levels) {
    Value v("leaf");
    // The leaf is a level too, so the loop starts at 1 and wraps one time fewer than asked:
    // nested(1) is the bare string and nested(4) is three arrays around it.
    for (int i = 1; i < levels; ++i) v = plist::Array{v};
    return v;
}

// `levels` of arrays, each holding `fanOut` references to the one below.
std::string fanOut(int levels, int fanOut) {
    BplistBuilder b;
    size_t at = b.add(BplistBuilder::string("x"));
    // Every reference in a new array names the object added just before it, so the file grows by
    // one object a level while its expansion multiplies: fanOut(3, 200) stores four objects but
    // reads as 200 * 200 * 200 = 8000000 strings at the bottom.
    for (int i = 0; i < levels; ++i) at = b.add(BplistBuilder::array(std::vector<size_t>(fanOut, at)));
    return b.build(at);
}

// An array of `count` distinct strings.
std::string manyObjects(int count) {
    BplistBuilder b;
    std::vector<size_t> refs;
    for (int i = 0; i < count; ++i) refs.push_back(b.add(BplistBuilder::string("s" + std::to_string(i))));
    // The array is an object as well, so manyObjects(63) stores 64.
    return b.build(b.add(BplistBuilder::array(refs)));
}

std::string withByte(std::string bytes, size_t at, char value) {
    // at() throws when the position is outside the file, so a wrong offset fails the test instead
    // of writing past the end. The caller's bytes are left alone, which lets one file serve
    // several cases.
    bytes.at(at) = value;
    return bytes;
}

}  // namespace

TEST(PlistBudget, WhatTheEncodersWritePassesAndDecodesAsBefore) {
    for (const Value& v : {everyType(), nested(kSmall.depth), Value("alone")}) {
        for (const std::string& bytes : {plist::toBinary(v), plist::toXML(v)}) {
            // The first eight bytes are enough to tell the two encodings apart in a failure
            // message: a binary list starts with bplist00, an XML one with markup.
            SCOPED_TRACE(bytes.substr(0, 8));
            EXPECT_EQ(plist::budgetExceeded(bytes, kSmall), std::nullopt);
            auto decoded = plist::parseWithin(bytes, kSmall);
            ASSERT_TRUE(decoded) << decoded.error().localizedDescription;
            EXPECT_EQ(*decoded, v);
        }
    }
    // A shared object counts at each reference, and a few fit.
    auto shared = plist::parseWithin(fanOut(2, 10), kSmall);
    // Three stored objects read as 1 + 10 + 100 = 111 here, and the comparison below spells out
    // all the copies.
    ASSERT_TRUE(shared) << shared.error().localizedDescription;
    EXPECT_EQ(*shared, plist::Array(10, plist::Array(10, Value("x"))));
    EXPECT_EQ(plist::budgetExceeded(manyObjects(kSmall.objects - 1), kSmall), std::nullopt);
}

TEST(PlistBudget, RefusesWhatWouldExceedItOrCannotBeFollowed) {
    BplistBuilder loop;
    size_t self = loop.add("");
    // An array can name itself only once its index is known, so an empty placeholder takes the
    // index first and is then replaced.
    loop.set(self, BplistBuilder::array({self}));
    BplistBuilder pastEnd;
    pastEnd.add(BplistBuilder::string("x"));
    // Only indexes 0 (the string) and 1 (this array) exist, so the second reference, 7, leads
    // nowhere.
    const std::string pastEndBytes = pastEnd.build(pastEnd.add(BplistBuilder::array({0, 7})));
    BplistBuilder longText;
    // The header announces an ASCII string of 200 characters, but only the five of "short" follow
    // it.
    const std::string longTextBytes = longText.build(longText.add(BplistBuilder::header(0x50, 200) + "short"));
    // Three levels deep where first seen, the same object lies three further down on a second path.
    BplistBuilder twoPaths;
    size_t leaf = twoPaths.add(BplistBuilder::string("x"));
    size_t shared = twoPaths.add(BplistBuilder::array({twoPaths.add(BplistBuilder::array({leaf}))}));
    size_t lower = twoPaths.add(BplistBuilder::array({twoPaths.add(BplistBuilder::array({shared}))}));
    // The top array lists the short path first. On it the leaf is at level 4, just within the
    // limit; through lower the same leaf is at level 6. A check that skipped objects it had
    // already visited, without regard to depth, would miss this.
    const std::string twoPathsBytes = twoPaths.build(twoPaths.add(BplistBuilder::array({shared, lower})));
    const std::string two = fanOut(1, 2);
    // A binary list ends in a 32-byte trailer, and the byte patches below count from its start: 7
    // is the reference width, 15 the low byte of the object count, 23 the low byte of the top
    // object's index. The byte just before it is the end of the offset table.
    const size_t trailer = two.size() - 32;
    std::string xmlDeep = plist::toXML(nested(kSmall.depth + 1));
    // With parentheses this is 64 copies of the number 1. The array around them takes the element
    // count past 64.
    std::string xmlMany = plist::toXML(plist::Array(kSmall.objects, Value(1)));

    struct Case {
        const char* what;
        std::string bytes;
        const char* why;
    };
    // Each case should break one rule only, since the fragment has to match the first reason the
    // check reports. In the patched files, byte 8 is the marker of the first object, right after
    // the eight-byte signature, and byte 7 is the last digit of the version.
    const Case cases[] = {
        {"200-way fan-out on three levels", fanOut(3, 200), "expands to more than"},
        {"more objects than allowed", manyObjects(kSmall.objects + 1), "objects, more than"},
        {"nested one too deep", plist::toBinary(nested(kSmall.depth + 1)), "nested deeper than"},
        {"a shared object nested too deep on its second path", twoPathsBytes, "nested deeper than"},
        {"an array inside itself", loop.build(self), "contains itself"},
        {"a reference past the last object", pastEndBytes, "past the last object"},
        {"a text longer than the file", longTextBytes, "runs past the objects"},
        {"an unknown object type", withByte(two, 8, '\x70'), "unknown object type"},
        {"a top object past the last", withByte(two, trailer + 23, '\x09'), "malformed trailer"},
        {"an object count beyond the table", withByte(two, trailer + 15, '\x30'), "offset table"},
        {"an offset outside the objects", withByte(two, trailer - 1, '\x7f'), "offset outside"},
        {"a reference width of three", withByte(two, trailer + 7, '\x03'), "malformed trailer"},
        {"another binary version", withByte(two, 7, '1'), "version 00"},
        {"XML nested one too deep", xmlDeep, "nested deeper than"},
        {"XML with too many elements", xmlMany, "more than 64 elements"},
        {"XML with entity declarations",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaa\">]><plist><string>&a;</string></plist>",
         "document type with declarations"},
        {"XML with a CDATA section", "<plist><string><![CDATA[x]]></string></plist>", "does not follow"},
        {"XML longer than the expanded size", "<plist><string>" + std::string(70000, 'x') + "</string></plist>",
         "longer than"},
        {"XML closing more than it opened", "<plist><string>x</string></string></plist>", "closing tag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto why = plist::budgetExceeded(c.bytes, kSmall);
        ASSERT_TRUE(why);
        EXPECT_NE(why->find(c.why), std::string::npos) << *why;
        // Decoding under the same budget has to fail with the very reason the check gave, behind a
        // fixed prefix, so the two cannot drift apart.
        auto decoded = plist::parseWithin(c.bytes, kSmall);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().localizedDescription, "property list refused: " + *why);
    }
}

// Every read passes the default budget: 512 levels of containers holding a
// leaf, and a million objects however often they are shared; objects that do
// not read as their type and markup the check does not follow are left to
// the decoder. A strict budget refuses those too.
TEST(PlistBudget, TheDefaultBudgetAndWhatOnlyAStrictOneRefuses) {
    using Kind = plist::BudgetProblem::Kind;
    constexpr plist::Budget kLoose = plist::kDefaultBudget;
    // Only strictness is named, so the other limits keep the defaults of the struct.
    constexpr plist::Budget kStrictDefault{.strict = true};
    BplistBuilder longText;
    const std::string longTextBytes = longText.build(longText.add(BplistBuilder::header(0x50, 200) + "short"));
    // The array tags in the CDATA text are never closed. Taken for markup, they would leave the
    // nesting unbalanced, as would the closing tags inside the comment below.
    const std::string cdata = "<plist><string><![CDATA[<array><array>]]></string></plist>";
    const std::string comment = "<plist><array><!-- </array></array> --><string>x</string></array></plist>";

    struct Case {
        const char* what;
        std::string bytes;
        plist::Budget budget;
        std::optional<Kind> refused;
    };
    // The limits are tried from both sides. Fan-out by two over 19 levels reads as 2^20 - 1 =
    // 1048575 objects, one below the limit of 1048576, and over 20 levels as 2097151. Byte 12 of
    // the small fan-out file is the second reference of its array, and 9 is beyond its two
    // objects.
    const Case cases[] = {
        {"binary, 512 containers around a leaf", plist::toBinary(nested(513)), kLoose, std::nullopt},
        {"binary, one level more", plist::toBinary(nested(514)), kLoose, Kind::tooDeep},
        {"XML, 512 containers around a leaf", plist::toXML(nested(513)), kLoose, std::nullopt},
        {"XML, one level more", plist::toXML(nested(514)), kLoose, Kind::tooDeep},
        {"a million objects when shared", fanOut(19, 2), kLoose, std::nullopt},
        {"two million objects when shared", fanOut(20, 2), kLoose, Kind::tooMany},
        {"a text longer than the file", longTextBytes, kLoose, std::nullopt},
        {"a text longer than the file, strictly", longTextBytes, kStrictDefault, Kind::malformed},
        {"CDATA", cdata, kLoose, std::nullopt},
        {"CDATA, strictly", cdata, kStrictDefault, Kind::notFollowed},
        {"a comment with closing tags", comment, kLoose, std::nullopt},
        {"a reference past the last object", withByte(fanOut(1, 2), 12, '\x09'), kLoose, Kind::malformed},
        {"past the expanded size", plist::toBinary(Value(std::string(2000, 'x'))), plist::Budget{.expandedBytes = 1000},
         Kind::tooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto problem = plist::checkBudget(c.bytes, c.budget);
        // An empty optional stands for "within budget" on both sides, so accepted and refused
        // cases share one comparison.
        EXPECT_EQ(problem ? std::optional(problem->kind) : std::nullopt, c.refused) << (problem ? problem->why : "");
    }
    // What the default budget refuses, an ordinary read refuses too, saying why.
    auto deep = plist::parse(plist::toBinary(nested(514)));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().localizedDescription, "property list nested deeper than 512 levels");
    auto many = plist::parse(fanOut(20, 2));
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().localizedDescription, "binary property list has too many objects (over 1048576)");
    auto deepest = plist::parse(plist::toBinary(nested(513)));
    ASSERT_TRUE(deepest) << deepest.error().localizedDescription;
    EXPECT_EQ(*deepest, nested(513));
}
