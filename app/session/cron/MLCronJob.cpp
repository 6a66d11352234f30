/*
 * Turns crontab lines into jobs, writes them back as text and words their schedule as a sentence.
 * Parsing decides whether a line is a schedule or raw text, and both kinds pass through
 * setCommand, which keeps the name in step with the command. The text from cronEntryRepresentation
 * is the common form: it is what gets archived, and decoding parses it again. The summary reads
 * the day and time fields and takes its words from the localized strings.
 */
#include "app/session/cron/MLCronJob.h"

#include "app/session/text/LocalizedStrings.h"
#include "foundation/MLPathUtilities.h"
#include "platform/KeyedArchive.h"
#include "platform/base/Posix.h"

#include <fmt/format.h>
#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {
// Only numeric fields count as a schedule: a line with "mon" as its weekday or one starting with
// "@daily" stays raw.
constexpr std::string_view kFieldCharacters = "0123456789/-*,";
constexpr std::string_view kSkipped = " \t\n";

std::string trim(std::string_view s, std::string_view chars) {
    size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(chars);
    return std::string(s.substr(b, e - b + 1));
}

// A name that starts with its only dot, such as ".profile", has no extension.
std::string extension(const std::string& p) {
    std::string last = std::filesystem::path(p).filename().string();
    auto dot = last.rfind('.');
    return (dot == std::string::npos || dot == 0) ? std::string() : last.substr(dot + 1);
}

std::string deletingLastComponent(const std::string& p) {
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return p.substr(0, slash);
}
}  // namespace

MLCronJob::MLCronJob() { setDefaultSchedule(); }

void MLCronJob::setDefaultSchedule() {
    minute_ = "30";
    hour_ = "21";
    dayOfMonth_ = "*";
    month_ = "*";
    dayOfWeek_ = "1,2,3,4,5";
}

// Reads five runs of field characters separated by blanks; the rest is the command. "30 21 * * 1-5
// /bin/x" gives minute 30, hour 21, weekdays "1-5" and command "/bin/x".
MLCronJob MLCronJob::initWithCronEntry(std::string_view line) {
    MLCronJob job;
    size_t pos = 0;
    std::string fields[5];
    for (auto& f : fields) {
        while (pos < line.size() && kSkipped.find(line[pos]) != std::string_view::npos) ++pos;
        size_t start = pos;
        while (pos < line.size() && kFieldCharacters.find(line[pos]) != std::string_view::npos) ++pos;
        // An empty run means a field is missing, as in comments, variable settings and empty
        // lines. The whole line becomes the command so that it can be written back unchanged; the
        // schedule fields keep their defaults.
        if (pos == start) {
            job.type_ = kRawLine;
            job.setCommand(std::string(line));
            return job;
        }
        f = std::string(line.substr(start, pos - start));
    }
    job.minute_ = fields[0];
    job.hour_ = fields[1];
    job.dayOfMonth_ = fields[2];
    job.month_ = fields[3];
    job.dayOfWeek_ = fields[4];
    job.setCommand(trim(line.substr(pos), " \t"));
    return job;
}

MLCronJob MLCronJob::initWithCommand(const std::string& command) {
    MLCronJob job;
    job.setCommand(command);
    return job;
}

void MLCronJob::setCommand(std::string command) {
    command_ = std::move(command);
    name_ = nameForCronJobCommand(command_).value_or("");
}

std::optional<std::string> MLCronJob::nameForCronJobCommand(const std::optional<std::string>& command) {
    if (!command) return std::nullopt;
    std::string_view c = *command;
    size_t b = c.find_first_not_of(kSkipped);
    c = b == std::string_view::npos ? std::string_view() : c.substr(b);
    // Text from the first "#" on is dropped, so a pure comment line is named "unknown".
    if (auto hash = c.find('#'); hash != std::string_view::npos) c = c.substr(0, hash);
    if (c.empty()) return "unknown";
    std::string s = trim(c, "\" ");
    if (extension(s) == "app") s = deletingLastComponent(s);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    std::string last = s.substr(s.rfind('/') == std::string::npos ? 0 : s.rfind('/') + 1);
    if (auto dot = last.rfind('.'); dot != std::string::npos && dot != 0) last.resize(dot);
    // Decoding comes last, so that an escaped slash or dot in the name is not taken for a
    // separator.
    last = MLPathUtilities::stringByRemovingUnQuotedEscapes(last);
    return MLPathUtilities::stringByRemovingPercentEscapes(last);
}

// A schedule is written with TABs whatever blanks it was read with, and an absent day field as
// "*", so lines that differ only in this compare equal.
std::string MLCronJob::cronEntryRepresentation() const {
    if (type_ == kRawLine) return command_;
    return minute_ + "\t" + hour_ + "\t" + dayOfMonth_.value_or("*") + "\t" + month_ + "\t" + dayOfWeek_.value_or("*") +
           "\t" + command_;
}

void MLCronJob::encodeWithCoder(platform::KeyedArchiver& coder) const {
    coder.encodeString(cronEntryRepresentation(), "cronEntryRepresentation");
}

// Type and name are not archived; both follow from parsing the text again.
MLCronJob MLCronJob::initWithCoder(platform::KeyedUnarchiver& coder) {
    return initWithCronEntry(coder.decodeString("cronEntryRepresentation"));
}

std::vector<MLCronJob> MLCronJob::jobsFromCrontabText(std::string_view text) {
    std::vector<MLCronJob> jobs;
    // Only newlines at the two ends go; an empty line further in becomes a raw job with empty
    // text.
    std::string t = trim(text, "\n");
    if (t.empty()) return jobs;
    for (const std::string& line : platform::splitLines(t, platform::CarriageReturn::keep))
        jobs.push_back(initWithCronEntry(line));
    return jobs;
}

// --- The schedule sentence ---

namespace {
// Translates a comma list into display names by position: an element found at index i of either
// value list yields names[i], so neither list may be longer than the names. "1,5" gives Monday and
// Friday; "*" gives every name, and unknown elements are left out.
std::vector<std::string> namesForField(const std::optional<std::string>& field, const std::vector<std::string>& names,
                                       const std::vector<std::string>& values, const std::vector<std::string>& older) {
    std::vector<std::string> out;
    if (!field) return out;
    if (*field == "*") return names;
    size_t start = 0;
    // The bound includes the size itself, so a trailing comma ends in one empty element, which
    // matches nothing.
    while (start <= field->size()) {
        size_t comma = field->find(',', start);
        std::string e = field->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto it = std::find(values.begin(), values.end(), e);
        if (it != values.end()) {
            out.push_back(names[size_t(it - values.begin())]);
        } else if (auto o = std::find(older.begin(), older.end(), e); o != older.end()) {
            out.push_back(names[size_t(o - older.begin())]);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string capitalized(const std::string& s) {
    std::string out = s;
    bool start = true;
    for (auto& c : out) {
        // The cast is needed because the character functions are undefined for negative char
        // values, which UTF-8 bytes can be.
        if (start && std::isalpha(static_cast<unsigned char>(c))) c = char(std::toupper(static_cast<unsigned char>(c)));
        start = c == ' ';
    }
    return out;
}

// Formats in the default locale and falls back to 24-hour digits such as "21:30" when ICU fails.
std::string shortTime(int hour, int minute) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> f(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort));
    std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(status));
    if (!f || !cal || U_FAILURE(status)) return fmt::format("{:02}:{:02}", hour, minute);
    cal->clear();
    // The date is only a carrier for the time, with month 0 being January; clear() before it
    // removes the current seconds and milliseconds.
    cal->set(2001, 0, 1, hour, minute, 0);
    UDate when = cal->getTime(status);
    if (U_FAILURE(status)) return fmt::format("{:02}:{:02}", hour, minute);
    icu::UnicodeString text;
    f->format(when, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}
}  // namespace

std::string MLCronJob::conjunctivePhraseUsingNames(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    std::string out = names[0];
    // No spaces are added around the localized "and", so that string has to bring its own.
    for (size_t i = 1; i < names.size(); ++i) out += (i + 1 == names.size() ? localizedString("and") : ", ") + names[i];
    return out;
}

// Picks one of three forms by which day fields are restricted. Weekdays "1,5" alone read "Every
// Monday and Friday at ..."; days "1-7" with weekday "1" read "The first week on Monday at ...".
std::string MLCronJob::summary() const {
    static const std::vector<std::string> dayValues = {"0", "1", "2", "3", "4", "5", "6"};
    static const std::vector<std::string> weekValues = {"1-7", "8-14", "15-21", "22-31"};
    // Another division of the month that is still recognized; positions match weekValues, so
    // "15-23" also reads as the third week.
    static const std::vector<std::string> olderWeeks = {"1-7", "8-14", "15-23", "24-31"};
    std::vector<std::string> dayNames, weekNames;
    for (const char* d : {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"})
        dayNames.push_back(localizedString(d));
    for (const char* w : {"first", "second", "third", "fourth"}) weekNames.push_back(localizedString(w));
    auto any = [](const std::optional<std::string>& f) { return !f || *f == "*"; };
    std::string s;
    if (any(dayOfMonth_) && any(dayOfWeek_)) {
        s = capitalized(localizedString("daily"));
    } else if (any(dayOfMonth_)) {
        s = capitalized(localizedString("every")) + " " +
            conjunctivePhraseUsingNames(namesForField(dayOfWeek_, dayNames, dayValues, {}));
    } else {
        s = capitalized(localizedString("the")) + " " +
            conjunctivePhraseUsingNames(namesForField(dayOfMonth_, weekNames, weekValues, olderWeeks)) + " " +
            localizedString("week");
        if (any(dayOfWeek_))
            s += " " + localizedString("daily");
        else
            s += " " + localizedString("on") + " " +
                 conjunctivePhraseUsingNames(namesForField(dayOfWeek_, dayNames, dayValues, {}));
    }
    // atoi reads leading digits only, so a "*" counts as 0.
    int h = std::atoi(hour_.c_str()), m = std::atoi(minute_.c_str());
    return s + " " + localizedString("at") + " " + shortTime(h, m);
}
