/*
 * Chooses, reads and caches the platform property list and gives typed access to its keys with
 * built-in defaults. load() asks chosenFile() for a path and wraps the parsed dictionary in a
 * Config; shared() does this on first use and returns the same object until reloadForTesting()
 * puts a new one in its place. Reading problems do not stop the program: they are kept in
 * loadError_ and the defaults apply. gMutex guards the cached list and the current pointer.
 */
#include "platform/Config.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace platform {

namespace {

// Groups are compared as well, so a setgid program counts too.
bool runningSetuid() { return getuid() != geteuid() || getgid() != getegid(); }

std::mutex gMutex;
// Every configuration handed out stays alive, so references survive a reload.
std::vector<std::unique_ptr<Config>>& loaded() {
    static std::vector<std::unique_ptr<Config>> v;
    return v;
}
Config* gCurrent = nullptr;

}  // namespace

// Anything but a dictionary becomes an empty one, so the getters can look up keys without checking
// the type first.
Config::Config(plist::Value values, std::filesystem::path source, bool setuid)
    : values_(values.isDict() ? std::move(values) : plist::Value(plist::Dict{})),
      source_(std::move(source)),
      setuid_(setuid) {}

std::optional<std::filesystem::path> Config::chosenFile() {
    if (!runningSetuid()) {
        const char* env = std::getenv(kEnvironmentVariable);
        // An empty variable counts as unset. The named file is not checked for existence, so a
        // wrong path shows up as a load error and does not fall through to the system file.
        if (env && *env) return std::filesystem::path(env);
    }
    std::error_code ec;
    if (std::filesystem::exists(kSystemFile, ec)) return std::filesystem::path(kSystemFile);
    return std::nullopt;
}

Config Config::load() {
    bool setuid = runningSetuid();
    auto file = chosenFile();
    if (!file) return Config({}, {}, setuid);
    auto v = plist::readFile(*file);
    if (!v) {
        Config c({}, *file, setuid);
        c.loadError_ = v.error().localizedDescription;
        return c;
    }
    // Asked before the move below, after which *v no longer reliably tells what the file held.
    bool isDict = v->isDict();
    Config c(std::move(*v), *file, setuid);
    if (!isDict) c.loadError_ = file->string() + ": not a dictionary";
    return c;
}

const Config& Config::shared() {
    std::lock_guard lock(gMutex);
    if (!gCurrent) {
        loaded().push_back(std::make_unique<Config>(load()));
        gCurrent = loaded().back().get();
    }
    return *gCurrent;
}

const Config& Config::reloadForTesting() {
    std::lock_guard lock(gMutex);
    loaded().push_back(std::make_unique<Config>(load()));
    gCurrent = loaded().back().get();
    return *gCurrent;
}

std::string Config::systemVersion() const { return values_.getString("SystemVersion", "12.0"); }
std::filesystem::path Config::volumesRoot() const { return values_.getString("VolumesRoot", "/media"); }
std::filesystem::path Config::installPrefix() const { return values_.getString("InstallPrefix", "/usr/local"); }
std::string Config::diskBackend() const {
    std::string b = values_.getString("DiskBackend", "linux");
    // A key that is present but empty means "linux" too, so usesFixtureDisks() stays false for it.
    return b.empty() ? "linux" : b;
}
std::filesystem::path Config::powerEventsFile() const {
    return values_.getString("PowerEventsFile", "/var/lib/mirrorlark/power-events.plist");
}
std::filesystem::path Config::rtcWakeAlarm() const {
    return values_.getString("RTCWakeAlarm", "/sys/class/rtc/rtc0/wakealarm");
}
std::optional<std::filesystem::path> Config::logFile() const {
    std::string f = values_.getString("LogFile");
    if (f.empty()) return std::nullopt;
    return std::filesystem::path(f);
}
std::filesystem::path Config::snapshotSocket() const {
    return values_.getString("SnapshotSocket", "/run/mirrorlark/SnapshotWarden.sock");
}
std::vector<std::filesystem::path> Config::trustedParents() const {
    std::vector<std::filesystem::path> out;
    if (setuid_) return out;
    // A key that is missing or not an array gives an empty list; entries that are empty or not
    // text are skipped without rejecting the others.
    for (const auto& v : values_["TrustedParents"].isArray() ? values_["TrustedParents"].asArray() : plist::Array{})
        if (v.isString() && !v.asString().empty()) out.emplace_back(v.asString());
    return out;
}
std::string Config::updateHost() const { return values_.getString("UpdateHost", "updates.fennik.com"); }
std::optional<std::filesystem::path> Config::updatePublicKey() const {
    std::string p = values_.getString("UpdatePublicKey");
    if (p.empty()) return std::nullopt;
    return p;
}
std::optional<std::filesystem::path> Config::updateCAFile() const {
    std::string p = values_.getString("UpdateCAFile");
    if (p.empty()) return std::nullopt;
    return p;
}

}  // namespace platform
