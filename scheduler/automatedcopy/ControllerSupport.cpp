/*
 * Holds the helpers the controller's other code leans on: the program name used in messages, the
 * error printer, the log, the parsing of the settings argument and the reading of property lists.
 * The lookups build on one another, from sessionSettingsText() through settingsPackageValue() to
 * propertyListValue(), and any failure on the way gives nothing instead of an error. The program
 * name is the only state that changes; setProgramName() replaces it.
 */
#include "scheduler/automatedcopy/ControllerSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/base/Posix.h"

namespace automatedcopy {

namespace fs = std::filesystem;

namespace {
std::string& programNameStorage() {
    static std::string name = "mlautomatedcopycontroller";
    return name;
}

// -1 marks a character that is no hex digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters that never stand unescaped in a URL.
bool forbiddenInURL(unsigned char c) { return c <= 0x20 || c >= 0x7f || std::strchr("\"<>\\^`{|}", c) != nullptr; }
}  // namespace

const std::string& programName() { return programNameStorage(); }

// "/opt/bin/copyctl" becomes "copyctl"; trailing slashes go first, since the cut at the last slash
// would otherwise leave nothing.
void setProgramName(std::string_view argument0) {
    std::string s(argument0);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    auto slash = s.rfind('/');
    programNameStorage() = slash == std::string::npos ? s : s.substr(slash + 1);
}

const Log& controllerLog() {
    static const Log log = LogFactory::helper("mlautomatedcopycontroller");
    return log;
}

void printSystemError(const std::string& text) {
    // Saved first because the output calls may change errno, and put back at the end so that a
    // caller can print a second message for the same error.
    int err = errno;
    std::fprintf(stderr, "%s: %s\n", text.c_str(), std::strerror(err));
    std::fflush(stderr);
    errno = err;
}

std::optional<fs::path> settingsArgumentPath(std::string_view argument) {
    constexpr std::string_view scheme = "file://";
    if (argument.substr(0, scheme.size()) != scheme) {
        std::error_code ec;
        fs::path p = fs::absolute(fs::path(std::string(argument)), ec);
        if (ec) return std::nullopt;
        return p;
    }
    std::string_view rest = argument.substr(scheme.size());
    // The host part: none, or this machine by name.
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    std::string_view encoded = rest.substr(slash);
    // A query or fragment is no part of a file's path.
    if (auto cut = encoded.find_first_of("?#"); cut != std::string_view::npos) encoded = encoded.substr(0, cut);
    std::string path;
    for (size_t i = 0; i < encoded.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(encoded[i]);
        if (forbiddenInURL(c)) return std::nullopt;
        if (c != '%') {
            path += static_cast<char>(c);
            continue;
        }
        // Both hex digits must lie inside the text, so a trailing "%4" is refused.
        if (i + 2 >= encoded.size()) return std::nullopt;
        int hi = hexValue(encoded[i + 1]), lo = hexValue(encoded[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "%41" this is 4 * 16 + 1 = 65, the letter A.
        char decoded = static_cast<char>(hi * 16 + lo);
        // A zero byte would end the path early in every system call that takes a C string.
        if (decoded == '\0') return std::nullopt;
        path += decoded;
        // Steps over the two digits; the loop's own increment steps over the percent sign.
        i += 2;
    }
    return fs::path(path);
}

std::optional<platform::plist::Value> propertyListValue(std::string_view data, std::string_view key) {
    auto parsed = platform::plist::parse(data);
    if (!parsed || !parsed->isDict()) return std::nullopt;
    const platform::plist::Value* v = parsed->find(key);
    if (!v) return std::nullopt;
    // Returned by value, because the parsed document ends with this function.
    return *v;
}

std::optional<platform::plist::Value> settingsPackageValue(const std::optional<fs::path>& package,
                                                           std::string_view fileName, std::string_view key) {
    if (!package) return std::nullopt;
    auto bytes = platform::readFile(*package / std::string(fileName));
    if (!bytes) return std::nullopt;
    return propertyListValue(*bytes, key);
}

std::optional<std::string> sessionSettingsText(const std::optional<fs::path>& package, std::string_view key) {
    auto v = settingsPackageValue(package, kSessionSettingsFileName, key);
    if (!v || !v->isString()) return std::nullopt;
    return v->asString();
}

std::string fourCharCodeString(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned char byte = static_cast<unsigned char>((code >> shift) & 0xff);
        if (byte < 0x80) {
            text += static_cast<char>(byte);
        } else {
            // Codes from 0x80 to 0xFF need two bytes in UTF-8: 0xC9 gives 0xC0 | 3 = 0xC3 and then
            // 0x80 | 9 = 0x89.
            text += static_cast<char>(0xc0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3f));
        }
    }
    return text;
}

}  // namespace automatedcopy
