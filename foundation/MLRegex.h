#pragma once
// A compiled POSIX extended regular expression and the captured texts of its
// first match. One thread at a time per instance.
#include <regex.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class MLRegex {
public:
    // `options` are regcomp flags (REG_ICASE, REG_NEWLINE, ...); REG_EXTENDED is
    // always added. Throws MLException "MLRegexException" with the reason
    // "Could not compile regex “<pattern>”: <message>" when it does not compile.
    MLRegex(std::string_view pattern, int options = 0);
    static std::unique_ptr<MLRegex> regexWithPattern(std::string_view pattern, int options = 0);
    ~MLRegex();
    MLRegex(const MLRegex&) = delete;
    MLRegex& operator=(const MLRegex&) = delete;

    // Element 0 the whole match, element i the text of group i ("" for a group
    // that took no part); none when there is no match.
    std::optional<std::vector<std::string>> capturedSubstringsOfString(std::string_view subject) const;

private:
    regex_t preg_;
};
