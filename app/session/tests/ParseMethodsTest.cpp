// The parse methods of the command processor, line by line: progress, status
// detail and run-log lines for the copy engine, asr (readable and machine
// forms), the erase milestones, the installer and the simple methods.
#include "app/session/logs/Logger.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CommandProcessor.h"
#include "tests/support/TestSupport.h"
#include "tests/support/session/RunTestSupport.h"
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace mlsessiontest {
namespace {

using platform::plist::Array;
using platform::plist::Value;

// The processor and the logger are shared by the whole process, so SetUp has to clear the percent,
// status and parse state that an earlier test may have left. The tests then feed lines to one
// parse method and compare percent, status and new log entries.
class ParseMethods : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::sharedInstance().newLogInFolder(logs.path().string());
        p().setPercentCommand(0);
        p().setStatus(std::nullopt);
        p().resetParseState();
        // Taken last, so that entries already present when the log is opened are not counted as
        // output of a parse method.
        base = logEntries().size();
    }
    static CommandProcessor& p() { return CommandProcessor::sharedProcessor(); }
    // The Info texts written since the last call.
    std::vector<std::string> newLog() {
        auto all = logEntries();
        std::vector<std::string> out;
        for (std::size_t i = base; i < all.size(); ++i) out.push_back(all[i].text);
        // Moves the mark to the end, so each call sees just what was logged since the one before.
        // A test that skips a call finds the older lines in its next comparison.
        base = all.size();
        return out;
    }
    // Gives the same placeholder for no detail and for one that is not a string, such as the array
    // set by the copy engine's progress line.
    std::string status() const {
        const auto& s = p().statusDetail();
        return s && s->isString() ? s->asString() : std::string("<none>");
    }
    // The line goes in by pointer because null has a meaning of its own: it tells the method that
    // the command is done. A failed assertion here leaves this helper, not the calling test.
    void feed(const std::string& method, const std::string& line) {
        ASSERT_TRUE(p().invokeParseMethod(method, &line)) << method;
    }
    PrivateHome home;
    mltest::TempDir logs{"mlparse-logs"};
    std::size_t base = 0;
};

TEST_F(ParseMethods, CopyEngineProgressLine) {
    // Nine values follow the marker. The first is the fraction done; the other eight become the
    // status array in the same order: four whole numbers, three reals and a whole number.
    feed("PLXclone:", ":PROGRESS:0.5000:1:2:3:4:5.0:6.0:7.0:8");
    EXPECT_FLOAT_EQ(p().percentCommand(), 0.5f);
    ASSERT_TRUE(p().statusDetail());
    // The kind of each number is compared too, so a count must not arrive as a real.
    EXPECT_EQ(*p().statusDetail(),
              Value(Array{Value::unsignedInteger(1), Value::unsignedInteger(2), Value::unsignedInteger(3),
                          Value::unsignedInteger(4), Value(5.0), Value(6.0), Value(7.0), Value::unsignedInteger(8)}));
    EXPECT_TRUE(newLog().empty());

    // The engine's own line form, with its six-decimal megabytes.
    char line[256];
    std::snprintf(line, sizeof line, ":PROGRESS:%.4f:%llu:%llu:%llu:%llu:%f:%f:%f:%lu", 0.0010, 12ULL, 3ULL, 2ULL, 1ULL,
                  0.004096, 0.002048, 0.0, 0UL);
    feed("PLXclone:", line);
    EXPECT_FLOAT_EQ(p().percentCommand(), 0.001f);
    EXPECT_DOUBLE_EQ((*p().statusDetail())[4].asReal(), 0.004096);
    EXPECT_EQ((*p().statusDetail())[0].asUInt(), 12u);

    // One value missing: nothing changes, nothing is logged.
    p().setStatus(std::nullopt);
    // Eight values instead of nine. The line is dropped as a whole: the 0.7 is not taken over,
    // although it could be read.
    feed("PLXclone:", ":PROGRESS:0.7000:1:2:3:4:5.0:6.0:7.0");
    EXPECT_FLOAT_EQ(p().percentCommand(), 0.001f);
    EXPECT_FALSE(p().statusDetail());
    EXPECT_TRUE(newLog().empty());

    // Summary lines and messages go to the log as they are.
    feed("PLXclone:", "Evaluated 5 items occupying 0.00 GB (1 directories, 3 files, 1 symlinks)");
    // A line that is not progress gets an indent of six blanks and a newline, and leaves the
    // percent alone.
    EXPECT_EQ(newLog(), std::vector<std::string>{
                            "      Evaluated 5 items occupying 0.00 GB (1 directories, 3 files, 1 symlinks)\n"});
    EXPECT_FLOAT_EQ(p().percentCommand(), 0.001f);
}

TEST_F(ParseMethods, AsrRestoreReadableOutput) {
    struct Step {
        const char* line;
        int percent;
        const char* text;  // status detail and (after five blanks) the log line; null: "done"
    };
    // The rows build on each other. "Validating sizes..." switches on the rewriting, after which a
    // number has 7 added (10 gives 17, 20 gives 27) and a line without one repeats the last
    // percent. At 93 the sum reaches 100 and the rewriting stops. A number beyond the range, such
    // as 250, gives 100, and a tab is turned into a blank.
    const Step steps[] = {
        {"Validating target...", 1, "Validating target...\n"},
        {"Validating sizes...", 3, " Restoring... 3% complete\n"},
        {"...", 3, " Restoring... 3% complete\n"},
        {"10...", 17, " Restoring... 17% complete\n"},
        {"20...", 27, " Restoring... 27% complete\n"},
        {"93", 100, " Restoring... 100% complete\n"},
        // The rewriting has ended: lines stay as they are.
        {"97...", 104, "97...\n"},
        {"Restoring  ...\twith a tab", 5, "Restoring  ... with a tab\n"},
        {"250", 100, "250\n"},
        {"done", 100, nullptr},
    };
    for (const auto& s : steps) {
        // Cleared before each line, so a status seen afterwards was set by that line. The parse
        // state is left alone on purpose.
        p().setStatus(std::nullopt);
        feed("asrRestore:", s.line);
        EXPECT_FLOAT_EQ(p().percentCommand(), s.percent / 100.0f) << s.line;
        if (s.text) {
            EXPECT_EQ(status(), s.text) << s.line;
            EXPECT_EQ(newLog(), std::vector<std::string>{std::string("     ") + s.text}) << s.line;
        } else {
            EXPECT_EQ(status(), "<none>");
            EXPECT_TRUE(newLog().empty());
        }
    }
}

TEST_F(ParseMethods, AsrRestoreStateBelongsToOneCommand) {
    feed("asrRestore:", "Validating sizes...");
    feed("asrRestore:", "50");
    // The number has 7 added, as 50 + 7 = 57, and the text is rewritten because the line about
    // sizes came before.
    EXPECT_EQ(status(), " Restoring... 57% complete\n");
    // The next command starts afresh: no rewriting, percent from nothing.
    p().resetParseState();
    feed("asrRestore:", "Erasing target");
    EXPECT_EQ(status(), "Erasing target\n");
    EXPECT_FLOAT_EQ(p().percentCommand(), 0.02f);
    p().resetParseState();
    feed("asrRestore:", "no number here");
    // A line with no number and no known phase has no earlier percent to fall back on. The start
    // value of -1 is divided by 100 like any other percent, hence -0.01.
    EXPECT_FLOAT_EQ(p().percentCommand(), -0.01f);
}

// What the asr stand-in prints for a restore, cut into lines as the agent
// client cuts asr's dot runs, walks the percent up to 100 and ends there.
TEST_F(ParseMethods, AsrRestoreOfTheStandInsOutput) {
    const std::string out =
        "Validating target...done\nValidating source...done\nErasing target device /dev/loop7...done\n"
        "Validating sizes...done\nRestoring  ....10....20....30....40....50....60....70....80....90"
        "....100\nRestored target device is /dev/loop7.\nRemounting target volume...done\n";
    std::optional<std::string> tail;
    // The tail receives an unfinished last line. The output ends with a newline, so nothing may be
    // left in it.
    auto lines = AuthTaskController::crackLines(out, tail);
    ASSERT_TRUE(lines);
    EXPECT_FALSE(tail);
    std::vector<int> percents;
    for (const auto& l : *lines) {
        feed("asrRestore:", l);
        // The half rounds to the nearest whole number. Without it a float just below 0.57 would be
        // cut to 56.
        percents.push_back(static_cast<int>(p().percentCommand() * 100 + 0.5f));
    }
    // One entry for each of the 17 lines: four preparations, the restore heading, ten numbers and
    // two closing lines. 10 to 90 become 17 to 97, 100 stays 100, and the closing lines keep it.
    EXPECT_EQ(percents, (std::vector<int>{1, 1, 2, 3, 5, 17, 27, 37, 47, 57, 67, 77, 87, 97, 100, 100, 100}));
    EXPECT_EQ(newLog().back(), "     Remounting target volume...done\n");
}

TEST_F(ParseMethods, AsrReplicateRecords) {
    struct Step {
        const char* line;
        float progress;
        const char* status;  // "<none>": unchanged and cleared
        std::vector<std::string> log;
    };
    // The sizes record announces volumes of 100 and 300 bytes, 400 in all. 50 percent of the first
    // is 50 bytes, and 50 / 400 = 0.125. The end of that volume leaves the progress where it is.
    // The second then adds 300 / 400 = 0.75, giving 0.875. Once the last volume ends, progress
    // goes back to indeterminate.
    const std::vector<Step> steps = {
        {"PINF\t30", -1, "<none>", {}},  // before the first volume: nothing to count
        {"DVSZ\t100\t300", -1, "Initializing", {"Initializing\n"}},
        {"XSTA\tstart", -1, "<none>", {}},
        {"PSTT", 0, "Replicating System Volume\n", {"Replicating System Volume\n"}},
        {"PINF\t50", 0.125f, "Replicating System Volume, 50 bytes of 100 bytes copied", {}},
        {"PSTP", 0.125f, "<none>", {"Completed System Volume replication.  Copied 100 bytes\n"}},
        {"PSTT", 0.125f, "Replicating Data Volume\n", {"Replicating Data Volume\n"}},
        {"PINF\t100", 0.875f, "Replicating Data Volume, 300 bytes of 300 bytes copied", {}},
        {"PSTP", -1, "Finalizing", {"Completed Data Volume replication.  Copied 300 bytes\n", "Finalizing\n"}},
        {"ODD\tline", -1, "<none>", {"      ODD\tline\n"}},
        {"", -1, "<none>", {}},
    };
    for (const auto& s : steps) {
        // Clears the status but not the progress, so each row's progress also shows what is
        // carried over from the row before.
        p().setStatus(std::nullopt);
        feed("asrReplicate:", s.line);
        EXPECT_FLOAT_EQ(p().percentCommand(), s.progress) << s.line;
        EXPECT_EQ(status(), s.status) << s.line;
        EXPECT_EQ(newLog(), s.log) << s.line;
    }
}

TEST_F(ParseMethods, DiskutilEraseMilestones) {
    struct Case {
        const char* line;
        float progress;
    };
    // Progress depends on the wording alone. The line with both "Erasing" and "Initialized" gives
    // 0.40, so the erase test has to come first. "Remounting" and "Remounted" must likewise be
    // told apart, as the first is not yet the end.
    const Case cases[] = {
        {"Started erase on loop3 Backup", 0.0f},
        {"Unmount old disk", 0.15f},
        {"Erasing ", 0.40f},
        {"Erasing and Initialized at once", 0.40f},
        {"Initialized /dev/loop3 as ext4", 0.80f},
        {"Remounting volume", 0.90f},
        {"Remounted at /media/Backup", 1.0f},
        {"Finished erase on loop3 Backup", 1.0f},
    };
    for (const auto& c : cases) {
        feed("diskutilErase:", c.line);
        EXPECT_FLOAT_EQ(p().percentCommand(), c.progress) << c.line;
        EXPECT_EQ(newLog(), std::vector<std::string>{std::string("      ") + c.line + "\n"});
        // The status is not cleared inside the loop: this method never sets one, and SetUp left it
        // empty.
        EXPECT_EQ(status(), "<none>");
    }
}

TEST_F(ParseMethods, InstallerOutput) {
    struct Step {
        const char* line;
        float progress;
        const char* status;
        std::vector<std::string> log;
    };
    // A phase is remembered and put on the line above each later status; before the first phase
    // the status stands alone. Progress does not go back, so 0.5 after 0.7 is ignored, and it
    // stops at 0.95, so 0.99 is cut. The status about completion is shown but not logged.
    const std::vector<Step> steps = {
        {"unrelated text", 0, "<none>", {"      unrelated text\n"}},
        {"installer:STATUS:Before any phase", 0, "Before any phase", {"      Before any phase\n"}},
        {"installer:PHASE:Preparing", 0, "Preparing\n ", {"      Preparing\n"}},
        {"installer:%0.7", 0.7f, "<none>", {}},
        {"installer:%0.5", 0.7f, "<none>", {}},
        {"installer:STATUS:Running scripts", 0.7f, "Preparing\nRunning scripts", {"      Running scripts\n"}},
        {"installer:STATUS:Install COMPLETE", 0.7f, "Preparing\nInstall COMPLETE", {}},
        {"installer:%0.99", 0.95f, "<none>", {}},
        {"installer:The upgrade was successful.", 0.95f, "<none>", {"     The upgrade was successful.\n"}},
        {"installer:", 0.95f, "<none>", {"     \n"}},
    };
    for (const auto& s : steps) {
        // The phase lives in the parse state and not in the status, so it survives this and still
        // appears in later rows.
        p().setStatus(std::nullopt);
        feed("installPackage:", s.line);
        EXPECT_FLOAT_EQ(p().percentCommand(), s.progress) << s.line;
        EXPECT_EQ(status(), s.status) << s.line;
        EXPECT_EQ(newLog(), s.log) << s.line;
    }
}

TEST_F(ParseMethods, SimpleMethods) {
    feed("echo:", "some line");
    EXPECT_EQ(status(), "some line");
    EXPECT_FLOAT_EQ(p().percentCommand(), -1);
    EXPECT_EQ(newLog(), std::vector<std::string>{"      some line\n"});

    // The echo method has left its line in the status, which would hide whether the next method
    // sets one.
    p().setStatus(std::nullopt);
    feed("shortIndeterminate:", "short");
    EXPECT_FLOAT_EQ(p().percentCommand(), -1);
    EXPECT_EQ(status(), "<none>");
    EXPECT_EQ(newLog(), std::vector<std::string>{"      short\n"});

    feed("indeterminate:", "long");
    // A value of its own for long indeterminate commands, which keeps them apart from the -1 of
    // the short ones.
    EXPECT_FLOAT_EQ(p().percentCommand(), -10);
    EXPECT_EQ(newLog(), std::vector<std::string>{"      long\n"});

    // infoMsg: ignores the line; the command's own message instead (also at the done marker).
    ASSERT_TRUE(p().invokeParseMethod("infoMsg:", nullptr));
    // Compared with the processor's current message instead of a fixed text, because the method
    // logs whatever the command has set.
    EXPECT_EQ(newLog(), std::vector<std::string>{"      " + p().currentInfoMsg() + "\n"});

    EXPECT_FALSE(p().invokeParseMethod("noSuchMethod:", nullptr));
    // The colon is part of a method's name, so the name without it is unknown.
    EXPECT_FALSE(CommandProcessor::hasParseMethod("PLXclone"));
    for (const char* m : {"PLXclone:", "asrRestore:", "asrReplicate:", "diskutilErase:", "installPackage:", "echo:",
                          "infoMsg:", "shortIndeterminate:", "indeterminate:"})
        EXPECT_TRUE(CommandProcessor::hasParseMethod(m)) << m;
}

// Lines reach the methods through parseStdOut: a missing method leaves the
// lines to the log, and a line ending in the done marker is not parsed.
TEST_F(ParseMethods, OutputWithoutAMethodIsLoggedAndIndeterminate) {
    // No parse method is named in this test. SetUp put the percent at 0, so the -1 below comes
    // from this call.
    p().parseStdOut({"plain output"});
    EXPECT_EQ(newLog(), std::vector<std::string>{"      plain output\n"});
    EXPECT_FLOAT_EQ(p().percentCommand(), -1);
}

}  // namespace
}  // namespace mlsessiontest
