#include "agent/WakeMode.h"

#include "platform/AllowedUsers.h"
#include "platform/PowerEvents.h"

#include <grp.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace mlagent {
namespace {

// Splits "a/b/c d:e:f" into six runs of digits with their lengths.
bool splitFields(std::string_view text, int values[6], std::size_t lengths[6]) {
    static const char separators[5] = {'/', '/', ' ', ':', ':'};
    std::size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        std::size_t start = pos;
        long v = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            v = v * 10 + (text[pos] - '0');
            if (pos - start >= 4) return false;
            ++pos;
        }
        lengths[i] = pos - start;
        if (lengths[i] == 0) return false;
        values[i] = static_cast<int>(v);
        if (i < 5) {
            if (pos >= text.size() || text[pos] != separators[i]) return false;
            ++pos;
        }
    }
    return pos == text.size();
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// The year of a two-digit year as the date formatter reads it: inside the
// hundred years that begin eighty years before now. A year equal to the
// window's first one belongs to it only from the window's start on; an
// earlier date of it is taken a century later.
int windowedYear(int twoDigits, int month, int day, int hour, int minute, int second) {
    const std::time_t now = std::time(nullptr);
    std::tm start{};
    localtime_r(&now, &start);
    start.tm_year -= 80;
    start.tm_isdst = -1;
    const int startYear = start.tm_year + 1900;
    const std::time_t windowStart = std::mktime(&start);
    const int ambiguous = startYear % 100;
    int year = startYear / 100 * 100 + twoDigits + (twoDigits < ambiguous ? 100 : 0);
    if (twoDigits == ambiguous && localTime(year, month, day, hour, minute, second) < windowStart) year += 100;
    return year;
}

}  // namespace

std::optional<std::time_t> parseWakeDate(std::string_view text) {
    int v[6];
    std::size_t len[6];
    if (!splitFields(text, v, len)) return std::nullopt;
    int year;
    if (len[2] == 2) {
        // The power schedule's own form: every field two digits.
        for (int i = 0; i < 6; ++i)
            if (i != 2 && len[i] != 2) return std::nullopt;
        year = windowedYear(v[2], v[0], v[1], v[3], v[4], v[5]);
    } else if (len[2] == 4) {
        for (int i = 0; i < 6; ++i)
            if (i != 2 && len[i] > 2) return std::nullopt;
        year = v[2];
    } else {
        return std::nullopt;
    }
    const int month = v[0], day = v[1], hour = v[3], minute = v[4], second = v[5];
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    std::time_t t = localTime(year, month, day, hour, minute, second);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return t;
}

int wakeMode(const char* action, const char* dateText) {
    const uid_t realUid = ::getuid();
    if (realUid != 0 && ::geteuid() == 0 && !platform::isUserAllowed(realUid)) {
        // A setuid start by a user who is not allowed: the schedule is then
        // changed with that user's own rights, which the root-owned registry refuses.
        const gid_t realGid = ::getgid();
        if (::setgroups(0, nullptr) != 0 || ::setresgid(realGid, realGid, realGid) != 0 ||
            ::setresuid(realUid, realUid, realUid) != 0)
            return 1;
    }
    auto date = parseWakeDate(dateText);
    if (!date) return 1;
    const platform::PowerEvent event{*date, kWakeEventIdentifier, kWakeEventType};
    // What the power schedule answers is not looked at.
    if (std::strncmp(action, "wake", 4) == 0) {
        (void)platform::PowerEvents().schedule(event);
    } else if (std::strncmp(action, "cancel", 6) == 0) {
        (void)platform::PowerEvents().cancel(event);
    }
    return 0;
}

}  // namespace mlagent
