// The agent's wake mode: its date forms, and the real program changing a
// private registry and wake alarm, read back through the pmset stand-in the way
// the time trigger reads it.
#include "agent/WakeMode.h"
#include "agent/tests/AgentHarness.h"
#include "tests/support/TestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace mlagent::test {
namespace {

// Expected times come from mktime in the local zone of the test run, so the table holds no
// zone-bound numbers. Mktime silently normalizes a day or hour out of range, so pass real dates.
std::time_t localTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime work out whether daylight saving time applies on that date; 0
    // would put summer dates an hour off in zones that have it.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Because 0 marks a refusal, a row can't expect the epoch itself as a valid result.
struct DateCase {
    const char* text;
    std::time_t expected;  // 0: refused
};
// The quotes make the empty text and leading or trailing blanks visible in a failure message.
void PrintTo(const DateCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class WakeDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(WakeDate, ReadsOnlyTheTwoForms) {
    auto r = parseWakeDate(GetParam().text);
    if (GetParam().expected == 0) {
        // The message is evaluated only when the expectation fails, which is when r holds a value,
        // so the dereference is valid.
        EXPECT_FALSE(r) << "read as " << *r;
    } else {
        // Must stay an ASSERT: the next line dereferences r.
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, GetParam().expected);
    }
}

// The accepted rows show the two forms: two digits in each field, or a four-digit year with one or
// two digits in the others. The refused rows break one form at a time or name a date or time that
// does not exist. Test names carry the row's index, so a row inserted in the middle renames those
// after it.
INSTANTIATE_TEST_SUITE_P(Table, WakeDate,
                         ::testing::Values(DateCase{"01/15/27 03:04:05", localTime(2027, 1, 15, 3, 4, 5)},
                                           DateCase{"12/31/30 23:59:59", localTime(2030, 12, 31, 23, 59, 59)},
                                           DateCase{"1/15/2027 3:4:00", localTime(2027, 1, 15, 3, 4, 0)},
                                           DateCase{"11/5/2027 14:30:00", localTime(2027, 11, 5, 14, 30, 0)},
                                           DateCase{"2/29/2028 0:0:00", localTime(2028, 2, 29, 0, 0, 0)},
                                           DateCase{"01/15/2027 03:04:00", localTime(2027, 1, 15, 3, 4, 0)},
                                           DateCase{"", 0}, DateCase{"garbage", 0},
                                           DateCase{"1/15/27 3:04:05", 0},     // two-digit year wants two-digit fields
                                           DateCase{"01/15/027 03:04:05", 0},  // three-digit year
                                           DateCase{"13/01/27 00:00:00", 0},   // month
                                           DateCase{"02/29/27 00:00:00", 0},   // not a leap year
                                           DateCase{"04/31/2027 0:0:0", 0},    // April has 30 days
                                           DateCase{"01/15/27 24:00:00", 0}, DateCase{"01/15/27 23:60:00", 0},
                                           DateCase{"01/15/27 03:04", 0}, DateCase{"01/15/27 03:04:05 ", 0},
                                           DateCase{" 01/15/27 03:04:05", 0}, DateCase{"01-15-27 03:04:05", 0},
                                           DateCase{"01/15/27T03:04:05", 0}, DateCase{"001/15/2027 3:4:0", 0}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// A two-digit year reads as the date formatter reads it: within the hundred
// years that start eighty years before now (ICU's window), so "99" is 1999 and
// not 2099, and the year at the window's start counts as the earlier century
// only from the window's start on.
TEST(WakeDateWindow, TwoDigitYearsFollowTheFormattersWindow) {
    // ICU serves as the reference here: the same texts go through this formatter and through
    // parseWakeDate, and the results must agree.
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(icu::UnicodeString("MM/dd/yy HH:mm:ss"), icu::Locale::getUS(), status);
    ASSERT_TRUE(U_SUCCESS(status));
    formatter.setLenient(false);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // In the middle of 2027 this is 1947: "01/01/47" lies before the window's start and reads as
    // 2047, while "12/31/47" reads as 1947.
    const int startYear = local.tm_year + 1900 - 80;
    std::vector<std::string> texts;
    // With a start year of 1947 the computed values are 48 for 1948, 46 for 2046 near the window's
    // far end, and 27 for the current year.
    for (int yy : {99, 0, 69, 70, (startYear + 1) % 100, (startYear + 99) % 100, (local.tm_year + 1900) % 100})
        texts.push_back(fmt::format("06/15/{:02} 12:00:00", yy));
    // The year the window starts in: before its start and after it.
    for (const char* day : {"01/01", "12/31"}) texts.push_back(fmt::format("{}/{:02} 00:00:01", day, startYear % 100));
    for (const auto& text : texts) {
        status = U_ZERO_ERROR;
        UDate expected = formatter.parse(icu::UnicodeString::fromUTF8(text), status);
        ASSERT_TRUE(U_SUCCESS(status)) << text;
        auto r = parseWakeDate(text);
        ASSERT_TRUE(r) << text;
        // UDate counts milliseconds and time_t seconds; the texts name whole seconds, so the
        // division loses nothing.
        EXPECT_EQ(*r, static_cast<std::time_t>(expected / 1000)) << text;
    }
    // A fixed date checks the century without relying on the formatter.
    EXPECT_EQ(parseWakeDate("01/01/99 00:00:00"), localTime(1999, 1, 1, 0, 0, 0));
}

std::string pmsetPath() { return std::string(ML_BUNDLE_DIR) + "/Contents/Platform/bin/pmset"; }

// A private power schedule for one test. The platform configuration names a registry and an alarm
// file inside the temporary directory, and run() hands it to the agent and to pmset alike, so what
// one writes the other reads.
struct WakeEnvironment {
    mltest::TempDir dir{"mlagent-wake"};
    // The two paths are built from dir, so dir must stay declared before them.
    std::filesystem::path registry = dir / "power-events.plist";
    std::filesystem::path alarm = dir / "wakealarm";
    WakeEnvironment() {
        // The alarm starts as an empty file and the registry is not created. Tests can thus tell
        // an untouched alarm ("") from a cleared one ("0"), and take a registry that exists as
        // proof of a write.
        mltest::writeFile(alarm, "");
        mltest::writeFile(dir / "platform.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>PowerEventsFile</key><string>" +
                              registry.string() +
                              "</string>"
                              "<key>RTCWakeAlarm</key><string>" +
                              alarm.string() +
                              "</string>"
                              "</dict></plist>\n");
    }
    // Going through env sets the variable for the child alone and leaves the test process's own
    // environment as it was.
    mltest::CommandResult run(std::vector<std::string> argv) const {
        std::vector<std::string> full{"/usr/bin/env", "MIRRORLARK_PLATFORM=" + (dir / "platform.plist").string()};
        full.insert(full.end(), argv.begin(), argv.end());
        return mltest::run(full);
    }
    mltest::CommandResult agent(const std::string& action, const std::string& date) const {
        return run({agentPath(), action, date});
    }
    // The lines of `pmset -g sched` that name our events, split at blanks.
    std::vector<std::vector<std::string>> scheduleLines() const {
        auto r = run({pmsetPath(), "-g", "sched"});
        // An ASSERT can't be used here, since it returns without a value; after a failure the
        // function goes on with whatever was printed.
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::vector<std::string>> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            if (line.find("mlbackupbytime") == std::string::npos) continue;
            std::istringstream words(line);
            std::vector<std::string> pieces;
            // Extraction skips runs of blanks, so " [0]  wake at 01/15/27 03:04:00 by
            // 'mlbackupbytime'" gives seven pieces: the type at 1, the date at 3, the time at 4
            // and the quoted name at 6.
            for (std::string w; words >> w;) pieces.push_back(w);
            lines.push_back(pieces);
        }
        return lines;
    }
    // Trailing newlines are dropped so that the text compares equal to a plain number.
    std::string alarmText() const {
        std::string s = mltest::readFile(alarm);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
};

// "M/D/YYYY H:M:00" of a time, as the time trigger writes it.
std::string triggerForm(std::time_t t) {
    // Fields are not padded and the seconds are dropped: 03:04:27 on 15 January 2027 becomes
    // "1/15/2027 3:4:00".
    std::tm tm{};
    localtime_r(&t, &tm);
    return std::to_string(tm.tm_mon + 1) + "/" + std::to_string(tm.tm_mday) + "/" + std::to_string(tm.tm_year + 1900) +
           " " + std::to_string(tm.tm_hour) + ":" + std::to_string(tm.tm_min) + ":00";
}

// Cuts a time down to what triggerForm can express, 03:04:27 to 03:04:00; otherwise the alarm
// would differ from the expected number by up to 59 seconds. The daylight saving flag from
// localtime_r is kept for mktime.
std::time_t wholeMinute(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_sec = 0;
    return std::mktime(&tm);
}

TEST(AgentWakeMode, SetReplaceAndCancelThroughThePowerSchedule) {
    ML_REQUIRE_ROOT();
    WakeEnvironment env;
    // The wake set first is the later one, two days ahead against one, so that adding the second
    // has to move the alarm forward and cancelling it has to move the alarm back.
    const std::time_t first = wholeMinute(std::time(nullptr) + 2 * 86400);
    const std::time_t second = wholeMinute(std::time(nullptr) + 86400);

    auto r = env.agent("wake", triggerForm(first));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "") << "wake mode prints nothing";
    // The alarm file holds the next wake as seconds since the epoch.
    EXPECT_EQ(env.alarmText(), std::to_string(first));
    // The same wake again replaces it; an earlier one takes over the alarm.
    EXPECT_EQ(env.agent("wake", triggerForm(first)).status, 0);
    // The action "wakeup" schedules just as "wake" does.
    EXPECT_EQ(env.agent("wakeup", triggerForm(second)).status, 0);
    EXPECT_EQ(env.alarmText(), std::to_string(second));

    auto schedule = env.run({pmsetPath(), "-g", "sched"});
    char soonerText[32];
    std::tm tm{};
    localtime_r(&second, &tm);
    std::strftime(soonerText, sizeof soonerText, "%m/%d/%y %H:%M:%S", &tm);
    // The inner find gives the first newline and the outer one the second, so the heading and the
    // first event are compared and later lines are left out. If a newline is missing, npos + 1
    // wraps to 0 and the empty text fails the comparison.
    EXPECT_EQ(schedule.out.substr(0, schedule.out.find('\n', schedule.out.find('\n') + 1) + 1),
              std::string("Scheduled power events:\n [0]  wake at ") + soonerText + " by 'mlbackupbytime'\n")
        << schedule.out;
    auto lines = env.scheduleLines();
    // Three requests leave two events, since the repeated one added no second entry.
    ASSERT_EQ(lines.size(), 2u);
    for (auto& pieces : lines) {
        ASSERT_EQ(pieces.size(), 7u);
        EXPECT_EQ(pieces[1], "wake");
        EXPECT_EQ(pieces[6], "'mlbackupbytime'");
    }
    // Cancel with the date and time exactly as the schedule prints them.
    auto& sooner = lines[0];
    // The sooner event is listed first. Its printed date has a two-digit year, so this cancel uses
    // the padded form although the event was set with the other one.
    r = env.agent("cancel", sooner[3] + " " + sooner[4]);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(env.alarmText(), std::to_string(first));
    ASSERT_EQ(env.scheduleLines().size(), 1u);
    EXPECT_EQ(env.agent("cancel", triggerForm(first)).status, 0);
    EXPECT_TRUE(env.scheduleLines().empty());
    // With the last event gone the alarm is written as "0", not left at its former time.
    EXPECT_EQ(env.alarmText(), "0");
}

TEST(AgentWakeMode, BadDateExitsOneAndOtherActionsDoNothing) {
    ML_REQUIRE_ROOT();
    WakeEnvironment env;
    const std::string when = triggerForm(std::time(nullptr) + 86400);
    // A date that can't be read gives status 1 for wake and cancel alike, and nothing is stored.
    EXPECT_EQ(env.agent("wake", "tomorrow").status, 1);
    EXPECT_EQ(env.agent("wake", "13/01/2027 0:0:00").status, 1);
    EXPECT_EQ(env.agent("cancel", "").status, 1);
    EXPECT_FALSE(std::filesystem::exists(env.registry));
    // The date is valid here, so the action alone decides; "wak" shows that a shortened action is
    // not taken for "wake".
    EXPECT_EQ(env.agent("nap", when).status, 0);
    EXPECT_EQ(env.agent("wak", when).status, 0);
    EXPECT_FALSE(std::filesystem::exists(env.registry));
    // Cancelling what is not there is no error for the caller.
    EXPECT_EQ(env.agent("cancel", when).status, 0);
    // Still the empty text from the constructor: cancelling an absent event did not touch the
    // alarm.
    EXPECT_EQ(env.alarmText(), "");
}

TEST(AgentWakeMode, NonRootCallerCannotChangeTheRootOwnedSchedule) {
    ML_REQUIRE_ROOT();
    WakeEnvironment env;
    // Others may enter the directory but not create files in it, so the unprivileged agent can
    // reach the paths while the registry stays out of its reach.
    std::filesystem::permissions(env.dir.path(), std::filesystem::perms(0755));
    auto r = env.run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", agentPath(), "wake",
                      triggerForm(std::time(nullptr) + 86400)});
    // The refusal is the power schedule's; the agent still ends with 0.
    EXPECT_EQ(r.status, 0) << r.err;
    // Since the status is 0 either way, the absent registry is what shows that nothing was
    // scheduled.
    EXPECT_FALSE(std::filesystem::exists(env.registry));
}

}  // namespace
}  // namespace mlagent::test
