#pragma once
// One scheduled-copy line of the user's crontab as the time trigger reads it:
// six TAB-separated fields (minute, hour, day of month, month, day of week,
// command) of a line that names "MLUtil". The trigger keeps its own, narrower
// reading of the fields instead of cron's, because it must agree with what the
// application writes, not with everything cron accepts:
//  - minute and hour are single decimal numbers (no "*", lists, ranges, steps);
//  - the weekday field is "*" or holds the digits of the chosen days (0 Sunday);
//  - the day-of-month field is "*" or holds week-of-month ranges ("1-7",
//    "8-14", "15-21", "22-31"); both day fields must select the date;
//  - the month field is not read.
// Every calendar question is answered in the local time zone (TZ).
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CrontabLine {
public:
    using Date = std::chrono::sys_seconds;

    // A line split at its TABs; none unless that gives exactly six fields.
    static std::optional<CrontabLine> fromLine(std::string_view line);

    // The application's lines ("MLUtil" anywhere) of the listing of `user`'s
    // crontab ("crontab -l"; the current user's without one), in order. Empty
    // when the listing fails or has none.
    static std::vector<CrontabLine> readCrontabLines(const std::optional<std::string>& user = std::nullopt);
    // The same for lines already at hand (standard output and error of the listing).
    static std::vector<CrontabLine> acceptedLines(const std::vector<std::string>& listing);

    const std::string& crontabLine() const { return crontabLine_; }
    const std::vector<std::string>& parts() const { return parts_; }

    // The date's weekday and week of the month are selected by the line.
    bool matchesDay(Date date) const;
    // The date's hour and minute are the line's.
    bool matchesTime(Date date) const;
    // The first minute at or after `start` (its seconds dropped) at which the
    // line fires; none when the line can never fire.
    std::optional<Date> nextRunDate(Date start) const;
    // One calendar day after `date`, at `hour`:`minute`:00 (the plain day step
    // when that wall time does not exist on that day).
    static Date nextDay(Date date, int hour, int minute);

    // The settings package's URL text named by the command's last word, its
    // backslash escapes undone in-process; none, with a line on standard
    // output saying why, when the command names none.
    std::optional<std::string> settingsURLFromCommand() const;

    // A backslash followed by a character stands for that character; a
    // backslash at the very end for itself. Nothing else is interpreted.
    static std::string unescape(std::string_view word);
    // A decimal integer: an optional sign, then one or more digits, nothing else.
    static std::optional<long> decimal(std::string_view text);

private:
    CrontabLine(std::string line, std::vector<std::string> parts)
        : crontabLine_(std::move(line)), parts_(std::move(parts)) {}
    // Whether any date can satisfy the day fields and the time fields.
    bool canFire() const;

    std::string crontabLine_;
    std::vector<std::string> parts_;
};

// Local calendar arithmetic in the current time zone.
namespace localcalendar {
struct Fields {
    int year, month, day, hour, minute, second, weekday;  // month 1-12, weekday 0 Sunday
};
Fields fieldsOf(CrontabLine::Date date);
// The date of the wall-clock fields (the zone's normalisation applies to times
// that do not exist); none when the C library cannot make one.
std::optional<CrontabLine::Date> dateOf(int year, int month, int day, int hour, int minute, int second);
// The date plus whole calendar days at the same wall-clock time.
CrontabLine::Date addDays(CrontabLine::Date date, int days);
}  // namespace localcalendar
