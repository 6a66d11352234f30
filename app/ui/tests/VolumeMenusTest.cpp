// The source and target menus over real mounted volumes, as root: a
// read-only volume can be a source but no target, and choosing one volume on
// both sides leaves it on the side chosen last.
#include "app/session/settings/MLSessionSettings.h"
#include "app/ui/tests/UiTestSupport.h"
#include "foundation/MLDiskManager.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace mluitest;
using namespace std::chrono_literals;

namespace {

int indexOf(const std::vector<PopupItem>& items, const fs::path& mount) {
    for (size_t i = 0; i < items.size(); ++i)
        if (!items[i].representedPath.empty() && fs::path(items[i].representedPath) == mount) return int(i);
    return -1;
}

TEST(VolumeMenus, OfferTheCandidatesAndKeepSourceAndTargetApart) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    FreshApplication fresh;
    MLDiskManager::resetSharedInstanceForTesting();
    mltest::LoopVolume a("ext4", 32, "PickA");
    mltest::LoopVolume b("ext4", 32, "PickB");
    mltest::LoopVolume locked("ext4", 32, "PickLocked");
    a.mount();
    b.mount();
    locked.mount(true);
    {
        Launched app;
        ASSERT_TRUE(app.launched);
        auto& view = app.view;
        auto& controller = app.controller;
        ASSERT_TRUE(runUntil([&] { return !view.sources.empty(); }, 10s));
        auto d = controller.document();
        ASSERT_TRUE(d);

        const int sourceA = indexOf(view.sources, a.mountPoint());
        ASSERT_GE(sourceA, 0);
        // Name and capacity: "PickA [33.6 MB]".
        EXPECT_TRUE(view.sources[sourceA].title.starts_with("PickA [") && view.sources[sourceA].title.ends_with(" MB]"))
            << view.sources[sourceA].title;
        EXPECT_GE(indexOf(view.sources, locked.mountPoint()), 0);
        EXPECT_EQ(indexOf(view.targets, locked.mountPoint()), -1);  // read-only: no target
        EXPECT_EQ(view.sources.back().title, "Disk Image...");
        EXPECT_TRUE(view.sources.back().enabled);

        controller.selectSource(sourceA);
        ASSERT_TRUE(d->sourceVolume());
        EXPECT_EQ(d->sourceVolume()->name(), "PickA");
        ASSERT_TRUE(runUntil([&] { return view.sourceSelected == indexOf(view.sources, a.mountPoint()); }, 5s));

        controller.selectTarget(indexOf(view.targets, b.mountPoint()));
        ASSERT_TRUE(d->targetVolume());
        EXPECT_EQ(d->targetVolume()->name(), "PickB");
        EXPECT_TRUE(d->sourceVolume());

        // The source chosen as target: it leaves the source side.
        ASSERT_TRUE(runUntil([&] { return view.targetSelected >= 0; }, 5s));
        controller.selectTarget(indexOf(view.targets, a.mountPoint()));
        EXPECT_EQ(d->targetVolume()->name(), "PickA");
        EXPECT_FALSE(d->sourceVolume());
        controller.applicationWillTerminate();
    }
    MLDiskManager::resetSharedInstanceForTesting();
}

}  // namespace

namespace {

// Volumes mounted, relabelled and unmounted while the window is open: the
// workspace tells the controller, and the menus and the settings follow.
TEST(VolumeMenus, FollowMountRenameAndUnmount) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    FreshApplication fresh;
    MLDiskManager::resetSharedInstanceForTesting();
    mltest::LoopVolume a("ext4", 32, "FollowA");
    mltest::LoopVolume b("ext4", 32, "FollowB");
    b.mount();
    {
        Launched app;
        ASSERT_TRUE(app.launched);
        auto& view = app.view;
        auto& controller = app.controller;
        ASSERT_TRUE(runUntil([&] { return indexOf(view.targets, b.mountPoint()) >= 0; }, 10s));
        auto d = controller.document();
        ASSERT_TRUE(d);
        EXPECT_EQ(indexOf(view.sources, a.image()), -1);

        // Mounted: offered on both sides, before "Disk Image...".
        a.mount();
        ASSERT_TRUE(runUntil([&] { return indexOf(view.targets, a.mountPoint()) >= 0; }, 10s));
        EXPECT_GE(indexOf(view.sources, a.mountPoint()), 0);
        EXPECT_EQ(view.targets.back().title, "Disk Image...");
        controller.selectTarget(indexOf(view.targets, a.mountPoint()));
        controller.selectSource(indexOf(view.sources, b.mountPoint()));
        ASSERT_TRUE(d->targetVolume());

        // Relabelled while mounted: the target is the volume under its new name.
        ASSERT_EQ(mltest::run({"e2label", a.device(), "FollowA2"}).status, 0);
        ASSERT_TRUE(runUntil([&] { return d->targetVolume() && d->targetVolume()->name() == "FollowA2"; }, 10s));
        ASSERT_TRUE(runUntil(
            [&] {
                int i = indexOf(view.targets, a.mountPoint());
                return i >= 0 && view.targets[i].title.starts_with("FollowA2 [");
            },
            10s));

        // Unmounted: the target is none, and it leaves the menus.
        const auto gone = a.mountPoint();
        a.unmount();
        ASSERT_TRUE(runUntil([&] { return !d->targetVolume(); }, 10s));
        ASSERT_TRUE(
            runUntil([&] { return indexOf(view.targets, gone) == -1 && indexOf(view.sources, gone) == -1; }, 10s));
        EXPECT_TRUE(d->sourceVolume());

        // While a run holds the menus, a mounted volume is inserted but the
        // selection stays as it was.
        view.setPopupsEnabled(false);
        a.mount();
        ASSERT_TRUE(runUntil([&] { return indexOf(view.sources, a.mountPoint()) >= 0; }, 10s));
        ASSERT_GE(view.sourceSelected, 0);
        EXPECT_EQ(fs::path(view.sources[view.sourceSelected].representedPath), b.mountPoint());
        controller.applicationWillTerminate();
    }
    MLDiskManager::resetSharedInstanceForTesting();
}

}  // namespace
