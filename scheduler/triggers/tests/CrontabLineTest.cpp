// The time trigger's reading of crontab lines: which dates a line selects,
// the next run date (bounded, and across the clock changes of two zones), the
// package URL taken out of the command without a shell, and the lines kept
// from a real crontab listing.
#include "foundation/MLPathUtilities.h"
#include "scheduler/triggers/CrontabLine.h"
#include "scheduler/triggers/tests/TriggerTestSupport.h"

#include <gtest/gtest.h>

namespace {

using triggertest::at;
using triggertest::FixedTimeZone;
using triggertest::text;

// Builds crontab lines from separate fields, puts them through CrontabLine and compares the
// answers with tables of expected values. The line() helper joins the fields with TABs for
// fromLine, and the tests then ask the object for day and time matches, the next run date or the
// settings URL. Expected dates carry a UTC offset: at() turns them into instants whatever the
// zone, while text() prints in local time, so a FixedTimeZone has to be alive while such a case is
// evaluated. The last test goes through an installed crontab instead of single strings.
const std::string kCommand =
    "/home/u/Mirrorlark/Scheduled\\ Copies/MLUtil -i || /home/u/Mirrorlark/Scheduled\\ Copies/"
    "mlautomatedcopycontroller file:///home/u/Mirrorlark/Scheduled\\%20Copies/Nightly.mlsp";

// The month field is fixed to a star, so the tables vary four time fields at most. A command
// passed in must hold no TAB, since that would add a seventh field and fromLine would return
// nothing.
CrontabLine line(const std::string& minute, const std::string& hour, const std::string& weeks,
                 const std::string& weekdays, const std::string& command = kCommand) {
    auto l = CrontabLine::fromLine(minute + "\t" + hour + "\t" + weeks + "\t*\t" + weekdays + "\t" + command);
    EXPECT_TRUE(l.has_value());
    return *l;
}

// Day and time are checked apart. The day cases keep minute 30 and hour 21, the time of their
// dates, so only the weeks and weekdays fields decide; the time cases leave both of those as
// stars. The ordinal counts blocks of seven days in the month: the 22nd gives (22-1)/7+1 = 4 and
// the 29th gives 5, and both fall under 22-31. When weeks and weekdays are both restricted, both
// have to match: 9 March is a Sunday but lies outside 1-7.
TEST(CrontabLine, DayAndTimeSelection) {
    FixedTimeZone zone("Europe/Berlin");
    struct Case {
        std::string weeks, weekdays, date;
        bool day;
    };
    // March 2031: the 3rd is a Monday, the 2nd a Sunday.
    const Case cases[] = {
        {"*", "*", "2031-03-05 21:30:00 +0100", true},
        {"22-31", "*", "2031-03-22 21:30:00 +0100", true},   // ordinal 4
        {"22-31", "*", "2031-03-29 21:30:00 +0100", true},   // ordinal 5
        {"22-31", "*", "2031-03-21 21:30:00 +0100", false},  // ordinal 3
        {"8-14", "*", "2031-03-22 21:30:00 +0100", false},
        {"8-14", "*", "2031-03-29 21:30:00 +0100", false},
        {"1-7,15-21", "*", "2031-03-16 21:30:00 +0100", true},
        {"1-7", "0", "2031-03-02 21:30:00 +0100", true},   // the first Sunday
        {"1-7", "0", "2031-03-09 21:30:00 +0100", false},  // the second one
        {"1-7", "0", "2031-03-03 21:30:00 +0100", false},  // a Monday
        {"*", "1,2,3,4,5", "2031-03-07 21:30:00 +0100", true},
        {"*", "1,2,3,4,5", "2031-03-08 21:30:00 +0100", false},
        // Substrings only: a range selects its two ends, 7 never Sunday.
        {"*", "1-5", "2031-03-03 21:30:00 +0100", true},
        {"*", "1-5", "2031-03-07 21:30:00 +0100", true},
        {"*", "1-5", "2031-03-04 21:30:00 +0100", false},
        {"*", "7", "2031-03-02 21:30:00 +0100", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(line("30", "21", c.weeks, c.weekdays).matchesDay(at(c.date)), c.day)
            << c.weeks << " / " << c.weekdays << " at " << c.date;

    struct TimeCase {
        std::string minute, hour, date;
        bool time;
    };
    const TimeCase times[] = {
        {"30", "21", "2031-03-05 21:30:59 +0100", true},   {"30", "21", "2031-03-05 21:31:00 +0100", false},
        {"+30", "21", "2031-03-05 21:30:00 +0100", true},  {"05", "7", "2031-03-05 07:05:00 +0100", true},
        {"*/5", "21", "2031-03-05 21:30:00 +0100", false}, {"0,30", "21", "2031-03-05 21:30:00 +0100", false},
        {"", "21", "2031-03-05 21:00:00 +0100", false},    {"30", "*", "2031-03-05 21:30:00 +0100", false},
    };
    for (const auto& c : times)
        EXPECT_EQ(line(c.minute, c.hour, "*", "*").matchesTime(at(c.date)), c.time)
            << c.minute << " " << c.hour << " at " << c.date;
}

// The zone is part of each case because the same fields give different instants across a clock
// change. The start and the expected date are written with the offset in force at that moment.
struct NextCase {
    const char* zone;
    std::string minute, hour, weeks, weekdays;
    std::string start;
    std::string next;  // "none" when the line never fires
};

TEST(CrontabLine, NextRunDates) {
    // A result can lie before its start by under a minute, as with 21:30:40 giving 21:30:00. The
    // month can roll over: from 3 March 2031 the first Sunday, 2 March, has passed, so the answer
    // is 6 April, by then in summer time. In the repeated autumn hour the offset tells the two
    // runs apart: from 02:45 +0200 the next 02:30 is the one at +0100, 45 minutes later.
    const NextCase cases[] = {
        // The same day, a later day, the start minute itself with its seconds dropped.
        {"Europe/Berlin", "30", "21", "*", "*", "2031-03-05 10:45:00 +0100", "2031-03-05 21:30:00 +0100"},
        {"Europe/Berlin", "30", "21", "*", "1,2,3,4,5", "2031-03-07 22:45:00 +0100", "2031-03-10 21:30:00 +0100"},
        {"Europe/Berlin", "30", "21", "*", "*", "2031-03-05 21:30:40 +0100", "2031-03-05 21:30:00 +0100"},
        {"Europe/Berlin", "0", "9", "1-7", "0", "2031-03-03 00:00:00 +0100", "2031-04-06 09:00:00 +0200"},
        {"Europe/Berlin", "0", "9", "22-31", "6", "2031-03-01 00:00:00 +0100", "2031-03-22 09:00:00 +0100"},

        // Berlin, 31 March 2024: 02:00 CET becomes 03:00 CEST; 02:30 does not exist that day.
        {"Europe/Berlin", "30", "2", "*", "*", "2024-03-30 12:00:00 +0100", "2024-04-01 02:30:00 +0200"},
        {"Europe/Berlin", "30", "2", "*", "*", "2024-03-29 12:00:00 +0100", "2024-03-30 02:30:00 +0100"},
        {"Europe/Berlin", "30", "2", "*", "0", "2024-03-24 03:00:00 +0100", "2024-04-07 02:30:00 +0200"},
        {"Europe/Berlin", "30", "21", "*", "*", "2024-03-30 22:00:00 +0100", "2024-03-31 21:30:00 +0200"},
        // Berlin, 27 October 2024: 03:00 CEST becomes 02:00 CET; 02:30 happens twice.
        {"Europe/Berlin", "30", "2", "*", "*", "2024-10-26 03:00:00 +0200", "2024-10-27 02:30:00 +0200"},
        {"Europe/Berlin", "30", "2", "*", "*", "2024-10-27 02:45:00 +0200", "2024-10-27 02:30:00 +0100"},
        {"Europe/Berlin", "30", "2", "*", "0", "2024-10-21 03:00:00 +0200", "2024-10-27 02:30:00 +0200"},
        {"Europe/Berlin", "30", "2", "*", "*", "2024-10-27 03:10:00 +0100", "2024-10-28 02:30:00 +0100"},

        // New York, 10 March 2024: 02:00 EST becomes 03:00 EDT.
        {"America/New_York", "15", "2", "*", "*", "2024-03-09 12:00:00 -0500", "2024-03-11 02:15:00 -0400"},
        {"America/New_York", "15", "2", "*", "0", "2024-03-04 12:00:00 -0500", "2024-03-17 02:15:00 -0400"},
        // New York, 3 November 2024: 02:00 EDT becomes 01:00 EST.
        {"America/New_York", "30", "1", "*", "*", "2024-11-03 01:45:00 -0400", "2024-11-03 01:30:00 -0500"},
        {"America/New_York", "30", "1", "1-7", "0", "2024-10-28 00:00:00 -0400", "2024-11-03 01:30:00 -0400"},

        // Lines that can never fire give none instead of searching without end.
        {"Europe/Berlin", "*/5", "21", "*", "*", "2031-03-05 10:00:00 +0100", "none"},
        {"Europe/Berlin", "0,30", "21", "*", "*", "2031-03-05 10:00:00 +0100", "none"},
        {"Europe/Berlin", "60", "21", "*", "*", "2031-03-05 10:00:00 +0100", "none"},
        {"Europe/Berlin", "30", "24", "*", "*", "2031-03-05 10:00:00 +0100", "none"},
        {"Europe/Berlin", "30", "-1", "*", "*", "2031-03-05 10:00:00 +0100", "none"},
        {"Europe/Berlin", "30", "21", "*", "7", "2031-03-05 10:00:00 +0100", "none"},
        {"Europe/Berlin", "30", "21", "8-13", "*", "2031-03-05 10:00:00 +0100", "none"},
        {"Europe/Berlin", "30", "21", "*", "", "2031-03-05 10:00:00 +0100", "none"},
    };
    for (const auto& c : cases) {
        // Made anew for each case and kept until the comparison is done, because text() formats
        // through localtime_r and would otherwise print the offset of another zone.
        FixedTimeZone zone(c.zone);
        EXPECT_EQ(text(line(c.minute, c.hour, c.weeks, c.weekdays).nextRunDate(at(c.start))), c.next)
            << c.zone << ": " << c.minute << " " << c.hour << " " << c.weeks << " * " << c.weekdays << " from "
            << c.start;
    }
}

// nextDay takes the hour and minute to set on the following day, so 21:30 with 6 and 15 gives
// 06:15. In the gap, 24 hours after 02:30 +0100 is 03:30 +0200, and that time is returned.
// nextRunDate differs: for the same line it passes over 31 March and answers 1 April at 02:30.
TEST(CrontabLine, NextDaySkipsAWallTimeThatDoesNotExist) {
    FixedTimeZone zone("Europe/Berlin");
    EXPECT_EQ(text(CrontabLine::nextDay(at("2031-03-05 21:30:00 +0100"), 6, 15)), "2031-03-06 06:15:00 +0100");
    // 02:30 on 31 March 2024 does not exist: the plain day step stands.
    EXPECT_EQ(text(CrontabLine::nextDay(at("2024-03-30 02:30:00 +0100"), 2, 30)), "2024-03-31 03:30:00 +0200");
}

// Exactly six TAB-separated fields are accepted: five are too few, and a TAB inside the command
// makes seven.
TEST(CrontabLine, LinesNeedSixFields) {
    EXPECT_FALSE(CrontabLine::fromLine("30\t21\t*\t*\t*"));
    EXPECT_FALSE(CrontabLine::fromLine("30\t21\t*\t*\t*\tMLUtil -i\t|| x"));  // a TAB in the command
    // Parsing does not judge the command: another job's text is accepted, and its spaces and
    // apostrophe come back unchanged as the sixth part.
    auto l = CrontabLine::fromLine("30\t21\t*\t*\t*\tsomeone else's MLUtil job");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->parts().size(), 6u);
    EXPECT_EQ(l->parts()[5], "someone else's MLUtil job");
}

// In the cases that succeed, the URL is the text after the last space with its backslashes
// removed. Percent escapes stay encoded, so \%41\!b becomes %41!b and not A!b. The $(touch x) in
// the package name must come back as plain text, which shows that nothing expands the command.
TEST(CrontabLine, SettingsURLFromTheCommandWithoutAShell) {
    const std::string packagePath = "/home/u/Mirrorlark/Scheduled Copies/50% off! $(touch x).mlsp";
    const std::string url = "file://" + MLPathUtilities::stringByAddingPercentEscapes(packagePath);
    struct Case {
        std::string command;
        std::optional<std::string> url;
        std::string printed;  // the start of what is printed
    };
    const Case cases[] = {
        // What the application writes: every % and ! behind a backslash.
        {"MLUtil -i || controller " + MLPathUtilities::stringByEscapingAsUnQuotedCharacters(url), url, ""},
        {"MLUtil -i || controller file:///x/\\%41\\!b", std::string("file:///x/%41!b"), ""},
        {"MLUtil", std::nullopt,
         "mlbackupbytime: crontab executable had no space in it. Was \u201cMLUtil\u201d from \u201c"},
        {"MLUtil -i || controller ", std::nullopt,
         "mlbackupbytime: failed to unescape \u201cMLUtil -i || controller \u201d"},
        {"MLUtil -i || controller file:///x/\\%zz", std::nullopt,
         "mlbackupbytime: unable to create URL from unescaped \u201cfile:///x/%zz\u201d extracted and unescaped from "
         "\u201c"},
    };
    for (const auto& c : cases) {
        auto l = line("30", "21", "*", "*", c.command);
        // Capture starts after the line is built, so only the output of settingsURLFromCommand is
        // compared. It has to be ended before the next round, as gtest allows one stdout capture
        // at a time.
        testing::internal::CaptureStdout();
        auto got = l.settingsURLFromCommand();
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.url) << c.command;
        if (c.printed.empty()) {
            EXPECT_EQ(printed, "") << c.command;
        } else {
            // The expected text may break off at an opening quote, so the start, the closing quote
            // with its full stop, and the single newline are checked separately.
            EXPECT_TRUE(printed.starts_with(c.printed)) << printed;
            EXPECT_TRUE(printed.ends_with("\u201d.\n")) << printed;
            EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        }
    }
    // A doubled backslash gives one, a backslash before a space gives the space, and a lone
    // backslash at the end is kept.
    EXPECT_EQ(CrontabLine::unescape("a\\\\b\\ c\\"), "a\\b c\\");
}

TEST(CrontabLine, ReadsTheApplicationsLinesOfARealCrontab) {
    ML_REQUIRE_CRON_USER(user);
    EXPECT_TRUE(CrontabLine::readCrontabLines(user.name()).empty());  // no crontab yet

    const std::string ours = "30\t21\t*\t*\t1,2,3,4,5\t" + kCommand;
    const std::string alsoOurs = "0\t6\t8-14\t*\t0\t" + kCommand;
    // Only two of these lines may be returned. The one with TABs after its first four fields
    // carries the same command as the others, so finding MLUtil in a line is not enough to select
    // it.
    user.install(
        "# MLUtil in a comment, but five fields\n"
        "MAILTO=someone@example.com\n" +
        ours +
        "\n"
        "15 3 * * * /usr/bin/backup-something\n"
        // Five TAB-separated fields (cron reads six): not the trigger's.
        "30\t21\t*\t*\t* " +
        kCommand + "\n" + alsoOurs + "\n");
    auto lines = CrontabLine::readCrontabLines(user.name());
    // Stops the test on a wrong count, before the elements are indexed. The lines come back in
    // crontab order, with their text unchanged and without the newline.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].crontabLine(), ours);
    EXPECT_EQ(lines[1].crontabLine(), alsoOurs);
}

}  // namespace
