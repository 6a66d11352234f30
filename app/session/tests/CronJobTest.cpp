// One crontab line: its name and package, the schedule sentence, the next run
// (also across daylight-saving changes), the field transformers and the archive.
#include "app/session/cron/MLCronJob.h"
#include "app/session/cron/MLCronRepToArrayTransformer.h"
#include "app/session/cron/MLCrontab.h"
#include "platform/KeyedArchive.h"
#include "tests/support/CronTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace {
using Clock = std::chrono::system_clock;

// Two layers of escaping lie over the path: percent escapes for the URL, then backslashes for the
// shell and for cron, which turns a bare % in a command into a line break. A folder blank in the
// URL therefore reads \%20, and both layers must come off to get the path back.
const std::string kExample =
    "/Users/user/Library/Application\\ Support/Mirrorlark\\!/Scheduled\\ Copies/MLUtil -i || "
    "/Users/user/Library/Application\\ Support/Mirrorlark\\!/Scheduled\\ Copies/mlautomatedcopycontroller "
    "file:///Users/user/Library/Application\\%20Support/Mirrorlark\\!/Scheduled\\%20Copies/Nightly.mlsp";

using mltest::FixedZone;

// timegm takes the fields as UTC whatever zone the process is in, so expected times do not move
// with the zone under test.
Clock::time_point utc(const char* text)  // "2026-03-23 21:29:00"
{
    std::tm tm{};
    strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
    return Clock::from_time_t(timegm(&tm));
}

// mktime reads the fields in the zone of the process, so a test has to set its FixedZone before
// calling this.
Clock::time_point local(const char* text) {
    std::tm tm{};
    strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
    // With -1 the library works out whether summer time applies. The zero left by tm{} would mean
    // standard time: 2026-10-24 22:00 in Berlin would become 21:00 UTC instead of 20:00.
    tm.tm_isdst = -1;
    return Clock::from_time_t(mktime(&tm));
}

std::string localText(Clock::time_point tp) {
    time_t t = Clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z %a", &tm);
    return buf;
}

TEST(CronJob, NameAndPackageOfTheCommand) {
    MLCronJob j = MLCronJob::cronJobWithCommand(kExample);
    EXPECT_EQ(j.name(), "Nightly");
    // The path comes back as a plain file name, with backslashes and percent escapes both undone,
    // ready to be opened without further decoding.
    EXPECT_EQ(j.pathToSettings(), "/Users/user/Library/Application Support/Mirrorlark!/Scheduled Copies/Nightly.mlsp");
    EXPECT_TRUE(j.isMirrorlarkJob());
    EXPECT_TRUE(j.isOwnScheduleLine());

    // The pre-2.6 command named an applet inside the package.
    MLCronJob old = MLCronJob::cronJobWithCommand(
        "open file:///Users/user/Library/Application%20Support/Mirrorlark/Scheduled%20Copies/Weekly.mlsp/"
        "Copy%20Job.app");
    EXPECT_EQ(old.name(), "Weekly");
    EXPECT_EQ(old.pathToSettings(), "/Users/user/Library/Application Support/Mirrorlark/Scheduled Copies/Weekly.mlsp");
    EXPECT_EQ(old.legacyCommand(),
              "open file:///Users/user/Library/Application%20Support/Mirrorlark/Scheduled%20Copies/Weekly.mlsp/"
              "Copy%20Job.app");
    // A name and a package path are not enough to make a line the application's own schedule line;
    // the older form has both and is still told apart.
    EXPECT_FALSE(old.isOwnScheduleLine());

    // An empty command is a command without a usable name and gives "unknown"; a missing command
    // gives no name at all. Callers can tell the two apart.
    EXPECT_EQ(MLCronJob::nameForCronJobCommand(std::string("")), "unknown");
    EXPECT_EQ(MLCronJob::nameForCronJobCommand(std::string("# just a note")), "unknown");
    EXPECT_EQ(MLCronJob::nameForCronJobCommand(std::nullopt), std::nullopt);
    EXPECT_FALSE(MLCronJob::cronJobWithCommand("/usr/bin/true").pathToSettings());

    // The time trigger's launch agent as a crontab line (no systemd user manager)
    // is not one of the copies, or the agent would keep itself installed.
    MLCronJob agent = MLCronJob::rawLine(
        "* * * * * '/usr/bin/flock' '-n' '-o' '/home/u/.local/state/Mirrorlark/LaunchAgents/x.lock' "
        "'/opt/Mirrorlark.app/Contents/Helpers/mlbackupbytime' # launch agent: com.tallowbrook.backupbytime");
    EXPECT_FALSE(agent.isMirrorlarkJob());
    EXPECT_FALSE(agent.isOwnScheduleLine());
    // A trailing comment does not by itself rule a line out: this raw line counts as the
    // application's, while the agent's line above, which also has one, does not.
    EXPECT_TRUE(MLCronJob::rawLine("0 0 * * * open /opt/Mirrorlark.app # a note").isMirrorlarkJob());
}

TEST(CronJob, ParseAndRenderTable) {
    struct Case {
        const char* line;
        int type;
        // A schedule line loses its outer blanks and gets tabs between its fields, but the double
        // blank in "cmd with  blanks" belongs to the command and stays. A raw line must come back
        // exactly as it was.
        const char* rendered;
    } cases[] = {
        {"30\t21\t*\t*\t1,2,3,4,5\tcmd", 2, "30\t21\t*\t*\t1,2,3,4,5\tcmd"},
        {"  5 9 1-7 * 0   cmd with  blanks  ", 2, "5\t9\t1-7\t*\t0\tcmd with  blanks"},
        {"*/15 * * * * run", 2, "*/15\t*\t*\t*\t*\trun"},
        {"# a comment", 1, "# a comment"},
        {"MAILTO=x@example.com", 1, "MAILTO=x@example.com"},
        {"@reboot /bin/true", 1, "@reboot /bin/true"},
        {"0 5 * jan mon /bin/true", 1, "0 5 * jan mon /bin/true"},
        {"", 1, ""},
    };
    for (const auto& c : cases) {
        MLCronJob j = MLCronJob::cronJobForCronEntryRepresentation(c.line);
        EXPECT_EQ(j.type(), c.type) << c.line;
        EXPECT_EQ(j.cronEntryRepresentation(), c.rendered) << c.line;
        EXPECT_EQ(j.description(), c.rendered);
    }
}

TEST(CronJob, CrontabTextGivesOneEntryALineKeptAsItWas) {
    // Newlines around the text are no entries; empty lines and a carriage
    // return inside it are kept, so that other people's lines go back unchanged.
    auto jobs = MLCronJob::jobsFromCrontabText("\n\n# theirs\r\n\nFOO=1 \n# last\n\n");
    std::vector<std::string> lines;
    for (const auto& j : jobs) lines.push_back(j.cronEntryRepresentation());
    // "FOO=1 " keeps its trailing blank here because it is a raw line; a schedule line would lose
    // it when rendered.
    EXPECT_EQ(lines, (std::vector<std::string>{"# theirs\r", "", "FOO=1 ", "# last"}));
    EXPECT_TRUE(MLCronJob::jobsFromCrontabText("\n\n").empty());
}

TEST(CronJob, EqualityCopiesAndArchive) {
    MLCronJob a = MLCronJob::cronJobWithCommand(kExample);
    MLCronJob b = MLCronJob::cronJobForCronEntryRepresentation(a.cronEntryRepresentation());
    EXPECT_EQ(a, b);
    (void)a.pathToSettings();
    // The copy is taken after the package path has been asked for, so that question must not
    // affect equality. Changing a single field afterwards must.
    MLCronJob c = a;
    EXPECT_EQ(c, a);
    c.setMinute("31");
    EXPECT_FALSE(c == a);

    std::string bytes = platform::KeyedArchiver::archivedDataWithRootObject(a);
    auto root = platform::KeyedUnarchiver::unarchivedRootValue(bytes);
    auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<MLCronJob>(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
    EXPECT_EQ(back->name(), "Nightly");

    // A missing weekday field is the error case, and it is just what the weekday transformer
    // returns when no day is chosen. The two have to agree for an empty choice to be refused.
    EXPECT_FALSE(MLCronJob::validateDayOfWeek(std::nullopt));
    EXPECT_EQ(MLCronJob::validateDayOfWeek(std::nullopt).error().code, 1001);
    EXPECT_EQ(MLCronJob::validateDayOfWeek(std::nullopt).error().domain, "CRONJOB_ERROR_DOMAIN");
    EXPECT_TRUE(MLCronJob::validateDayOfWeek(std::string("1")));
}

TEST(CronJob, Transformers) {
    const auto& days = MLCronRepToArrayTransformer::dayOfWeekTransformer();
    const auto& weeks = MLCronRepToArrayTransformer::weekOfMonthTransformer();
    const auto& shortWeeks = MLCronRepToArrayTransformer::shortWeekOfMonthTransformer();
    using V = std::vector<std::string>;
    EXPECT_EQ(days.transformedValue(std::string("*"))->size(), 7u);
    // Names come out in the order of the field, not of the week, so "5,1" puts Friday before
    // Monday.
    EXPECT_EQ(days.transformedValue(std::string("5,1")), (V{"Friday", "Monday"}));
    EXPECT_EQ(days.transformedValue(std::nullopt), std::nullopt);
    EXPECT_EQ(weeks.transformedValue(std::string("1-7,24-31")), (V{"first", "fourth"}));
    // 15-23 counts as the third week although it runs past day 21, 9-9 matches no week and is
    // dropped without failing the rest, and the order of the field is kept.
    EXPECT_EQ(shortWeeks.transformedValue(std::string("15-23,9-9,8-14")), (V{"3rd", "2nd"}));
    // The older week list is written back in the new form.
    EXPECT_EQ(weeks.reverseTransformedValue(weeks.transformedValue(std::string("1-7,24-31"))), "1-7,22-31");
    EXPECT_EQ(days.reverseTransformedValue(days.names()), "*");
    EXPECT_EQ(days.reverseTransformedValue(V{"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"}), "1,2,3,4,5");
    // Sunday is written as 0, and the order of the names decides the order of the numbers, so this
    // gives "6,0" and not "0,6".
    EXPECT_EQ(days.reverseTransformedValue(V{"Saturday", "Sunday"}), "6,0");
    // No day chosen is a missing value, never an empty field.
    EXPECT_EQ(days.reverseTransformedValue(V{}), std::nullopt);
    EXPECT_EQ(days.reverseTransformedValue(std::nullopt), std::nullopt);
}

TEST(CronJob, SummaryTexts) {
    FixedZone zone("UTC");
    struct Case {
        const char* dom;
        const char* dow;
        const char* prefix;
    } cases[] = {
        {"*", "1,2,3,4,5", "Every Monday, Tuesday, Wednesday, Thursday and Friday at "},
        {"*", "*", "Daily at "},
        {"*", "3", "Every Wednesday at "},
        {"1-7,15-21", "1", "The first and third week on Monday at "},
        {"22-31", "*", "The fourth week daily at "},
        {"1-7,8-14,15-21,22-31", "6,0", "The first, second, third and fourth week on Saturday and Sunday at "},
    };
    for (const auto& c : cases) {
        MLCronJob j;
        j.setDayOfMonth(std::string(c.dom));
        j.setDayOfWeek(std::string(c.dow));
        std::string s = j.summary();
        EXPECT_TRUE(s.starts_with(c.prefix)) << s;
        // The bytes e2 80 af are the UTF-8 form of the narrow no-break space, which some locale
        // data puts before PM. std::regex works byte by byte here, so the two blanks are
        // alternatives in a group; a bracket class would match just one of the three bytes.
        EXPECT_TRUE(std::regex_search(s, std::regex("at 9:30( |\xe2\x80\xaf)PM$"))) << s;
    }
    EXPECT_EQ(MLCronJob::conjunctivePhraseUsingNames({}), "");
    EXPECT_EQ(MLCronJob::conjunctivePhraseUsingNames({"a"}), "a");
    EXPECT_EQ(MLCronJob::conjunctivePhraseUsingNames({"a", "b", "c", "d"}), "a, b, c and d");
}

// A start time that is exactly the due time counts as the next run: from 21:30:00 the answer is
// that same moment, while 08:00:01 is too late for 08:00 and moves on to the third Sunday of
// April. A 02:30 skipped by the clock change runs at 03:30 summer time, which is 01:30 UTC.
TEST(CronJob, NextRunCases) {
    FixedZone zone("Europe/Berlin");
    struct Case {
        const char* minute;
        const char* hour;
        const char* dom;
        const char* dow;
        const char* now;       // local
        // Kept in UTC because local text could not tell the two 02:30s of the October change
        // apart: the first is 00:30 UTC, the second 01:30 UTC.
        const char* expected;  // UTC, "" for none
    } cases[] = {
        // The default schedule (weekdays 21:30); 2026-03-23 is a Monday (CET, UTC+1).
        {"30", "21", "*", "1,2,3,4,5", "2026-03-23 21:29:00", "2026-03-23 20:30:00"},
        {"30", "21", "*", "1,2,3,4,5", "2026-03-23 21:31:00", "2026-03-24 20:30:00"},
        {"30", "21", "*", "1,2,3,4,5", "2026-03-23 21:30:00", "2026-03-23 20:30:00"},
        {"30", "21", "*", "1,2,3,4,5", "2026-03-27 21:31:00", "2026-03-30 19:30:00"},  // Monday after: CEST
        // Third Sunday of the month.
        {"00", "08", "15-21", "0", "2026-03-01 09:00:00", "2026-03-15 07:00:00"},
        {"00", "08", "15-21", "0", "2026-03-15 08:00:01", "2026-04-19 06:00:00"},
        // Clocks go forward on 2026-03-29 at 02:00: 02:30 does not exist that day.
        {"30", "02", "*", "0", "2026-03-28 12:00:00", "2026-03-29 01:30:00"},
        {"30", "21", "*", "*", "2026-03-28 22:00:00", "2026-03-29 19:30:00"},
        // Clocks go back on 2026-10-25 at 03:00: 02:30 happens twice, the first counts.
        {"30", "02", "*", "0", "2026-10-24 12:00:00", "2026-10-25 00:30:00"},
        {"30", "21", "*", "*", "2026-10-24 22:00:00", "2026-10-25 20:30:00"},
        // Fields that select no day (a weekday outside 0-7, a reversed range).
        {"30", "21", "*", "9", "2026-03-23 12:00:00", ""},
        {"30", "21", "9-3", "*", "2026-03-23 12:00:00", ""},
    };
    for (const auto& c : cases) {
        MLCronJob j;
        j.setMinute(c.minute);
        j.setHour(c.hour);
        j.setDayOfMonth(std::string(c.dom));
        j.setDayOfWeek(std::string(c.dow));
        auto next = j.nextRunFrom(local(c.now));
        // Looks at the first character: an empty text means that no run may be found. The search
        // has to end with no result for such fields rather than go on for a matching day.
        if (!*c.expected) {
            EXPECT_FALSE(next) << c.now;
            continue;
        }
        ASSERT_TRUE(next) << c.now;
        EXPECT_EQ(*next, utc(c.expected)) << c.now << " gave " << localText(*next);
    }
}

TEST(CronJob, NextRunOnlyForLinesInTheCrontab) {
    FixedZone zone("UTC");
    MLCronJob mine = MLCronJob::cronJobWithCommand(kExample);
    MLCrontab tab(std::nullopt, false);
    // The job has a valid schedule but is not in the list yet, so it has no next run.
    EXPECT_FALSE(mine.nextRun(tab.jobs(), utc("2026-03-23 12:00:00")));
    tab.setJobs({MLCronJob::rawLine("# x"), mine});
    EXPECT_EQ(mine.nextRun(tab.jobs(), utc("2026-03-23 12:00:00")), utc("2026-03-23 21:30:00"));
    // Found by name too (a line whose schedule was edited).
    MLCronJob edited = mine;
    edited.setHour("06");
    // The list only decides whether the job counts as present; the time comes from the edited job
    // itself. 06:30 has passed by noon, so the run falls on the next day, not at the listed 21:30.
    EXPECT_EQ(edited.nextRun(tab.jobs(), utc("2026-03-23 12:00:00")), utc("2026-03-24 06:30:00"));
}

}  // namespace
