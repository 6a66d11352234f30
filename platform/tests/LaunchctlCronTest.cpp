// Timed launch agents as crontab lines, where no systemd user manager runs:
// the lines a job becomes, the launchctl tool against the real crontab of a
// throwaway user, and hostile values run through cron's own reading of a line
// and a real /bin/sh.
#include "platform/LaunchAgentCron.h"
#include "platform/Plist.h"
#include "platform/Task.h"
#include "platform/base/Posix.h"
#include "platform/tests/EnvGuard.h"
#include "tests/support/CronTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
namespace cron = platform::launchagentcron;
using platform::plist::Array;
using platform::plist::Dict;
using platform::plist::Value;
using Args = std::vector<std::string>;

// What cron hands to /bin/sh for a line: the command after the five time
// fields, cut at the first '%' no backslash escapes (the rest would become the
// program's standard input), every "\%" turned into '%', other backslashes
// kept. `input` says whether anything was cut off.
struct CronCommand {
    std::string command;
    bool input = false;
};
// Acts as cron's line reader, so the tests can check what the shell would receive without waiting
// for cron. For example, "30 2 * * * /bin/x 5\%" gives the command "/bin/x 5%" with input false,
// while "* * * * * /bin/x 5%y" gives "/bin/x 5" with input true.
CronCommand cronCommand(const std::string& line) {
    size_t i = 0;
    // Skips blanks and then one field, five times over. Fields may be parted by spaces or tabs in
    // any number, and a line that is too short just gives an empty command.
    for (int field = 0; field < 5; ++field) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    CronCommand c;
    bool escaped = false;
    for (; i < line.size(); ++i) {
        char ch = line[i];
        if (escaped) {
            // The backslash was already copied when it was read, so it is taken back here now that
            // it turns out to belong to a percent sign.
            if (ch == '%') c.command.pop_back();
            c.command += ch;
            // The escape covers one character. In two backslashes followed by a percent sign the
            // second backslash uses it up, so the percent sign stands bare and cuts the line.
            escaped = false;
            continue;
        }
        if (ch == '%') {
            c.input = true;
            break;
        }
        escaped = ch == '\\';
        c.command += ch;
    }
    return c;
}

// A program that writes its path and the arguments it was given, each ended by a NUL, to
// the file named by $ML_RECORD.
void writeRecorder(const fs::path& p) {
    fs::create_directories(p.parent_path());
    // "$0" comes first, so the program's own path is recorded too. NUL is the one byte an argument
    // cannot contain, so empty words and words with blanks stay distinct. The doubled backslash
    // leaves the \0 for the shell's printf to turn into that byte.
    mltest::writeFile(p, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > \"$ML_RECORD\"\n");
    // flock starts the script by its path, so it needs the execute bits.
    fs::permissions(p, fs::perms(0755));
}

Args recorded(const fs::path& file) {
    Args out;
    std::string text = mltest::readFile(file);
    // Each word runs up to its NUL, so "a", NUL, NUL gives "a" and an empty string. Text after the
    // last NUL is not a finished word and is left out.
    for (size_t start = 0, nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
        out.push_back(text.substr(start, nul - start));
    return out;
}

// Runs a crontab line's command as cron would and answers the program's
// arguments, the program first.
Args runAsCron(const std::string& line, const fs::path& record) {
    CronCommand c = cronCommand(line);
    EXPECT_FALSE(c.input) << "cron would cut the line at a '%': " << line;
    // Clears the record of an earlier run, which could otherwise pass for the result of a program
    // that never started.
    fs::remove(record);
    // The recorder finds its output file through the environment, which shell and flock hand down,
    // so the crontab line itself stays as the tool wrote it.
    mltest::EnvGuard env{{"ML_RECORD", record.string()}};
    auto r = mltest::run({"/bin/sh", "-c", c.command});
    EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
    return recorded(record);
}

// The words between the schedule and the program. With -n flock gives up at once if the lock is
// held, and with -o it closes the lock before starting the program, so children the program leaves
// behind cannot keep it.
const char* kHead = "'/usr/bin/flock' '-n' '-o' '/locks/job.lock' ";

TEST(LaunchAgentCron, JobsBecomeCronLines) {
    struct Case {
        const char* what;
        Dict times;
        Args schedules;  // empty: refused
    };
    const std::vector<Case> cases{
        {"empty calendar dict: every minute", {{"StartCalendarInterval", Dict{}}}, {"* * * * *"}},
        {"daily at 02:30", {{"StartCalendarInterval", Dict{{"Hour", 2}, {"Minute", 30}}}}, {"30 2 * * *"}},
        {"all five fields",
         {{"StartCalendarInterval", Dict{{"Minute", 0}, {"Hour", 23}, {"Day", 31}, {"Month", 12}, {"Weekday", 7}}}},
         {"0 23 31 12 7"}},
        {"Sundays at 09:05",
         {{"StartCalendarInterval", Dict{{"Weekday", 0}, {"Hour", 9}, {"Minute", 5}}}},
         {"5 9 * * 0"}},
        {"an array of entries, in order",
         {{"StartCalendarInterval", Array{Dict{{"Minute", 15}}, Dict{{"Month", 1}, {"Day", 1}}}}},
         {"15 * * * *", "* * 1 1 *"}},
        {"30 s", {{"StartInterval", 30}}, {"* * * * *"}},
        {"60 s", {{"StartInterval", 60}}, {"* * * * *"}},
        {"89 s", {{"StartInterval", 89}}, {"* * * * *"}},
        {"90 s", {{"StartInterval", 90}}, {"*/2 * * * *"}},
        {"300 s", {{"StartInterval", 300}}, {"*/5 * * * *"}},
        {"59 min", {{"StartInterval", 59 * 60}}, {"*/59 * * * *"}},
        {"an hour", {{"StartInterval", 3600}}, {"0 * * * *"}},
        {"2 h 20 min", {{"StartInterval", 8400}}, {"0 */2 * * *"}},
        {"a day", {{"StartInterval", 86400}}, {"0 0 * * *"}},
        {"a week", {{"StartInterval", 7 * 86400}}, {"0 0 */7 * *"}},
        {"a year", {{"StartInterval", 365 * 86400}}, {"0 0 */31 * *"}},
        {"interval and calendar",
         {{"StartInterval", 600}, {"StartCalendarInterval", Dict{{"Hour", 4}, {"Minute", 0}}}},
         {"*/10 * * * *", "0 4 * * *"}},
        {"minute 60", {{"StartCalendarInterval", Dict{{"Minute", 60}}}}, {}},
        {"hour 24", {{"StartCalendarInterval", Dict{{"Hour", 24}}}}, {}},
        {"day 0", {{"StartCalendarInterval", Dict{{"Day", 0}}}}, {}},
        {"month 13", {{"StartCalendarInterval", Dict{{"Month", 13}}}}, {}},
        {"weekday 8", {{"StartCalendarInterval", Dict{{"Weekday", 8}}}}, {}},
        {"a text for a number", {{"StartCalendarInterval", Dict{{"Hour", "2"}}}}, {}},
        {"an entry that is no dict", {{"StartCalendarInterval", Array{Dict{}, 5}}}, {}},
        {"no times at all", {{"RunAtLoad", true}}, {}},
        {"a zero interval", {{"StartInterval", 0}}, {}},
    };
    for (const auto& c : cases) {
        Value job = c.times;
        auto lines = cron::cronLines(job, "job", {"/opt/tool", "arg"}, "/usr/bin/flock", "/locks/job.lock");
        // One bad entry refuses the whole job: in the array of an empty dict and a 5 the first
        // entry alone would be fine, yet no lines come back.
        if (c.schedules.empty()) {
            EXPECT_FALSE(lines) << c.what;
            continue;
        }
        ASSERT_TRUE(lines) << c.what << ": " << lines.error();
        Args expected;
        // The full line for the daily case is: 30 2 * * * '/usr/bin/flock' '-n' '-o'
        // '/locks/job.lock' '/opt/tool' 'arg' # launch agent: job
        for (const auto& s : c.schedules) expected.push_back(s + " " + kHead + "'/opt/tool' 'arg' # launch agent: job");
        EXPECT_EQ(*lines, expected) << c.what;
        // A job that gives cron lines must also be recognised as one that starts by time.
        EXPECT_TRUE(cron::startsByTime(job)) << c.what;
        // The trailing comment is what later finds the line again, so the label has to read back
        // from each line just as it was written.
        for (const auto& l : *lines) EXPECT_EQ(cron::labelOfLine(l), std::optional<std::string>("job")) << l;
    }
    EXPECT_FALSE(cron::startsByTime(Value(Dict{{"KeepAlive", true}, {"RunAtLoad", true}})));
}

// Words that mean something to cron or to its shell reach the program as
// written; a word with a control character is refused.
TEST(LaunchAgentCron, HostileWordsReachTheProgramAsWritten) {
    mltest::TempDir dir("mlcron-words");
    const fs::path record = dir / "record";
    // Each attempt at injection tries to create this file, so its mere existence shows that some
    // word was run as shell code.
    const fs::path injected = dir / "injected";
    const std::string inject = injected.string();
    // The first word of each list is the program's path, the others are its arguments. The hardest
    // word is a backslash followed by a percent sign: putting one more backslash in front of the
    // percent sign gives two in a row, which cron reads as a pair before it cuts the line at the
    // percent sign.
    const std::vector<Args> accepted{
        {(dir / "My Tools/run").string(), "two words", "", "Grüße"},
        {(dir / ("it's \"$(touch " + inject + ")\" `touch " + inject + "` 50% \\% #x/run")).string(), "x"},
        {(dir / "run").string(), "it's", "'", "''", "\"dq\"", "a\\'b"},
        {(dir / "run").string(), "$(touch " + inject + ")", "`touch " + inject + "`", "$HOME", "${HOME}", "$"},
        {(dir / "run").string(), "100%", "%", "%%", "\\%", "a\\\\%b", "trailing\\", "\\", "\\\\"},
        {(dir / "run").string(), "; touch " + inject, "&& touch " + inject, "|", ">" + inject, "<", "&"},
        {(dir / "run").string(), "*", "?", "[a]", "{a,b}", "~", "~root", "#", "# launch agent: other"},
    };
    for (const auto& args : accepted) {
        // The path with the touch commands contains slashes of its own, so it spans several
        // folders, all made here.
        writeRecorder(args[0]);
        auto lines = cron::cronLines(Value(Dict{{"StartCalendarInterval", Dict{}}}), "com.example.job", args,
                                     "/usr/bin/flock", (dir / "job.lock").string());
        ASSERT_TRUE(lines) << ::testing::PrintToString(args);
        ASSERT_EQ(lines->size(), 1u);
        // Goes the full way: cron's reading, a real shell, flock, then the recorder. The result
        // includes the program's path, so it can be compared with the whole list.
        EXPECT_EQ(runAsCron(lines->front(), record), args) << lines->front();
        EXPECT_EQ(cron::labelOfLine(lines->front()), std::optional<std::string>("com.example.job"));
    }
    EXPECT_FALSE(fs::exists(injected));
    // The length is given for the word with a NUL, because a string built from the bare literal
    // would end at "a".
    for (const std::string& bad : Args{"a\nb", "a\rb", "a\tb", "\x1b[31m", std::string("a\0b", 3), "del\x7f"}) {
        EXPECT_FALSE(cron::shellWord(bad)) << ::testing::PrintToString(bad);
        EXPECT_FALSE(
            cron::cronLines(Value(Dict{{"StartInterval", 60}}), "job", {"/bin/echo", bad}, "/usr/bin/flock", "/l"))
            << ::testing::PrintToString(bad);
        // The lock path goes into the line as well, so a control character there has to be refused
        // just like one in an argument.
        EXPECT_FALSE(cron::cronLines(Value(Dict{{"StartInterval", 60}}), "job", {"/bin/echo"}, "/usr/bin/flock",
                                     "/locks/" + bad))
            << ::testing::PrintToString(bad);
    }
}

TEST(LaunchAgentCron, OnlyTheJobsOwnLinesChange) {
    // Lines that resemble a job's line without being one, next to a real line of another job.
    // Tabs, a line of blanks and a carriage return are there to show that foreign lines are copied
    // and not rebuilt.
    const std::string others =
        "# m h dom mon dow command\n"
        "MAILTO=\"\"\n"
        "0\t3\t*\t*\t*\t/bin/sh -c 'MLUtil -i || /x/mlautomatedcopycontroller file:///p' # copy\n"
        "   \n"
        "*/5 * * * * '/bin/true' # launch agent: other.job\n"
        "# * * * * * '/bin/true' # launch agent: job\n"   // a comment, never a job's line
        "1 1 * * * echo '# launch agent: job'\n"          // ends in a quote: no label
        "2 2 * * * /bin/true # launch agent: job x\r\n";  // not a label either
    EXPECT_EQ(cron::labelsIn(others), Args{"other.job"});
    // One job may own several lines, which all carry the same label and are replaced or removed
    // together.
    const Args mine{"* * * * * '/bin/a' # launch agent: job", "0 4 * * * '/bin/a' # launch agent: job"};
    std::string with = cron::withJobLines(others, "job", mine);
    // New lines go to the end, after everything that was there before.
    EXPECT_EQ(with, others + mine[0] + "\n" + mine[1] + "\n");
    EXPECT_EQ(cron::labelsIn(with), (Args{"other.job", "job"}));
    // Loading again replaces the lines; unloading gives back the crontab as it was.
    EXPECT_EQ(cron::withJobLines(with, "job", {mine[1]}), others + mine[1] + "\n");
    EXPECT_EQ(cron::withJobLines(with, "job", {}), others);
    // A last line without its line feed gets one: cron would not read it otherwise.
    EXPECT_EQ(cron::withJobLines("0 0 * * * /bin/true", "job", {}), "0 0 * * * /bin/true\n");
    // Nothing in, nothing out: an empty crontab does not gain a line feed.
    EXPECT_EQ(cron::withJobLines("", "job", {}), "");
}

// launchctl itself, run as a throwaway user whose systemctl finds no user
// manager, against that user's real crontab.
class LaunchctlCron : public ::testing::Test {
protected:
    // Lays out bin, home and jobs in the temporary folder. The home folder can change owner only
    // later, in own(), because the user does not exist yet.
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running.
        if (!mltest::haveTool("setpriv")) GTEST_SKIP() << "needs setpriv";
        // The throwaway user has to pass through this folder to reach the tool and the job files.
        fs::permissions(dir_.path(), fs::perms(0755));
        fs::create_directories(dir_ / "bin");
        // Answers in place of the real systemctl, as it comes first in the PATH that launchctl()
        // sets. Its failure is what sends launchctl to the crontab, whether or not the machine
        // runs systemd.
        mltest::writeFile(dir_ / "bin/systemctl",
                          "#!/bin/sh\necho 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
        fs::permissions(dir_ / "bin/systemctl", fs::perms(0755));
        // The user runs a copy of the tool: the build tree may lie where
        // others cannot reach (a checkout in root's home).
        fs::copy_file(fs::path(ML_BUNDLE_DIR) / "Contents/Platform/bin/launchctl", dir_ / "bin/launchctl");
        fs::permissions(dir_ / "bin/launchctl", fs::perms(0755));
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "jobs");
        fs::permissions(dir_ / "jobs", fs::perms(0755));
    }
    // The user's own folders, once the test has made the user.
    void own(const mltest::CronUser& user) {
        const passwd* pw = ::getpwnam(user.name().c_str());
        ASSERT_NE(pw, nullptr);
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        // The tool writes its state and config below home as this user. The bin and jobs folders
        // keep their owner, since the user only reads from them.
        ASSERT_EQ(::chown((dir_ / "home").c_str(), uid_, gid_), 0);
    }
    mltest::CommandResult launchctl(const Args& args) {
        Args argv{"setpriv",
                  "--reuid=" + std::to_string(uid_),
                  "--regid=" + std::to_string(gid_),
                  "--clear-groups",
                  "env",
                  "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin",
                  "HOME=" + (dir_ / "home").string(),
                  "XDG_CONFIG_HOME=" + (dir_ / "home/config").string(),
                  "XDG_STATE_HOME=" + (dir_ / "home/state").string(),
                  (dir_ / "bin/launchctl").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return mltest::run(argv);
    }
    // Writes the job file and returns its path for load and unload. The label becomes the file
    // name, so it must not contain a slash; the test for hostile labels writes its files itself.
    std::string job(const std::string& label, const Dict& keys, const Args& program) {
        Dict d{{"Label", label}, {"ProgramArguments", Array(program.begin(), program.end())}};
        for (const auto& [k, v] : keys) d.set(k, v);
        fs::path file = dir_ / "jobs" / (label + ".plist");
        EXPECT_TRUE(platform::plist::writeFile(file.string(), Value(d)));
        return file.string();
    }
    // Where launchctl is expected to put a job's lock, below the XDG_STATE_HOME set in
    // launchctl(). The path appears in the crontab line, so the tests need it to the letter.
    std::string lock(const std::string& label) const {
        return (dir_ / "home/state/Mirrorlark/LaunchAgents" / (label + ".lock")).string();
    }

    mltest::TempDir dir_{"mlcron-launchctl"};
    // Both ids are 0, which is root, until own() fills them in, so own() has to come before
    // launchctl().
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(LaunchctlCron, LoadListUnloadKeepOtherLinesByteForByte) {
    ML_REQUIRE_CRON_USER(user);
    own(user);
    // Has odd spacing, tabs and a bare percent sign on purpose. A tool that parsed the crontab and
    // wrote it anew would change some of these bytes.
    const std::string others =
        "# the user's own\n"
        "MAILTO=\"\"\n"
        "0\t3\t*\t*\t*\t/bin/sh -c 'MLUtil -i || /x/mlautomatedcopycontroller file:///p%20q'\n"
        "  15 * * * *   echo   spaced   \n";
    user.install(others);
    const std::string helper = (fs::path(ML_BUNDLE_DIR) / "Contents/Helpers/mlbackupbytime").string();
    const std::string byTime = job("com.tallowbrook.backupbytime",
                                   {{"StartCalendarInterval", Dict{}}, {"LimitLoadToSessionType", "Aqua"}}, {helper});
    const std::string nightly = job(
        "com.example.nightly", {{"StartCalendarInterval", Dict{{"Hour", 2}, {"Minute", 30}}}, {"StartInterval", 900}},
        {"/usr/bin/true", "-x"});
    const std::string timeLine = "* * * * * '/usr/bin/flock' '-n' '-o' '" + lock("com.tallowbrook.backupbytime") +
                                 "' '" + helper + "' # launch agent: com.tallowbrook.backupbytime\n";
    // Both lines of the job end alike and take the same lock. At 02:30 both are due, and a start
    // that finds the other still running is passed over.
    const std::string nightlyTail = "'/usr/bin/flock' '-n' '-o' '" + lock("com.example.nightly") +
                                    "' '/usr/bin/true' '-x' # launch agent: com.example.nightly\n";

    // The user's own lines carry no label, so only the heading is printed.
    auto l = launchctl({"list"});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.out, "PID\tStatus\tLabel\n");

    auto r = launchctl({"load", "-S", "Aqua", "-w", byTime});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(user.text(), others + timeLine);
    // Loading it again replaces its line rather than adding one.
    ASSERT_EQ(launchctl({"load", "-w", byTime}).status, 0);
    ASSERT_EQ(launchctl({"load", "-w", nightly}).status, 0);
    EXPECT_EQ(user.text(), others + timeLine + "*/15 * * * * " + nightlyTail + "30 2 * * * " + nightlyTail);
    l = launchctl({"list"});
    ASSERT_EQ(l.status, 0) << l.err;
    // A job is listed once, however many lines it has. Cron gives no process id, hence the dash.
    EXPECT_EQ(l.out, "PID\tStatus\tLabel\n-\t0\tcom.tallowbrook.backupbytime\n-\t0\tcom.example.nightly\n");

    // A job cron cannot run (kept alive, started at login) still fails, with the reason.
    const std::string daemon = job("com.example.daemon", {{"RunAtLoad", true}, {"KeepAlive", true}}, {"/bin/sleep"});
    // Has an interval, but also asks to be kept alive, which cron cannot do. It has to be refused
    // as a whole rather than loaded with half its meaning.
    const std::string keptTimed =
        job("com.example.kept", {{"StartInterval", 60}, {"KeepAlive", true}}, {"/bin/sleep", "1"});
    for (const auto& file : {daemon, keptTimed}) {
        r = launchctl({"load", "-w", file});
        EXPECT_EQ(r.status, 1) << file;
        EXPECT_NE(r.err.find("systemd user manager"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("No medium found"), std::string::npos) << r.err;
    }
    // Neither of the failed loads may have touched the crontab.
    EXPECT_EQ(user.text(), others + timeLine + "*/15 * * * * " + nightlyTail + "30 2 * * * " + nightlyTail);
    // A unit file left behind would start the job later, once a user manager does run.
    EXPECT_FALSE(fs::exists(dir_ / "home/config/systemd/user/com.example.daemon.service"));

    ASSERT_EQ(launchctl({"unload", "-w", byTime}).status, 0);
    EXPECT_EQ(user.text(), others + "*/15 * * * * " + nightlyTail + "30 2 * * * " + nightlyTail);
    // The job is gone already, so a second unload must say so and fail instead of passing quietly.
    r = launchctl({"unload", byTime});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not find the job com.tallowbrook.backupbytime"), std::string::npos) << r.err;
    EXPECT_EQ(launchctl({"list"}).out, "PID\tStatus\tLabel\n-\t0\tcom.example.nightly\n");
    ASSERT_EQ(launchctl({"unload", nightly}).status, 0);
    // With both jobs unloaded the crontab is again what the user installed, byte for byte.
    EXPECT_EQ(user.text(), others);
    EXPECT_EQ(launchctl({"list"}).out, "PID\tStatus\tLabel\n");
}

// A second start while the first still runs is passed over, as launchd does;
// a program the job leaves running keeps no lock.
TEST_F(LaunchctlCron, AStartWhileTheJobRunsIsPassedOver) {
    ML_REQUIRE_CRON_USER(user);
    own(user);
    // These lie in home because the program runs as the user and has to create starts and left
    // there.
    const fs::path starts = dir_ / "home/starts", release = dir_ / "home/release", left = dir_ / "home/left";
    const fs::path program = dir_ / "jobs/slow";
    // Notes each start first. With "leave" it puts a sleep in the background, notes its process id
    // and ends; otherwise it keeps running, and so keeps its lock, until the release file appears.
    mltest::writeFile(program, "#!/bin/sh\necho start >> '" + starts.string() + "'\n" +
                                   "if [ \"$1\" = leave ]; then sleep 60 & echo $! >> '" + left.string() +
                                   "'; exit 0; fi\n" + "while [ ! -e '" + release.string() +
                                   "' ]; do sleep 0.05; done\n");
    fs::permissions(program, fs::perms(0755));
    // Builds the start as cron would make it, with /bin/sh under the user's ids, but leaves
    // launching to the caller, because one start has to run while another is tried.
    auto cronStart = [&](const std::string& command) {
        platform::Task t("setpriv", {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                     "--clear-groups", "/bin/sh", "-c", command});
        return t;
    };
    // In "stay" the job itself is still running at the second start, in "leave" only the process
    // it left behind.
    for (const std::string mode : Args{"stay", "leave"}) {
        const std::string file = job("com.example.slow", {{"StartInterval", 60}}, {program.string(), mode});
        ASSERT_EQ(launchctl({"load", file}).status, 0);
        // The job's line is the only one in this crontab: the second round loads the same label
        // again and so replaces the first round's line.
        std::string line = user.text();
        const std::string command = cronCommand(line.substr(0, line.size() - 1)).command;
        // Both files may be left from the round before. An old starts file would end the wait
        // below too early, and an old release file would let the program finish at once.
        fs::remove(starts);
        fs::remove(release);
        platform::Task first = cronStart(command);
        ASSERT_TRUE(first.launch());
        // The job has to be over before the second start, so that nothing but the sleep it left
        // behind could still hold the lock.
        if (mode == "leave") first.waitUntilExit();
        while (mltest::readFile(starts).empty()) ::usleep(20000);
        // The program writes to starts only after flock has taken the lock, so in "stay" this
        // start is sure to find the lock held.
        platform::Task second = cronStart(command);
        auto r = second.run();
        ASSERT_TRUE(r);
        // Lets the first program end its waiting loop. It must come after the second start, or the
        // two would no longer overlap.
        mltest::writeFile(release, "");
        first.waitUntilExit();
        if (mode == "stay") {
            EXPECT_EQ(r->status.exitCode, 1) << "flock -n passes the start over";
            // A single entry proves that the second start never reached the program.
            EXPECT_EQ(mltest::readFile(starts), "start\n");
        } else {
            EXPECT_EQ(r->status.exitCode, 0) << r->err;
            // Two entries show that the second start ran although the first one's sleep was still
            // alive.
            EXPECT_EQ(mltest::readFile(starts), "start\nstart\n");
            // Each of the two starts left a sleep behind, which would otherwise outlive the test
            // by up to a minute.
            for (const auto& pid : platform::splitLines(mltest::readFile(left))) ::kill(std::stoi(pid), SIGKILL);
        }
    }
}

// A hostile label is refused before the crontab is touched; a hostile program
// path or argument reaches cron's shell as one word.
TEST_F(LaunchctlCron, HostileLabelsAndProgramsNeverChangeWhatCronRuns) {
    ML_REQUIRE_CRON_USER(user);
    own(user);
    // One line of the user's own, to show that a refusal leaves the crontab as it was.
    user.install("0 0 * * * /bin/true\n");
    const std::string injected = (dir_ / "home/injected").string();
    // The label ends up in the line's trailing comment and in the name of the lock file. So
    // blanks, quotes, line feeds and percent signs are refused, as are a path that climbs out of
    // its folder and a label that carries the marker of another job.
    for (const std::string& label :
         Args{"a b", "x'y", "$(touch " + injected + ")", "a\nb", "ok # launch agent: other", "a%b", "../up", ""}) {
        // The file has a fixed name, since labels such as ../up cannot serve as one in job().
        Dict d{{"Label", label}, {"ProgramArguments", Array{"/bin/true"}}, {"StartInterval", 60}};
        fs::path file = dir_ / "jobs/bad.plist";
        ASSERT_TRUE(platform::plist::writeFile(file.string(), Value(d)));
        auto r = launchctl({"load", file.string()});
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(label);
        EXPECT_EQ(user.text(), "0 0 * * * /bin/true\n") << ::testing::PrintToString(label);
    }

    // The folder name itself holds quotes, command substitutions, percent signs and a comment
    // sign, as the program's path has to be quoted just like its arguments.
    const fs::path tools = dir_ / ("it's \"$(touch " + injected + ")\" `id` 50% \\%; #");
    const Args program{(tools / "run").string(), "$(touch " + injected + ")", "a'b", "100%", "x\\%", "; id"};
    writeRecorder(program[0]);
    fs::permissions(tools, fs::perms(0755));
    const std::string file = job("com.example.hostile", {{"StartCalendarInterval", Dict{{"Minute", 7}}}}, program);
    auto r = launchctl({"load", file});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = user.text();
    // The user's line stays first, and Minute 7 alone gives the schedule 7 * * * *.
    ASSERT_TRUE(text.starts_with("0 0 * * * /bin/true\n7 * * * * ")) << text;
    // Cuts off the user's line, which leaves the job's line with its line feed.
    std::string line = text.substr(std::string("0 0 * * * /bin/true\n").size());
    ASSERT_TRUE(line.ends_with(" # launch agent: com.example.hostile\n")) << line;
    // The line feed is dropped because cron does not pass it on. flock creates the lock file but
    // not the folders above it, so this also shows that loading the job has made them.
    EXPECT_EQ(runAsCron(line.substr(0, line.size() - 1), dir_ / "record"), program) << line;
    EXPECT_FALSE(fs::exists(injected));
    EXPECT_EQ(launchctl({"list"}).out, "PID\tStatus\tLabel\n-\t0\tcom.example.hostile\n");

    // A newline in the program path would start a line of its own: refused, crontab as it was.
    const std::string broken =
        job("com.example.broken", {{"StartInterval", 60}}, {"/bin/true\n* * * * * touch " + injected});
    r = launchctl({"load", broken});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("control character"), std::string::npos) << r.err;
    // The text still includes the hostile job loaded before, so the refusal neither added a line
    // nor dropped one.
    EXPECT_EQ(user.text(), text);
}

}  // namespace
