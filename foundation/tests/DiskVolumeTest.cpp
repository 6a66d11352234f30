#include "foundation/DiskVolume.h"
#include "tests/support/TestSupport.h"

#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(DiskVolumeIdentifier, TextFormAndReadingBack) {
    EXPECT_EQ(DiskVolume::hexStringRepresentationForUUID(1, 255), "00000001000000FF");
    EXPECT_EQ(DiskVolume::UUIDforHexStringRepresentation("00000001000000FF"), (DiskVolume::VolumeUUID{1, 255}));
    EXPECT_EQ(DiskVolume::hexStringRepresentationForUUID(0xFFFFFFFF, 0), "FFFFFFFF00000000");
    EXPECT_EQ(DiskVolume::UUIDforHexStringRepresentation(""), (DiskVolume::VolumeUUID{0, 0}));
    // Up to eight digits for the first half, the rest for the second; a missing half is 0.
    EXPECT_EQ(DiskVolume::UUIDforHexStringRepresentation("12"), (DiskVolume::VolumeUUID{0x12, 0}));
    EXPECT_EQ(DiskVolume::UUIDforHexStringRepresentation("123456789"), (DiskVolume::VolumeUUID{0x12345678, 9}));
    EXPECT_EQ(DiskVolume::UUIDforHexStringRepresentation("abcdef01ABCDEF02"),
              (DiskVolume::VolumeUUID{0xABCDEF01, 0xABCDEF02}));
    EXPECT_EQ(DiskVolume::UUIDforHexStringRepresentation("zz"), (DiskVolume::VolumeUUID{0, 0}));
}

TEST(DiskVolumeImage, ImageObjectFields) {
    auto dmg = DiskVolume::volumeWithImagePath("/images/Backup Copy.dmg");
    ASSERT_TRUE(dmg);
    EXPECT_TRUE(dmg->isDiskImage());
    EXPECT_EQ(dmg->type(), "image");
    EXPECT_EQ(dmg->name(), "Backup Copy");
    EXPECT_EQ(dmg->imagePath(), "/images/Backup Copy.dmg");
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
    EXPECT_EQ(static_cast<std::uint16_t>(v->fType()), 0xEF53);
    EXPECT_TRUE(v->mountFlags() & DiskVolume::kMountLocal);
    EXPECT_FALSE(v->mountFlags() & DiskVolume::kMountReadOnly);
    EXPECT_FALSE(v->isDiskImage());
    EXPECT_TRUE(v->UUID().isZero());
    auto paths = DiskVolume::mountedLocalVolumePaths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), mp), paths.end());

    ASSERT_TRUE(v->setUUID(7, 8));
    EXPECT_EQ(v->UUIDstring(), "0000000700000008");
    auto byId = DiskVolume::volumeWithUUID(7, 8);
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->mountPath(), mp);
    auto byDevice = DiskVolume::volumeWithDevice(loop.device());
    ASSERT_TRUE(byDevice);
    EXPECT_EQ(byDevice->UUID(), (DiskVolume::VolumeUUID{7, 8}));
    EXPECT_FALSE(DiskVolume::volumeWithUUID(0, 0));

    // Custom icon: set twice leaves the other flags, clear takes only the bit.
    ASSERT_TRUE(v->setFinderFlags(0x0101));
    ASSERT_TRUE(v->setHasCustomIcon(true));
    ASSERT_TRUE(v->setHasCustomIcon(true));
    EXPECT_EQ(*v->finderFlags(), 0x0501);
    ASSERT_TRUE(v->setHasCustomIcon(false));
    EXPECT_EQ(*v->finderFlags(), 0x0101);
    EXPECT_EQ(v->UUID(), (DiskVolume::VolumeUUID{7, 8}));
}

TEST(DiskVolumeMounted, ReadOnlyVolumeReportsTheFailedWrite) {
    ML_REQUIRE_ROOT();
    mltest::LoopVolume loop("ext4", 16, "ROVol");
    loop.mount(true);
    auto v = DiskVolume::volumeWithMountPath(loop.mountPoint().string());
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->mountFlags() & DiskVolume::kMountReadOnly);
    auto r = v->setUUID(1, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().localizedDescription, "Error setting finder info");
    EXPECT_TRUE(v->UUID().isZero());
}

}  // namespace
