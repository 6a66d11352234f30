/*
 * Turns tab-separated crontab lines into objects that tell whether they match a date, when they
 * run next and which settings URL their command carries. readCrontabLines feeds the listing
 * through acceptedLines and fromLine, which lets through lines of exactly six fields; the other
 * methods index those fields without checking again. The fields used are minute, hour,
 * day-of-month ranges, weekdays and command. All matching is done in local wall time, which the
 * localcalendar functions convert to and from dates, including around clock changes.
 */
#include "scheduler/triggers/CrontabLine.h"

#include "foundation/process/ProcessRunner.h"
#include "platform/SystemPaths.h"
#include "scheduler/triggers/TriggerSupport.h"

#include <cstdio>

namespace {

using Date = CrontabLine::Date;

// These texts must stay the same as those in rangeForOrdinal, since canFire searches for these and
// matchesDay for those. None is part of another, so a plain search works in a list such as
// "1-7,15-21".
constexpr std::string_view kWeekRanges[] = {"1-7", "8-14", "15-21", "22-31"};

// Every satisfiable line fires within five weeks; a wall time that a
// daylight-saving change removes can skip one month's only matching day, so
// the day search gets a good year of room before it gives up.
constexpr int kMaxDaySteps = 400;

std::string_view rangeForOrdinal(int ordinal) {
    switch (ordinal) {
        case 1:
            return "1-7";
        case 2:
            return "8-14";
        case 3:
            return "15-21";
        case 4:
        // Days 29 to 31 form a fifth week, which shares the last range with the fourth.
        case 5:
            return "22-31";
        default:
            return "*";
    }
}

}  // namespace

namespace localcalendar {

Fields fieldsOf(Date date) {
    std::time_t t = date.time_since_epoch().count();
    std::tm tm{};
    localtime_r(&t, &tm);
    // The C library counts years from 1900 and months from 0, hence the additions. Weekdays run
    // from 0 for Sunday to 6.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday};
}

std::optional<Date> dateOf(int year, int month, int day, int hour, int minute, int second) {
    auto make = [&](int isdst) -> std::optional<std::time_t> {
        std::tm tm{.tm_sec = second,
                   .tm_min = minute,
                   .tm_hour = hour,
                   .tm_mday = day,
                   .tm_mon = month - 1,
                   .tm_year = year - 1900,
                   .tm_isdst = isdst};
        std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) return std::nullopt;
        return t;
    };
    // A wall time that occurs twice (the hour the clocks go back) is taken at
    // its first occurrence, whatever mktime guessed last.
    std::optional<std::time_t> exact;
    // Tries the time as summer and as standard time. If the wrong one is claimed, mktime shifts
    // the result by the difference, so a candidate counts only if it converts back to the same
    // fields. When 01:30 occurs twice, both pass and the earlier instant is kept.
    for (int isdst : {1, 0}) {
        auto t = make(isdst);
        if (!t) continue;
        Fields f = fieldsOf(Date(std::chrono::seconds(*t)));
        if (f.year == year && f.month == month && f.day == day && f.hour == hour && f.minute == minute &&
            f.second == second && (!exact || *t < *exact))
            exact = t;
    }
    if (!exact) exact = make(-1);  // the zone's normalisation of a time that does not exist
    if (!exact) return std::nullopt;
    return Date(std::chrono::seconds(*exact));
}

// Keeps the wall time rather than adding 24 hours: 20:30 stays 20:30 even when a clock change
// makes the step 23 or 25 hours long.
Date addDays(Date date, int days) {
    Fields f = fieldsOf(date);
    // The calendar day first (no zone involved), then the wall time on it.
    std::chrono::year_month_day ymd =
        std::chrono::sys_days(std::chrono::year(f.year) / f.month / f.day) + std::chrono::days(days);
    auto d = dateOf(int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), f.hour, f.minute, f.second);
    return d.value_or(date + std::chrono::days(days));
}

}  // namespace localcalendar

using localcalendar::fieldsOf;

// Accepts an optional sign and one to nine digits, so the value cannot overflow a long. "05" gives
// 5, while "*", "-" and an empty text give nothing.
std::optional<long> CrontabLine::decimal(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size() || text.size() - i > 9) return std::nullopt;
    long v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + (text[i] - '0');
    }
    return negative ? -v : v;
}

// Drops each escaping backslash and keeps the character after it, so "My\%20Set" becomes
// "My%20Set". A single backslash at the very end is kept.
std::string CrontabLine::unescape(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '\\' && i + 1 < word.size()) ++i;
        out.push_back(word[i]);
    }
    return out;
}

// Every tab separates, so two tabs in a row make an empty field that counts towards the six. A
// line separated by blanks alone is one field and is refused.
std::optional<CrontabLine> CrontabLine::fromLine(std::string_view line) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t tab = line.find('\t', start);
        parts.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    if (parts.size() != 6) return std::nullopt;
    return CrontabLine(std::string(line), std::move(parts));
}

std::vector<CrontabLine> CrontabLine::acceptedLines(const std::vector<std::string>& listing) {
    std::vector<CrontabLine> out;
    for (const auto& line : listing) {
        // Other entries of the user's crontab are passed over silently, as are lines that fromLine
        // refuses.
        if (line.find("MLUtil") == std::string::npos) continue;
        if (auto l = fromLine(line)) out.push_back(std::move(*l));
    }
    return out;
}

std::vector<CrontabLine> CrontabLine::readCrontabLines(const std::optional<std::string>& user) {
    std::vector<std::string> args;
    if (user) args = {"-u", *user};
    args.push_back("-l");
    ProcessRunner runner(platform::toolPath("/usr/bin/crontab").string(), std::move(args));
    auto lines = runner.runCollectingLines();
    // A failed crontab call looks the same to callers as a crontab without accepted lines.
    if (!lines) return {};
    return acceptedLines(*lines);
}

// Weekday and week range must both match, so "1-7" with weekday "1" means the first Monday of the
// month. Cron itself accepts either one when both are restricted.
bool CrontabLine::matchesDay(Date date) const {
    localcalendar::Fields f = fieldsOf(date);
    const std::string& weekdays = parts_[4];
    if (weekdays != "*" && weekdays.find(std::to_string(f.weekday)) == std::string::npos) return false;
    const std::string& weeks = parts_[2];
    if (weeks == "*") return true;
    // Day 10 gives 9 / 7 + 1 = 2 and so looks for "8-14"; day 29 gives 5 and looks for "22-31".
    return weeks.find(rangeForOrdinal((f.day - 1) / 7 + 1)) != std::string::npos;
}

bool CrontabLine::matchesTime(Date date) const {
    auto minute = decimal(parts_[0]), hour = decimal(parts_[1]);
    // A "*" or a list is not a number, so such a line never matches a time here.
    if (!minute || !hour) return false;
    localcalendar::Fields f = fieldsOf(date);
    return *minute == f.minute && *hour == f.hour;
}

// Lets nextRunDate give up at once on a line that could never match, instead of trying hundreds of
// days. It also ensures that minute and hour are numbers, which nextRunDate relies on.
bool CrontabLine::canFire() const {
    auto minute = decimal(parts_[0]), hour = decimal(parts_[1]);
    if (!minute || !hour || *minute < 0 || *minute > 59 || *hour < 0 || *hour > 23) return false;
    if (parts_[4] != "*" && parts_[4].find_first_of("0123456") == std::string::npos) return false;
    if (parts_[2] == "*") return true;
    for (auto range : kWeekRanges)
        if (parts_[2].find(range) != std::string::npos) return true;
    return false;
}

// The wanted hour and minute are passed in rather than taken from the date. After a day that lacks
// 02:30 the date may stand at 03:30, and the following step can still return to 02:30.
Date CrontabLine::nextDay(Date date, int hour, int minute) {
    Date dayLater = localcalendar::addDays(date, 1);
    localcalendar::Fields f = fieldsOf(dayLater);
    auto at = localcalendar::dateOf(f.year, f.month, f.day, hour, minute, 0);
    if (!at) return dayLater;
    localcalendar::Fields g = fieldsOf(*at);
    // The wall time falls into the hour the clocks skip: no such date that day.
    if (g.day != f.day || g.hour != hour || g.minute != minute) return dayLater;
    return *at;
}

// The minute containing start counts as well. For a 09:15 line from 10:00:20, the steps go to
// 10:00:00, then 10:15, then 09:15 the next day, and from there day by day until the day matches.
std::optional<Date> CrontabLine::nextRunDate(Date start) const {
    if (!canFire()) return std::nullopt;
    const long minute = *decimal(parts_[0]), hour = *decimal(parts_[1]);
    // Results thus fall on whole minutes and may lie up to 59 seconds before start. Searches begun
    // at different seconds give equal dates for the same event, which the comparison in
    // ByTimeTrigger::runPass needs.
    Date d = start - std::chrono::seconds(fieldsOf(start).second);
    // Absolute steps reach every minute of the hour and every hour of a day,
    // also across a change of the clocks; the bounds only guard the loops.
    for (int i = 0; i < 120 && fieldsOf(d).minute != minute; ++i) d += std::chrono::minutes(1);
    for (int i = 0; i < 50 && fieldsOf(d).hour != hour; ++i) d += std::chrono::hours(1);
    localcalendar::Fields at = fieldsOf(d);
    for (int step = 0; step < kMaxDaySteps; ++step) {
        // The time is tested again because a day step can land on a shifted time when the clocks
        // skip the wanted one; that day is then passed over.
        if (matchesDay(d) && matchesTime(d)) return d;
        d = nextDay(d, at.hour, at.minute);
    }
    return std::nullopt;
}

std::optional<std::string> CrontabLine::settingsURLFromCommand() const {
    const std::string& command = parts_[5];
    // The URL is whatever follows the last blank, so any earlier arguments of the command are
    // ignored.
    std::size_t blank = command.rfind(' ');
    if (blank == std::string::npos) {
        std::printf("mlbackupbytime: crontab executable had no space in it. Was \u201c%s\u201d from \u201c%s\u201d.\n",
                    command.c_str(), crontabLine_.c_str());
        std::fflush(stdout);
        return std::nullopt;
    }
    std::string text = unescape(std::string_view(command).substr(blank + 1));
    // Reached when the command ends in a blank, which leaves nothing to unescape.
    if (text.empty()) {
        std::printf("mlbackupbytime: failed to unescape \u201c%s\u201d from \u201c%s\u201d.\n", command.c_str(),
                    crontabLine_.c_str());
        std::fflush(stdout);
        return std::nullopt;
    }
    // The test is made on the unescaped text, since that is what callers receive.
    if (!triggers::isURLText(text)) {
        std::printf(
            "mlbackupbytime: unable to create URL from unescaped \u201c%s\u201d extracted and unescaped from "
            "\u201c%s\u201d.\n",
            text.c_str(), crontabLine_.c_str());
        std::fflush(stdout);
        return std::nullopt;
    }
    return text;
}
