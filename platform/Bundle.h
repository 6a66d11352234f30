#pragma once
// The application bundle, in the macOS layout:
//   Mirrorlark.app/Contents/{Info.plist, version.plist, MacOS/, Helpers/,
//                            XPCServices/, Resources/, Platform/bin/}
// The running program finds it from /proc/self/exe: a program in
// Contents/MacOS, Contents/Helpers, Contents/XPCServices or
// Contents/Platform/bin belongs to the bundle around it (in the build tree,
// build/Mirrorlark.app; installed, <prefix>/lib/mirrorlark/Mirrorlark.app).
//
//   const auto& b = platform::Bundle::main();
//   b.pathForResource("Transcripts", "", "")        // Contents/Resources/Transcripts
//   b.pathForAuxiliaryExecutable("MLCopy")           // Contents/MacOS/MLCopy
//   b.infoDictionary()["CFBundleIdentifier"].asString()
//
// Test programs live outside the bundle; they call
// Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR).
#include "platform/Plist.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Bundle {
public:
    // The bundle of the running program (not valid when it runs outside one).
    static const Bundle& main();
    static void setMainBundlePathForTesting(const std::filesystem::path& bundlePath);
    // The bundle an executable at `exe` belongs to, by the layout above.
    static std::optional<std::filesystem::path> bundlePathForExecutable(const std::filesystem::path& exe);
    // The running program's own file (/proc/self/exe).
    static std::filesystem::path runningExecutable();
    // The bundle identifier the running program answers as its own: the
    // bundle's when the program sits in Contents/MacOS (the application and
    // its main-area tools), "" for programs elsewhere (helpers, tests).
    static std::string programBundleIdentifier();

    Bundle() = default;  // not valid
    explicit Bundle(std::filesystem::path bundlePath);

    bool isValid() const { return valid_; }
    const std::filesystem::path& bundlePath() const { return path_; }
    std::filesystem::path contentsPath() const { return path_ / "Contents"; }
    std::filesystem::path macOSPath() const { return contentsPath() / "MacOS"; }
    std::filesystem::path helpersPath() const { return contentsPath() / "Helpers"; }
    std::filesystem::path xpcServicesPath() const { return contentsPath() / "XPCServices"; }
    std::filesystem::path platformToolsPath() const { return contentsPath() / "Platform" / "bin"; }
    std::filesystem::path resourcePath() const { return contentsPath() / "Resources"; }
    // Contents/MacOS/<CFBundleExecutable>.
    std::filesystem::path executablePath() const;
    // True for the installed layout (<prefix>/lib/mirrorlark/Mirrorlark.app).
    bool isInstalled() const;

    // Contents/Info.plist and Contents/version.plist (empty dictionaries when missing).
    const plist::Value& infoDictionary() const { return info_; }
    const plist::Value& versionDictionary() const { return version_; }
    const plist::Value& objectForInfoDictionaryKey(std::string_view key) const { return info_[key]; }
    std::string bundleIdentifier() const { return info_.getString("CFBundleIdentifier"); }
    std::string shortVersionString() const { return info_.getString("CFBundleShortVersionString"); }
    std::string bundleVersion() const { return info_.getString("CFBundleVersion"); }

    // Resources/<subdirectory>/<name>[.<type>] when it exists.
    std::optional<std::filesystem::path> pathForResource(std::string_view name, std::string_view type = {},
                                                         std::string_view subdirectory = {}) const;
    // Every Resources/<subdirectory>/*.<type> (every entry when type is empty), sorted.
    std::vector<std::filesystem::path> pathsForResourcesOfType(std::string_view type,
                                                               std::string_view subdirectory = {}) const;
    // An executable of the bundle by name: MacOS/, Helpers/, XPCServices/, Platform/bin/ in this order.
    std::optional<std::filesystem::path> pathForAuxiliaryExecutable(std::string_view name) const;

private:
    std::filesystem::path path_;
    plist::Value info_ = plist::Dict{};
    plist::Value version_ = plist::Dict{};
    bool valid_ = false;
};

}  // namespace platform
