// Quitting: the disk session of the volume registry stops and its queue runs
// out before the program leaves main, so a disk that appears afterwards is
// never handled among objects that exit destroys.
#include "app/ui/tests/UiTestSupport.h"
#include "foundation/MLDiskManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using namespace mluitest;
using namespace std::chrono_literals;

namespace {

std::size_t logSize(const fs::path& log) { return fs::exists(log) ? fs::file_size(log) : 0; }

// Whether the registry's session handled the appearance of `bsd` after the
// log had `from` bytes, by its log line (loop devices are reused: an earlier
// line may name the same device).
bool handled(const fs::path& log, const std::string& bsd, std::size_t from) {
    if (!fs::exists(log)) return false;
    std::string text = mltest::readFile(log);
    return std::regex_search(text.substr(std::min(from, text.size())),
                             std::regex("diskPeekCallback - .*device: " + bsd + "( |\\n)"));
}

TEST(Quit, StopsTheDiskSessionBeforeLeaving) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    FreshApplication fresh;
    mltest::TempDir dir("mlui-quit");
    const fs::path log = dir / "log";
    platform::plist::Value cfg(platform::plist::Dict{});
    cfg.set("VolumesRoot", (dir / "Volumes").string());
    cfg.set("LogFile", log.string());
    ASSERT_TRUE(platform::plist::writeFile((dir / "platform.plist").string(), cfg).has_value());
    setenv("MIRRORLARK_PLATFORM", (dir / "platform.plist").c_str(), 1);
    platform::Config::reloadForTesting();
    MLDiskManager::resetSharedInstanceForTesting();
    {
        Launched app;
        ASSERT_TRUE(app.launched);
        auto& controller = app.controller;
        MLDiskManager::sharedInstance().waitForSessionQueue();
        std::this_thread::sleep_for(500ms);
        const std::size_t started = logSize(log);
        mltest::LoopVolume before("ext4", 16, "BeforeQuit");
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!handled(log, before.bsdName(), started) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(handled(log, before.bsdName(), started)) << mltest::readFile(log);

        controller.applicationWillTerminate();
        EXPECT_TRUE(controller.isTerminating());
        const std::size_t stopped = logSize(log);
        mltest::LoopVolume after("ext4", 16, "AfterQuit");
        std::this_thread::sleep_for(2s);
        EXPECT_FALSE(handled(log, after.bsdName(), stopped)) << mltest::readFile(log).substr(stopped);
    }
    MLDiskManager::resetSharedInstanceForTesting();
    unsetenv("MIRRORLARK_PLATFORM");
    platform::Config::reloadForTesting();
}

}  // namespace
