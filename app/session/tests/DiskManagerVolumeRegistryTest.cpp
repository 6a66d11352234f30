// The session layer's registry look-ups answered by the process's known-volume
// registry, over a disk fixture.
#include <gtest/gtest.h>

#include <future>

#include "app/session/headless/DiskManagerVolumeRegistry.h"
#include "foundation/tests/RegistryFixture.h"

using namespace registrytest;

TEST(DiskManagerVolumeRegistry, SessionLookUpsReachTheKnownVolumeRegistry) {
    FixtureWorld w("mlreg-session-adapter");
    w.installStandard();
    DiskManagerVolumeRegistry::install();
    auto& r = VolumeRegistry::shared();
    auto g = r.GUIDStringForVolume(*w.vol("disk2s1"));
    ASSERT_TRUE(g);
    EXPECT_EQ(MLDiskManager::sharedInstance().knownVolumes().count(*g), 1u);
    EXPECT_EQ(r.GUIDForVolume(*w.vol("disk2s1"), false)->uuidString(), *g);
    EXPECT_EQ(bsdOf(r.volumeForGUIDString(*g)), "disk2s1");
    EXPECT_EQ(r.volumeLocalizedName(*g), "Travel");

    // Unmounted and ejectable: the code the settings document offers a mount for.
    w.setMounted("disk2s1", false);
    auto m = r.mountedVolumeForGUIDString(*g);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, VolumeRegistry::kAutomountableVolumeNotMounted);
    std::promise<std::string> mounted;
    r.mountVolumeForGUIDString(*g, [&](MLDiskVolume::Ptr v) { mounted.set_value(bsdOf(v)); });
    auto f = mounted.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get(), "disk2s1");
    EXPECT_EQ(bsdOf(*r.mountedVolumeForGUIDString(*g)), "disk2s1");
    VolumeRegistry::setShared(nullptr);
}
