#pragma once
// Launch agents that start at intervals or at calendar times, as lines of the
// user's crontab: the form launchctl installs them in where no systemd user
// manager runs. Each line ends with a shell comment naming the job's label,
// so that the job's lines can be found and removed and no other line is ever
// touched.
//
//   */5 * * * * '/usr/bin/flock' '-n' '-o' '/home/u/.local/state/.../job.lock' '/opt/tool' 'arg' # launch agent: job
//
// cron hands the command to /bin/sh after turning every '%' not preceded by a
// backslash into a line end; each word is therefore single-quoted, with "'"
// and '%' written outside the quotes, and a word with a control character is
// refused. flock keeps a second start of the job from running while the first
// one still runs, as launchd would: it holds the lock for the program's own
// life only ("-o"), so the programs a job starts and leaves running never keep
// the next start from happening.
#include "platform/Plist.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::launchagentcron {

// A label that can name a unit file and a crontab comment: letters, digits,
// '.', '-', '_' and ':', at most 200 of them, neither "." nor "..".
bool validLabel(std::string_view label);

// True when the job starts by time (StartInterval or StartCalendarInterval).
bool startsByTime(const plist::Value& job);

// The schedule fields ("minute hour day month weekday") of every time the job
// starts, in the job's order. StartInterval seconds become the nearest cron
// step: every minute below 90 s, else the nearest whole number of minutes (for
// less than an hour), hours (for less than a day) or days, counted from the
// start of the hour, day or month as cron counts steps. StartCalendarInterval
// maps key by key, a missing key being "*". An error text for a value that
// cannot be read.
std::expected<std::vector<std::string>, std::string> schedules(const plist::Value& job);

// One word as cron's shell reads it back unchanged; none for a word holding a
// control character.
std::optional<std::string> shellWord(std::string_view word);

// The crontab lines of a job: every schedule with the command (program and
// arguments, run under `flock` holding `lockFile`) and the label's comment.
std::expected<std::vector<std::string>, std::string> cronLines(const plist::Value& job, const std::string& label,
                                                               const std::vector<std::string>& command,
                                                               const std::string& flock, const std::string& lockFile);

// The label a crontab line was written for, when it is such a line.
std::optional<std::string> labelOfLine(std::string_view line);

// The labels of the jobs a crontab holds, each once, in crontab order.
std::vector<std::string> labelsIn(std::string_view crontab);

// The crontab with every line of `label` taken out and `lines` added at its
// end; every other line stays as it was, byte for byte.
std::string withJobLines(std::string_view crontab, const std::string& label, const std::vector<std::string>& lines);

}  // namespace platform::launchagentcron
