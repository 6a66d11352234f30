/*
 * Runs DiskVolume against disk image paths, real ext4 loop volumes and keyed archives. The tests
 * that mount need root: they mount a LoopVolume, find it by mount path, write a fresh identifier
 * with setUUID and then expect a lookup or the unarchiver to lead back to the same volume. The
 * archive tests take away one clue at a time, such as the alias, the file or the mount, to show
 * what the decoder falls back on and when it throws. The last test also replaces the platform
 * configuration of the whole process and puts it back at its end.
 */
#include "foundation/DiskVolume.h"
#include "tests/support/TestSupport.h"

#include <sys/mount.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

// Identifiers are looked up among every volume of the machine, where other test
// runs may be setting theirs at the same time: each test takes its own.
DiskVolume::VolumeUUID uniqueIdentifier() {
    // The engine is seeded once per process and kept, so successive calls give successive numbers
    // of one sequence.
    static std::mt19937_64 random{std::random_device{}()};
    // The high half has its top bit cleared and bit 28 set, which keeps it between 0x10000000 and
    // 0x7FFFFFFF: 0x80000005 becomes 0x10000005. The identifier can therefore never be the zero
    // pair that means a volume has none, even if the low half comes out as 0.
    return {(random() & 0x7FFFFFFF) | 0x10000000, random() & 0xFFFFFFFF};
}

TEST(DiskVolumeIdentifier, TextFormAndReadingBack) {
    // Each half is padded to eight digits, so 1 and 255 give 00000001 and 000000FF.
    EXPECT_EQ(DiskVolume::hexStringRepresentationForUUID(1, 255), "00000001000000FF");
    EXPECT_EQ(DiskVolume::UUIDforHexStringRepresentation("00000001000000FF"), (DiskVolume::VolumeUUID{1, 255}));
    EXPECT_EQ(DiskVolume::hexStringRepresentationForUUID(0xFFFFFFFF, 0), "FFFFFFFF00000000");
    EXPECT_EQ(DiskVolume::UUIDforHexStringRepresentation(""), (DiskVolume::VolumeUUID{0, 0}));
    // Up to eight digits for the first half, the rest for the second; a missing half is 0.
    EXPECT_EQ(DiskVolume::UUIDforHexStringRepresentation("12"), (DiskVolume::VolumeUUID{0x12, 0}));
    // The first eight digits fill the high half and the ninth is a number of its own: 9, not
    // 0x90000000.
    EXPECT_EQ(DiskVolume::UUIDforHexStringRepresentation("123456789"), (DiskVolume::VolumeUUID{0x12345678, 9}));
    EXPECT_EQ(DiskVolume::UUIDforHexStringRepresentation("abcdef01ABCDEF02"),
              (DiskVolume::VolumeUUID{0xABCDEF01, 0xABCDEF02}));
    // Text that is not hexadecimal gives the zero pair and no error, so a caller cannot tell it
    // from a written zero.
    EXPECT_EQ(DiskVolume::UUIDforHexStringRepresentation("zz"), (DiskVolume::VolumeUUID{0, 0}));
}

TEST(DiskVolumeImage, ImageObjectFields) {
    // No file is created at this path: the image object takes its fields from the path alone.
    auto dmg = DiskVolume::volumeWithImagePath("/images/Backup Copy.dmg");
    ASSERT_TRUE(dmg);
    EXPECT_TRUE(dmg->isDiskImage());
    EXPECT_EQ(dmg->type(), "image");
    EXPECT_EQ(dmg->name(), "Backup Copy");
    EXPECT_EQ(dmg->imagePath(), "/images/Backup Copy.dmg");
    // The flags depend on the extension: a .dmg has the lowest bit set, 0x200005, and the
    // .sparseimage below has it clear, 0x200004.
    EXPECT_EQ(dmg->mountFlags(), 0x200005u);
    EXPECT_EQ(dmg->fType(), 17);
    EXPECT_EQ(dmg->signature(), 0x482Bu);
    EXPECT_EQ(dmg->device(), "");
    EXPECT_TRUE(dmg->UUID().isZero());
    EXPECT_EQ(DiskVolume::volumeWithImagePath("/images/x.sparseimage")->mountFlags(), 0x200004u);
}

TEST(DiskVolumeMounted, FactsOfALoopVolume) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume loop("ext4", 16, "FactsVol");
    loop.mount();
    const std::string mp = loop.mountPoint().string();
    auto v = DiskVolume::volumeWithMountPath(mp);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->mountPath(), mp);
    EXPECT_EQ(v->device(), loop.device());
    EXPECT_EQ(v->type(), "ext4");
    EXPECT_EQ(v->name(), "FactsVol");
    // The cast compares the low 16 bits only, so the sign or width of fType does not matter.
    EXPECT_EQ(static_cast<std::uint16_t>(v->fType()), 0xEF53);
    EXPECT_TRUE(v->mountFlags() & DiskVolume::kMountLocal);
    EXPECT_FALSE(v->mountFlags() & DiskVolume::kMountReadOnly);
    EXPECT_FALSE(v->isDiskImage());
    // A freshly formatted volume has no identifier yet. This has to be read before setUUID below
    // gives it one.
    EXPECT_TRUE(v->UUID().isZero());
    auto paths = DiskVolume::mountedLocalVolumePaths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), mp), paths.end());

    const auto id = uniqueIdentifier();
    ASSERT_TRUE(v->setUUID(id.high, id.low));
    EXPECT_EQ(v->UUIDstring(), DiskVolume::hexStringRepresentationForUUID(id.high, id.low));
    // The lookup builds its answer without v, so a match shows that the identifier reached the
    // volume and is not just remembered by the object that set it.
    auto byId = DiskVolume::volumeWithUUID(id.high, id.low);
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->mountPath(), mp);
    auto byDevice = DiskVolume::volumeWithDevice(loop.device());
    ASSERT_TRUE(byDevice);
    EXPECT_EQ(byDevice->UUID(), id);
    // Zero stands for no identifier, so looking it up must give nothing and not some volume that
    // was never given one.
    EXPECT_FALSE(DiskVolume::volumeWithUUID(0, 0));

    // Custom icon: set twice leaves the other flags, clear takes only the bit.
    ASSERT_TRUE(v->setFinderFlags(0x0101));
    ASSERT_TRUE(v->setHasCustomIcon(true));
    ASSERT_TRUE(v->setHasCustomIcon(true));
    // The icon bit is 0x0400: 0x0101 with it is 0x0501, and the second call must not flip or add
    // it again. Clearing it leads back to 0x0101.
    EXPECT_EQ(*v->finderFlags(), 0x0501);
    ASSERT_TRUE(v->setHasCustomIcon(false));
    EXPECT_EQ(*v->finderFlags(), 0x0101);
    // The identifier has to survive the flag writes, because setUUID writes finder info as well,
    // as its error text in the next test shows.
    EXPECT_EQ(v->UUID(), id);
}

TEST(DiskVolumeMounted, ReadOnlyVolumeReportsTheFailedWrite) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume loop("ext4", 16, "ROVol");
    loop.mount(true);
    auto v = DiskVolume::volumeWithMountPath(loop.mountPoint().string());
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->mountFlags() & DiskVolume::kMountReadOnly);
    // Fixed numbers do no harm here: the write must fail, so they never reach a volume where
    // another test run could find them.
    auto r = v->setUUID(1, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().localizedDescription, "Error setting finder info");
    // After the failed write the object must not claim the identifier that it could not store.
    EXPECT_TRUE(v->UUID().isZero());
}

}  // namespace

#include "platform/KeyedArchive.h"

namespace {

using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
namespace plist = platform::plist;

// The archived object's own dictionary in the archive's objects.
plist::Value archivedFields(const std::string& bytes) {
    // Bytes that do not parse give an empty value, as does an archive without a volume, so callers
    // test isDict() before they trust the fields.
    auto archive = plist::parse(bytes);
    if (!archive) return {};
    // The objects of a keyed archive lie in one flat array, with strings and class descriptions
    // among them. The AbsolutePath key picks out the volume, and the first match wins, so this
    // suits archives that hold a single volume.
    for (const auto& object : (*archive)["$objects"].asArray())
        if (object.isDict() && object.contains("AbsolutePath")) return object;
    return {};
}

TEST(DiskVolumeArchive, VolumeRoundTripFindsItByIdentifier) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume loop("ext4", 16, "Archived");
    loop.mount();
    auto v = DiskVolume::volumeWithMountPath(loop.mountPoint().string());
    ASSERT_TRUE(v);
    const auto id = uniqueIdentifier();
    ASSERT_TRUE(v->setUUID(id.high, id.low));
    std::string bytes = KeyedArchiver::archivedDataWithRootObject(*v);

    auto fields = archivedFields(bytes);
    ASSERT_TRUE(fields.isDict()) << "no DiskVolume object in the archive";
    for (const char* key : {"Name", "Type", "AbsolutePath", "uuidHigh", "uuidLow", "Alias"})
        EXPECT_TRUE(fields.contains(key)) << key;
    auto u = KeyedUnarchiver::fromData(bytes);
    ASSERT_TRUE(u);
    // Reading the fields through a lambda skips DiskVolume's own decoding, so the stored values
    // are checked without any volume being looked up.
    auto decoded = u->decodeObject("root", [](KeyedUnarchiver& c) {
        return std::make_tuple(c.decodeString("Name"), c.decodeString("Type"), c.decodeValue("uuidHigh").asUInt(),
                               c.decodeValue("uuidLow").asUInt());
    });
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded,
              std::make_tuple(std::string("Archived"), std::string("ext4"), static_cast<unsigned long long>(id.high),
                              static_cast<unsigned long long>(id.low)));

    // Real decoding searches for the volume, so the loop volume has to be still mounted at this
    // point.
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<DiskVolume>(bytes);
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ((*back)->mountPath(), loop.mountPoint().string());
    EXPECT_EQ((*back)->UUID(), id);
}

TEST(DiskVolumeArchive, ForeignAliasBytesCountAsNoAlias) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume loop("ext4", 16, "Foreign");
    loop.mount();
    auto v = DiskVolume::volumeWithMountPath(loop.mountPoint().string());
    const auto id = uniqueIdentifier();
    // The && stops at an empty v, so a failed lookup fails the assertion before v is used.
    ASSERT_TRUE(v && v->setUUID(id.high, id.low));
    KeyedArchiver a;
    // The archive is put together by hand under DiskVolume's class hierarchy, so that the
    // unarchiver takes it for a DiskVolume. Name, type and path are all wrong for the loop volume;
    // only the identifier fits.
    a.encodeObject("root", DiskVolume::archiveClassHierarchy(), [&](KeyedArchiver& c) {
        c.encodeString("Foreign", "Name");
        c.encodeString("hfs", "Type");
        c.encodeString("/Volumes/Foreign", "AbsolutePath");
        c.encodeValue(plist::Value::unsignedInteger(id.high), "uuidHigh");
        c.encodeValue(plist::Value::unsignedInteger(id.low), "uuidLow");
        c.encodeData(plist::Data{0, 0, 1, 2, 'a', 'l', 'i', 's', 0xFF}, "Alias");
    });
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<DiskVolume>(a.archivedData());
    ASSERT_TRUE(back) << back.error().describe();
    // The mount path is the loop volume's and not /Volumes/Foreign: the identifier decided, and
    // the unreadable alias did not stop the decoding.
    EXPECT_EQ((*back)->mountPath(), loop.mountPoint().string());
}

TEST(DiskVolumeArchive, VolumeThatCannotBeFoundRaisesWithItsIdentity) {
    ML_REQUIRE_ROOT();
    std::string bytes, path;
    const auto id = uniqueIdentifier();
    {
        // The inner scope ends the loop volume's life before the decoding below. What the checks
        // need, the archive bytes and the path, is kept outside it.
        mltest::LoopVolume loop("ext4", 16, "Gone");
        loop.mount();
        auto v = DiskVolume::volumeWithMountPath(loop.mountPoint().string());
        ASSERT_TRUE(v && v->setUUID(id.high, id.low));
        bytes = KeyedArchiver::archivedDataWithRootObject(*v);
        path = v->absolutePath();
    }  // unmounted and detached: neither mounted nor mountable
    try {
        // A lost volume is reported by an exception and not by an error result, so returning at
        // all is a failure.
        auto back = KeyedUnarchiver::unarchivedObjectOfClass<DiskVolume>(bytes);
        FAIL() << "decoded a volume that is gone";
    } catch (const DiskVolumeException& e) {
        EXPECT_EQ(e.name(), "initWithCoder");
        EXPECT_EQ(e.reason(), "Unable to locate volume");
        EXPECT_EQ(e.userInfo()["Name"].asString(), "Gone");
        EXPECT_EQ(e.userInfo()["uuidHigh"].asUInt(), id.high);
        EXPECT_EQ(e.userInfo()["uuidLow"].asUInt(), id.low);
        // The exception carries the path under "Path", whereas the archive keeps it under
        // "AbsolutePath".
        EXPECT_EQ(e.userInfo()["Path"].asString(), path);
    }
}

TEST(DiskVolumeArchive, ImageWhoseAliasNoLongerResolvesUsesTheAbsolutePath) {
    mltest::TempDir dir("mldiskvolume");
    const std::string image = (dir / "Old Copy.sparseimage").string();
    // The content is no real image. The file only has to exist while the archive is made, so that
    // an alias to it can be stored.
    mltest::writeFile(image, "image");
    auto v = DiskVolume::volumeWithImagePath(image);
    std::string bytes = KeyedArchiver::archivedDataWithRootObject(*v);
    EXPECT_TRUE(archivedFields(bytes).contains("Alias"));
    auto u = KeyedUnarchiver::fromData(bytes);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->decodeObject("root", [](KeyedUnarchiver& c) { return c.decodeString("Type"); }).value_or(""), "image");
    // Removed only after archiving: the alias in the bytes now points at nothing, which leaves the
    // absolute path as the way back to the image.
    std::filesystem::remove(image);
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<DiskVolume>(bytes);
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_TRUE((*back)->isDiskImage());
    EXPECT_EQ((*back)->imagePath(), image);
    EXPECT_EQ((*back)->name(), "Old Copy");
}

}  // namespace

#include "platform/Config.h"
#include "platform/NotificationCenter.h"

namespace {

TEST(DiskVolumeArchive, AliasOfAnEjectableVolumeThatIsAwayAnnouncesTheMount) {
    ML_REQUIRE_ROOT();
    mltest::TempDir dir("mldiskvolume");
    mltest::LoopVolume loop("ext4", 16, "Away Vol");
    const auto mountPoint = dir / "Away Vol";
    std::filesystem::create_directories(mountPoint);
    loop.mount(false, mountPoint);
    auto v = DiskVolume::volumeWithMountPath(mountPoint.string());
    const auto id = uniqueIdentifier();
    ASSERT_TRUE(v && v->setUUID(id.high, id.low));
    const std::string bytes = KeyedArchiver::archivedDataWithRootObject(*v);
    // The disk stays attached but is not mounted, and its folder is gone.
    loop.unmount();
    // This removes only an empty folder, so it has to come after the unmount.
    std::filesystem::remove(mountPoint);

    // A mount that the attempt makes lands in this test's own volumes folder.
    std::filesystem::create_directories(dir / "Volumes");
    mltest::writeFile(dir / "platform.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>VolumesRoot</key><string>" +
                          (dir / "Volumes").string() + "</string></dict></plist>\n");
    ::setenv("MIRRORLARK_PLATFORM", (dir / "platform.plist").c_str(), 1);
    // The configuration is read again after the variable is set; without this the new VolumesRoot
    // would not take effect.
    platform::Config::reloadForTesting();

    std::vector<std::map<std::string, std::string>> phases;
    auto& nc = platform::NotificationCenter::defaultCenter();
    // The observer has to be in place before the decoding, or the start phase would be missed. The
    // cast inside throws for a value that is not a string, so string values are part of what is
    // tested.
    auto token = nc.addObserver("Automount Notification", nullptr, [&](const platform::Notification& n) {
        std::map<std::string, std::string> info;
        for (auto& [k, value] : n.userInfo) info[k] = std::any_cast<std::string>(value);
        phases.push_back(info);
    });
    // Whether or not the volume can be mounted here, the attempt is announced
    // before and after.
    try {
        auto back = KeyedUnarchiver::unarchivedObjectOfClass<DiskVolume>(bytes);
        // Both outcomes are accepted, but a volume that does come back must be the one with this
        // identifier.
        if (back) EXPECT_EQ((*back)->UUID(), id);
    } catch (const DiskVolumeException& e) {
        EXPECT_EQ(e.reason(), "Unable to locate volume");
    }
    // The observer holds a reference to phases, so it is removed before that vector goes out of
    // scope.
    nc.removeObserver(token);
    ASSERT_EQ(phases.size(), 2u);
    // Only the start names the volume; the end carries nothing but its phase.
    EXPECT_EQ(phases[0], (std::map<std::string, std::string>{{"Phase", "start"}, {"Name", "Away Vol"}}));
    EXPECT_EQ(phases[1], (std::map<std::string, std::string>{{"Phase", "end"}}));
    // Whatever the attempt mounted is left to the loop volume's clean-up.
    if (auto again = DiskVolume::volumeWithUUID(id.high, id.low)) ::umount2(again->mountPath().c_str(), MNT_DETACH);
    ::unsetenv("MIRRORLARK_PLATFORM");
    // Reading the configuration again after the variable is gone gives later tests the usual
    // settings back.
    platform::Config::reloadForTesting();
}

}  // namespace
