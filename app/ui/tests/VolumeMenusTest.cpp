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
        EXPECT_FALSE(view.sources.back().enabled);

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
