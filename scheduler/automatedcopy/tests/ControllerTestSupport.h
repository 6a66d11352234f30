#pragma once
// Fixtures of the controller's tests: a private session bus, a disk fixture
// installed as this process's backend, settings packages, and a bundle of
// their own in which the stand-in application is Contents/MacOS/Mirrorlark
// beside the controller in Contents/Helpers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Config.h"
#include "platform/Plist.h"
#include "platform/Task.h"
#include "platform/disks/Disks.h"
#include "tests/support/TestSupport.h"

namespace controllertest {

namespace fs = std::filesystem;
namespace plist = platform::plist;
using namespace std::chrono_literals;

// A dbus-daemon of the session type for this test only; while it lives the
// process's DBUS_SESSION_BUS_ADDRESS names it.
class PrivateSessionBus {
public:
    PrivateSessionBus() {
        fs::path socket = dir_ / "bus";
        address_ = "unix:path=" + socket.string();
        mltest::writeFile(dir_ / "bus.conf", "<busconfig><type>session</type><listen>" + address_ +
                                                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                                 "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                                                 "<allow receive_sender=\"*\"/></policy></busconfig>\n");
        daemon_.setLaunchPath("dbus-daemon");
        daemon_.setArguments({"--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"});
        daemon_.setStandardOutput(platform::Task::Stream::Null);
        daemon_.setStandardError(platform::Task::Stream::Null);
        if (!daemon_.launch()) return;
        for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = old;
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PrivateSessionBus() {
        for (auto& t : servers_)
            if (t->isRunning()) t->sendSignal(SIGKILL);
        if (old_)
            setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        daemon_.sendSignal(SIGTERM);
        daemon_.waitUntil(std::chrono::steady_clock::now() + 5s);
    }
    bool ready() const { return fs::exists(dir_ / "bus"); }
    const std::string& address() const { return address_; }

    // A notification server on the bus; its record holds one line per
    // notification: application, icon, title, body (TAB-separated).
    fs::path startNotificationServer() {
        fs::path rec = dir_ / "notifications";
        auto t = std::make_unique<platform::Task>(ML_FAKE_MIRRORLARK,
                                                  std::vector<std::string>{"--notifications", rec.string()});
        t->setStandardOutput(platform::Task::Stream::Null);
        EXPECT_TRUE(t->launch());
        for (int i = 0; i < 500 && !fs::exists(rec); ++i) std::this_thread::sleep_for(10ms);
        servers_.push_back(std::move(t));
        return rec;
    }
    // Keeps a process of the test's (ended with the bus).
    void adopt(std::unique_ptr<platform::Task> t) { servers_.push_back(std::move(t)); }

private:
    mltest::TempDir dir_{"mlctl-bus"};
    platform::Task daemon_;
    std::string address_;
    std::optional<std::string> old_;
    std::vector<std::unique_ptr<platform::Task>> servers_;
};

// Lines of a record file (none when it does not exist).
inline std::vector<std::string> lines(const fs::path& p) {
    if (!fs::exists(p)) return {};
    return platform::Task::lines(mltest::readFile(p), true);
}

// A settings package with the session settings given.
inline fs::path makePackage(const fs::path& folder, const std::string& name, const plist::Value& settings) {
    fs::path p = folder / (name + ".mlsp");
    fs::create_directories(p);
    EXPECT_TRUE(plist::writeFile(p / "Session Settings.mlss", settings).has_value());
    return p;
}

inline plist::Value names(const std::string& source, const std::string& target) {
    plist::Value v = plist::Dict{};
    if (!source.empty()) v.set("MLsourceVolumeName", source);
    if (!target.empty()) v.set("MLtargetVolumeName", target);
    return v;
}

// A bundle of the test's own: the stand-in application as its executable,
// the controller in Helpers, the stand-in tools of the build's bundle.
class TestBundle {
public:
    explicit TestBundle(const fs::path& at) : path_(at / "Mirrorlark.app") {
        fs::path contents = path_ / "Contents";
        fs::create_directories(contents / "MacOS");
        fs::create_directories(contents / "Helpers");
        fs::copy_file(fs::path(ML_BUNDLE_DIR) / "Contents/Info.plist", contents / "Info.plist");
        fs::copy_file(ML_FAKE_MIRRORLARK, contents / "MacOS/Mirrorlark");
        fs::copy_file(ML_CONTROLLER, contents / "Helpers/mlautomatedcopycontroller");
        fs::create_directory_symlink(fs::path(ML_BUNDLE_DIR) / "Contents/Platform", contents / "Platform");
    }
    const fs::path& path() const { return path_; }
    fs::path controller() const { return path_ / "Contents/Helpers/mlautomatedcopycontroller"; }
    fs::path application() const { return path_ / "Contents/MacOS/Mirrorlark"; }

private:
    fs::path path_;
};

// A disk fixture as the backend of this process and, through the platform
// configuration, of every program it starts.
class FixtureDisks {
public:
    FixtureDisks(const fs::path& dir, plist::Array entries) {
        plist::Value root;
        root.set("Disks", std::move(entries));
        fixture_ = (dir / "disks.plist").string();
        EXPECT_TRUE(plist::writeFile(fixture_, root).has_value());
        plist::Value cfg;
        cfg.set("DiskBackend", fixture_);
        cfg.set("VolumesRoot", (dir / "Volumes").string());
        cfg.set("LogFile", (dir / "log.txt").string());
        config_ = (dir / "platform.plist").string();
        EXPECT_TRUE(plist::writeFile(config_, cfg).has_value());
        setenv("MIRRORLARK_PLATFORM", config_.c_str(), 1);
        platform::Config::reloadForTesting();
        auto b = platform::disks::makeFixtureBackend(fixture_);
        EXPECT_TRUE(b.has_value());
        if (b) previous_ = platform::disks::setBackend(std::move(*b));
    }
    ~FixtureDisks() {
        if (previous_) platform::disks::setBackend(std::move(previous_));
        unsetenv("MIRRORLARK_PLATFORM");
        platform::Config::reloadForTesting();
    }
    const std::string& fixture() const { return fixture_; }

private:
    std::string fixture_, config_;
    std::unique_ptr<platform::disks::Backend> previous_;
};

// One fixture volume on a real folder: a whole disk "diskN" and its volume "diskNs1".
inline void addVolume(plist::Array& entries, const fs::path& dir, int unit, const std::string& name, bool mounted,
                      const std::string& passphrase = {}) {
    std::string whole = "disk" + std::to_string(unit);
    plist::Value w;
    w.set("BSDName", whole);
    plist::Value wd;
    wd.set("DAMediaWhole", true);
    w.set("Description", wd);
    entries.push_back(w);
    plist::Value v;
    v.set("BSDName", whole + "s1");
    plist::Value d;
    d.set("DAVolumeKind", "apfs");
    d.set("DAVolumeName", name);
    char uuid[64];
    std::snprintf(uuid, sizeof uuid, "0B9E6F7A-1C2D-4E5F-8A9B-0C1D2E3F4A%02d", unit);
    d.set("DAVolumeUUID", std::string(uuid));
    d.set("DAVolumeMountable", true);
    fs::path folder = dir / "Volumes" / (name + " " + std::to_string(unit));
    if (mounted) {
        fs::create_directories(folder);
        d.set("DAVolumePath", folder.string());
    }
    v.set("Description", d);
    plist::Value vol;
    vol.set("Directory", folder.string());
    if (!passphrase.empty()) {
        vol.set("Passphrase", passphrase);
        plist::Value media;
        media.set("Encrypted", true);
        v.set("Media", media);
    }
    v.set("Volume", vol);
    entries.push_back(v);
}

}  // namespace controllertest
