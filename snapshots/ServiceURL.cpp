/*
 * Converts between file-system paths and percent-encoded file URLs. Paths are made absolute and
 * tidied on the way in, and the path is held decoded and without a trailing slash; whether it
 * names a directory is kept as a flag. Printing puts the escapes and the slash back, so a URL made
 * from a path survives being printed and parsed again.
 */
#include "snapshots/ServiceURL.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace snapshots {

namespace {

// Bytes that may stand unescaped in the printed URL. The percent sign, "?", "#", the space and
// bytes above 127 are not among them, so a printed path can't be mistaken for an escape, a query
// or a fragment.
bool plainPathByte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '/':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@':
            return true;
        default:
            return false;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Dots are folded by text alone, without following symbolic links: "/mnt/a/../b/" becomes
// "/mnt/b". An empty path is relative, so it turns into the current folder.
std::string normalised(const std::string& path) {
    std::filesystem::path p(path);
    if (p.is_relative()) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (!ec) p = cwd / p;
    }
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? "/" : s;
}

}  // namespace

ServiceURL ServiceURL::fromPath(const std::string& path) {
    std::string s = normalised(path);
    struct stat st {};
    // A path that can't be examined counts as no directory.
    bool dir = ::stat(s.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return fromPath(s, dir);
}

ServiceURL ServiceURL::fromPath(const std::string& path, bool isDirectory) {
    ServiceURL u;
    u.path_ = normalised(path);
    u.directory_ = isDirectory || u.path_ == "/";
    return u;
}

std::optional<ServiceURL> ServiceURL::fromString(const std::string& text) {
    static const std::string scheme = "file://";
    if (text.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    std::string rest = text.substr(scheme.size());
    // "file://localhost/path" names the same file as "file:///path".
    if (rest.compare(0, 9, "localhost") == 0) rest.erase(0, 9);
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '%') {
            // Both digits must lie inside the text; "%4" at the end is refused.
            if (i + 2 >= rest.size()) return std::nullopt;
            int hi = hexValue(rest[i + 1]), lo = hexValue(rest[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%20" gives 2 * 16 + 0 = 32, a space.
            char b = static_cast<char>(hi * 16 + lo);
            // A zero byte would cut the path short in C calls that take it.
            if (b == '\0') return std::nullopt;
            path.push_back(b);
            i += 2;
        } else if (c == '?' || c == '#') {
            return std::nullopt;
        } else {
            path.push_back(c);
        }
    }
    ServiceURL u;
    u.directory_ = path.size() > 1 && path.back() == '/';
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    u.path_ = path;
    // The root is a single slash, which the length test above doesn't count as a directory mark.
    if (u.path_ == "/") u.directory_ = true;
    return u;
}

std::string ServiceURL::absoluteString() const {
    std::string s = "file://";
    static const char* hex = "0123456789ABCDEF";
    // Unsigned, so that the shift below gives 0 to 15 for bytes above 127 as well; 0xC3 is written
    // as "%C3".
    for (unsigned char c : path_) {
        if (plainPathByte(c)) {
            s.push_back(static_cast<char>(c));
        } else {
            s.push_back('%');
            s.push_back(hex[c >> 4]);
            s.push_back(hex[c & 15]);
        }
    }
    // The root already ends in a slash and gets no second one.
    if (directory_ && s.back() != '/') s.push_back('/');
    return s;
}

}  // namespace snapshots
