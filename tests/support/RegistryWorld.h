#pragma once
// A private world for tests of the volume model and the known-volume registry:
// temporary XDG folders (so the defaults are our own), a platform
// configuration with its own VolumesRoot, log file and disk backend (the Linux
// disks, or a fixture), the build's bundle for the platform tools, and a
// registry made afresh. Everything is put back when the world goes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/MLDiskManager.h"
#include "platform/Bundle.h"
#include "platform/Config.h"
#include "platform/Plist.h"
#include "platform/UserDefaults.h"
#include "platform/disks/Disks.h"
#include "tests/support/TestSupport.h"

namespace mltest {

// Waits (polling) until `done` holds; false when `seconds` pass first.
inline bool eventually(const std::function<bool()>& done, double seconds = 10) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

class RegistryWorld {
public:
    // `logName`: the platform log file inside the world. `appDomainFile`: make
    // the application's preferences file, so that a program without bundle
    // identifier (a test) uses that domain.
    RegistryWorld(const std::string& prefix, const std::string& logName, bool appDomainFile) : dir_(prefix) {
        logFile_ = dir_.path() / logName;
        MLDiskManager::resetSharedInstanceForTesting();
        platform::Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
            std::filesystem::path p = dir_.path() / v;
            std::filesystem::create_directories(p);
            setenv(v, p.c_str(), 1);
        }
        std::filesystem::create_directories(volumesRoot());
        if (appDomainFile) makeDomainFile(MLDiskManager::kApplicationDomain);
        writeConfig("linux");
        platform::UserDefaults::resetStandardForTesting();
    }

    ~RegistryWorld() {
        MLDiskManager::resetSharedInstanceForTesting();
        if (previous_) platform::disks::setBackend(std::move(previous_));
        unsetenv("MIRRORLARK_PLATFORM");
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) unsetenv(v);
        platform::Config::reloadForTesting();
        platform::UserDefaults::resetStandardForTesting();
    }

    RegistryWorld(const RegistryWorld&) = delete;
    RegistryWorld& operator=(const RegistryWorld&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path volumesRoot() const { return dir_.path() / "Volumes"; }
    const std::filesystem::path& logFile() const { return logFile_; }
    std::string log() const { return std::filesystem::exists(logFile_) ? readFile(logFile_) : std::string(); }
    const std::string& configPath() const { return configPath_; }
    // Where useFixture(entries) writes its fixture.
    std::string fixtureFile() const { return (dir_.path() / "disks.plist").string(); }

    void makeDomainFile(const std::string& domain) {
        auto f = platform::UserDefaults::fileForDomain(domain);
        std::filesystem::create_directories(f.parent_path());
        ASSERT_TRUE(
            platform::plist::writeFile(f.string(), platform::plist::Value(platform::plist::Dict{})).has_value());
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
    // The same with a fixture of these disk entries, written to fixtureFile().
    void useFixture(platform::plist::Array entries) {
        platform::plist::Value root;
        root.set("Disks", std::move(entries));
        ASSERT_TRUE(platform::plist::writeFile(fixtureFile(), root).has_value());
        useFixture(fixtureFile());
    }

    MLDiskManager& registry() { return MLDiskManager::sharedInstance(); }

private:
    void writeConfig(const std::string& backend) {
        platform::plist::Value cfg;
        cfg.set("DiskBackend", backend);
        cfg.set("VolumesRoot", volumesRoot().string());
        cfg.set("LogFile", logFile_.string());
        configPath_ = (dir_.path() / "platform.plist").string();
        ASSERT_TRUE(platform::plist::writeFile(configPath_, cfg).has_value());
        setenv("MIRRORLARK_PLATFORM", configPath_.c_str(), 1);
        platform::Config::reloadForTesting();
    }

    TempDir dir_;
    std::filesystem::path logFile_;
    std::string configPath_;
    std::unique_ptr<platform::disks::Backend> previous_;
};

}  // namespace mltest
