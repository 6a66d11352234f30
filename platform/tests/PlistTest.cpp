/*
 * Exercises reading, writing and printing of property lists, from single accessors up to hostile
 * nesting. Values are built in memory, encoded as XML or binary, and parsed back for comparison,
 * while hand-made XML and binary input covers what the encoders would not produce. Printing as
 * OpenStep text is checked against exact strings, and the same text describes values when an
 * assertion fails. The nesting tests build their input on either side of plist::kMaxNestingDepth,
 * so they follow that constant if it changes.
 */
#include "platform/Plist.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace platform;
using plist::Value;

namespace platform::plist {
// GoogleTest finds these printers by argument-dependent lookup, so they have to be in the
// namespace of the types they print; in the unnamed namespace below they would not be found.
void PrintTo(const Value& v, std::ostream* os) { *os << toOpenStep(v); }
void PrintTo(Format f, std::ostream* os) { *os << (f == Format::XML ? "XML" : "Binary"); }
}  // namespace platform::plist

namespace {

// One value of every type, nested containers and keys that need care.
Value everyType() {
    // The keys "case" and "Case" differ in case alone and hold different numbers, so folding them
    // together would lose one. The data string has an explicit length of 11, four raw bytes and
    // seven characters, because it starts with a zero byte.
    Value v = plist::Dict{
        {"String", "plain"},
        {"Empty string", ""},
        {"Ünïcødé kéy ✓", "välue — “quoted” & <tagged>"},
        {"case", 1},
        {"Case", 2},
        {"Negative", int64_t(-42)},
        {"Max", INT64_MAX},
        {"Min", INT64_MIN},
        {"Zero", 0},
        {"Real", 0.1},
        {"Big real", 1.5e300},
        {"Tiny real", -2.5e-10},
        {"True", true},
        {"False", false},
        {"Date", plist::Date{600000000}},
        {"Data", Value::data(std::string("\x00\x01\xff\xfe binary", 11))},
        {"Empty data", plist::Data{}},
        {"UID", plist::UID{7}},
        {"Empty array", plist::Array{}},
        {"Empty dict", plist::Dict{}},
    };
    // Containers of both kinds alternate here, with empty arrays inside arrays, so order and
    // emptiness are also tested below the top level.
    v.set("Nested", plist::Dict{{"Level", plist::Array{plist::Dict{{"deep", plist::Array{1, "two", 3.5}}},
                                                       plist::Array{plist::Array{}}}}});
    return v;
}

}  // namespace

class PlistRoundTrip : public ::testing::TestWithParam<plist::Format> {};

TEST_P(PlistRoundTrip, EveryTypeSurvivesBytesAndFiles) {
    const Value original = everyType();
    plist::Format detected{};
    auto back = plist::parse(plist::serialize(original, GetParam()), &detected);
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(detected, GetParam());
    // Equality of dictionaries disregards the order of keys, which is why the order needs a check
    // of its own after this one.
    EXPECT_EQ(*back, original);
    // Dictionary order is the insertion order, at every level.
    EXPECT_EQ(back->asDict().keys(), original.asDict().keys());

    mltest::TempDir dir("plist-rt");
    auto file = dir / "file.plist";
    ASSERT_TRUE(plist::writeFile(file, original, GetParam(), 0600));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions to compare with the mode that was
    // asked for.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto fromFile = plist::readFile(file);
    ASSERT_TRUE(fromFile) << fromFile.error().describe();
    EXPECT_EQ(*fromFile, original);
    EXPECT_EQ((*fromFile)["Ünïcødé kéy ✓"].asString(), "välue — “quoted” & <tagged>");
    EXPECT_EQ((*fromFile)["case"].asInt(), 1);
    EXPECT_EQ((*fromFile)["Case"].asInt(), 2);
    EXPECT_EQ((*fromFile)["Min"].asInt(), INT64_MIN);
    // Goes through Nested and Level to the first element, a dictionary, and takes the second item
    // of its "deep" array.
    EXPECT_EQ((*fromFile)["Nested"]["Level"][0]["deep"][1].asString(), "two");
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The lambda names each instance after its format, so a failure shows which encoding broke.
INSTANTIATE_TEST_SUITE_P(Formats, PlistRoundTrip, ::testing::Values(plist::Format::XML, plist::Format::Binary),
                         [](const auto& info) { return info.param == plist::Format::XML ? "XML" : "Binary"; });

TEST(Plist, BinaryDatesKeepFractionsOnBothSidesOfTheReferenceDate) {
    // Negative values are seconds before the reference date. A fraction there, as in -1.75, would
    // come out wrong if it were cut off or rounded toward zero.
    for (double t : {0.0, 0.25, 86400.5, -100000.5, -1.75, 2.0e9}) {
        auto back = plist::parse(plist::toBinary(plist::Dict{{"d", plist::Date{t}}}));
        ASSERT_TRUE(back);
        // The tolerance of a microsecond allows for rounding when a date is converted, yet still
        // catches a lost fraction such as 0.25.
        EXPECT_NEAR((*back)["d"].asDate().sinceReferenceDate, t, 1e-6) << t;
    }
}

TEST(Plist, ReadsAHandWrittenXMLFile) {
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.example.job &amp; more</string>
	<key>ProgramArguments</key>
	<array>
		<string>/bin/echo</string>
		<string>h&#233;llo</string>
	</array>
	<key>StartInterval</key>
	<integer>3600</integer>
	<key>Ratio</key>
	<real>2.5</real>
	<key>RunAtLoad</key>
	<true/>
	<key>Disabled</key>
	<false/>
	<key>When</key>
	<date>2020-02-03T04:05:06Z</date>
	<key>Blob</key>
	<data>
	AAEC/w==
	</data>
	<key>Ref</key>
	<dict>
		<key>CF$UID</key>
		<integer>3</integer>
	</dict>
</dict>
</plist>
)";
    auto v = plist::parse(xml);
    ASSERT_TRUE(v) << v.error().describe();
    // The keys are expected in document order, which is neither alphabetical nor grouped by type.
    EXPECT_EQ(v->asDict().keys(), (std::vector<std::string>{"Label", "ProgramArguments", "StartInterval", "Ratio",
                                                            "RunAtLoad", "Disabled", "When", "Blob", "Ref"}));
    EXPECT_EQ((*v)["Label"].asString(), "com.example.job & more");
    // The numeric reference &#233; is the character é, which takes the two bytes C3 A9 in UTF-8.
    EXPECT_EQ((*v)["ProgramArguments"][1].asString(), "h\xc3\xa9llo");
    EXPECT_EQ((*v)["StartInterval"].asInt(), 3600);
    EXPECT_DOUBLE_EQ((*v)["Ratio"].asReal(), 2.5);
    EXPECT_TRUE((*v)["RunAtLoad"].asBool());
    // The type is checked apart from the value, so that <false/> is known to have been read as a
    // boolean.
    EXPECT_TRUE((*v)["Disabled"].isBool());
    EXPECT_FALSE((*v)["Disabled"].asBool());
    EXPECT_EQ((*v)["When"].asDate().iso8601(), "2020-02-03T04:05:06Z");
    // The line breaks and tabs around the base64 text must be skipped: AAEC gives 0, 1, 2 and /w==
    // gives 255.
    EXPECT_EQ((*v)["Blob"].asData(), (plist::Data{0, 1, 2, 0xff}));
    // A dictionary whose one key is CF$UID is how XML spells a UID, so it must not come back as a
    // dictionary.
    EXPECT_EQ((*v)["Ref"].asUID().value, 3u);
}

TEST(Plist, RejectsWhatIsNotAPropertyList) {
    // In turn: nothing at all, plain text, a binary signature without a usable trailer, XML cut
    // off after a key that has no value, and OpenStep text, which can be written but is not read.
    for (std::string bad : {std::string(), std::string("hello"), std::string("bplist00garbage"),
                            std::string("<plist><dict><key>a</key></plist"), std::string("{ a = b; }")}) {
        auto r = plist::parse(bad);
        EXPECT_FALSE(r) << bad;
        // EXPECT_FALSE does not stop the test, so the error is looked at only when there is one.
        if (!r) {
            EXPECT_EQ(r.error().domain, "PlistError");
        }
    }
    auto missing = plist::readFile("/nonexistent/file.plist");
    ASSERT_FALSE(missing);
    // A file that cannot be opened reports the system's error number, so a caller can tell a
    // missing file from a malformed one.
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(Plist, AccessorsAndBuilders) {
    Value v;
    EXPECT_TRUE(v.isNone());
    // The first set() turns the empty value into a dictionary, and each call returns the value so
    // that calls can be chained.
    v.set("b", 2).set("a", "x").set("b", 3);  // replacing keeps the first position
    EXPECT_EQ(v.asDict().keys(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(v.getInt("b"), 3);
    EXPECT_EQ(v.getInt("missing", -1), -1);
    EXPECT_EQ(v.getString("b", "dflt"), "dflt");  // wrong type gives the default
    EXPECT_EQ(v["a"].asString(), "x");
    // Looking up a missing key or index gives an empty value that can itself be looked into, so a
    // long path needs no check at each step.
    EXPECT_TRUE(v["nothing"]["deeper"][3].isNone());
    EXPECT_EQ(v.find("zzz"), nullptr);
    // The as... accessors throw on a type that does not fit, where getInt and getString fall back
    // to a default.
    EXPECT_THROW(v["a"].asInt(), plist::TypeError);
    EXPECT_THROW(v.asArray(), plist::TypeError);
    EXPECT_TRUE(v.erase("a"));
    EXPECT_FALSE(v.erase("a"));
    EXPECT_EQ(v.size(), 1u);

    Value a;
    a.append(1).append(true).append(2.75);
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(a[2].asInt(), 2);  // reals truncate
    EXPECT_EQ(a[1].asInt(), 1);  // bools count as numbers
    EXPECT_DOUBLE_EQ(a[0].asReal(), 1.0);
    EXPECT_TRUE(a[7].isNone());

    // UINT64_MAX does not fit a signed 64-bit integer, so it is held as unsigned and has to print
    // without turning negative.
    Value u = Value::unsignedInteger(UINT64_MAX);
    EXPECT_TRUE(u.isUnsigned());
    EXPECT_EQ(u.asUInt(), UINT64_MAX);
    EXPECT_EQ(plist::toOpenStep(u), "18446744073709551615");

    // Dictionaries compare without regard to order; reals never equal integers.
    EXPECT_EQ(Value(plist::Dict{{"x", 1}, {"y", 2}}), Value(plist::Dict{{"y", 2}, {"x", 1}}));
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(plist::Dict{{"x", 1}}), Value(plist::Dict{{"X", 1}}));
}

TEST(Plist, NoneEntriesAreLeftOutWhenWriting) {
    Value v = plist::Dict{{"keep", 1}, {"drop", Value()}};
    v.set("list", plist::Array{Value(), "x"});
    auto back = plist::parse(plist::toBinary(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->asDict().keys(), (std::vector<std::string>{"keep", "list"}));
    // The empty element is dropped rather than kept as a gap, so "x" moves from index 1 to index 0
    // on the way through a file.
    EXPECT_EQ((*back)["list"].size(), 1u);
}

TEST(Plist, WritingReplacesAtomically) {
    mltest::TempDir dir("plist-atomic");
    auto file = dir / "p.plist";
    ASSERT_TRUE(plist::writeFile(file, plist::Dict{{"v", 1}}));
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    ASSERT_TRUE(plist::writeFile(file, plist::Dict{{"v", 2}}, plist::Format::Binary));
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    // Both files exist until the rename, so they cannot have the same inode number; rewriting the
    // old file in place would have kept it.
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file was renamed over the old one
    EXPECT_EQ(plist::readFile(file)->getInt("v"), 2);
    // A folder that does not exist is an error, not a crash or a stray file.
    EXPECT_FALSE(plist::writeFile(dir / "no/such/dir.plist", plist::Dict{}));
}

TEST(Plist, OpenStepText) {
    struct Case {
        Value value;
        std::string text;
    };
    // Dictionary keys come out sorted by byte, capitals first (C, a, b), unlike in the encoders,
    // which keep insertion order. Characters beyond ASCII are escaped as UTF-16 units, so 😀
    // (U+1F600) becomes the pair D83D DE00. The literal "\x80" is split from "a" because the
    // compiler would otherwise read the letter as another hex digit.
    const std::vector<Case> cases = {
        {plist::Array{}, "(\n)"},
        {plist::Dict{}, "{\n}"},
        {plist::Array{"disk0", "disk0s1", "disk1"}, "(\n    disk0,\n    disk0s1,\n    disk1\n)"},
        {plist::Dict{{"b", 1}, {"a", "x y"}, {"C", true}}, "{\n    C = 1;\n    a = \"x y\";\n    b = 1;\n}"},
        {plist::Dict{{"k", plist::Dict{{"n", 1}}}}, "{\n    k =     {\n        n = 1;\n    };\n}"},
        {plist::Dict{{"k", plist::Array{1, 2}}}, "{\n    k =     (\n        1,\n        2\n    );\n}"},
        {plist::Array{plist::Array{"a"}}, "(\n        (\n        a\n    )\n)"},
        {"/dev/disk2s1", "/dev/disk2s1"},
        {"", "\"\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"line\nbreak", "\"line\\nbreak\""},
        {"é", "\"\\U00e9\""},
        {"€😀", "\"\\U20ac\\Ud83d\\Ude00\""},
        // A byte that starts no well-formed sequence stands for itself.
        {"\xC3", "\"\\U00c3\""},
        {"\xC3(", "\"\\U00c3(\""},
        {"\xE2\x82", "\"\\U00e2\\U0082\""},
        {"\x80"
         "a",
         "\"\\U0080a\""},
        {"a+b", "\"a+b\""},
        {0.5, "0.5"},
        {int64_t(-3), "-3"},
        {Value::data(std::string("\x01\x02\x03\x04\x05", 5)), "<01020304 05>"},
        {plist::Date{0}, "2001-01-01 00:00:00 +0000"},
        {Value(), "<null>"},
    };
    for (const auto& c : cases) EXPECT_EQ(plist::toOpenStep(c.value), c.text);
    // The second argument is the starting level of indentation, four spaces each, and it applies
    // to the opening line as well.
    EXPECT_EQ(plist::toOpenStep(plist::Array{"x"}, 1), "    (\n        x\n    )");
}

namespace {
// An XML property list of `depth` nested containers (arrays, or dictionaries
// each holding the next under one key) around an empty array.
std::string nestedXML(size_t depth, bool dicts) {
    std::string open = dicts ? "<dict><key>k</key>" : "<array>";
    std::string close = dicts ? "</dict>" : "</array>";
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    // Reserving the whole size avoids repeated copying at 50000 levels; the extra 32 bytes hold
    // the innermost array and the closing plist tag.
    s.reserve(s.size() + depth * (open.size() + close.size()) + 32);
    for (size_t i = 0; i < depth; ++i) s += open;
    s += "<array/>";
    for (size_t i = 0; i < depth; ++i) s += close;
    return s + "</plist>\n";
}
}  // namespace

// Nesting deep enough to exhaust the stack of a recursive reader is refused
// with an error that says why; nesting within the limit reads in full.
TEST(Plist, DeepNestingIsRefusedNotACrash) {
    for (bool dicts : {false, true}) {
        for (size_t depth : {size_t(5000), size_t(50000)}) {
            auto r = plist::parse(nestedXML(depth, dicts));
            ASSERT_FALSE(r) << depth;
            EXPECT_NE(r.error().localizedDescription.find("nested deeper than"), std::string::npos)
                << r.error().localizedDescription;
        }
        // The empty array in the middle is a container too, so kMaxNestingDepth - 1 around it
        // makes exactly the limit, and one more, tried below, is refused.
        auto ok = plist::parse(nestedXML(plist::kMaxNestingDepth - 1, dicts));
        ASSERT_TRUE(ok) << ok.error().describe();
        const plist::Value* v = &*ok;
        size_t levels = 0;
        // Walks down with a pointer instead of recursion, so the test itself needs no deep stack.
        // The innermost array has size 0 and ends the loop without being counted.
        while (v->size() > 0) {
            v = dicts ? &v->asDict().begin()->value : &(*v)[0];
            ++levels;
        }
        EXPECT_EQ(levels, plist::kMaxNestingDepth - 1);
        EXPECT_TRUE(v->isArray());
        EXPECT_FALSE(plist::parse(nestedXML(plist::kMaxNestingDepth, dicts)));
    }
    // Comments, CDATA and empty elements are not containers.
    auto quoted = plist::parse(
        "<plist><dict><!-- <array><array> --><key>a</key><string><![CDATA[<dict>]]></string>"
        "<key>b</key><array/><key>c</key><dict/></dict></plist>");
    ASSERT_TRUE(quoted) << quoted.error().describe();
    EXPECT_EQ((*quoted)["a"].asString(), "<dict>");
}

namespace {
// A binary property list of arrays only: object i holds the objects listed
// in children[i]; object 0 is the top.
std::string binaryOfArrays(const std::vector<std::vector<uint32_t>>& children) {
    // References must be wide enough for the highest index: one byte below 256 objects, two below
    // 65536, otherwise four, as for the chain of 100000.
    const uint8_t refSize = children.size() < 256 ? 1 : children.size() < 65536 ? 2 : 4;
    auto put = [](std::string& s, uint64_t v, int size) {
        // Writes the highest byte first, as the format requires: 258 in two bytes becomes 01 02.
        for (int i = size - 1; i >= 0; --i) s += char((v >> (8 * i)) & 0xff);
    };
    std::string s = "bplist00";
    std::vector<uint64_t> offsets;
    for (const auto& c : children) {
        offsets.push_back(s.size());
        // The low four bits of the marker hold a count up to 14, so two children give A2. The
        // value 15 says that the count follows as an integer object of its own.
        if (c.size() < 15) {
            s += char(0xA0 | c.size());
        } else {
            s += char(0xAF);
            s += char(0x13);  // an 8-byte integer count follows
            put(s, c.size(), 8);
        }
        for (uint32_t r : c) put(s, r, refSize);
    }
    // The position has to be taken before the offsets are appended, since the trailer must point
    // to where the table begins.
    uint64_t table = s.size();
    for (uint64_t o : offsets) put(s, o, 8);
    // The trailer is 32 bytes: six zeros, the widths of offsets and references, then the object
    // count, the top index and the table position in eight bytes each. The 8 must match the width
    // used for the offsets above.
    s += std::string(6, '\0');
    s += char(8);
    s += char(refSize);
    put(s, children.size(), 8);
    put(s, 0, 8);
    put(s, table, 8);
    return s;
}
}  // namespace

// A binary property list is measured from its offset table before the library
// sees it: nesting too deep and objects too many (counting a shared object
// once for every place it appears) are refused at once.
TEST(Plist, BinaryNestingAndSizeAreCheckedFirst) {
    auto chain = [](size_t n) {
        std::vector<std::vector<uint32_t>> c(n);
        // The last array stays empty and ends the chain, so chain(n) is exactly n levels deep.
        for (size_t i = 0; i + 1 < n; ++i) c[i] = {uint32_t(i + 1)};
        return c;
    };
    auto within = plist::parse(binaryOfArrays(chain(plist::kMaxNestingDepth)));
    ASSERT_TRUE(within) << within.error().describe();
    EXPECT_TRUE(within->isArray());
    for (size_t n : {plist::kMaxNestingDepth + 1, size_t(100000)}) {
        auto r = plist::parse(binaryOfArrays(chain(n)));
        ASSERT_FALSE(r) << n;
        EXPECT_NE(r.error().localizedDescription.find("nested deeper than"), std::string::npos)
            << r.error().localizedDescription;
    }
    // Each level holds the next one twice: 22 objects that read as four million.
    std::vector<std::vector<uint32_t>> doubling(22);
    // Object 21 stays empty. The count doubles at each level from 1 to 2^21, which sums to 2^22 -
    // 1 = 4194303.
    for (uint32_t i = 0; i + 1 < doubling.size(); ++i) doubling[i] = {i + 1, i + 1};
    auto r = plist::parse(binaryOfArrays(doubling));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().localizedDescription.find("too many objects"), std::string::npos)
        << r.error().localizedDescription;
    // Shared objects within the limit read as copies; a loop is refused.
    auto shared = plist::parse(binaryOfArrays({{1, 1, 2}, {2}, {}}));
    ASSERT_TRUE(shared) << shared.error().describe();
    // Object 1 holds object 2, the empty array, and the top names object 1 twice and object 2
    // once, so object 2 is written out three times.
    EXPECT_EQ(*shared,
              plist::Value(plist::Array{plist::Array{plist::Array{}}, plist::Array{plist::Array{}}, plist::Array{}}));
    EXPECT_FALSE(plist::parse(binaryOfArrays({{1}, {0}})));
    // A reference or offset past the end is refused, not followed.
    EXPECT_FALSE(plist::parse(binaryOfArrays({{7}})));
    std::string cut = binaryOfArrays(chain(3));
    // Changes the low byte of the table position from 13 to 255, while the file is only 13 + 24 +
    // 32 = 69 bytes long.
    cut[cut.size() - 1] = char(0xff);
    EXPECT_FALSE(plist::parse(cut));
}
