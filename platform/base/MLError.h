#pragma once
// The error value that operations hand back where they fail: domain (usually the
// type's name), a numeric code, a localized description and extra user info.
#include <map>
#include <string>

struct MLError {
    std::string domain;
    long code = 0;
    std::string localizedDescription;
    std::map<std::string, std::string> userInfo;

    MLError() = default;
    MLError(std::string d, long c, std::string text = {}, std::map<std::string, std::string> info = {})
        : domain(std::move(d)), code(c), localizedDescription(std::move(text)), userInfo(std::move(info)) {}

    // "Domain (code): description", for logs.
    std::string describe() const;
};
