/*
 * Writes objects and property-list values as keyed archives and reads them back, in XML and in
 * binary. Two small types stand for archivable classes: the archiver calls their encodeWithCoder,
 * the unarchiver their initWithCoder, and the keys in both must agree. Other tests look at the raw
 * layout, read a fixture that was not written by this archiver, and feed in damaged archives,
 * which must come back as errors.
 */
#include "platform/KeyedArchive.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace platform;
using plist::Value;

namespace {

// Shows what a type needs to be archived: a class list, an encoder and a static decoder. The
// defaulted comparison lets whole objects and vectors of them be compared after a round trip.
struct Owner {
    std::string name;
    int64_t uid = 0;

    // The first name is written as the object's class and the full list as its ancestry, own class
    // first. Reading checks it as well: an archive whose root is a DiskVolume is refused when an
    // Owner is asked for.
    static std::vector<std::string> archiveClassHierarchy() { return {"MLOwner", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& a) const {
        a.encodeString(name, "name");
        a.encodeInt(uid, "uid");
    }
    // A key that is absent reads as an empty string or 0, so a misspelt key shows up as a wrong
    // value and not as an error.
    static Owner initWithCoder(KeyedUnarchiver& u) { return Owner{u.decodeString("name"), u.decodeInt("uid")}; }
    bool operator==(const Owner&) const = default;
};

// Uses one field for each kind of value the coder handles, from plain scalars to nested objects,
// so that a round trip covers them together.
struct Volume {
    std::string name, type, path;
    uint64_t high = 0, low = 0;
    bool ejectable = false;
    double ratio = 0;
    plist::Data alias;
    std::optional<plist::Date> created;
    Value info;
    std::vector<Owner> owners;
    std::shared_ptr<Owner> primary;

    static std::vector<std::string> archiveClassHierarchy() { return {"DiskVolume", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& a) const {
        a.encodeString(name, "Name");
        a.encodeString(type, "Type");
        a.encodeString(path, "AbsolutePath");
        // The archive stores signed numbers. The cast keeps the bit pattern and the decoder casts
        // back, so a value with its top bit set is negative in the archive but returns unchanged.
        a.encodeInt64(int64_t(high), "uuidHigh");
        a.encodeInt64(int64_t(low), "uuidLow");
        a.encodeBool(ejectable, "ejectable");
        a.encodeDouble(ratio, "ratio");
        a.encodeData(alias, "Alias");
        // An unset date writes no key at all, so nothing has to stand for "no date".
        if (created) a.encodeDate(*created, "Created");
        a.encodeValue(info, "Info");
        a.encodeArrayOfObjects(owners, "Owners");
        if (primary) a.encodeObject(*primary, "Owner");
    }
    // Returns a shared pointer where Owner returns a plain value; the unarchiver takes the result
    // type from this function.
    static std::shared_ptr<Volume> initWithCoder(KeyedUnarchiver& u) {
        auto v = std::make_shared<Volume>();
        v->name = u.decodeString("Name");
        v->type = u.decodeString("Type");
        v->path = u.decodeString("AbsolutePath");
        v->high = uint64_t(u.decodeInt64("uuidHigh"));
        v->low = uint64_t(u.decodeInt64("uuidLow"));
        v->ejectable = u.decodeBool("ejectable");
        v->ratio = u.decodeDouble("ratio");
        v->alias = u.decodeData("Alias").value_or(plist::Data{});
        v->created = u.decodeDate("Created");
        v->info = u.decodeValue("Info");
        v->owners = u.decodeArrayOfObjectsOfClass<Owner>("Owners");
        // The decoded owner is copied into a new allocation, and primary stays null when the
        // archive has none.
        if (auto o = u.decodeObjectOfClass<Owner>("Owner")) v->primary = std::make_shared<Owner>(*o);
        return v;
    }
};

// Every field gets a value other than its default, so a key that is lost on the way cannot go
// unnoticed. The fractions 0.25, 2.5 and 123456.5 are exact in binary, which keeps rounding out of
// the comparison.
Volume sampleVolume() {
    Volume v;
    v.name = "Backup — Ünï";
    v.type = "hfs";
    v.path = "/Volumes/Backup";
    v.high = 0xDEADBEEF;
    v.low = 0x12345678;
    v.ejectable = true;
    v.ratio = 0.25;
    v.alias = {0, 1, 2, 0xff};
    v.created = plist::Date{123456.5};
    v.info = plist::Dict{{"Label", "x"}, {"Count", 3}, {"List", plist::Array{"a", 2.5, true, plist::Dict{}}}};
    v.owners = {Owner{"ann", 1}, Owner{"bob", 2}};
    // Equal to the first entry of owners but a separate object, so the comparison after decoding
    // is by value.
    v.primary = std::make_shared<Owner>(Owner{"ann", 1});
    return v;
}

}  // namespace

class KeyedArchiveRoundTrip : public ::testing::TestWithParam<plist::Format> {};

TEST_P(KeyedArchiveRoundTrip, OurArchiveReadsBack) {
    const Volume original = sampleVolume();
    std::string bytes = KeyedArchiver::archivedDataWithRootObject(original, GetParam());
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<Volume>(bytes);
    ASSERT_TRUE(back) << back.error().describe();
    // The first star opens the result, the second follows the shared pointer that Volume's decoder
    // returned.
    const Volume& v = **back;
    EXPECT_EQ(v.name, original.name);
    EXPECT_EQ(v.type, "hfs");
    EXPECT_EQ(v.path, original.path);
    EXPECT_EQ(v.high, 0xDEADBEEFu);
    EXPECT_EQ(v.low, 0x12345678u);
    EXPECT_TRUE(v.ejectable);
    EXPECT_DOUBLE_EQ(v.ratio, 0.25);
    EXPECT_EQ(v.alias, original.alias);
    ASSERT_TRUE(v.created);
    // The half second has to survive: exactly in XML, within a microsecond in binary.
    EXPECT_NEAR(v.created->sinceReferenceDate, 123456.5, GetParam() == plist::Format::XML ? 0 : 1e-6);
    EXPECT_EQ(v.info, original.info);
    EXPECT_EQ(v.owners, original.owners);
    ASSERT_TRUE(v.primary);
    EXPECT_EQ(*v.primary, *original.primary);
}

// The lambda names the two runs, so a failure reads as .../XML or .../Binary instead of a bare
// index.
INSTANTIATE_TEST_SUITE_P(Formats, KeyedArchiveRoundTrip, ::testing::Values(plist::Format::XML, plist::Format::Binary),
                         [](const auto& info) { return info.param == plist::Format::XML ? "XML" : "Binary"; });

// The frame and object layout follow the standard format, so other readers
// of keyed archives understand what we write.
TEST(KeyedArchive, WritesTheStandardLayout) {
    KeyedArchiver a;
    Owner o{"ann", 7};
    // Encodes step by step rather than through archivedDataWithRootObject, so that the archive can
    // be inspected as a value before it becomes bytes.
    a.encodeObject(o, "root");
    Value archive = a.archive();
    EXPECT_EQ(archive["$archiver"].asString(), "NSKeyedArchiver");
    EXPECT_EQ(archive["$version"].asInt(), 100000);
    const Value& objects = archive["$objects"];
    // Slot 0 is kept for the null object, so a reference to 0 means "nothing there".
    EXPECT_EQ(objects[0].asString(), "$null");
    ASSERT_TRUE(archive["$top"]["root"].isUID());
    // References are indexes into $objects. A root of UID 1 means objects[1], whose $class and
    // name fields are again indexes into the same array.
    const Value& root = objects[size_t(archive["$top"]["root"].asUID().value)];
    EXPECT_EQ(root["uid"].asInt(), 7);  // scalars inline
    ASSERT_TRUE(root["name"].isUID());  // strings are objects of their own
    EXPECT_EQ(objects[size_t(root["name"].asUID().value)].asString(), "ann");
    const Value& cls = objects[size_t(root["$class"].asUID().value)];
    EXPECT_EQ(cls["$classname"].asString(), "MLOwner");
    EXPECT_EQ(cls["$classes"], Value(plist::Array{"MLOwner", "NSObject"}));

    // The XML form writes references as CF$UID dictionaries.
    std::string xml = a.archivedData(plist::Format::XML);
    EXPECT_NE(xml.find("<key>CF$UID</key>"), std::string::npos);
}

TEST(KeyedArchive, DecodesAHandMadeArchive) {
    auto bytes = mltest::readFile(std::string(ML_SOURCE_DIR) + "/platform/tests/fixtures/keyed-archive.plist");
    auto u = KeyedUnarchiver::fromData(bytes);
    ASSERT_TRUE(u) << u.error().describe();
    // The class can be asked for before the object is decoded, which lets a caller choose a
    // decoder.
    EXPECT_EQ(u->classNameForKey("root"), "DiskVolume");
    // Inside the callback, keys are looked up in the object being decoded and not in $top. The
    // checks are EXPECT throughout, because ASSERT returns without a value and so cannot be used
    // in a lambda that returns bool.
    auto r = u->decodeObject("root", [](KeyedUnarchiver& c) {
        EXPECT_EQ(c.decodeString("Name"), "Backup Disk");
        EXPECT_EQ(c.decodeString("AbsolutePath"), "/Volumes/Backup Disk");
        EXPECT_EQ(c.decodeString("Type"), "hfs");  // an NSMutableString object
        EXPECT_EQ(c.classNameForKey("Type"), "NSMutableString");
        EXPECT_EQ(uint64_t(c.decodeInt64("uuidHigh")), 0xDEADBEEFu);
        EXPECT_EQ(c.decodeInt64("uuidLow"), 0x12345678);
        EXPECT_TRUE(c.decodeBool("ejectable"));
        EXPECT_DOUBLE_EQ(c.decodeDouble("ratio"), 0.75);
        EXPECT_EQ(c.decodeData("Alias"), (plist::Data{0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(c.decodeValue("Tags"), Value(plist::Array{"red", 42, "red"}));
        const Value info = c.decodeValue("Info");
        EXPECT_TRUE(info["created"].isDate());
        // Guards the access below, since the EXPECT above carries on after a failure.
        if (info["created"].isDate()) {
            EXPECT_DOUBLE_EQ(info["created"].asDate().sinceReferenceDate, 600000000.5);
        }
        // A key that points at the null object is present but has no value, which is different
        // from a key that is absent. Only containsValueForKey tells them apart.
        EXPECT_TRUE(c.containsValueForKey("Missing"));
        EXPECT_TRUE(c.decodeValue("Missing").isNone());  // the $null object
        EXPECT_FALSE(c.containsValueForKey("Absent"));
        EXPECT_EQ(c.decodeInt("Absent"), 0);
        EXPECT_EQ(c.decodeString("Absent"), "");
        auto owner = c.decodeObjectOfClass<Owner>("Owner");
        EXPECT_TRUE(owner);
        if (owner) {
            EXPECT_EQ(owner->name, "jo");
            EXPECT_EQ(owner->uid, 501);
        }
        // An object of our own classes is not a property-list value.
        EXPECT_THROW(c.decodeValue("Owner"), KeyedArchiveException);
        return true;
    });
    EXPECT_TRUE(r);
    // Asking for the wrong class is refused.
    auto wrong = KeyedUnarchiver::unarchivedObjectOfClass<Owner>(bytes);
    ASSERT_FALSE(wrong);
    // The message has to name the class that was found, so that a reader can see what the archive
    // really holds.
    EXPECT_NE(wrong.error().localizedDescription.find("DiskVolume"), std::string::npos);
}

TEST(KeyedArchive, PropertyListValuesAsRoot) {
    // Mixes scalars, a date, data and nested containers, so that the root is no object of a class
    // but a plain value.
    Value v = plist::Dict{{"when", plist::Date{10}}, {"list", plist::Array{1, "x", plist::Data{9}}}, {"flag", false}};
    auto back = KeyedUnarchiver::unarchivedRootValue(KeyedArchiver::archivedDataWithRootValue(v));
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(*back, v);
}

TEST(KeyedArchive, RejectsBrokenArchives) {
    // Wraps objects and top in a correct envelope, so each case that uses it fails for the fault
    // it names and not for a bad header.
    auto frame = [](Value objects, Value top) {
        return plist::toBinary(plist::Dict{{"$archiver", "NSKeyedArchiver"},
                                           {"$version", 100000},
                                           {"$top", std::move(top)},
                                           {"$objects", std::move(objects)}});
    };
    // The cases that use this class put it at index 2 of $objects, which is why their $class is
    // UID 2.
    const Value cls = plist::Dict{{"$classname", "MLOwner"}, {"$classes", plist::Array{"MLOwner", "NSObject"}}};
    struct Case {
        const char* what;
        std::string bytes;
    };
    // In the self reference case object 1 has a field that points to object 1, so a decoder that
    // follows it without keeping track would recurse until the stack ran out.
    const std::vector<Case> cases = {
        {"not a plist", "garbage"},
        {"no archiver", plist::toBinary(plist::Dict{{"$top", plist::Dict{}}})},
        {"wrong version", plist::toBinary(plist::Dict{{"$archiver", "NSKeyedArchiver"},
                                                      {"$version", 5},
                                                      {"$top", plist::Dict{}},
                                                      {"$objects", plist::Array{"$null"}}})},
        {"reference out of range", frame(plist::Array{"$null"}, plist::Dict{{"root", plist::UID{9}}})},
        {"root is not an object", frame(plist::Array{"$null", "text"}, plist::Dict{{"root", plist::UID{1}}})},
        {"self reference",
         frame(plist::Array{"$null", plist::Dict{{"$class", plist::UID{2}}, {"self", plist::UID{1}}}, cls},
               plist::Dict{{"root", plist::UID{1}}})},
        {"class out of range",
         frame(plist::Array{"$null", plist::Dict{{"$class", plist::UID{7}}}}, plist::Dict{{"root", plist::UID{1}}})},
        {"field reference out of range",
         frame(plist::Array{"$null", plist::Dict{{"$class", plist::UID{2}}, {"name", plist::UID{40}}}, cls},
               plist::Dict{{"root", plist::UID{1}}})},
        {"no root", frame(plist::Array{"$null"}, plist::Dict{})},
    };
    // Uses the same class name as cls, so it passes the class check and the damage inside the
    // object is what gets tested.
    struct SelfRef {
        static std::vector<std::string> archiveClassHierarchy() { return {"MLOwner", "NSObject"}; }
        static int initWithCoder(KeyedUnarchiver& u) {
            // Follows the self field if there is one. In the case with the bad field reference it
            // is absent, so decoding goes on to name, whose UID 40 lies beyond the three objects.
            u.decodeObjectOfClass<SelfRef>("self");
            u.decodeString("name");
            return 1;
        }
    };
    for (const auto& c : cases) {
        // Decoding can throw internally, as decodeValue does for an object of a class. Here the
        // fault has to arrive as an error result, since an exception that escaped would fail the
        // test.
        auto r = KeyedUnarchiver::unarchivedObjectOfClass<SelfRef>(c.bytes);
        EXPECT_FALSE(r) << c.what;
        if (!r) {
            EXPECT_EQ(r.error().domain, "NSCocoaErrorDomain") << c.what;
        }
    }
}
