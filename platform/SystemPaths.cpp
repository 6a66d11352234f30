#include "platform/SystemPaths.h"

#include "platform/Bundle.h"
#include "platform/Config.h"
#include "platform/Folders.h"
#include "platform/base/Posix.h"

#include <algorithm>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace platform {

namespace fs = std::filesystem;

const std::vector<std::string>& platformToolNames() {
    static const std::vector<std::string> names = {
        "asr", "bless",     "diskutil", "ditto", "hdiutil",         "installer", "kextload", "kextunload", "launchctl",
        "log", "osascript", "plutil",   "pmset", "system_profiler", "tccutil",   "tmutil",   "xattr"};
    return names;
}

bool isPlatformTool(std::string_view name) {
    const auto& n = platformToolNames();
    return std::find(n.begin(), n.end(), name) != n.end();
}

std::vector<std::pair<std::string, std::string>> readOSRelease(const fs::path& file) {
    std::vector<std::pair<std::string, std::string>> out;
    auto text = readFile(file);
    if (!text) return out;
    for (const std::string& line : splitLines(*text)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == line.npos || line[start] == '#') continue;
        size_t eq = line.find('=', start);
        if (eq == line.npos) continue;
        std::string key = line.substr(start, eq - start);
        std::string raw = line.substr(eq + 1);
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) raw.pop_back();
        std::string value;
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            char q = raw.front();
            for (size_t i = 1; i < raw.size() && raw[i] != q; ++i) {
                if (q == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        } else {
            value = raw;
        }
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

namespace {

std::string osReleaseValue(const std::vector<std::pair<std::string, std::string>>& kv, std::string_view key) {
    for (const auto& [k, v] : kv)
        if (k == key) return v;
    return {};
}

// etc/os-release, else usr/lib/os-release, under root.
std::optional<fs::path> osReleaseFile(const fs::path& root) {
    std::error_code ec;
    for (const char* rel : {"etc/os-release", "usr/lib/os-release"}) {
        fs::path p = root / rel;
        if (fs::exists(p, ec)) return p;
    }
    return std::nullopt;
}

// The build of a system: os-release's BUILD_ID, else its release code name,
// so that it stays apart from the version; VERSION_ID only when it has neither.
std::string buildVersion(const std::vector<std::pair<std::string, std::string>>& kv) {
    for (const char* key : {"BUILD_ID", "VERSION_CODENAME", "VERSION_ID"}) {
        std::string v = osReleaseValue(kv, key);
        if (!v.empty()) return v;
    }
    return {};
}

// The first line of a small regular file under a volume root (at most 64
// bytes are read, so that a link to a device or a huge file costs nothing).
std::string shortFileLine(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return {};
    struct stat st {};
    char buf[64];
    ssize_t n = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd.get(), buf, sizeof buf) : -1;
    if (n <= 0) return {};
    std::string line(buf, size_t(n));
    line.resize(std::min(line.find_first_of("\r\n"), line.size()));
    return line;
}

// The version of the system under `root`: os-release's VERSION_ID, which a
// version needs two components of. Debian keeps only its major version there
// ("12") and the point release in etc/debian_version ("12.5"), taken when it
// is a number of the same major version; any other single component is
// padded ("39" reads as "39.0").
std::string productVersion(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& kv) {
    std::string id = osReleaseValue(kv, "VERSION_ID");
    if (id.empty() || id.find('.') != std::string::npos) return id;
    std::string debian = shortFileLine(root / "etc/debian_version");
    if (debian.starts_with(id + ".") && debian.size() > id.size() + 1 &&
        debian.find_first_not_of("0123456789.") == std::string::npos)
        return debian;
    if (id.find_first_not_of("0123456789") == std::string::npos) return id + ".0";
    return id;
}

plist::Value synthesised(const std::string& productVersion, const std::string& build) {
    return plist::Dict{{"ProductBuildVersion", build}, {"ProductName", "Linux"}, {"ProductVersion", productVersion}};
}

bool isRunningSystemRoot(const fs::path& root) {
    std::error_code ec;
    return fs::equivalent(root, "/", ec);
}

// Writes a synthesised dictionary into the temporary folder under `name`.
std::optional<fs::path> writeSynthesised(const plist::Value& v, const std::string& name) {
    auto dir = folders::temporary();
    if (!dir) return std::nullopt;
    fs::path p = *dir / name;
    if (!plist::writeFile(p, v, plist::Format::XML, 0644)) return std::nullopt;
    return p;
}

}  // namespace

plist::Value systemVersionDictionary() {
    std::string build;
    if (auto f = osReleaseFile("/")) build = buildVersion(readOSRelease(*f));
    return synthesised(Config::shared().systemVersion(), build);
}

std::optional<plist::Value> systemVersionDictionary(const fs::path& volumeRoot) {
    if (isRunningSystemRoot(volumeRoot)) return systemVersionDictionary();
    fs::path own = volumeRoot / fs::path(kSystemVersionPlistPath).relative_path();
    std::error_code ec;
    if (fs::is_regular_file(own, ec)) {
        if (auto v = plist::readFile(own); v && v->isDict()) return *v;
    }
    auto f = osReleaseFile(volumeRoot);
    if (!f) return std::nullopt;
    auto kv = readOSRelease(*f);
    return synthesised(productVersion(volumeRoot, kv), buildVersion(kv));
}

fs::path systemPath(std::string_view macPath) {
    if (macPath == kSystemVersionPlistPath) {
        if (auto p = writeSynthesised(systemVersionDictionary(), "SystemVersion.plist")) return *p;
    }
    return fs::path(macPath);
}

std::optional<fs::path> systemPath(std::string_view macPath, const fs::path& volumeRoot) {
    if (isRunningSystemRoot(volumeRoot)) return systemPath(macPath);
    fs::path own = volumeRoot / fs::path(macPath).relative_path();
    std::error_code ec;
    if (fs::exists(own, ec)) return own;
    if (macPath != kSystemVersionPlistPath) return std::nullopt;
    auto v = systemVersionDictionary(volumeRoot);
    if (!v) return std::nullopt;
    // One file per volume root, so that several volumes can be asked at once.
    size_t h = std::hash<std::string>{}(fs::absolute(volumeRoot, ec).lexically_normal().string());
    return writeSynthesised(*v, fmt::format("SystemVersion-{:016x}.plist", h));
}

fs::path toolPath(std::string_view macPathOrName) {
    std::string name = fs::path(macPathOrName).filename().string();
    if (name.empty()) return fs::path(macPathOrName);
    if (isPlatformTool(name)) {
        const Bundle& b = Bundle::main();
        if (!b.isValid()) return {};
        return b.platformToolsPath() / name;
    }
    for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        fs::path p = fs::path(dir) / name;
        std::error_code ec;
        if (fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0) return p;
    }
    return macPathOrName.starts_with('/') ? fs::path(macPathOrName) : fs::path("/usr/bin") / name;
}

}  // namespace platform
