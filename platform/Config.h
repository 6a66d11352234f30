#pragma once
// The platform configuration: where this machine keeps what the stand-ins
// need (system version to answer, volume mount root, disk backend, power
// events, log file, snapshot service socket, extra trusted parents, where
// upgrades come from and the key that signs them).
//
// Read once per process from the plist named by MIRRORLARK_PLATFORM, else
// /etc/mirrorlark/platform.plist, else built-in defaults. A program whose real
// and effective user differ (setuid) never takes the environment variable,
// and ignores TrustedParents.
//
//   const auto& cfg = platform::Config::shared();
//   cfg.volumesRoot();            // "/media" unless configured
//   cfg.raw()["MyKey"]            // keys other components add
#include "platform/Plist.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Config {
public:
    static constexpr const char* kEnvironmentVariable = "MIRRORLARK_PLATFORM";
    static constexpr const char* kSystemFile = "/etc/mirrorlark/platform.plist";

    // The process-wide configuration (loaded on first use).
    static const Config& shared();
    // Loads the configuration again (tests that change MIRRORLARK_PLATFORM or
    // the file). References obtained earlier stay valid but keep old values.
    static const Config& reloadForTesting();

    // A configuration from a dictionary (missing keys take their defaults).
    explicit Config(plist::Value values = {}, std::filesystem::path source = {}, bool setuid = false);
    // What shared() loads: the file chosen by the rules above.
    static Config load();
    // The file load() would read, or nothing when only defaults apply.
    static std::optional<std::filesystem::path> chosenFile();

    std::string systemVersion() const;          // "12.0"
    std::filesystem::path volumesRoot() const;  // "/media"
    // Where the application installs itself from its disk image: the bundle
    // goes to <prefix>/lib/mirrorlark, as `cmake --install` puts it.
    std::filesystem::path installPrefix() const;  // "/usr/local"
    std::string diskBackend() const;              // "linux" or a fixture plist path
    bool usesFixtureDisks() const { return diskBackend() != "linux"; }
    std::filesystem::path powerEventsFile() const;  // "/var/lib/mirrorlark/power-events.plist"
    std::filesystem::path rtcWakeAlarm() const;     // "/sys/class/rtc/rtc0/wakealarm"
    std::optional<std::filesystem::path> logFile() const;
    std::filesystem::path snapshotSocket() const;               // "/run/mirrorlark/SnapshotWarden.sock"
    std::vector<std::filesystem::path> trustedParents() const;  // empty for setuid programs
    // Upgrades: downloads come only over https from this host ("updates.fennik.com"),
    // and install only when their signature verifies against this public key
    // (PEM; none: the bundle's "UpdateSigningKey.pem"); certificates of the
    // update server are checked against the system's authorities, or the
    // ones in this file when it is set.
    std::string updateHost() const;
    std::optional<std::filesystem::path> updatePublicKey() const;
    std::optional<std::filesystem::path> updateCAFile() const;

    // The whole dictionary as read (empty when defaults apply).
    const plist::Value& raw() const { return values_; }
    // A text value of any key, or `def`.
    std::string string(std::string_view key, std::string def = {}) const {
        return values_.getString(key, std::move(def));
    }
    // The file it came from (empty when defaults apply) and why reading it failed, if it did.
    const std::filesystem::path& source() const { return source_; }
    const std::string& loadError() const { return loadError_; }
    bool isSetuid() const { return setuid_; }

private:
    plist::Value values_;
    std::filesystem::path source_;
    std::string loadError_;
    bool setuid_ = false;
};

}  // namespace platform
