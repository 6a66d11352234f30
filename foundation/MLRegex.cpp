/*
 * Compiles a pattern once in the constructor and runs it against each subject, copying the
 * captured texts out as separate strings. The compiled pattern belongs to the object and is freed
 * with it, which is why the class can't be copied.
 */
#include "foundation/MLRegex.h"

#include <fmt/format.h>

#include "foundation/MLException.h"

MLRegex::MLRegex(std::string_view pattern, int options) {
    // regcomp needs a terminated string, which a string_view doesn't promise.
    std::string p(pattern);
    int rc = ::regcomp(&preg_, p.c_str(), options | REG_EXTENDED);
    if (rc != 0) {
        char message[256];
        ::regerror(rc, &preg_, message, sizeof message);
        // glibc leaves nothing to free after a failed compile.
        throw MLException("MLRegexException", fmt::format("Could not compile regex \u201c{}\u201d: {}", p, message));
    }
}

std::unique_ptr<MLRegex> MLRegex::regexWithPattern(std::string_view pattern, int options) {
    return std::make_unique<MLRegex>(pattern, options);
}

MLRegex::~MLRegex() { ::regfree(&preg_); }

std::optional<std::vector<std::string>> MLRegex::capturedSubstringsOfString(std::string_view subject) const {
    std::string s(subject);
    // One slot for the whole match plus one per group.
    std::vector<regmatch_t> m(preg_.re_nsub + 1);
    if (::regexec(&preg_, s.c_str(), m.size(), m.data(), 0) != 0) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(m.size());
    for (const regmatch_t& g : m) {
        // A group that took no part has offset -1: matching (a)|(b) against "b" gives "b", "",
        // "b".
        if (g.rm_so < 0 || g.rm_eo < g.rm_so)
            out.emplace_back();
        else
            out.emplace_back(s, static_cast<std::size_t>(g.rm_so), static_cast<std::size_t>(g.rm_eo - g.rm_so));
    }
    return out;
}
