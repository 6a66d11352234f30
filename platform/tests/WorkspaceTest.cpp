// The workspace's volume notifications, fed by the disk layer's events of a
// fixture whose state changes: mounted, renamed, unmounted, each posted on
// the main queue with the volume's path; the watch stops with the last
// observer.
#include "platform/Workspace.h"
#include "platform/disks/Disks.h"
#include "platform/disks/Fixture.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace platform;

namespace {

// A missing key gives "-", so it shows in the comparison instead of ending the test. A value that
// is not a std::string makes any_cast throw.
std::string text(const Notification& n, const char* key) {
    auto it = n.userInfo.find(key);
    return it == n.userInfo.end() ? std::string("-") : std::any_cast<std::string>(it->second);
}

TEST(Workspace, PostsMountRenameAndUnmount) {
    mltest::TempDir dir("mlws-fixture");
    const fs::path folder = dir.path() / "Backup";
    // The fixture has a whole disk and one volume on it. The volume starts unmounted and carries
    // the folder that later serves as its mount path.
    plist::Value whole = plist::Dict{{"BSDName", "disk4"}, {"Description", plist::Dict{{disks::kDAMediaWhole, true}}}};
    plist::Value volume = plist::Dict{{"BSDName", "disk4s1"},
                                      {"Description", plist::Dict{{disks::kDAVolumeKind, "ext4"},
                                                                  {disks::kDAVolumeName, "Backup"},
                                                                  {disks::kDAVolumeMountable, true}}},
                                      {"Volume", plist::Dict{{"Directory", folder.string()}}}};
    plist::Value root = plist::Dict{{"Disks", plist::Array{whole, volume}}};
    const std::string fixture = (dir.path() / "disks.plist").string();
    ASSERT_TRUE(plist::writeFile(fixture, root).has_value());
    auto backend = disks::makeFixtureBackend(fixture);
    ASSERT_TRUE(backend.has_value());
    // The backend is shared by the whole process, so the one replaced here is kept and put back at
    // the end.
    auto previous = disks::setBackend(std::move(*backend));

    // The handlers run while this thread drains the main queue, so the list needs no lock.
    std::vector<std::string> seen;
    Workspace ws;
    std::vector<NotificationCenter::Token> tokens;
    for (const char* name : {Workspace::kDidMountNotification, Workspace::kDidUnmountNotification,
                             Workspace::kDidRenameVolumeNotification})
        tokens.push_back(ws.addObserver(name, [&](const Notification& n) {
            seen.push_back(n.name + " " + text(n, Workspace::kVolumeURLKey) + " " +
                           text(n, Workspace::kVolumeLocalizedNameKey));
        }));
    // Handlers do not run by themselves here, so each round drains the main queue and then sleeps
    // 20 ms. It ends as soon as enough entries are in, and after ten seconds at the latest.
    auto waitFor = [&](size_t count) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen.size() < count && std::chrono::steady_clock::now() < until) {
            dispatch::drainMainQueue();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return seen.size() >= count;
    };
    // Each change is awaited before the next is made, so that two changes cannot be taken for one
    // and the order of the entries is fixed.
    ASSERT_TRUE(disks::fixture::setMounted(fixture, "disk4s1", true).has_value());
    ASSERT_TRUE(waitFor(1));
    ASSERT_TRUE(disks::fixture::rename(fixture, "disk4s1", "Backup 2").has_value());
    ASSERT_TRUE(waitFor(2));
    ASSERT_TRUE(disks::fixture::setMounted(fixture, "disk4s1", false).has_value());
    ASSERT_TRUE(waitFor(3));
    // The rename changes the name but not the path, and the unmount still carries both although
    // the volume is no longer mounted by then.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "NSWorkspaceDidMountNotification " + folder.string() + " Backup",
                        "NSWorkspaceDidRenameVolumeNotification " + folder.string() + " Backup 2",
                        "NSWorkspaceDidUnmountNotification " + folder.string() + " Backup 2",
                    }));

    // Without observers nothing is watched, so nothing more arrives.
    for (auto t : tokens) ws.removeObserver(t);
    // The same change that gave the first entry is made again. The wait leaves time for a stray
    // event, and the drain would deliver it, so a count of 3 shows that nothing was posted.
    ASSERT_TRUE(disks::fixture::setMounted(fixture, "disk4s1", true).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    dispatch::drainMainQueue();
    EXPECT_EQ(seen.size(), 3u);
    disks::fixture::setMounted(fixture, "disk4s1", false);
    disks::setBackend(std::move(previous));
}

TEST(Workspace, KnowsWhichProgramsStandForDiskUtility) {
    EXPECT_FALSE(Workspace::programsForApplication("Disk Utility").empty());
    EXPECT_TRUE(Workspace::programsForApplication("No Such Application").empty());
    Workspace ws;
    // An application without known programs is refused with false.
    EXPECT_FALSE(ws.launchApplication("No Such Application"));
}

}  // namespace
