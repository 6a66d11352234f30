#include "foundation/NumberText.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

std::string fileSizeString(int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    const char* sign = bytes < 0 ? "-" : "";
    double v = std::fabs(static_cast<double>(bytes));
    if (v < 1000) return fmt::format("{}{} {}", sign, static_cast<long long>(v), v == 1 ? "byte" : "bytes");
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    int u = 0;
    v /= 1000;
    while (v >= 999.5 && u < 5) {  // what would round up to 1000 moves to the next unit
        v /= 1000;
        ++u;
    }
    // Kilobytes are whole, megabytes carry one fraction digit, larger units two;
    // trailing zeros of the fraction are dropped.
    int digits = u == 0 ? 0 : (u == 1 ? 1 : 2);
    std::string num = fmt::format("{:.{}f}", v, digits);
    if (num.find('.') != std::string::npos) {
        while (num.back() == '0') num.pop_back();
        if (num.back() == '.') num.pop_back();
    }
    return fmt::format("{}{} {}", sign, num, units[u]);
}

std::string descriptionWithLocale(int64_t value) { return fmt::format("{}", static_cast<int32_t>(value)); }
