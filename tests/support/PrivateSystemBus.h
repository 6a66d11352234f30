#pragma once
// A private system bus for one test: a dbus-daemon of the test's own, named
// by DBUS_SYSTEM_BUS_ADDRESS for the test's life (the old value comes back
// afterwards), on which a test serves stand-ins for system services such as
// logind.
#include "platform/Task.h"
#include "tests/support/TestSupport.h"

#include <optional>
#include <string>

namespace mltest {

class PrivateSystemBus {
public:
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;
    // The daemon listens and the address is set.
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

private:
    TempDir dir_{"mltest-systembus"};
    platform::Task daemon_;
    std::string address_;
    std::optional<std::string> old_;
    bool ready_ = false;
};

}  // namespace mltest
