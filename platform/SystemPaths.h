#pragma once
// macOS system files and OS tools, mapped to what stands for them here.
//
// SystemVersion.plist: the running system's is synthesised (ProductName
// "Linux", ProductVersion = Config SystemVersion, ProductBuildVersion from
// /etc/os-release); another volume's is read from the volume when it has one,
// else synthesised from that volume's etc/os-release.
//
// Tools: those Linux has (bash, sh, rm, chown, chmod, awk, grep, tail, cat,
// ls, ps, mount, crontab, ...) resolve to their Linux programs; the macOS-only
// ones (diskutil, hdiutil, tmutil, pmset, launchctl, ...) to the bundle's
// Contents/Platform/bin/<name>.
#include "platform/Plist.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr const char* kSystemVersionPlistPath = "/System/Library/CoreServices/SystemVersion.plist";

// The dictionary of the running system's SystemVersion.plist.
plist::Value systemVersionDictionary();
// The dictionary of the system installed on the volume mounted at `volumeRoot`;
// nothing when the volume has neither SystemVersion.plist nor os-release.
std::optional<plist::Value> systemVersionDictionary(const std::filesystem::path& volumeRoot);

// A readable file for a macOS system path on the running system: for
// SystemVersion.plist a synthesised file in the temporary folder, for other
// paths the path itself.
std::filesystem::path systemPath(std::string_view macPath);
// The same for the system on the volume at `volumeRoot` (nothing when it has no
// such file and none can be synthesised).
std::optional<std::filesystem::path> systemPath(std::string_view macPath, const std::filesystem::path& volumeRoot);

// The key=value pairs of an os-release file (quotes and escapes removed).
std::vector<std::pair<std::string, std::string>> readOSRelease(const std::filesystem::path& file);

// The program to run for a tool named by its macOS path ("/usr/sbin/diskutil")
// or bare name. Linux tools are looked up in /usr/bin, /bin, /usr/sbin, /sbin
// (never through PATH); macOS-only tools map into the main bundle (empty when
// the program runs outside a bundle).
std::filesystem::path toolPath(std::string_view macPathOrName);
// True for the names the bundle's Platform/bin answers for.
bool isPlatformTool(std::string_view name);
const std::vector<std::string>& platformToolNames();

}  // namespace platform
