// The idle-sleep inhibitor against a stand-in logind on a private system bus
// (a dbus-daemon of the test's own), and the no-op where no bus answers.
#include "platform/Power.h"
#include "platform/Task.h"
#include "tests/support/PrivateSystemBus.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// logind's Inhibit: answers the write end of a pipe and keeps the read end,
// whose end of file tells that the inhibitor was released.
struct FakeLogind {
    // Guards args and readEnd, which the server thread writes and the test thread reads.
    std::mutex mutex;
    std::vector<std::string> args;
    int readEnd = -1;

    // A plain C callback for sd-bus; userdata is the FakeLogind pointer given to
    // sd_bus_add_object_vtable.
    static int inhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(userdata);
        const char *what, *who, *why, *mode;
        if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return -errno;
        {
            std::lock_guard lk(self->mutex);
            self->args = {what, who, why, mode};
            self->readEnd = p[0];
        }
        // Appending "h" duplicates the descriptor into the message, so the local write end must be
        // closed afterwards. If it stayed open, the read end would never see end of file.
        int r = sd_bus_reply_method_return(m, "h", p[1]);
        ::close(p[1]);
        return r;
    }
};

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

TEST(Power, InhibitorHeldUntilReleased) {
    if (!mltest::haveTool("dbus-daemon")) GTEST_SKIP() << "needs dbus-daemon";
    mltest::PrivateSystemBus systemBus;
    ASSERT_TRUE(systemBus.ready());

    FakeLogind logind;
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_open_system(&bus), 0);
    sd_bus_slot* slot = nullptr;
    ASSERT_GE(sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       kManager, &logind),
              0);
    // The name is requested after the object is in place, so a client that finds the name also
    // finds Inhibit.
    ASSERT_GE(sd_bus_request_name(bus, "org.freedesktop.login1", 0), 0);
    std::atomic<bool> stop{false};
    // The reply has to come from another thread, because preventIdleSleep is called on this one. A
    // positive result from sd_bus_process means more may be queued, so it is called again at once;
    // otherwise the wait lasts at most 50000 µs, and stop is noticed after about 50 ms.
    std::thread server([&] {
        while (!stop) {
            int r = sd_bus_process(bus, nullptr);
            if (r > 0) continue;
            sd_bus_wait(bus, 50000);
        }
    });

    {
        auto a = platform::Power::preventIdleSleep("Active Scheduled Copies");
        EXPECT_TRUE(a.isActive());
        EXPECT_TRUE(a.holdsInhibitor());
        int readEnd;
        {
            std::lock_guard lk(logind.mutex);
            EXPECT_EQ(logind.args,
                      (std::vector<std::string>{"idle:sleep", "Mirrorlark", "Active Scheduled Copies", "block"}));
            readEnd = logind.readEnd;
        }
        ASSERT_GE(readEnd, 0);
        pollfd p{readEnd, POLLIN, 0};
        // A poll with timeout 0 only looks: 0 means neither data nor hang-up, so some write end is
        // still open.
        EXPECT_EQ(::poll(&p, 1, 0), 0);  // held: no end of file yet
        // Moving hands the inhibitor over without a gap: the source turns inactive, yet the pipe
        // stays open until moved is released.
        platform::Power::Assertion moved = std::move(a);
        EXPECT_FALSE(a.isActive());
        EXPECT_EQ(::poll(&p, 1, 0), 0);
        moved.release();
        EXPECT_FALSE(moved.isActive());
        // The closed write end shows as a hang-up, which poll reports even though only POLLIN was
        // asked for. The 2000 ms allow for the release to take effect.
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        char c;
        EXPECT_EQ(::read(readEnd, &c, 1), 0);  // released: the inhibitor is gone
        ::close(readEnd);
    }
    // The server thread must be joined before the slot and bus are freed, since its loop uses the
    // bus until it ends.
    stop = true;
    server.join();
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
}

TEST(Power, NoBusIsALoggedNoOp) {
    mltest::TempDir dir("mlpower-none");
    const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied because setenv may invalidate the pointer from getenv. The optional keeps an unset
    // variable apart from an empty one, so the end of the test can restore either state.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "nothing-listens").string()).c_str(), 1);
    auto a = platform::Power::preventIdleSleep("Active Scheduled Copies");
    // Without a bus the assertion still counts as active, and only holdsInhibitor tells that
    // nothing blocks sleep. Release then works as in the normal case.
    EXPECT_TRUE(a.isActive());
    EXPECT_FALSE(a.holdsInhibitor());
    a.release();
    EXPECT_FALSE(a.isActive());
    if (saved)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
