#pragma once
// One line of the user's crontab: a schedule line (five time fields and the
// command, written with one TAB between fields) or any other line, kept as
// raw text. A settings package keeps the line of its schedule as a keyed
// archive of one object holding the line's text under "cronEntryRepresentation".
#include "platform/LaunchAgentCron.h"
#include "platform/Plist.h"
#include "platform/base/MLError.h"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class KeyedArchiver;
class KeyedUnarchiver;
}  // namespace platform

// The small spinning indicator a row of the scheduled-copies window shows for a
// job: the window draws it; here it is only its state.
struct StatusIndicator {
    int width = 16, height = 16;  // points, at the origin
    bool animating = false;
    bool displayedWhenStopped = false;
};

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
    bool operator==(const MLCronJob& other) const {
        return cronEntryRepresentation() == other.cronEntryRepresentation();
    }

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
    // The time trigger's own launch agent, a crontab line where no systemd user
    // manager runs, names the application too but is no copy of it.
    bool isMirrorlarkJob() const {
        return command_.find("Mirrorlark") != std::string::npos && !platform::launchagentcron::labelOfLine(command_);
    }

    // Keyed archive.
    static std::vector<std::string> archiveClassHierarchy() { return {"MLCronJob", "NSObject"}; }
    void encodeWithCoder(platform::KeyedArchiver& coder) const;
    static MLCronJob initWithCoder(platform::KeyedUnarchiver& coder);

    // The crontab's lines as jobs (one per line; empty lines between others stay).
    static std::vector<MLCronJob> jobsFromCrontabText(std::string_view text);

    // A line kept as it is (type 1), whatever it holds.
    static MLCronJob rawLine(std::string_view line);
    // The application's own lines carry "MLUtil" (the first command of the
    // scheduled-copy command); only they are ever looked up, changed or removed.
    bool isOwnScheduleLine() const { return type_ == kScheduleLine && command_.find("MLUtil") != std::string::npos; }

    // --- The scheduled copy the line names ---
    // The package path named by the command ("mlautomatedcopycontroller file://..."
    // or the older "open file://..."), worked out once and then kept; none when
    // the command names no package.
    std::optional<std::string> pathToSettings() const;
    // The older lines named an applet inside the package.
    std::optional<std::string> pathToApplet() const;
    // "open file://" + the percent-escaped applet path (the pre-2.6 command).
    std::optional<std::string> legacyCommand() const;

    // Today's date at the job's hour and minute (local time).
    std::chrono::system_clock::time_point date() const;
    std::chrono::system_clock::time_point timeOfDay() const { return date(); }
    // Stores the local hour and minute of `when` as two-digit texts.
    void setDate(std::chrono::system_clock::time_point when);
    // A schedule needs at least one day: none is refused (CRONJOB_ERROR_DOMAIN, 1001).
    static std::expected<void, MLError> validateDayOfWeek(const std::optional<std::string>& value);

    // The keys a change of which changes "summary".
    static std::vector<std::string> keyPathsForValuesAffectingSummary() {
        return {"hour", "minute", "dayOfMonth", "month", "dayOfWeek"};
    }

    // The package's job-properties dictionary (".scheduledJobProperties"), none
    // when the command names no package or the file is no dictionary.
    std::optional<platform::plist::Value> properties() const;
    bool exitStatusIsNormal() const;
    std::optional<std::chrono::system_clock::time_point> lastRun() const;

    // The next time the line is due, searched from `now`; none unless the
    // crontab's lines (MLCrontab::jobs() of the shared user crontab, say) hold
    // this job, or when the fields select no day within a few years.
    std::optional<std::chrono::system_clock::time_point> nextRun(const std::vector<MLCronJob>& crontabLines,
                                                                 std::chrono::system_clock::time_point now) const;
    // One of the application's own schedule lines among `crontabLines` is this
    // job: it has this job's command, its legacy command or its name.
    bool isListedIn(const std::vector<MLCronJob>& crontabLines) const;
    // The day search alone (without the crontab lookup).
    std::optional<std::chrono::system_clock::time_point> nextRunFrom(std::chrono::system_clock::time_point now) const;

    // The row indicator, updated from the application's status for the package
    // (0 not queued, 1 queued, 2 running) that `statusOfPackage` answers for
    // the settings path; also sets isRunning. The records know nothing of the
    // scripting clients: whoever shows the row passes their status in.
    const StatusIndicator& status(const std::function<long(const std::string& settingsPath)>& statusOfPackage) const;
    bool isRunning() const { return records_.isRunning; }

private:
    // What a job works out on demand and keeps; a copy starts without it.
    struct Records {
        std::optional<std::optional<std::string>> settingsPath;
        std::optional<StatusIndicator> indicator;
        bool isRunning = false;
        Records() = default;
        Records(const Records&) {}
        Records& operator=(const Records&) {
            settingsPath.reset();
            indicator.reset();
            isRunning = false;
            return *this;
        }
    };
    mutable Records records_;

    int type_ = kScheduleLine;
    std::string name_;
    std::string minute_, hour_;
    std::optional<std::string> dayOfMonth_;
    std::string month_;
    std::optional<std::string> dayOfWeek_;
    std::string command_;
};
