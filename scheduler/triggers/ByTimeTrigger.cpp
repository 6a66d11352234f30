/*
 * Starts a controller for each crontab line due now and leaves a wake event for the next one. A
 * pass reads the clock and the crontab once at its start, and uses that one set of lines both to
 * find what is due and to look ahead. Old wake events are removed before a new one is set, and the
 * result of the look ahead decides whether run() goes round again. Time, sleeping and the crontab
 * come through env_, the outside programs through programs_.
 */
#include "scheduler/triggers/ByTimeTrigger.h"

#include "foundation/Log.h"
#include "foundation/process/ProcessRunner.h"
#include "platform/SystemPaths.h"
#include "scheduler/triggers/TriggerSupport.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace fs = std::filesystem;

namespace {

const Log& log() {
    static const Log l = LogFactory::helper("mlbackupbytime");
    return l;
}

// What the URL names, for the log: the path of a file URL, else the text.
std::string pathForLog(const std::string& url) { return triggers::pathOfFileURLText(url).value_or(url); }

}  // namespace

ByTimeTrigger::Programs ByTimeTrigger::programsOfBundle(const fs::path& bundle) {
    return {bundle / "Contents" / "Helpers" / triggers::kControllerName, bundle / "Contents" / "MacOS" / "MLAgent",
            platform::toolPath("/usr/bin/pmset")};
}

ByTimeTrigger::Environment ByTimeTrigger::systemEnvironment() {
    // Dates here count whole seconds, so the finer system clock is rounded down.
    return {[] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); },
            [](std::chrono::seconds s) { std::this_thread::sleep_for(s); },
            [] { return CrontabLine::readCrontabLines(); }};
}

// A due line whose command gives no URL is left out. Duplicates are kept, so two due lines with
// the same URL start two controllers.
std::vector<std::string> ByTimeTrigger::settingsForSchedulesMatching(const std::vector<CrontabLine>& lines, Date date) {
    std::vector<std::string> urls;
    for (const auto& line : lines) {
        if (!line.matchesDay(date) || !line.matchesTime(date)) continue;
        if (auto url = line.settingsURLFromCommand()) urls.push_back(std::move(*url));
    }
    return urls;
}

std::vector<ByTimeTrigger::Date> ByTimeTrigger::nextRunDates(const std::vector<CrontabLine>& lines, Date date) {
    std::vector<Date> dates;
    for (const auto& line : lines)
        if (auto d = line.nextRunDate(date)) dates.push_back(*d);
    return dates;
}

std::optional<ByTimeTrigger::Date> ByTimeTrigger::nextEvent(const std::vector<CrontabLine>& lines, Date date) {
    auto dates = nextRunDates(lines, date);
    if (dates.empty()) return std::nullopt;
    return *std::min_element(dates.begin(), dates.end());
}

std::string ByTimeTrigger::wakeDateText(Date date) {
    auto f = localcalendar::fieldsOf(date);
    // Seconds are fixed at 00: 08:05:42 on 9 March 2031 gives "3/9/2031 8:5:00".
    return fmt::format("{}/{}/{} {}:{}:00", f.month, f.day, f.year, f.hour, f.minute);
}

std::string ByTimeTrigger::standardText(Date date) {
    std::time_t t = date.time_since_epoch().count();
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return text;
}

// For example "[0] wake at 03/09/31 20:30:00 by 'MLAgent'" has seven pieces, and the fourth and
// fifth give "03/09/31 20:30:00".
std::optional<std::string> ByTimeTrigger::cancelDateText(const std::string& scheduleLine) {
    if (scheduleLine.find("mlbackupbytime") == std::string::npos && scheduleLine.find("MLAgent") == std::string::npos)
        return std::nullopt;
    std::vector<std::string> pieces;
    std::size_t i = 0;
    while (i < scheduleLine.size()) {
        std::size_t blank = scheduleLine.find(' ', i);
        if (blank == std::string::npos) blank = scheduleLine.size();
        // Runs of blanks and leading blanks yield no empty pieces, so indentation does not shift
        // the positions used below.
        if (blank > i) pieces.push_back(scheduleLine.substr(i, blank - i));
        i = blank + 1;
    }
    if (pieces.size() != 7) return std::nullopt;
    return pieces[3] + " " + pieces[4];
}

void ByTimeTrigger::cancelWakeEvents() const {
    log().info("Canceling any existing wake events.");
    auto lines = ProcessRunner(programs_.pmset.string(), {"-g", "sched"}).runCollectingLines();
    // Without a listing there is nothing to go by, so no event is cancelled and the pass carries
    // on.
    if (!lines) return;
    const bool haveAgent = triggers::isExecutableFile(programs_.agent);
    for (const auto& line : *lines) {
        auto date = cancelDateText(line);
        if (!date || !haveAgent) continue;
        log().info("Canceling " + line);
        // What the agent answers is not looked at: a failed cancel leaves the
        // event, and the next pass tries again.
        (void)ProcessRunner(programs_.agent.string(), {"cancel", *date}).run();
    }
}

bool ByTimeTrigger::runPass() {
    const Date now = env_.now();
    log().info("Looking for schedules that run at " + standardText(now));
    const auto lines = env_.crontabLines();
    const auto urls = settingsForSchedulesMatching(lines, now);
    log().info(fmt::format("Found {} matching schedules.", urls.size()));
    // A controller that cannot be started is logged, and the remaining URLs still get their turn.
    for (const auto& url : urls) {
        log().info("Spawning " + pathForLog(url));
        if (auto pid = triggers::startController(programs_.controller, url); !pid)
            log().info("Unable to start " + programs_.controller.string() + ": " + pid.error().localizedDescription);
    }

    // Must come before the "wake" call below: the new event could match the same name test and
    // would be cancelled with the old ones.
    cancelWakeEvents();

    const Date t1 = now + std::chrono::minutes(1), t2 = t1 + std::chrono::minutes(1);
    // Differing results mean that a line is due in the next minute. At 10:00:20 with lines for
    // 10:01 and 10:30, the search from 10:01:20 gives 10:01:00 and the one from 10:02:20 gives
    // 10:30:00. With the 10:30 line alone both give 10:30:00.
    const auto e1 = nextEvent(lines, t1), e2 = nextEvent(lines, t2);
    // No line can run again, so the run ends with no new wake event.
    if (!e1 || !e2) return false;
    log().info("Checking one " + standardText(*e1) + " and two " + standardText(*e2) + " minute events.");
    if (*e1 != *e2) {
        // A line is due in the next minute: stay for it, waking one second
        // after that minute begins.
        const int seconds = localcalendar::fieldsOf(env_.now()).second;
        log().info(fmt::format("Sleeping for {} seconds.", 61 - seconds));
        // The clock was read again just before, because the steps above take time. At second 20
        // this sleeps 41 seconds, to second 1 of the next minute.
        env_.sleep(std::chrono::seconds(61 - seconds));
        return true;
    }
    log().info(
        "Next event more than 1 minute from now, setting wake, then sleeping 10 seconds for launchd "
        "ThrottleInterval.");
    // Without an executable agent no wake event is set, but the pass still ends in the same way.
    if (triggers::isExecutableFile(programs_.agent))
        (void)ProcessRunner(programs_.agent.string(), {"wake", wakeDateText(*e1)}).run();
    env_.sleep(std::chrono::seconds(10));
    return false;
}

void ByTimeTrigger::run() {
    // Needs no delay of its own, since a pass that returns true has already slept towards the next
    // minute.
    while (runPass()) {}
}
