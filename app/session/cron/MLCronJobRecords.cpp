// What a crontab line tells about its scheduled copy: the package it names,
// the schedule sentence, the next and last run, the row status.
#include "app/session/cron/MLCronJob.h"
#include "app/session/text/StringSplit.h"

#include "foundation/MLPathUtilities.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <memory>

namespace {
using Clock = std::chrono::system_clock;

// A path ending in a slash has an empty last component and thus no extension.
std::string lastExtension(const std::string& p) {
    auto slash = p.rfind('/');
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    auto dot = last.rfind('.');
    return (dot == std::string::npos || dot == 0) ? std::string() : last.substr(dot + 1);
}

// Trailing slashes go first, so "/a/b/" gives "/a" and not "/a/b"; a path without a slash gives an
// empty text.
std::string deletingLastComponent(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::optional<int> number(std::string_view s) {
    int v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool isAny(const std::optional<std::string>& f) { return !f || *f == "*"; }

// A civil date.
struct Day {
    int year, month, mday;  // tm conventions: years since 1900, months 0-11
};

Day dayOf(Clock::time_point tp) {
    time_t t = Clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    return {tm.tm_year, tm.tm_mon, tm.tm_mday};
}

// The day `n` days after `d`, and its weekday (Sunday = 0).
Day addDays(Day d, int n, int* weekday = nullptr) {
    std::tm tm{};
    tm.tm_year = d.year;
    tm.tm_mon = d.month;
    // May run past the end of the month; mktime normalizes it, so January 31 plus 1 becomes
    // February 1.
    tm.tm_mday = d.mday + n;
    // Noon keeps a clock change of an hour from pushing the result into a neighbouring day.
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    mktime(&tm);
    if (weekday) *weekday = tm.tm_wday;
    return {tm.tm_year, tm.tm_mon, tm.tm_mday};
}

// The local time `hour`:`minute` of day `d`. A time that occurs twice (the
// clocks go back) is its first occurrence; a time that does not occur (the
// clocks go forward) is read with the offset before the change, so it falls
// just after it (02:30 becomes 03:30).
Clock::time_point at(Day d, int hour, int minute) {
    std::optional<time_t> valid, any;
    // Both readings of the clock are tried, standard and daylight time, because only one of them
    // may exist on that day.
    for (int dst : {0, 1}) {
        std::tm tm{};
        tm.tm_year = d.year;
        tm.tm_mon = d.month;
        tm.tm_mday = d.mday;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_isdst = dst;
        time_t r = mktime(&tm);
        if (r == time_t(-1)) continue;
        std::tm back{};
        // Converting back shows whether the wall time survived. In a gap from 02:00 to 03:00,
        // 02:30 comes back as 03:30 read as standard time and as 01:30 read as daylight time;
        // neither is valid, and the later one is kept.
        localtime_r(&r, &back);
        if (back.tm_year == d.year && back.tm_mon == d.month && back.tm_mday == d.mday && back.tm_hour == hour &&
            back.tm_min == minute) {
            if (!valid || r < *valid) valid = r;
        } else if (!any || r > *any) {
            any = r;
        }
    }
    // When both conversions fail, the result is the epoch.
    return Clock::from_time_t(valid ? *valid : any.value_or(0));
}

}  // namespace

// Skips the parser, which would make a schedule line of a text such as "0 9 * * * x".
MLCronJob MLCronJob::rawLine(std::string_view line) {
    MLCronJob job;
    job.type_ = kRawLine;
    job.setCommand(std::string(line));
    return job;
}

std::optional<std::string> MLCronJob::pathToSettings() const {
    // The outer optional tells whether the search was done, the inner one what it found, so a
    // command without a package is not searched twice.
    if (records_.settingsPath) return *records_.settingsPath;
    std::optional<std::string> result;
    static constexpr std::string_view kMarkers[] = {"mlautomatedcopycontroller file://", "open file://"};
    for (auto marker : kMarkers) {
        auto p = command_.find(marker);
        if (p == std::string::npos) continue;
        std::string rest = command_.substr(p + marker.size());
        // The applet is cut off while the text is still escaped:
        // "/Jobs/Daily%20Copy.pkg/Copy%20Job.app" becomes "/Jobs/Daily%20Copy.pkg" and then
        // decodes to "/Jobs/Daily Copy.pkg".
        if (lastExtension(rest) == "app") rest = deletingLastComponent(rest);
        rest = MLPathUtilities::stringByRemovingUnQuotedEscapes(rest);
        result = MLPathUtilities::stringByRemovingPercentEscapes(rest);
        break;
    }
    records_.settingsPath = result;
    return result;
}

// Built from the package path alone, whether or not the command names an applet or one exists on
// disk.
std::optional<std::string> MLCronJob::pathToApplet() const {
    auto p = pathToSettings();
    if (!p) return std::nullopt;
    return (std::filesystem::path(*p) / "Copy Job.app").string();
}

std::optional<std::string> MLCronJob::legacyCommand() const {
    auto a = pathToApplet();
    if (!a) return std::nullopt;
    return "open file://" + MLPathUtilities::stringByAddingPercentEscapes(*a);
}

// An hour or minute that is not a plain number counts as 0.
Clock::time_point MLCronJob::date() const {
    return at(dayOf(Clock::now()), number(hour_).value_or(0), number(minute_).value_or(0));
}

// Only the time of day is taken; the date in the argument is dropped and the day fields stay as
// they are.
void MLCronJob::setDate(Clock::time_point when) {
    time_t t = Clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", tm.tm_hour);
    hour_ = buf;
    std::snprintf(buf, sizeof buf, "%02d", tm.tm_min);
    minute_ = buf;
}

std::expected<void, MLError> MLCronJob::validateDayOfWeek(const std::optional<std::string>& value) {
    if (!value) return std::unexpected(MLError("CRONJOB_ERROR_DOMAIN", 1001, "You must choose at least one day"));
    return {};
}

// Reads the file anew on each call, so a finished run shows up without any reset.
std::optional<platform::plist::Value> MLCronJob::properties() const {
    auto p = pathToSettings();
    if (!p) return std::nullopt;
    auto v = platform::plist::readFile(std::filesystem::path(*p) / ".scheduledJobProperties");
    if (!v || !v->isDict()) return std::nullopt;
    return std::move(*v);
}

bool MLCronJob::exitStatusIsNormal() const {
    auto props = properties();
    if (!props) return true;
    const auto* s = props->find("MLExitStatus");
    // A missing entry counts as normal, like a missing file; an entry that is not the string
    // "normal" does not.
    return !s || (s->isString() && s->asString() == "normal");
}

std::optional<Clock::time_point> MLCronJob::lastRun() const {
    auto props = properties();
    if (!props) return std::nullopt;
    const auto* d = props->find("MLScheduleStopTimestamp");
    if (!d || !d->isDate()) return std::nullopt;
    return d->asDate().timePoint();
}

// The legacy form is worked out once, before the loop. Requiring an own schedule line first keeps
// a foreign line with the same name from counting as this job.
bool MLCronJob::isListedIn(const std::vector<MLCronJob>& crontabLines) const {
    auto legacy = legacyCommand();
    return std::any_of(crontabLines.begin(), crontabLines.end(), [&](const MLCronJob& line) {
        return line.isOwnScheduleLine() &&
               (line.command() == command_ || (legacy && line.command() == *legacy) || line.name() == name_);
    });
}

std::optional<Clock::time_point> MLCronJob::nextRun(const std::vector<MLCronJob>& crontabLines,
                                                    Clock::time_point now) const {
    if (!isListedIn(crontabLines)) return std::nullopt;
    return nextRunFrom(now);
}

std::optional<Clock::time_point> MLCronJob::nextRunFrom(Clock::time_point now) const {
    auto h = number(hour_), m = number(minute_);
    // Needs one plain hour and one plain minute; lists, steps and "*" give no next run.
    if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;

    bool weekdays[7] = {};
    if (isAny(dayOfWeek_)) {
        for (auto& f : weekdays) f = true;
    } else {
        for (const auto& e : splitString(*dayOfWeek_, ',')) {
            auto dash = e.find('-');
            auto a = number(e.substr(0, dash));
            auto b = dash == std::string::npos ? a : number(e.substr(dash + 1));
            if (!a || !b) continue;
            // Both 0 and 7 mean Sunday: "5-7" marks indexes 5, 6 and 0. Elements that are not
            // numbers were skipped above.
            for (int d = *a; d <= *b && d <= 7; ++d)
                if (d >= 0) weekdays[d % 7] = true;
        }
    }
    // Indexed by the day of the month itself, so slot 0 is unused; the bounds 1 and 31 below keep
    // a range inside the array.
    bool monthDays[32] = {};
    if (isAny(dayOfMonth_)) {
        for (auto& f : monthDays) f = true;
    } else {
        for (const auto& e : splitString(*dayOfMonth_, ',')) {
            auto dash = e.find('-');
            auto a = number(e.substr(0, dash));
            auto b = dash == std::string::npos ? a : number(e.substr(dash + 1));
            if (!a || !b || *b < *a) continue;
            for (int d = std::max(*a, 1); d <= *b && d <= 31; ++d) monthDays[d] = true;
        }
    }

    Day day = dayOf(now);
    int weekday = 0;
    // Adding zero days serves only to learn today's weekday.
    addDays(day, 0, &weekday);
    // Both fields must agree, so days "1-7" with weekday "1" select the first Monday of a month.
    auto matches = [&](const Day& d, int wd) { return monthDays[d.mday] && weekdays[wd]; };
    Clock::time_point candidate = at(day, *h, *m);
    // A time exactly equal to now still counts as today. With 21:30 on weekdays and now Friday
    // 22:00, this moves to Saturday, and the loop below goes on to Monday 21:30.
    if (now > candidate && matches(day, weekday)) {
        day = addDays(day, 1, &weekday);
        candidate = at(day, *h, *m);
    }
    // Fields that select no day would search forever: a few years are enough
    // for every combination of weeks and weekdays.
    for (int steps = 0; !matches(day, weekday); ++steps) {
        if (steps > 4 * 366) return std::nullopt;
        day = addDays(day, 1, &weekday);
        // Computed afresh from the calendar day instead of adding 24 hours, so the wall time holds
        // across clock changes.
        candidate = at(day, *h, *m);
    }
    return candidate;
}

// The reference points into this job's own records and is valid only until the job is destroyed or
// assigned to.
const StatusIndicator& MLCronJob::status(const std::function<long(const std::string&)>& statusOfPackage) const {
    auto path = pathToSettings();
    // Without a package path or a callback the job counts as not queued.
    long s = path && statusOfPackage ? statusOfPackage(*path) : 0;
    if (!records_.indicator) records_.indicator = StatusIndicator{};
    auto& ind = *records_.indicator;
    // Queued and running jobs both spin, but only status 2 sets isRunning.
    if (s == 1 || s == 2) {
        ind.animating = true;
        ind.displayedWhenStopped = true;
    } else {
        ind.animating = false;
        ind.displayedWhenStopped = false;
    }
    records_.isRunning = (s == 2);
    return ind;
}
