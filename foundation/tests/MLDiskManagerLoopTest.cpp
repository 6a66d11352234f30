// The known-volume registry on real loop volumes: a volume keeps its GUID
// across relabels, remounts and re-attaching its image; the registry outlives
// the process that wrote it; block-level clones never resolve.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/mount.h>

#include <sstream>

#include "foundation/MLDiskManager.h"
#include "foundation/tests/RegistryTestSupport.h"

using namespace registrytest;
using mltest::LoopVolume;

namespace {
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string uniqueLabel(const char* base) { return std::string(base) + std::to_string(getpid() % 100000); }
std::string findmnt(const std::string& device) {
    return trim(mltest::run({"findmnt", "-n", "-o", "TARGET", "--source", device}).out);
}
// Unmounts what a test mounted through the registry before its loop volume goes.
struct UnmountAtEnd {
    std::string device;
    ~UnmountAtEnd() {
        for (int i = 0; i < 4; ++i) {
            std::string at = findmnt(device);
            if (at.empty()) break;
            ::umount2(at.c_str(), MNT_DETACH);
        }
    }
};
std::string bsdOfLoop(const MLDiskVolume::Ptr& v) { return v ? v->bsdName().value_or("?") : "none"; }
// The log lines that name `word`, for failure messages.
std::string linesWith(const std::string& log, const std::string& word) {
    std::string out, line;
    std::istringstream in(log);
    while (std::getline(in, line))
        if (line.find(word) != std::string::npos) out += line + "\n";
    return out;
}
MLDiskVolume::Ptr volumeOf(const LoopVolume& lv) { return MLDiskVolume::initWithBsdName(lv.bsdName()); }
}  // namespace

TEST(MLDiskManagerLoop, AVolumeKeepsItsGUIDAcrossRelabelRemountAndReattach) {
    ML_REQUIRE_ROOT();
    World w("mlreg-loop");
    std::string label = uniqueLabel("MLReg");
    LoopVolume lv("ext4", 32, label);
    UnmountAtEnd guard{lv.device()};
    lv.mount();
    auto& r = w.registry();
    auto g = r.GUIDStringForVolume(*volumeOf(lv));
    ASSERT_TRUE(g);
    std::string uuid = upper(lv.uuid());
    EXPECT_EQ(r.volumeUUIDString(*g), uuid);
    EXPECT_EQ(r.volumeName(*g), label);
    // Written through before the call returned.
    EXPECT_TRUE(w.storedMap().contains(*g));
    ASSERT_TRUE(eventually([&] { return r.observedDisks().count(lv.bsdName()) > 0; }, 60));

    // Relabelled while mounted: the entry follows under the same GUID.
    std::string relabel = uniqueLabel("MLRegNew");
    ASSERT_EQ(mltest::run({"e2label", lv.device(), relabel}).status, 0);
    ASSERT_TRUE(eventually([&] { return r.volumeName(*g) == std::optional(relabel); }, 60)) << w.log();
    EXPECT_EQ(r.GUIDStringForVolume(*volumeOf(lv)), g);
    EXPECT_EQ(r.knownVolumes().size(), 1u);
    EXPECT_EQ(platform::UserDefaults(MLDiskManager::kApplicationDomain).objectForKey(MLDiskManager::kMapKey).size(),
              1u);

    // Unmounted and mounted somewhere else: the same GUID finds it there.
    lv.unmount();
    fs::path elsewhere = w.path() / "elsewhere";
    fs::create_directories(elsewhere);
    lv.mount(false, elsewhere);
    ASSERT_TRUE(eventually([&] {
        auto v = r.volumeForGUIDString(*g);
        return v && v->mountPath() == elsewhere.string();
    }));
    EXPECT_EQ(r.GUIDForVolume(*volumeOf(lv), false)->uuidString(), *g);

    // The image detached: nothing resolves; attached again (perhaps as another
    // device): the same GUID, and the session watches the new device.
    lv.detach();
    ASSERT_TRUE(eventually([&] { return !r.volumeForGUIDString(*g); }));
    lv.attach();
    guard.device = lv.device();
    lv.mount();
    ASSERT_TRUE(eventually([&] { return bsdOfLoop(r.volumeForGUIDString(*g)) == lv.bsdName(); }));
    EXPECT_EQ(r.GUIDStringForVolume(*volumeOf(lv)), g);
    ASSERT_TRUE(eventually([&] { return r.observedDisks().count(lv.bsdName()) > 0; }, 60))
        << linesWith(w.log(), lv.bsdName() + ",");
    EXPECT_EQ(r.observedDisks().at(lv.bsdName()).guid().uuidString(), *g);

    // Unmounted, it can be offered for mounting (an attached image is ejectable);
    // mounting by GUID mounts it under VolumesRoot by its name, through its
    // bookmark and the disk utility.
    lv.unmount();
    auto m = r.mountedVolumeForGUIDString(*g);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, 0);
    auto mounted = r.mountVolumeForGUIDString(*g);
    ASSERT_TRUE(mounted);
    std::string expected = (w.volumesRoot() / relabel).string();
    EXPECT_EQ(mounted->mountPath(), expected);
    EXPECT_EQ(findmnt(lv.device()), expected);
    EXPECT_EQ(bsdOfLoop(*r.mountedVolumeForGUIDString(*g)), lv.bsdName());
    EXPECT_EQ(r.knownVolumes().size(), 1u);
}

TEST(MLDiskManagerLoop, TheRegistrySurvivesTheProcessThatWroteIt) {
    ML_REQUIRE_ROOT();
    World w("mlreg-restart");
    LoopVolume lv("ext4", 32, uniqueLabel("MLRegRs"));
    lv.mount();
    // Another process registers the volume and ends at once, without any clean-up.
    auto child = mltest::run({ML_FOUNDATION_TEST_HELPER, "register-volume", lv.bsdName()});
    ASSERT_EQ(child.status, 0) << child.err;
    std::string g = trim(child.out);
    ASSERT_TRUE(UUID::fromString(g)) << g;
    EXPECT_TRUE(w.storedMap().contains(g));
    // A registry started now reads the stored map and knows the volume.
    auto& r = w.registry();
    EXPECT_EQ(r.GUIDForVolume(*volumeOf(lv), false)->uuidString(), g);
    EXPECT_EQ(bsdOfLoop(r.volumeForGUIDString(g)), lv.bsdName());
    EXPECT_EQ(r.knownVolumes().size(), 1u);
}

TEST(MLDiskManagerLoop, BlockLevelClonesNeverResolveAndTheDumpsShowThem) {
    ML_REQUIRE_ROOT();
    World w("mlreg-clone");
    std::string labelA = uniqueLabel("MLRegA"), labelB = uniqueLabel("MLRegB");
    LoopVolume a("ext4", 32, labelA), b("ext4", 32, labelB);
    UnmountAtEnd guardA{a.device()}, guardB{b.device()};
    a.mount();
    b.mount();
    auto& r = w.registry();
    auto gA = r.GUIDStringForVolume(*volumeOf(a));
    auto gB = r.GUIDStringForVolume(*volumeOf(b));
    ASSERT_TRUE(gA && gB);
    ASSERT_NE(gA, gB);
    ASSERT_TRUE(eventually([&] { return r.observedDisks().count(b.bsdName()) > 0; }, 60));
    std::string uuidA = upper(a.uuid());

    // B is overwritten with a block copy of A, then mounted again: its entry
    // follows it, so two GUIDs now hold A's UUID, and two present volumes have it.
    a.unmount();
    b.unmount();
    auto copy = mltest::run({"dd", "if=" + a.device(), "of=" + b.device(), "bs=1M", "conv=fsync", "status=none"});
    ASSERT_EQ(copy.status, 0) << copy.err;
    ASSERT_EQ(upper(b.uuid()), uuidA);
    a.mount();
    b.mount();
    ASSERT_TRUE(eventually([&] { return r.volumeUUIDString(*gB) == std::optional(uuidA); }, 60)) << w.log();

    EXPECT_FALSE(r.volumeForGUIDString(*gA));
    EXPECT_FALSE(r.volumeForGUIDString(*gB));
    EXPECT_FALSE(r.mountedVolumeForGUIDString(*gA));
    EXPECT_FALSE(r.GUIDForVolume(*volumeOf(a), false));
    EXPECT_FALSE(r.GUIDForVolume(*volumeOf(b), true));  // and no third GUID is made
    EXPECT_EQ(r.knownVolumes().size(), 2u);
    EXPECT_NE(w.log().find("ambiguous volume UUID " + uuidA), std::string::npos);

    // Mounting by either GUID mounts neither clone.
    b.unmount();
    EXPECT_FALSE(r.mountVolumeForGUIDString(*gB));
    EXPECT_EQ(findmnt(b.device()), "");
    EXPECT_NE(w.log().find("not mounting any of them"), std::string::npos);

    std::string dups = r.duplicatesDump();
    EXPECT_EQ(dups, "Duplicate entries found for volume(s):\n  Volume " + uuidA + " “" + labelA +
                        "” is associated with more than one GUID. 2 entries found.\n");
    std::string map = r.guidMapDump();
    EXPECT_NE(map.find(*gA + " " + labelA), std::string::npos) << map;
    EXPECT_NE(map.find(*gB + " " + labelA), std::string::npos) << map;
}
