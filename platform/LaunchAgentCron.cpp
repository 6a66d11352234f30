/*
 * Turns a launch agent's timing keys and command into crontab lines, and finds or replaces those
 * lines in a crontab's text. cronLines checks the label, takes the times from schedules, quotes
 * each word with shellWord and ends every line with a marker and the label. labelOfLine reads that
 * ending back, and labelsIn and withJobLines rely on it to tell the jobs' lines from others.
 * Nothing here keeps state or runs crontab.
 */
#include "platform/LaunchAgentCron.h"

#include "platform/base/Posix.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace platform::launchagentcron {

namespace {

// cronLines writes this and labelOfLine searches for it, so after a change lines already installed
// would no longer be recognised.
constexpr std::string_view kComment = " # launch agent: ";

// "*" for a missing key, else the number when it lies in [lo, hi].
std::optional<std::string> calendarField(const plist::Value& entry, const char* key, int lo, int hi) {
    const plist::Value* v = entry.find(key);
    if (!v) return std::string("*");
    if (!v->isInteger() || v->asInt() < lo || v->asInt() > hi) return std::nullopt;
    return std::to_string(v->asInt());
}

std::string intervalSchedule(int64_t seconds) {
    auto nearest = [&](int64_t unit) { return std::max<int64_t>(1, (seconds + unit / 2) / unit); };
    auto step = [](int64_t n) { return n == 1 ? std::string("*") : "*/" + std::to_string(n); };
    if (int64_t minutes = nearest(60); minutes < 60) return step(minutes) + " * * * *";
    if (int64_t hours = nearest(3600); hours < 24) return "0 " + step(hours) + " * * *";
    return "0 0 " + step(std::min<int64_t>(nearest(86400), 31)) + " * *";
}

}  // namespace

bool validLabel(std::string_view l) {
    if (l.empty() || l.size() > 200 || l == "." || l == "..") return false;
    // With no space, '#' or line end allowed, a label can stand unquoted in the shell comment and
    // cannot contain the marker itself. The parameter is unsigned because isalnum is undefined for
    // negative values.
    return std::all_of(l.begin(), l.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':'; });
}

bool startsByTime(const plist::Value& job) {
    const plist::Value* i = job.find("StartInterval");
    return (i && i->isInteger() && i->asInt() > 0) || job.contains("StartCalendarInterval");
}

std::expected<std::vector<std::string>, std::string> schedules(const plist::Value& job) {
    std::vector<std::string> out;
    if (const plist::Value* i = job.find("StartInterval"); i && i->isInteger() && i->asInt() > 0)
        out.push_back(intervalSchedule(i->asInt()));
    if (const plist::Value* c = job.find("StartCalendarInterval")) {
        // A lone dictionary counts as a list of one: Hour 3 and Minute 30 give "30 3 * * *". An
        // empty list adds no schedule, which cronLines turns into an error.
        std::vector<plist::Value> entries = c->isArray() ? c->asArray() : std::vector<plist::Value>{*c};
        for (const auto& e : entries) {
            if (!e.isDict()) return std::unexpected("a StartCalendarInterval entry cannot be read");
            auto minute = calendarField(e, "Minute", 0, 59), hour = calendarField(e, "Hour", 0, 23),
                 day = calendarField(e, "Day", 1, 31), month = calendarField(e, "Month", 1, 12),
                 weekday = calendarField(e, "Weekday", 0, 7);
            if (!minute || !hour || !day || !month || !weekday)
                return std::unexpected("a StartCalendarInterval entry cannot be read");
            out.push_back(*minute + " " + *hour + " " + *day + " " + *month + " " + *weekday);
        }
    }
    return out;
}

std::optional<std::string> shellWord(std::string_view word) {
    std::string out = "'";
    for (unsigned char c : word) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
        // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else if (c == '%')
            out += "'\\%'";  // the backslash is cron's; the shell sees a bare '%'
        else
            out += static_cast<char>(c);
    }
    return out + "'";
}

std::expected<std::vector<std::string>, std::string> cronLines(const plist::Value& job, const std::string& label,
                                                               const std::vector<std::string>& command,
                                                               const std::string& flock, const std::string& lockFile) {
    if (!validLabel(label)) return std::unexpected("the job's label cannot name a crontab line");
    auto times = schedules(job);
    if (!times) return std::unexpected(times.error());
    if (times->empty()) return std::unexpected("the job starts neither at intervals nor at calendar times");
    // With "-n" a start that finds the lock held gives up at once instead of waiting.
    std::vector<std::string> words{flock, "-n", "-o", lockFile};
    words.insert(words.end(), command.begin(), command.end());
    std::string text;
    for (const auto& w : words) {
        auto quoted = shellWord(w);
        if (!quoted) return std::unexpected("a program argument holds a control character");
        text += (text.empty() ? "" : " ") + *quoted;
    }
    std::vector<std::string> lines;
    for (const auto& t : *times) lines.push_back(t + " " + text + std::string(kComment) + label);
    return lines;
}

std::optional<std::string> labelOfLine(std::string_view line) {
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') return std::nullopt;
    // Searches from the end, since a quoted argument may hold the marker's text too.
    std::size_t at = line.rfind(kComment);
    if (at == std::string_view::npos) return std::nullopt;
    std::string label(line.substr(at + kComment.size()));
    // Anything after the label, even a space or carriage return, makes it invalid, so the line is
    // left alone as foreign.
    if (!validLabel(label)) return std::nullopt;
    return label;
}

std::vector<std::string> labelsIn(std::string_view crontab) {
    std::vector<std::string> out;
    for (const auto& line : splitLines(crontab, CarriageReturn::keep))
        if (auto l = labelOfLine(line); l && std::find(out.begin(), out.end(), *l) == out.end()) out.push_back(*l);
    return out;
}

std::string withJobLines(std::string_view crontab, const std::string& label, const std::vector<std::string>& lines) {
    std::string out;
    // A line with no label compares unequal to every label and is therefore kept; with `lines`
    // empty the call just removes the job.
    for (const auto& line : splitLines(crontab, CarriageReturn::keep))
        if (labelOfLine(line) != label) out += line + "\n";
    for (const auto& line : lines) out += line + "\n";
    return out;
}

}  // namespace platform::launchagentcron
