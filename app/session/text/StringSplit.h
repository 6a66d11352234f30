#pragma once
// Splitting a text at every occurrence of one character, keeping empty pieces
// ("a,,b" gives "a", "", "b"; "" gives one empty piece), as crontab fields and
// tool output lines are read.
#include <string>
#include <vector>

inline std::vector<std::string> splitString(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}
