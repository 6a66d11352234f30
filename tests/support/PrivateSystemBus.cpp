/*
 * Starts a dbus-daemon on a socket in a temporary folder and points DBUS_SYSTEM_BUS_ADDRESS at it
 * until destruction. The variable belongs to the whole process, so overlapping objects must go in
 * reverse order of creation for the first value to return.
 */
#include "tests/support/PrivateSystemBus.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace mltest {

PrivateSystemBus::PrivateSystemBus()
    : daemon_("dbus-daemon", {"--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"}) {
    namespace fs = std::filesystem;
    const fs::path socket = dir_ / "system_bus_socket";
    // Anyone may own and call anything: the bus is the test's alone.
    writeFile(dir_ / "bus.conf", "<busconfig><type>system</type><listen>unix:path=" + socket.string() +
                                     "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                     "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                                     "<allow receive_sender=\"*\"/></policy></busconfig>\n");
    // old_ stays without a value when the variable was unset, so the destructor can tell unset
    // from empty.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    address_ = "unix:path=" + socket.string();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    // Each early return leaves ready_ false, though the address is already set.
    if (!haveTool("dbus-daemon")) return;
    daemon_.setStandardOutput(platform::Task::Stream::Null);
    daemon_.setStandardError(platform::Task::Stream::Null);
    if (!daemon_.launch()) return;
    // Waits for the socket for at most 500 steps of 10 ms, five seconds.
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ready_ = fs::exists(socket);
}

PrivateSystemBus::~PrivateSystemBus() {
    if (old_)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (daemon_.isRunning()) daemon_.sendSignal(SIGTERM);
    daemon_.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

}  // namespace mltest
