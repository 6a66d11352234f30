/*
 * Splits file locations into names and compares them name by name. Only the text is used: the disk
 * is not consulted, and "." or ".." count as ordinary names. Both comparisons work on the split
 * form, so extra slashes do not affect them.
 */
#include "foundation/PathComponents.h"

#include "foundation/StringCompare.h"

std::vector<std::string> pathComponents(const std::filesystem::path& url) {
    const std::string& s = url.native();
    std::vector<std::string> out;
    if (!s.empty() && s[0] == '/') out.emplace_back("/");
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t slash = s.find('/', i);
        if (slash == std::string::npos) slash = s.size();
        // The empty piece between two slashes is skipped: "/a//b/" gives "/", "a", "b".
        if (slash > i) out.emplace_back(s.substr(i, slash - i));
        i = slash + 1;
    }
    return out;
}

bool pathComponentsEqual(const std::filesystem::path& url, const std::filesystem::path& other, unsigned options) {
    auto a = pathComponents(url), b = pathComponents(other);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!stringsEqual(a[i], b[i], options)) return false;
    return true;
}

bool hasPathComponentsPrefix(const std::filesystem::path& url, const std::filesystem::path& other, unsigned options) {
    auto mine = pathComponents(url), theirs = pathComponents(other);
    // Whole names must match, so "/data/ab" does not lie in "/data/a".
    if (theirs.size() > mine.size()) return false;
    for (std::size_t i = 0; i < theirs.size(); ++i)
        if (!stringsEqual(mine[i], theirs[i], options)) return false;
    return true;
}
