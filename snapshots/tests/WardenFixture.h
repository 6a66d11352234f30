#pragma once
// Test fixtures of the snapshot service: a private service on its own socket
// and configuration, a raw client that speaks the framed protocol without the
// tool, and a throw-away user account.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Plist.h"
#include "platform/base/UniqueFd.h"
#include "snapshots/SnapshotWardenProtocol.h"
#include "tests/support/TestSupport.h"

namespace snaptest {

namespace fs = std::filesystem;

fs::path wardenProgram();
fs::path toolProgram();
fs::path launcherProgram();

// A SnapshotWarden of its own: configuration, allow list and socket in a
// fresh folder that every user may traverse.
class Warden {
public:
    explicit Warden(platform::plist::Dict extraConfig = {});
    ~Warden();
    Warden(const Warden&) = delete;
    Warden& operator=(const Warden&) = delete;

    const fs::path& socket() const { return socket_; }
    const fs::path& config() const { return config_; }
    const fs::path& allowList() const { return allowList_; }
    const fs::path& folder() const { return dir_.path(); }
    pid_t pid() const { return pid_; }
    void setAllowList(const std::string& text);

    // Environment for a process that talks to this service.
    std::vector<std::string> environment() const;

private:
    mltest::TempDir dir_;
    fs::path socket_, config_, allowList_;
    pid_t pid_ = -1;
};

// A stream connection to the service's socket, or an empty descriptor.
platform::UniqueFd connectTo(const fs::path& socket);

// Sends one request value and reads one reply; none when the service closed
// the connection or no reply came within the timeout.
std::optional<platform::plist::Value> rawExchange(const fs::path& socket, const platform::plist::Value& request,
                                                  int timeoutMs = 10000);
// The decoded reply to a request, or the connection error.
std::expected<snapshots::Reply, MLError> rawRequest(const fs::path& socket, const snapshots::Request& request);

// Runs argv with a given environment (no shell) and collects its output.
mltest::CommandResult runWith(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              int timeoutSeconds = 60);

// A system user made for one test and removed after it.
class TestUser {
public:
    TestUser();
    ~TestUser();
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

snapshots::Request request(snapshots::Selector s, const fs::path& volume, std::string name = {},
                           std::string other = {});

}  // namespace snaptest
