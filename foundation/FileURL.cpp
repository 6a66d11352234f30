/*
 * Handles file URLs as plain path text, without looking at the disk. The name methods build on
 * fileSystemPath(), so a trailing slash does not affect them.
 */
#include "foundation/FileURL.h"

#include <fmt/format.h>

// "/a//" becomes "/a/", and an empty path becomes "/".
FileURL FileURL::directory(const std::string& p) {
    std::string s = p;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s != "/") s += '/';
    return FileURL(s);
}

std::string FileURL::absoluteString() const {
    std::string out = "file://";
    // Works on bytes, so each byte of a UTF-8 character is escaped: "é" gives "%C3%A9". Unsigned
    // values keep every escape at two digits.
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string FileURL::fileSystemPath() const {
    std::string s = path;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string FileURL::lastPathComponent() const {
    std::string s = fileSystemPath();
    // Without this the search below would find the only slash and return an empty name.
    if (s == "/") return s;
    auto slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string FileURL::pathExtension() const {
    std::string last = lastPathComponent();
    auto dot = last.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".profile" has none, while "a.tar.gz"
    // has "gz".
    if (dot == std::string::npos || dot == 0) return {};
    return last.substr(dot + 1);
}

// Uses the same dot rule as pathExtension(): "a.tar.gz" gives "a.tar" and ".profile" stays whole.
std::string FileURL::nameWithoutExtension() const {
    std::string last = lastPathComponent();
    auto dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return last;
    return last.substr(0, dot);
}

FileURL FileURL::appending(const std::string& component) const {
    std::string base = path;
    if (base.empty() || base.back() != '/') base += '/';
    return FileURL(base + component);
}
