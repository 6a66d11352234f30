// User notifications reach a notification server on a private session bus
// (dbus-run-session with a server of our own); without a server nothing is
// delivered and nothing fails.
#include "app/ui/tests/UiTestSupport.h"
#include "foundation/MLNotificationDelegate.h"
#include "platform/Task.h"
#include "platform/UserNotifications.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace mluitest;
using namespace std::chrono_literals;

namespace {

TEST(UserNotifications, ReachTheServerOnThePrivateBus) {
    if (!mltest::haveTool("dbus-run-session")) GTEST_SKIP() << "needs dbus-run-session";
    FreshApplication fresh;
    PrivateNotificationBus bus(2);
    ASSERT_TRUE(bus.ready());
    auto& delivered = MLNotificationDelegate::sharedInstance().delivered();
    // The delegate is shared by the whole process, so permits left by earlier deliveries are
    // drained first; otherwise the two waits below could succeed before this test's notifications
    // arrive.
    while (delivered.try_acquire()) {}
    MainController controller;
    controller.sendNotification("Copy Succeeded", "Copy Succeeded", "“Studio” was copied to “Backup”.", false);
    controller.sendNotification("Copy Failed", "Copy Failed", "The copy stopped.", true);
    // Delivered means the server answered with an id; both are counted.
    EXPECT_TRUE(delivered.try_acquire_for(10s));
    EXPECT_TRUE(delivered.try_acquire_for(10s));
    // Read only after both waits, when the server has answered both calls; an earlier read could
    // find one record or none.
    auto got = bus.received();
    ASSERT_EQ(got.size(), 2u);
    // The tab-separated fields follow the desktop Notify call: application, replaced id 0, icon,
    // summary, body, actions (empty), hints and timeout -1, which leaves the duration to the
    // server.
    EXPECT_EQ(got[0],
              "Mirrorlark\t0\tmirrorlark\tCopy Succeeded\t“Studio” was copied to “Backup”.\t\t"
              "desktop-entry=mirrorlark\t-1");
    EXPECT_EQ(got[1], "Mirrorlark\t0\tmirrorlark\tCopy Failed\tThe copy stopped.\t\tdesktop-entry=mirrorlark\t-1");
}

TEST(UserNotifications, WithoutAServerNothingIsDelivered) {
    mltest::TempDir dir("mlui-nobus");
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    // Nothing listens at a path in a new temporary directory, so the post cannot reach the real
    // session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "none").string()).c_str(), 1);
    auto id = platform::postUserNotification({"Mirrorlark", "Copy Failed", "x", "", ""}, 2s);
    EXPECT_FALSE(id);
    if (saved)
        setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
