/*
 * Locates the .app folder that surrounds a program and answers path and property-list queries
 * about it. bundlePathForExecutable() works from where an executable sits; main() feeds it the
 * running program's own path, builds a Bundle from the result and keeps it. The constructor reads
 * both property lists up front, so later key lookups use those dictionaries in memory, while the
 * resource and executable searches go to the disk when called. gMutex guards the list of bundles
 * and the pointer to the current one, which a test can redirect.
 */
#include "platform/Bundle.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::mutex gMutex;
// Bundles handed out stay alive, so references survive a change for tests.
std::vector<std::unique_ptr<Bundle>>& bundles() {
    static std::vector<std::unique_ptr<Bundle>> v;
    return v;
}
Bundle* gMain = nullptr;

// The regular-file test is needed because access() with X_OK also succeeds for a folder that may
// be searched.
bool isExecutableFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

// A name of one path component: no separators, not "." or "..".
bool plainName(std::string_view n) { return !n.empty() && n != "." && n != ".." && n.find('/') == n.npos; }

}  // namespace

Bundle::Bundle(fs::path bundlePath) : path_(std::move(bundlePath)) {
    std::error_code ec;
    // Validity needs only the file's presence: an Info.plist that does not parse to a dictionary
    // gives a valid bundle with an empty info_.
    valid_ = fs::is_regular_file(contentsPath() / "Info.plist", ec);
    if (auto v = plist::readFile(contentsPath() / "Info.plist"); v && v->isDict()) info_ = std::move(*v);
    if (auto v = plist::readFile(contentsPath() / "version.plist"); v && v->isDict()) version_ = std::move(*v);
}

fs::path Bundle::runningExecutable() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

std::optional<fs::path> Bundle::bundlePathForExecutable(const fs::path& exe) {
    std::error_code ec;
    // Symbolic links are resolved first, so a link elsewhere that points into Contents/MacOS still
    // leads to the bundle.
    fs::path real = fs::weakly_canonical(exe, ec);
    if (ec) real = exe;
    fs::path dir = real.parent_path();
    fs::path contents;
    std::string place = dir.filename().string();
    // For /opt/A.app/Contents/Platform/bin/t the folder is "bin" under "Platform", so two steps up
    // give Contents and the result is /opt/A.app. The other three folders sit one step below
    // Contents.
    if (place == "MacOS" || place == "Helpers" || place == "XPCServices")
        contents = dir.parent_path();
    else if (place == "bin" && dir.parent_path().filename() == "Platform")
        contents = dir.parent_path().parent_path();
    else
        return std::nullopt;
    if (contents.filename() != "Contents") return std::nullopt;
    if (!fs::is_regular_file(contents / "Info.plist", ec)) return std::nullopt;
    return contents.parent_path();
}

const Bundle& Bundle::main() {
    std::lock_guard lock(gMutex);
    if (!gMain) {
        auto path = bundlePathForExecutable(runningExecutable());
        // Outside a bundle a default, invalid Bundle is stored too, so the search is not repeated.
        bundles().push_back(path ? std::make_unique<Bundle>(*path) : std::make_unique<Bundle>());
        gMain = bundles().back().get();
    }
    return *gMain;
}

void Bundle::setMainBundlePathForTesting(const fs::path& bundlePath) {
    std::lock_guard lock(gMutex);
    bundles().push_back(std::make_unique<Bundle>(bundlePath));
    gMain = bundles().back().get();
}

std::string Bundle::programBundleIdentifier() {
    fs::path exe = runningExecutable();
    if (exe.parent_path().filename() != "MacOS") return {};
    auto path = bundlePathForExecutable(exe);
    if (!path) return {};
    // Built afresh instead of taken from main(), so a path set for tests does not change the
    // identity reported.
    return Bundle(*path).bundleIdentifier();
}

fs::path Bundle::executablePath() const { return macOSPath() / info_.getString("CFBundleExecutable", "Mirrorlark"); }

bool Bundle::isInstalled() const {
    fs::path parent = path_.parent_path();
    return parent.filename() == "mirrorlark" && parent.parent_path().filename() == "lib";
}

std::optional<fs::path> Bundle::pathForResource(std::string_view name, std::string_view type,
                                                std::string_view subdirectory) const {
    if (!valid_ || name.empty()) return std::nullopt;
    std::string file(name);
    // The dot in the type is optional: "Notes" with "txt" or ".txt" gives Notes.txt.
    if (!type.empty()) file += "." + std::string(type.front() == '.' ? type.substr(1) : type);
    fs::path p = resourcePath();
    if (!subdirectory.empty()) p /= fs::path(subdirectory).relative_path();
    p /= fs::path(file).relative_path();
    // Only what lies inside Resources.
    std::string rel = p.lexically_relative(resourcePath()).string();
    if (rel.empty() || rel == ".." || rel.starts_with("../")) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::nullopt;
    return p;
}

std::vector<fs::path> Bundle::pathsForResourcesOfType(std::string_view type, std::string_view subdirectory) const {
    std::vector<fs::path> out;
    if (!valid_) return out;
    fs::path dir = resourcePath();
    if (!subdirectory.empty()) dir /= fs::path(subdirectory).relative_path();
    std::string suffix = type.empty() ? std::string() : "." + std::string(type.front() == '.' ? type.substr(1) : type);
    std::error_code ec;
    // A folder that cannot be opened sets ec and gives an empty result; an error midway keeps what
    // was found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        // The name must be longer than the suffix, so a file called just ".txt" is not listed for
        // type "txt".
        if (suffix.empty() || (n.size() > suffix.size() && n.ends_with(suffix))) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<fs::path> Bundle::pathForAuxiliaryExecutable(std::string_view name) const {
    if (!valid_ || !plainName(name)) return std::nullopt;
    for (const fs::path& dir : {macOSPath(), helpersPath(), xpcServicesPath(), platformToolsPath()}) {
        fs::path p = dir / std::string(name);
        if (isExecutableFile(p)) return p;
    }
    return std::nullopt;
}

}  // namespace platform
