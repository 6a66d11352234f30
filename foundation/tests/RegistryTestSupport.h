#pragma once
// A private world for known-volume registry tests: a bundle for the platform
// tools, temporary XDG folders (so the defaults are our own), a platform
// configuration with its own VolumesRoot, log file and disk backend, and a
// registry made afresh for each test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "foundation/MLDiskManager.h"
#include "platform/Bundle.h"
#include "platform/Config.h"
#include "platform/Plist.h"
#include "platform/UserDefaults.h"
#include "platform/disks/Disks.h"
#include "tests/support/TestSupport.h"

namespace registrytest {

namespace fs = std::filesystem;
namespace plist = platform::plist;

// Waits (polling) until `done` holds; false when `seconds` pass first.
inline bool eventually(const std::function<bool()>& done, double seconds = 10) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

class World {
public:
    // `fixture`: the path of a disk fixture, or empty for the Linux backend.
    // `appDomainFile`: make the application's preferences file, so that a
    // program without bundle identifier (this test) uses that domain.
    explicit World(const std::string& prefix, bool appDomainFile = true) : dir_(prefix) {
        MLDiskManager::resetSharedInstanceForTesting();
        platform::Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
            fs::path p = dir_.path() / v;
            fs::create_directories(p);
            setenv(v, p.c_str(), 1);
        }
        fs::create_directories(volumesRoot());
        if (appDomainFile) makeDomainFile(MLDiskManager::kApplicationDomain);
        writeConfig("linux");
        platform::UserDefaults::resetStandardForTesting();
    }

    ~World() {
        MLDiskManager::resetSharedInstanceForTesting();
        if (previous_) platform::disks::setBackend(std::move(previous_));
        unsetenv("MIRRORLARK_PLATFORM");
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) unsetenv(v);
        platform::Config::reloadForTesting();
        platform::UserDefaults::resetStandardForTesting();
    }

    const fs::path& path() const { return dir_.path(); }
    fs::path volumesRoot() const { return dir_.path() / "Volumes"; }
    fs::path logFile() const { return dir_.path() / "registry.log"; }
    std::string log() const { return fs::exists(logFile()) ? mltest::readFile(logFile()) : std::string(); }
    const std::string& configPath() const { return configPath_; }

    void makeDomainFile(const std::string& domain) {
        auto f = platform::UserDefaults::fileForDomain(domain);
        fs::create_directories(f.parent_path());
        ASSERT_TRUE(plist::writeFile(f.string(), plist::Value(plist::Dict{})).has_value());
    }

    // Uses the fixture at `fixturePath` as the disk backend of this process and
    // of the tools it starts.
    void useFixture(const std::string& fixturePath) {
        writeConfig(fixturePath);
        auto b = platform::disks::makeFixtureBackend(fixturePath);
        ASSERT_TRUE(b.has_value()) << b.error().describe();
        auto old = platform::disks::setBackend(std::move(*b));
        if (!previous_) previous_ = std::move(old);
    }

    MLDiskManager& registry() { return MLDiskManager::sharedInstance(); }

    // The stored map as a fresh reader of the application's domain sees it.
    plist::Value storedMap() const {
        platform::UserDefaults d(MLDiskManager::kApplicationDomain);
        return d.objectForKey(MLDiskManager::kMapKey);
    }

private:
    void writeConfig(const std::string& backend) {
        plist::Value cfg;
        cfg.set("DiskBackend", backend);
        cfg.set("VolumesRoot", volumesRoot().string());
        cfg.set("LogFile", logFile().string());
        configPath_ = (dir_.path() / "platform.plist").string();
        ASSERT_TRUE(plist::writeFile(configPath_, cfg).has_value());
        setenv("MIRRORLARK_PLATFORM", configPath_.c_str(), 1);
        platform::Config::reloadForTesting();
    }

    mltest::TempDir dir_;
    std::string configPath_;
    std::unique_ptr<platform::disks::Backend> previous_;
};

}  // namespace registrytest
