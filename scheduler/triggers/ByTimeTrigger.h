#pragma once
// The passes of the copy-by-time trigger: each pass starts a controller for
// every crontab line due in the current minute, cancels the wake-up events
// the trigger scheduled before, and then either asks for another pass in the
// next minute (a line is due in it) or schedules one wake-up event for the
// next due line and ends. The clock, the sleeps and the crontab are passed in
// so that a pass can be run at any date.
#include "scheduler/triggers/CrontabLine.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ByTimeTrigger {
public:
    using Date = CrontabLine::Date;

    // The programs a pass runs.
    struct Programs {
        std::filesystem::path controller;  // started without waiting, one argument
        std::filesystem::path agent;       // "wake"/"cancel" and a date text, waited for
        std::filesystem::path pmset;       // "-g" "sched", waited for
    };
    // What a pass reads the world through.
    struct Environment {
        std::function<Date()> now;
        std::function<void(std::chrono::seconds)> sleep;
        std::function<std::vector<CrontabLine>()> crontabLines;
    };

    // The programs of the application bundle at `bundle`.
    static Programs programsOfBundle(const std::filesystem::path& bundle);
    // The system clock, real sleeps, the current user's crontab.
    static Environment systemEnvironment();

    ByTimeTrigger(Programs programs, Environment environment)
        : programs_(std::move(programs)), env_(std::move(environment)) {}

    // One pass; true when another pass must follow (after the sleep it did).
    bool runPass();
    // Passes until one ends the run.
    void run();

    // The settings URLs of the lines due at the date, in crontab order.
    static std::vector<std::string> settingsForSchedulesMatching(const std::vector<CrontabLine>& lines, Date date);
    // The next run dates of the lines from the date, in crontab order (lines
    // without one left out).
    static std::vector<Date> nextRunDates(const std::vector<CrontabLine>& lines, Date date);
    // The earliest of them (the first of equal dates); none without any.
    static std::optional<Date> nextEvent(const std::vector<CrontabLine>& lines, Date date);

    // The agent's wake date: month/day/year hour:minute:00 in local time, every
    // number without leading zeros, the year with all its digits.
    static std::string wakeDateText(Date date);
    // A date as logs show it: "2031-03-09 20:30:00 +0000" (UTC).
    static std::string standardText(Date date);
    // The date and time ("MM/dd/yy HH:mm:ss") of a power-schedule line of this
    // program: lines naming "mlbackupbytime" or "MLAgent" that split into
    // exactly seven blank-separated pieces; none for any other line.
    static std::optional<std::string> cancelDateText(const std::string& scheduleLine);

private:
    void cancelWakeEvents() const;

    Programs programs_;
    Environment env_;
};
