// The registry's two text dumps, against golden texts: column widths, cut and
// padded names, the all-zero UUID of unreadable entries, duplicate counts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "foundation/MLDiskManager.h"
#include "foundation/VolumeBookmark.h"
#include "foundation/tests/RegistryFixture.h"

using namespace registrytest;

namespace {
// The Hash column is FNV-1a (32 bits) of the bookmark data, upper-case hexadecimal.
std::string hashText(const std::vector<uint8_t>& d) {
    // The exclusive or comes before the multiplication, and the product wraps at 32 bits; both are
    // needed to match the dump's hash.
    uint32_t h = 2166136261u;
    for (uint8_t b : d) h = (h ^ b) * 16777619u;
    // No leading zeros are written: 0x0012ABCD reads 12ABCD, and line() below expects it without
    // padding.
    return fmt::format("{:X}", h);
}

const char* kLongName = "Ein überaus langer Name für ein Laufwerk mit Fotos von 2026";
const char* kLongUUID = "0E0E0E0E-0000-0000-0000-000000000001";
const char* kNamelessUUID = "0E0E0E0E-0000-0000-0000-000000000002";

// Only a single digit keeps the last group at twelve characters. The keys sort by n, which is the
// order of the rows in the dump.
std::string key(int n) { return fmt::format("00000000-0000-0000-0000-0000000000A{}", n); }
}  // namespace

TEST(MLDiskManagerDump, GoldenTextsOfTheMapAndItsDuplicates) {
    FixtureWorld w("mlreg-dump");
    // Two volumes are added for the name column: one with a name too long for it and one with no
    // name.
    w.installStandard([&](plist::Array& e) {
        e.push_back(FixtureWorld::whole("disk6", "Photo Media"));
        e.push_back(w.volume({.bsd = "disk6s1", .name = kLongName, .uuid = kLongUUID}));
        e.push_back(w.volume({.bsd = "disk6s2", .name = std::nullopt, .uuid = kNamelessUUID}));
    });
    auto& r = w.registry();
    // An empty registry: the two heading lines only.
    std::string heading =
        "GUID                                 Name                                          Volume UUID"
        "                          Mounted Hash    Size      \n"
        "------------------------------------ --------------------------------------------- "
        "------------------------------------ ------- ------- ----------\n";
    EXPECT_EQ(r.guidMapDump(), heading);
    EXPECT_EQ(r.duplicatesDump(), "No duplicate GUID entries found\n");

    auto bookmark = [&](const char* bsd) {
        auto b = VolumeBookmark::initWithDiskVolume(*w.vol(bsd));
        EXPECT_TRUE(b) << bsd;
        return b ? b->bookmark() : std::vector<uint8_t>{};
    };
    // The bookmarks are made before disk2s1 is unmounted. Its rows must still say NO, so the
    // Mounted column shows the state at the time of the dump.
    auto internal = bookmark("disk0s2"), travel = bookmark("disk2s1"), longName = bookmark("disk6s1"),
         nameless = bookmark("disk6s2");
    std::vector<uint8_t> garbage{'x', 'y', 'z'};
    // Travel stands under three GUIDs and the nameless volume under two, which makes the two
    // duplicate groups. The three garbage bytes are no bookmark at all.
    MLDiskManager::Map map{{key(1), internal}, {key(2), travel},  {key(3), longName}, {key(4), travel},
                           {key(5), travel},   {key(6), garbage}, {key(7), nameless}, {key(8), nameless}};
    r.updateKnownVolumeRegistry(map);
    w.setMounted("disk2s1", false);

    auto line = [&](int n, const std::string& name, const std::string& uuid, const char* mounted,
                    const std::vector<uint8_t>& data) {
        return key(n) + " " + name + " " + uuid + " " + mounted + " " + hashText(data) + " " +
               std::to_string(data.size()) + " bytes\n";
    };
    // The name column is 45 characters wide: 8 letters and 37 spaces here, 6 and 39 for Travel.
    std::string internalName = "Internal" + std::string(37, ' ');
    std::string travelName = "Travel" + std::string(39, ' ');
    // Cut to 45 characters, not bytes.
    std::string cut = "Ein überaus langer Name für ein Laufwerk mit ";
    // The cut name has 45 characters, but its two ü take two bytes each in UTF-8, hence 47.
    ASSERT_EQ(cut.size(), 47u);
    // An empty name is not padded, so the rows of the garbage entry and the nameless volume have
    // just two spaces after the GUID and their later columns move left.
    std::string golden =
        heading + line(1, internalName, kInternalUUID, "YES    ", internal) +
        line(2, travelName, kTravelUUID, "NO     ", travel) + line(3, cut, kLongUUID, "YES    ", longName) +
        line(4, travelName, kTravelUUID, "NO     ", travel) + line(5, travelName, kTravelUUID, "NO     ", travel) +
        key(6) + "  00000000-0000-0000-0000-000000000000 NO      C4A1E8E0 3 bytes\n" +
        line(7, "", kNamelessUUID, "YES    ", nameless) + line(8, "", kNamelessUUID, "YES    ", nameless);
    EXPECT_EQ(r.guidMapDump(), golden);

    // Duplicates are grouped by volume UUID. A missing name, left empty in the map dump, is
    // written here as “no name”.
    EXPECT_EQ(r.duplicatesDump(), std::string("Duplicate entries found for volume(s):\n") + "  Volume " + kTravelUUID +
                                      " “Travel” is associated with more than one GUID. 3 entries found.\n" +
                                      "  Volume " + kNamelessUUID +
                                      " “no name” is associated with more than one GUID. 2 entries found.\n");
    auto dups = r.duplicateGUIDEntries();
    ASSERT_EQ(dups.size(), 2u);
    // The GUIDs of a group are listed in key order.
    EXPECT_EQ(dups.at(kTravelUUID), (std::vector<std::string>{key(2), key(4), key(5)}));
    // Eight entries hold four different volumes: Internal, Travel, the long-named one and the
    // nameless one.
    EXPECT_EQ(r.registeredVolumeUUIDStrings().size(), 4u);  // the unreadable entry gives none
    // The dumps change nothing.
    EXPECT_EQ(r.knownVolumes(), map);
}
