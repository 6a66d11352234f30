#pragma once
// Tests of the programs and tool verbs that mount volumes: each test gets a
// private VolumesRoot through its own platform configuration, and whatever is
// still mounted there is detached at the end.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/Config.h"
#include "platform/Plist.h"
#include "tests/support/TestSupport.h"

namespace mltest {

// Output of a tool with its trailing newlines and blanks removed.
inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Where a device is mounted now, "" when it is not.
inline std::string findmnt(const std::string& device) {
    return trimmed(run({"findmnt", "-n", "-o", "TARGET", "--source", device}).out);
}

// A stand-in tool of the built bundle by name ("diskutil", "hdiutil", ...).
inline std::string bundleTool(const std::string& name) {
    return std::string(ML_BUNDLE_DIR) + "/Contents/Platform/bin/" + name;
}

class PrivateVolumesRoot : public ::testing::Test {
protected:
    explicit PrivateVolumesRoot(const std::string& prefix) : dir(prefix) {}

    TempDir dir;
    std::filesystem::path root = dir.path() / "Volumes";

    void SetUp() override {
        std::filesystem::create_directories(root);
        platform::plist::Value cfg;
        cfg.set("VolumesRoot", root.string());
        std::string path = (dir.path() / "platform.plist").string();
        ASSERT_TRUE(platform::plist::writeFile(path, cfg).has_value());
        setenv("MIRRORLARK_PLATFORM", path.c_str(), 1);
        platform::Config::reloadForTesting();
    }
    void TearDown() override {
        unmountAll();
        unsetenv("MIRRORLARK_PLATFORM");
        platform::Config::reloadForTesting();
    }
    void unmountAll() {
        for (const auto& e : std::filesystem::directory_iterator(root)) ::umount2(e.path().c_str(), MNT_DETACH);
    }
};

}  // namespace mltest
