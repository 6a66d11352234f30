#pragma once
// One line of the user's crontab: a schedule line (five time fields and the
// command, written with one TAB between fields) or any other line, kept as
// raw text. A settings package keeps the line of its schedule as a keyed
// archive of one object holding the line's text under "cronEntryRepresentation".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class KeyedArchiver;
class KeyedUnarchiver;
}  // namespace platform

class MLCronJob {
public:
    enum Type { kRawLine = 1, kScheduleLine = 2 };

    // A schedule line with the default schedule (weekdays at 21:30).
    MLCronJob();
    static MLCronJob initWithCronEntry(std::string_view line);
    static MLCronJob cronJobForCronEntryRepresentation(std::string_view line) { return initWithCronEntry(line); }
    static MLCronJob initWithCommand(const std::string& command);
    static MLCronJob cronJobWithCommand(const std::string& command) { return initWithCommand(command); }
    // The job name of a command: its package's name without extension ("unknown" for none).
    static std::optional<std::string> nameForCronJobCommand(const std::optional<std::string>& command);
    std::optional<std::string> nameFromCommand() const { return nameForCronJobCommand(command_); }

    void setDefaultSchedule();
    std::string cronEntryRepresentation() const;
    std::string description() const { return cronEntryRepresentation(); }
    bool operator==(const MLCronJob& other) const { return cronEntryRepresentation() == other.cronEntryRepresentation(); }

    int type() const { return type_; }
    const std::string& name() const { return name_; }
    const std::string& minute() const { return minute_; }
    const std::string& hour() const { return hour_; }
    const std::optional<std::string>& dayOfMonth() const { return dayOfMonth_; }
    const std::string& month() const { return month_; }
    const std::optional<std::string>& dayOfWeek() const { return dayOfWeek_; }
    const std::string& command() const { return command_; }
    void setMinute(std::string v) { minute_ = std::move(v); }
    void setHour(std::string v) { hour_ = std::move(v); }
    void setDayOfMonth(std::optional<std::string> v) { dayOfMonth_ = std::move(v); }
    void setMonth(std::string v) { month_ = std::move(v); }
    void setDayOfWeek(std::optional<std::string> v) { dayOfWeek_ = std::move(v); }
    // Stores the command and derives the name from it.
    void setCommand(std::string command);
    // The schedule sentence ("Every Monday and Friday at 9:30 PM").
    std::string summary() const;
    // The names joined as a phrase: "a, b and c" (with the localized "and").
    static std::string conjunctivePhraseUsingNames(const std::vector<std::string>& names);
    bool isMirrorlarkJob() const { return command_.find("Mirrorlark") != std::string::npos; }

    // Keyed archive.
    static std::vector<std::string> archiveClassHierarchy() { return {"MLCronJob", "NSObject"}; }
    void encodeWithCoder(platform::KeyedArchiver& coder) const;
    static MLCronJob initWithCoder(platform::KeyedUnarchiver& coder);

    // The crontab's lines as jobs (one per line; empty lines between others stay).
    static std::vector<MLCronJob> jobsFromCrontabText(std::string_view text);

private:
    int type_ = kScheduleLine;
    std::string name_;
    std::string minute_, hour_;
    std::optional<std::string> dayOfMonth_;
    std::string month_;
    std::optional<std::string> dayOfWeek_;
    std::string command_;
};
