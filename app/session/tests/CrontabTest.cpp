// The crontab of a test user, through the real crontab program: the
// application's lines beside the lines of others, which survive every change
// byte for byte; refused texts and listings; the pre-2.6 lines.
#include "app/session/cron/MLCronJob.h"
#include "app/session/cron/MLCrontab.h"
#include "foundation/MLPathUtilities.h"
#include "tests/support/CronTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace {

const std::string kFolder = "/home/user/.local/share/Mirrorlark!/Scheduled Copies";

// The scheduled-copy command of a package in kFolder, built as the settings do.
std::string commandFor(const std::string& package) {
    using namespace MLPathUtilities;
    std::string url = "file://" + stringByAddingPercentEscapes(kFolder + "/" + package);
    return stringByEscapingAsUnQuotedCharacters(kFolder + "/MLUtil") + " -i || " +
           stringByEscapingAsUnQuotedCharacters(kFolder + "/mlautomatedcopycontroller") + " " +
           stringByEscapingAsUnQuotedCharacters(url);
}

// Lines of others: a comment, a variable, a shorthand, an empty line, a
// foreign schedule separated by blanks whose command has a package's name, and
// an older line of the application.
const std::string kForeign =
    "# my own jobs\n"
    "MAILTO=someone@example.com\n"
    "@reboot /usr/local/bin/warm-up --quiet\n"
    "\n"
    "0 5 * * 1   /usr/local/bin/Nightly.sh   # weekly\n";

TEST(Crontab, ReadsOwnLinesBesideForeignOnesAndRendersThemWithTabs) {
    ML_REQUIRE_CRON_USER(user);
    std::string own = "05 09 1-7,24-31 * 0,6 " + commandFor("Nightly.mlsp");  // blanks: rendered with TABs
    user.install(kForeign + own + "\n");
    MLCrontab tab(user.name());
    ASSERT_TRUE(tab.isReadable());
    ASSERT_EQ(tab.countOfJobs(), 6u);
    const MLCronJob& j = tab.objectInJobsAtIndex(5);
    EXPECT_EQ(j.type(), MLCronJob::kScheduleLine);
    EXPECT_EQ(j.minute(), "05");
    EXPECT_EQ(j.hour(), "09");
    EXPECT_EQ(j.dayOfMonth(), "1-7,24-31");
    EXPECT_EQ(j.dayOfWeek(), "0,6");
    EXPECT_EQ(j.name(), "Nightly");
    EXPECT_EQ(j.cronEntryRepresentation(), "05\t09\t1-7,24-31\t*\t0,6\t" + commandFor("Nightly.mlsp"));
    EXPECT_EQ(j.pathToSettings(), kFolder + "/Nightly.mlsp");
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(tab.objectInJobsAtIndex(i).type(), MLCronJob::kRawLine) << i;
    // The foreign line whose command carries the name "Nightly" is never found.
    auto byName = tab.cronJobWithName("Nightly");
    ASSERT_TRUE(byName);
    EXPECT_EQ(*byName, j);
    EXPECT_FALSE(tab.cronJobWithCommand("/usr/local/bin/Nightly.sh   # weekly"));
}

TEST(Crontab, EveryChangeKeepsForeignLinesByteForByte) {
    ML_REQUIRE_CRON_USER(user);
    user.install(kForeign);
    MLCrontab tab(user.name());
    ASSERT_TRUE(tab.isReadable());

    MLCronJob a = MLCronJob::cronJobWithCommand(commandFor("Nightly.mlsp"));
    ASSERT_TRUE(tab.addJob(a));
    EXPECT_EQ(user.text(), kForeign + "30\t21\t*\t*\t1,2,3,4,5\t" + commandFor("Nightly.mlsp") + "\n");

    MLCronJob b = MLCronJob::cronJobWithCommand(commandFor("Weekly Copy.mlsp"));
    b.setDayOfWeek("0");
    b.setHour("02");
    ASSERT_TRUE(tab.addJob(b));
    MLCronJob b2 = b;
    b2.setMinute("45");
    ASSERT_TRUE(tab.replaceJob(b, b2));
    EXPECT_EQ(user.text(), kForeign + a.cronEntryRepresentation() + "\n" + b2.cronEntryRepresentation() + "\n");

    ASSERT_TRUE(tab.removeJob(a));
    ASSERT_TRUE(tab.removeJob(b2));
    EXPECT_EQ(user.text(), kForeign);

    // A fresh read sees the same; the foreign lines can be neither removed nor replaced.
    MLCrontab again(user.name());
    ASSERT_EQ(again.countOfJobs(), 5u);
    MLCronJob foreign = again.objectInJobsAtIndex(4);
    EXPECT_TRUE(again.removeJob(foreign));  // not the application's: no change
    EXPECT_FALSE(again.removeObjectFromJobsAtIndex(4));
    EXPECT_FALSE(again.replaceObjectInJobsAtIndex(0, a));
    EXPECT_EQ(user.text(), kForeign);
}

TEST(Crontab, UserWithoutCrontabGetsJustTheNewLine) {
    ML_REQUIRE_CRON_USER(user);
    ASSERT_FALSE(user.hasCrontab());
    MLCrontab tab(user.name());
    EXPECT_TRUE(tab.isReadable());
    EXPECT_EQ(tab.countOfJobs(), 0u);
    MLCronJob a = MLCronJob::cronJobWithCommand(commandFor("Nightly.mlsp"));
    ASSERT_TRUE(tab.addJob(a));
    EXPECT_EQ(user.text(), a.cronEntryRepresentation() + "\n");
    EXPECT_TRUE(tab.removeJob(a));
    EXPECT_EQ(user.text(), "");
}

TEST(Crontab, RefusedTextsNeverReachTheCrontab) {
    ML_REQUIRE_CRON_USER(user);
    user.install(kForeign);
    MLCrontab tab(user.name());
    for (std::string bad :
         {std::string("\n* * * * * /bin/evil"), std::string("\r"), std::string("\x01"), std::string("\x7f")}) {
        MLCronJob j = MLCronJob::cronJobWithCommand(commandFor("Nightly.mlsp") + bad);
        auto r = tab.addJob(j);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, MLCrontab::kRefusedText);
    }
    // A line without the application's first command is not the application's to write.
    EXPECT_FALSE(tab.addJob(MLCronJob::cronJobWithCommand("/bin/true")));
    EXPECT_EQ(tab.countOfJobs(), 5u);
    EXPECT_EQ(user.text(), kForeign);
}

TEST(Crontab, FailedListingNeverLeadsToAWrite) {
    ML_REQUIRE_CRON_USER(user);
    // A crontab that is not UTF-8 cannot be read back whole: it must stay as it is.
    std::string odd = "# caf\xe9 (Latin-1)\n" + kForeign;
    user.install(odd);
    MLCrontab tab(user.name());
    EXPECT_FALSE(tab.isReadable());
    auto r = tab.addJob(MLCronJob::cronJobWithCommand(commandFor("Nightly.mlsp")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, MLCrontab::kListingFailed);
    EXPECT_EQ(user.text(), odd);
    EXPECT_FALSE(MLCrontab::removePre26LegacyJobs(user.name()));
    EXPECT_EQ(user.text(), odd);

    // A listing that fails outright (an unknown user) is no empty crontab either.
    MLCrontab nobody("mlcron-no-such-user-" + std::to_string(::getpid()));
    EXPECT_FALSE(nobody.isReadable());
    EXPECT_FALSE(nobody.addJob(MLCronJob::cronJobWithCommand(commandFor("Nightly.mlsp"))));

    // Once the crontab reads again, changes go through.
    user.install(kForeign);
    ASSERT_TRUE(tab.addJob(MLCronJob::cronJobWithCommand(commandFor("Nightly.mlsp"))));
    EXPECT_EQ(user.text(), kForeign + "30\t21\t*\t*\t1,2,3,4,5\t" + commandFor("Nightly.mlsp") + "\n");
}

TEST(Crontab, LegacyLinesAreCountedAndRemoved) {
    ML_REQUIRE_CRON_USER(user);
    std::string own = "30\t21\t*\t*\t1,2,3,4,5\t" + commandFor("Nightly.mlsp");
    for (int n : {0, 1, 3}) {
        std::string text = kForeign;
        std::string kept = kForeign;
        for (int i = 0; i < n; ++i)
            text += "0 " + std::to_string(i) +
                    " * * * open file:///home/user/Library/Application%20Support/Mirrorlark/Scheduled%20Copies/"
                    "Old" +
                    std::to_string(i) + ".mlsp/Copy%20Job.app\n";
        text += own + "\n";
        kept += own + "\n";
        // The time trigger's launch agent, as launchctl puts it here without a user manager.
        std::string agent =
            "* * * * * '/usr/bin/flock' '-n' '-o' '/home/user/.local/state/Mirrorlark/LaunchAgents/"
            "com.tallowbrook.backupbytime.lock' '/opt/Mirrorlark.app/Contents/Helpers/mlbackupbytime' "
            "# launch agent: com.tallowbrook.backupbytime\n";
        text += agent;
        kept += agent;
        user.install(text);
        auto count = MLCrontab::countOfPre26LegacyJobs(user.name());
        ASSERT_TRUE(count);
        EXPECT_EQ(*count, size_t(n));
        ASSERT_TRUE(MLCrontab::removePre26LegacyJobs(user.name()));
        EXPECT_EQ(user.text(), kept) << n;
        EXPECT_EQ(*MLCrontab::countOfPre26LegacyJobs(user.name()), 0u);
    }
}

}  // namespace
