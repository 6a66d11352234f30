#pragma once
// A bundle of the test's own whose Platform/bin holds tool scripts, made the
// main bundle while it lives: a tool the programs run through toolPath (tmutil,
// diskutil, ...) is then the script the test wrote.
#include <filesystem>
#include <string>

#include "platform/Bundle.h"
#include "platform/Plist.h"
#include "tests/support/TestSupport.h"

struct ToolBundle {
    mltest::TempDir dir{"mlvm-bundle"};
    ToolBundle() {
        std::filesystem::create_directories(dir.path() / "Mirrorlark.app/Contents/Platform/bin");
        mltest::writeFile(
            dir.path() / "Mirrorlark.app/Contents/Info.plist",
            platform::plist::toXML(platform::plist::Dict{{"CFBundleIdentifier", "com.fennik.Mirrorlark"}}));
        platform::Bundle::setMainBundlePathForTesting(dir.path() / "Mirrorlark.app");
    }
    ~ToolBundle() { platform::Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR); }
    void tool(const std::string& name, const std::string& script) {
        std::filesystem::path p = path(name);
        mltest::writeFile(p, "#!/bin/sh\n" + script);
        std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec);
    }
    std::filesystem::path path(const std::string& name) const {
        return dir.path() / "Mirrorlark.app/Contents/Platform/bin" / name;
    }
};
