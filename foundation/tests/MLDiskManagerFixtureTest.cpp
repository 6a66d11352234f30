// The known-volume registry over the disk layer's fixture backend: volume
// groups, presentation volumes, access errors, mounts by GUID, the session's
// updates and the choice of the defaults store.
#include <gtest/gtest.h>

#include <future>

#include "foundation/MLDiskManager.h"
#include "foundation/MLVolumeReference.h"
#include "foundation/VolumeBookmark.h"
#include "foundation/tests/RegistryFixture.h"

using namespace registrytest;

TEST(MLDiskManagerFixture, SystemAndDataShareOneGUIDAndLookupsGiveThePresentationVolume) {
    FixtureWorld w("mlreg-group");
    w.installStandard();
    auto& r = w.registry();
    auto g = r.GUIDStringForVolume(*w.vol("disk3s1"));
    ASSERT_TRUE(g);
    EXPECT_EQ(r.GUIDStringForVolume(*w.vol("disk3s5")), g);
    EXPECT_EQ(r.GUIDStringForVolume(*w.vol("disk3s1s1")), g);
    // One entry, holding the Data volume's bookmark.
    EXPECT_EQ(r.knownVolumes().size(), 1u);
    EXPECT_EQ(r.volumeUUIDString(*g), kDataUUID);
    EXPECT_EQ(r.volumeName(*g), "Macintosh HD - Data");
    // The GUID is stored on disk already, under the application's domain.
    ASSERT_TRUE(w.storedMap().isDict());
    EXPECT_TRUE(w.storedMap().contains(*g));

    // The user sees the sealed snapshot while it is mounted, else the System volume.
    EXPECT_EQ(bsdOf(r.volumeForGUIDString(*g)), "disk3s1s1");
    EXPECT_EQ(bsdOf(MLVolumeReference::initWithVolumeGUID(*UUID::fromString(*g)).resolve()), "disk3s1s1");
    w.setMounted("disk3s1s1", false);
    EXPECT_EQ(bsdOf(r.volumeForGUIDString(*g)), "disk3s1");

    // A Data volume whose group has no System volume can be registered but not looked up.
    auto lonely = r.GUIDStringForVolume(*w.vol("disk4s1"));
    ASSERT_TRUE(lonely);
    EXPECT_NE(lonely, g);
    EXPECT_EQ(bsdOf(r.volumeForGUIDString(*lonely)), "none");
}

TEST(MLDiskManagerFixture, AccessErrorsTellWhyAVolumeCannotBeUsed) {
    FixtureWorld w("mlreg-access");
    w.installStandard();
    auto& r = w.registry();
    auto travel = r.GUIDStringForVolume(*w.vol("disk2s1"));
    auto internal = r.GUIDStringForVolume(*w.vol("disk0s2"));
    auto group = r.GUIDStringForVolume(*w.vol("disk3s1s1"));
    ASSERT_TRUE(travel && internal && group);

    auto code = [&](const std::string& guid) -> long {
        auto m = r.mountedVolumeForGUIDString(guid);
        if (m) return -1;
        EXPECT_EQ(m.error().domain, "Mirrorlark.volumeAccessError");
        return m.error().code;
    };
    // Mounted: the volumes themselves (the group's presentation volume).
    EXPECT_EQ(bsdOf(*r.mountedVolumeForGUIDString(*travel)), "disk2s1");
    EXPECT_EQ(bsdOf(*r.mountedVolumeForGUIDString(*internal)), "disk0s2");
    EXPECT_EQ(bsdOf(*r.mountedVolumeForGUIDString(*group)), "disk3s1s1");

    w.setMounted("disk2s1", false);
    w.setMounted("disk0s2", false);
    EXPECT_EQ(code(*travel), 0);    // ejectable, attached, unmounted: can be offered for mounting
    EXPECT_EQ(code(*internal), 1);  // attached but not mounted
    w.setPresent("disk0", false);
    EXPECT_EQ(code(*internal), 2);  // its disk is gone
    w.setPresent("disk2", false);
    EXPECT_EQ(code(*travel), 0);  // the bookmark says ejectable, whatever is attached
    EXPECT_EQ(code("not a guid"), 2);
    EXPECT_EQ(code(UUID::random().uuidString()), 2);

    // A group whose Data volume is unmounted is not mounted, even with its snapshot up.
    w.setMounted("disk3s5", false);
    EXPECT_EQ(code(*group), 1);
    EXPECT_EQ(volumeAccessErrorObject(VolumeAccessError::localVolumeNotAvailable).localizedDescription,
              "The operation couldn’t be completed. (Mirrorlark.volumeAccessError error 2.)");
}

TEST(MLDiskManagerFixture, MountByGUIDThroughTheBookmarkAndTheDiskUtility) {
    FixtureWorld w("mlreg-mount");
    w.installStandard();
    auto& r = w.registry();
    auto internal = r.GUIDStringForVolume(*w.vol("disk0s2"));
    auto group = r.GUIDStringForVolume(*w.vol("disk3s5"));
    ASSERT_TRUE(internal && group);

    // A plain local volume is mounted by resolving its bookmark.
    w.setMounted("disk0s2", false);
    auto v = r.mountVolumeForGUIDString(*internal);
    ASSERT_TRUE(v);
    EXPECT_EQ(bsdOf(v), "disk0s2");
    EXPECT_TRUE(w.vol("disk0s2")->isMounted());
    EXPECT_EQ(v->mountPath(), w.mountDir("Internal"));

    // A group: the Data volume through the bookmark, the System volume with the
    // disk utility; the answer is the presentation volume.
    w.setMounted("disk3s1s1", false);
    w.setMounted("disk3s5", false);
    v = r.mountVolumeForGUIDString(*group);
    EXPECT_EQ(bsdOf(v), "disk3s1");
    EXPECT_TRUE(w.vol("disk3s5")->isMounted());
    EXPECT_TRUE(w.vol("disk3s1")->isMounted());
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->isMounted());

    // The completion runs on a background queue once the mount is done.
    w.setMounted("disk0s2", false);
    std::promise<std::pair<std::string, bool>> done;
    r.mountVolumeForGUIDString(*internal, [&](MLDiskVolume::Ptr m) {
        done.set_value({bsdOf(m), platform::dispatch::isMainThread()});
    });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [bsd, onMain] = f.get();
    EXPECT_EQ(bsd, "disk0s2");
    EXPECT_FALSE(onMain);

    EXPECT_FALSE(r.mountVolumeForGUIDString("not a guid"));
    EXPECT_FALSE(r.mountVolumeForGUIDString(UUID::random().uuidString()));
    // A lower-case GUID is not the key of the entry.
    std::string lower = *internal;
    for (auto& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(r.mountVolumeForGUIDString(lower));
}

TEST(MLDiskManagerFixture, AFailedDiskUtilityMountGivesNoneAndLogsItsOutput) {
    FixtureWorld w("mlreg-mountfail");
    // The System volume has no folder to mount on, so the disk utility fails.
    w.installStandard([&](plist::Array& e) {
        for (auto& x : e)
            if (x.getString("BSDName") == "disk3s1") x.find("Volume")->erase("Directory");
    });
    auto& r = w.registry();
    auto group = r.GUIDStringForVolume(*w.vol("disk3s5"));
    ASSERT_TRUE(group);
    w.setMounted("disk3s1s1", false);
    EXPECT_FALSE(r.mountVolumeForGUIDString(*group));
    EXPECT_FALSE(w.vol("disk3s1")->isMounted());
    std::string log = w.log();
    EXPECT_NE(log.find("Failed to mount volume Disk: “Macintosh HD” device: disk3s1"), std::string::npos) << log;
    EXPECT_NE(log.find("Output: \n[\"Volume on disk3s1 failed to mount\""), std::string::npos) << log;
}

TEST(MLDiskManagerFixture, UnmountForcesAPlainVolumeAndTakesDownBothHalvesOfAGroup) {
    FixtureWorld w("mlreg-unmount");
    w.installStandard([&](plist::Array&) {});
    auto& r = w.registry();
    w.setMounted("disk3s1", true);
    r.unmountWithVolume(*w.vol("disk0s2"));
    EXPECT_TRUE(eventually([&] { return !w.vol("disk0s2")->isMounted(); }));
    r.unmountWithVolume(*w.vol("disk3s1s1"));
    EXPECT_TRUE(eventually([&] {
        return !w.vol("disk3s1")->isMounted() && !w.vol("disk3s5")->isMounted() && !w.vol("disk3s1s1")->isMounted();
    }));
    EXPECT_TRUE(w.vol("disk2s1")->isMounted());
    std::string log = w.log();
    EXPECT_NE(log.find("unmounting target volume Internal, device: disk0s2"), std::string::npos);
    auto sys = log.find("unmounting target system volume Macintosh HD, device: disk3s1");
    auto data = log.find("unmounting target data volume Macintosh HD - Data, device: disk3s5");
    ASSERT_NE(sys, std::string::npos);
    ASSERT_NE(data, std::string::npos);
    EXPECT_LT(sys, data);
}

TEST(MLDiskManagerFixture, StoredNamesUseTheKeyAsGivenAndVolumesNeedANameAndAUUID) {
    FixtureWorld w("mlreg-names");
    w.installStandard([&](plist::Array& e) {
        e.push_back(FixtureWorld::whole("disk5", ""));
        e.push_back(w.volume({.bsd = "disk5s1", .name = std::nullopt, .uuid = "0E0E0E0E-0000-0000-0000-000000000001"}));
        auto noUUID = w.volume({.bsd = "disk5s2", .name = "No UUID", .uuid = "x"});
        noUUID.find("Description")->erase(disks::kDAVolumeUUID);
        e.push_back(noUUID);
    });
    auto& r = w.registry();
    auto g = r.GUIDStringForVolume(*w.vol("disk0s2"));
    ASSERT_TRUE(g);
    EXPECT_EQ(r.volumeName(*g), "Internal");
    EXPECT_EQ(r.volumeLocalizedName(*g), "Internal");
    std::string lower = *g;
    for (auto& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(bsdOf(r.volumeForGUIDString(lower)), "disk0s2");
    EXPECT_FALSE(r.volumeName(lower));
    EXPECT_FALSE(r.volumeLocalizedName(lower));
    EXPECT_FALSE(r.volumeUUIDString(lower));
    EXPECT_FALSE(r.volumeForGUIDString("nonsense"));

    // Neither a volume without any name nor one without volume UUID gets a GUID.
    // (The media name "Untitled" is a name; take it away.)
    ASSERT_TRUE(disks::fixture::edit(w.fixture(), [](plist::Value& root) {
                    for (auto& x : root.find("Disks")->asArray())
                        if (x.getString("BSDName") == "disk5s1") x.find("Description")->erase(disks::kDAMediaName);
                }).has_value());
    EXPECT_FALSE(r.GUIDForVolume(*w.vol("disk5s1"), true));
    EXPECT_FALSE(r.GUIDForVolume(*w.vol("disk5s2"), true));
    EXPECT_EQ(r.knownVolumes().size(), 1u);

    // Registering under a GUID that has an entry replaces the bookmark; the GUID stays.
    auto renamedAt = w.mountDir("Internal");
    ASSERT_TRUE(disks::fixture::rename(w.fixture(), "disk0s2", "Inside").has_value());
    auto again = r.registerVolume(*w.vol("disk0s2"), *UUID::fromString(*g));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->uuidString(), *g);
    EXPECT_EQ(r.volumeName(*g), "Inside");
    EXPECT_EQ(r.knownVolumes().size(), 1u);

    // A key that is not a UUID can match, and then gives no GUID (and none is made).
    auto b = VolumeBookmark::initWithDiskVolume(*w.vol("disk2s1"));
    ASSERT_TRUE(b);
    auto map = r.knownVolumes();
    map["not-a-uuid"] = b->bookmark();
    r.updateKnownVolumeRegistry(map);
    EXPECT_FALSE(r.GUIDForVolume(*w.vol("disk2s1"), true));
    EXPECT_EQ(r.knownVolumes().size(), 2u);
    EXPECT_TRUE(w.storedMap().contains("not-a-uuid"));
}

TEST(MLDiskManagerFixture, TheSessionWatchesRegisteredVolumesAndFollowsTheirChanges) {
    FixtureWorld w("mlreg-session");
    w.installStandard([&](plist::Array& e) {
        e.push_back(FixtureWorld::whole("disk41", "Other Media"));
        e.push_back(w.volume({.bsd = "disk41s1", .name = "Forty-one", .uuid = "0F0F0F0F-0000-0000-0000-000000000041"}));
        e.push_back(FixtureWorld::whole("disk42", "Other Media"));
        e.push_back(w.volume({.bsd = "disk42s1", .name = "Forty-two", .uuid = "0F0F0F0F-0000-0000-0000-000000000042"}));
    });
    std::string g, g41;
    {
        auto& r = w.registry();
        g = *r.GUIDStringForVolume(*w.vol("disk0s2"));
        g41 = *r.GUIDStringForVolume(*w.vol("disk41s1"));
    }
    // A new start reads the stored map and watches each present registered volume.
    MLDiskManager::resetSharedInstanceForTesting();
    auto& r = w.registry();
    EXPECT_EQ(r.knownVolumes().size(), 2u);
    ASSERT_TRUE(eventually([&] { return r.observedDisks().size() == 2; })) << r.observedDisks().size();
    r.waitForSessionQueue();
    auto observed = r.observedDisks();
    ASSERT_TRUE(observed.count("disk0s2"));
    EXPECT_EQ(observed.at("disk0s2").guid().uuidString(), g);
    EXPECT_EQ(observed.at("disk0s2").localizedName(), "Internal");
    EXPECT_TRUE(observed.count("disk41s1"));
    EXPECT_FALSE(observed.count("disk42s1"));  // present, never registered

    // A rename of a mounted volume renews its entry under the same GUID.
    ASSERT_TRUE(disks::fixture::rename(w.fixture(), "disk0s2", "Renamed").has_value());
    ASSERT_TRUE(eventually([&] { return r.volumeName(g) == std::optional<std::string>("Renamed"); }));
    EXPECT_EQ(r.GUIDStringForVolume(*w.vol("disk0s2")), g);
    EXPECT_EQ(r.knownVolumes().size(), 2u);
    EXPECT_NE(w.log().find("diskVolumeDescriptionChanged (disk0s2) - Name changed: Internal -> Renamed"),
              std::string::npos);
    EXPECT_TRUE(eventually([&] { return w.storedMap().contains(g); }));

    // An unmount only changes the watched identity's view; the entry stays as it was.
    w.setMounted("disk0s2", false);
    ASSERT_TRUE(eventually([&] {
        return w.log().find("registration volume Renamed, disk0s2 is not currently mounted") != std::string::npos;
    }));
    EXPECT_EQ(r.volumeName(g), "Renamed");

    // Ejecting a whole disk unwatches its volumes, and only its own.
    w.setPresent("disk4", false);  // nothing of it is watched: nothing changes
    w.setPresent("disk41", false);
    ASSERT_TRUE(eventually([&] { return !r.observedDisks().count("disk41s1"); }));
    EXPECT_TRUE(r.observedDisks().count("disk0s2"));
    EXPECT_NE(w.log().find("diskVolumeDisappeared - unobserving registered children"), std::string::npos);
    // It comes back: watched again under its GUID.
    w.setPresent("disk41", true);
    ASSERT_TRUE(eventually([&] { return r.observedDisks().count("disk41s1") > 0; }));
    EXPECT_EQ(r.observedDisks().at("disk41s1").guid().uuidString(), g41);
}

TEST(MLDiskManagerFixture, IdentityEqualityAndTexts) {
    FixtureWorld w("mlreg-identity");
    w.installStandard();
    UUID g = *UUID::fromString("12345678-0000-0000-0000-0000000000AB");
    Identity mounted(g, *w.vol("disk3s5"));
    EXPECT_EQ(mounted.name(), "Macintosh HD - Data");
    EXPECT_EQ(mounted.localizedName(), "Macintosh HD - Data");
    // An APFS volume's media is its container's.
    ASSERT_TRUE(mounted.muid());
    EXPECT_EQ(mounted.muid()->uuidString(), "3C3C3C3C-0000-0000-0000-0000000000DD");
    EXPECT_EQ(mounted.description(),
              "Identity (guid, uuid, muid) = (12345678-0000-0000-0000-0000000000AB, "
              "0C0C0C0C-0000-0000-0000-000000000005, 3C3C3C3C-0000-0000-0000-0000000000DD)");
    EXPECT_EQ(mounted.debugDescription(),
              mounted.description() + ": Name = Macintosh HD - Data, UUID = 0C0C0C0C-0000-0000-0000-000000000005");
    EXPECT_TRUE(mounted == Identity(g, *w.vol("disk3s5")));
    w.setMounted("disk3s5", false);
    Identity unmounted(g, *w.vol("disk3s5"));
    EXPECT_FALSE(unmounted.localizedName());
    EXPECT_TRUE(unmounted.muid());  // still its container's
    EXPECT_FALSE(mounted == unmounted);
    EXPECT_FALSE(mounted == Identity(UUID::random(), *w.vol("disk3s5")));
    Identity bare("", g, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(bare.description(), "Identity (guid, uuid, muid) = (12345678-0000-0000-0000-0000000000AB, , )");
}

TEST(MLDiskManagerFixture, AStoredRegistryIsCheckedAtStartAndRepairedWhenMalformed) {
    struct Case {
        const char* what;
        plist::Value stored;
        size_t entries;
        bool rewritten;
    };
    plist::Value good = plist::Dict{{"AAAAAAAA-0000-0000-0000-000000000001", plist::Value::data("x")}};
    plist::Value mixed = plist::Dict{{"AAAAAAAA-0000-0000-0000-000000000001", plist::Value::data("x")},
                                     {"AAAAAAAA-0000-0000-0000-000000000002", plist::Value("text")}};
    for (const Case& c : {Case{"absent", plist::Value(), 0, true}, Case{"not a dictionary", plist::Value("x"), 0, true},
                          Case{"a value not data", mixed, 0, true}, Case{"well formed", good, 1, false}}) {
        SCOPED_TRACE(c.what);
        World w("mlreg-start");
        if (!c.stored.isNone()) {
            platform::UserDefaults d(MLDiskManager::kApplicationDomain);
            ASSERT_TRUE(d.setObject(c.stored, MLDiskManager::kMapKey).has_value());
        }
        auto& r = w.registry();
        EXPECT_EQ(r.knownVolumes().size(), c.entries);
        EXPECT_TRUE(w.storedMap().isDict());
        EXPECT_EQ(w.storedMap() == c.stored, !c.rewritten);
        if (c.rewritten) EXPECT_EQ(w.storedMap().size(), 0u);
    }
}

TEST(MLDiskManagerFixture, AProgramWithoutBundleIdentifierUsesTheApplicationsDomainThenTheLegacyOne) {
    {
        World w("mlreg-domain-app");
        w.makeDomainFile(MLDiskManager::kLegacyDomain);
        EXPECT_EQ(w.registry().defaults().domain(), MLDiskManager::kApplicationDomain);
        EXPECT_NE(w.log().find("Using registered defaults: com.fennik.Mirrorlark\n"), std::string::npos);
    }
    {
        World w("mlreg-domain-legacy", false);
        w.makeDomainFile(MLDiskManager::kLegacyDomain);
        EXPECT_EQ(w.registry().defaults().domain(), MLDiskManager::kLegacyDomain);
        EXPECT_NE(w.log().find("Using registered defaults: com.fennik.Mirrorlark.legacy"), std::string::npos);
    }
    {
        World w("mlreg-domain-none", false);
        auto& r = w.registry();
        EXPECT_EQ(r.defaults().domain(), platform::UserDefaults::standardDomainName());
        EXPECT_TRUE(r.knownVolumes().empty());
        EXPECT_FALSE(platform::UserDefaults::domainExists(MLDiskManager::kApplicationDomain));
    }
}
