/*
 * Feeds crontab lines through parsing, rendering with tabs and the keyed archive, and compares
 * what comes back with the input. It also checks the names derived from commands and the opening
 * words of the schedule sentence. Each test builds its own jobs, so the tests share no state and
 * need no order.
 */
#include "app/session/cron/MLCronJob.h"
#include "platform/KeyedArchive.h"

#include <gtest/gtest.h>

TEST(CronJobArchive, LineSurvivesTheKeyedArchive) {
    // The fields are split by single blanks, a tab and three blanks, and the line ends in a blank.
    // Rendering puts one tab between fields and drops the last blank, while blanks inside the
    // command stay.
    MLCronJob job =
        MLCronJob::initWithCronEntry("05 09\t1-7,22-31 * 0,6   /x/MLUtil -i || /x/c file:///p/Night%20ly.mlsp ");
    ASSERT_EQ(job.type(), MLCronJob::kScheduleLine);
    EXPECT_EQ(job.cronEntryRepresentation(),
              "05\t09\t1-7,22-31\t*\t0,6\t/x/MLUtil -i || /x/c file:///p/Night%20ly.mlsp");
    EXPECT_EQ(job.name(), "Night ly");
    std::string bytes = platform::KeyedArchiver::archivedDataWithRootObject(job);
    // One object, its line under "cronEntryRepresentation".
    auto archive = platform::plist::parse(bytes);
    ASSERT_TRUE(archive);
    bool found = false;
    for (const auto& o : (*archive)["$objects"].asArray())
        if (o.isDict() && o.contains("cronEntryRepresentation")) found = true;
    EXPECT_TRUE(found);
    auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<MLCronJob>(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, job);
    EXPECT_EQ(back->dayOfMonth(), "1-7,22-31");
}

TEST(CronJobArchive, OtherLinesStayRawAndNamesFollowTheCommand) {
    for (const char* raw : {"# comment", "MAILTO=me", "@reboot /bin/true", "0 1 * jan * /bin/x", ""}) {
        MLCronJob j = MLCronJob::initWithCronEntry(raw);
        EXPECT_EQ(j.type(), MLCronJob::kRawLine) << raw;
        EXPECT_EQ(j.cronEntryRepresentation(), raw);
    }
    struct Case {
        std::string command;
        std::string name;
    };
    const Case cases[] = {
        {"", "unknown"},
        {"# nothing", "unknown"},
        {"open "
         "file:///Users/u/Library/Application%20Support/Mirrorlark/Scheduled%20Copies/Old%20One.mlsp/Copy%20Job.app",
         "Old One"},
        {"/a/MLUtil -i || /a/mlautomatedcopycontroller file:///a/Scheduled\\%20Copies/Nightly.mlsp", "Nightly"},
    };
    for (const auto& c : cases) EXPECT_EQ(MLCronJob::nameForCronJobCommand(c.command), c.name) << c.command;
    EXPECT_FALSE(MLCronJob::nameForCronJobCommand(std::nullopt));
    // Outer newlines give no entries, but the empty line inside does: "# c", "" and the schedule
    // line make three.
    auto text = MLCronJob::jobsFromCrontabText("\n# c\n\n30\t21\t*\t*\t1,2,3,4,5\tcmd\n\n");
    ASSERT_EQ(text.size(), 3u);
    EXPECT_EQ(text[1].cronEntryRepresentation(), "");
    EXPECT_EQ(text[2].command(), "cmd");
}

TEST(CronJobArchive, ScheduleSentence) {
    MLCronJob j;
    // rfind with position 0 tests for a prefix, so the clock time after it is left unchecked. A
    // new job runs on weekdays.
    EXPECT_EQ(j.summary().rfind("Every Monday, Tuesday, Wednesday, Thursday and Friday at ", 0), 0u) << j.summary();
    j.setDayOfWeek("*");
    EXPECT_EQ(j.summary().rfind("Daily at ", 0), 0u);
    j.setDayOfMonth("1-7,15-21");
    j.setDayOfWeek("1");
    EXPECT_EQ(j.summary().rfind("The first and third week on Monday at ", 0), 0u) << j.summary();
    j.setDayOfWeek("*");
    EXPECT_EQ(j.summary().rfind("The first and third week daily at ", 0), 0u) << j.summary();
}
