// Launch agents: the bundle's templates become job files in the user's
// LaunchAgents folder, and the launchctl stand-in turns them into systemd user
// units, driving a fake systemctl on PATH (no user manager runs on CI machines)
// whose calls are recorded.
#include "app/session/cron/MLLaunchdJob.h"
#include "platform/Bundle.h"
#include "platform/Folders.h"
#include "platform/base/ScopeExit.h"
#include "tests/support/session/FakeSystemctl.h"
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace {
namespace fs = std::filesystem;

// Runs the real launchctl tool against a scripted systemctl. The script is found through PATH and
// told by two environment variables where to record its calls and keep its state; child processes
// inherit all three, so nothing has to be passed on the command line.
class LaunchAgents : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(fake_.path() / "bin");
        fs::create_directories(state());
        mltest::writeFile(fake_.path() / "bin/systemctl", mlsessiontest::kFakeSystemctl);
        fs::permissions(fake_.path() / "bin/systemctl", fs::perms(0755));
        // The value is copied before setenv() changes it, since the pointer from getenv() may not
        // outlive that change. A null result becomes an empty string.
        const char* path = getenv("PATH");
        oldPath_ = path ? path : "";
        // The fake folder goes in front so that its systemctl wins, while the rest of the old path
        // keeps the shell and other tools reachable.
        setenv("PATH", ((fake_.path() / "bin").string() + ":" + oldPath_).c_str(), 1);
        setenv("FAKE_LOG", log().c_str(), 1);
        setenv("FAKE_STATE", state().c_str(), 1);
        mltest::writeFile(log(), "");
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        unsetenv("FAKE_LOG");
        unsetenv("FAKE_STATE");
    }

    fs::path log() const { return fake_.path() / "calls"; }
    fs::path state() const { return fake_.path() / "state"; }
    fs::path units() const { return platform::folders::configHome() / "systemd/user"; }
    // Returns the systemctl calls made since the last time it was asked, one string per line, and
    // empties the log even though the method is const. A log of "a\nb\n" gives {"a", "b"}. Calling
    // it and ignoring the result is how tests drop calls they don't care about.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::string text = mltest::readFile(log());
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        mltest::writeFile(log(), "");
        return out;
    }
    // The agent as the main controller installs it: the template of the label
    // with the program inside the bundle, in the user's LaunchAgents folder.
    MLLaunchdJob install(const std::string& label, const std::string& program) {
        auto tpl = platform::Bundle::main().pathForResource(label, "plist");
        EXPECT_TRUE(tpl) << label;
        // A missing template fails the test but still yields a job, made from an empty path, so
        // that the helper can return.
        MLLaunchdJob job(tpl ? tpl->string() : std::string());
        job.setProgramArguments({program});
        // The job was read from the bundle. Changing its directory makes a later save() write to
        // the user's folder instead of over the template. Saving itself is left to the test.
        job.setDirectoryPath(MLLaunchdJobController::pathToUserLaunchAgents());
        job.setLimitLoadToSessionType("Aqua");
        job.setDisabled(false);
        fs::create_directories(job.directoryPath());
        return job;
    }
    std::string launchctl() const { return (platform::Bundle::main().platformToolsPath() / "launchctl").string(); }

    mlsessiontest::PrivateHome home_;
    mltest::TempDir fake_{"mlsession-systemctl"};
    std::string oldPath_;
};

TEST_F(LaunchAgents, TemplateBecomesTheJobFileWithMode0644UnderAStrictMask) {
    std::string helper = (platform::Bundle::main().helpersPath() / "mlbackupbytime").string();
    MLLaunchdJob job = install("com.tallowbrook.backupbytime", helper);
    // Under this mask a plainly created file would end up as 0600, since 0644 & ~077 is 0600. The
    // check below therefore passes only if save() sets the mode itself. The old mask is put back
    // before the first assertion, so a failure cannot leak it into other tests.
    mode_t old = ::umask(077);
    bool saved = job.save();
    ::umask(old);
    ASSERT_TRUE(saved);
    fs::path file = fs::path(MLLaunchdJobController::pathToUserLaunchAgents()) / "com.tallowbrook.backupbytime.plist";
    ASSERT_EQ(job.path(), file.string());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Reads the saved file into a second job, so the following checks see what reached the disk
    // and not what the first object still holds in memory.
    MLLaunchdJob back(file.string());
    EXPECT_EQ(back.label(), "com.tallowbrook.backupbytime");
    EXPECT_EQ(back.programArguments(), std::vector<std::string>{helper});
    EXPECT_EQ(back.limitLoadToSessionType(), "Aqua");
    // The fallback is true, so a file without the key would fail here: the false has to be written
    // out.
    EXPECT_EQ(back.configuration().getBool("Disabled", true), false);
    EXPECT_TRUE(back.configuration().contains("StartCalendarInterval"));  // template keys carried
    EXPECT_EQ(back.directoryPath(), MLLaunchdJobController::pathToUserLaunchAgents());
    // Both templates are made for this version of the application.
    for (const char* label : {"com.tallowbrook.backupbytime", "com.tallowbrook.backuponmount"}) {
        auto t = platform::Bundle::main().pathForResource(label, "plist");
        ASSERT_TRUE(t);
        EXPECT_EQ(MLLaunchdJob(t->string()).version(), platform::Bundle::main().bundleVersion()) << label;
        EXPECT_EQ(MLLaunchdJob(t->string()).label(), label);
    }
    // A job without a label has no file to save.
    MLLaunchdJob none((fake_.path() / "missing.plist").string());
    // The failures build on each other: without a label there is no file name, without a file name
    // no path, and so save() has nowhere to write and returns false.
    EXPECT_FALSE(none.label());
    EXPECT_FALSE(none.path());
    EXPECT_FALSE(none.save());
}

TEST_F(LaunchAgents, LoadWritesTheUnitsAndCallsSystemctl) {
    std::string byTime = (platform::Bundle::main().helpersPath() / "mlbackupbytime").string();
    // Nothing exists at this path and nothing runs it; the test looks only at how it is written
    // into the unit.
    std::string onMount = "/opt/Mirror Lark/Helpers/mlbackuponmount";  // a blank in the path
    MLLaunchdJob timeJob = install("com.tallowbrook.backupbytime", byTime);
    MLLaunchdJob mountJob = install("com.tallowbrook.backuponmount", onMount);
    ASSERT_TRUE(timeJob.save());
    ASSERT_TRUE(mountJob.save());
    auto& c = MLLaunchdJobController::sharedJobController();

    ASSERT_TRUE(timeJob.load());
    // A load is framed by two listings. The first finds out whether the job must be unloaded
    // beforehand, the last whether it really arrived. The reload has to come before the enable,
    // because systemd does not know new unit files until then.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "--user show --property=Version",  // list: nothing of ours yet
                           "--user daemon-reload",
                           "--user enable --now com.tallowbrook.backupbytime.timer",
                           "--user show --property=Id,MainPID,ExecMainStatus,UnitFileState -- "
                           "com.tallowbrook.backupbytime.service com.tallowbrook.backupbytime.timer",
                       }));
    std::string service = mltest::readFile(units() / "com.tallowbrook.backupbytime.service");
    std::string timer = mltest::readFile(units() / "com.tallowbrook.backupbytime.timer");
    // The newlines on both sides tie the match to a whole line, so a longer value or another key
    // with the same ending does not count.
    EXPECT_NE(service.find("\nExecStart=\"" + byTime + "\"\n"), std::string::npos) << service;
    // With this mode systemd ends just the main process when the service stops, so whatever the
    // helper has started keeps running.
    EXPECT_NE(service.find("\nKillMode=process\n"), std::string::npos) << service;
    EXPECT_EQ(service.find("Restart="), std::string::npos);
    EXPECT_EQ(service.find("[Install]"), std::string::npos);  // started by its timer only
    // Matches second 0 of every minute, so the timer starts the helper once a minute.
    EXPECT_NE(timer.find("\nOnCalendar=*-*-* *:*:00\n"), std::string::npos) << timer;
    EXPECT_NE(timer.find("\nWantedBy=timers.target\n"), std::string::npos);

    ASSERT_TRUE(c.loadJob(&mountJob));
    auto mountCalls = calls();
    // Fatal on purpose, as the lines below index into the vector. The first entry is left
    // unchecked: it is the opening listing, which by now covers the job loaded above.
    ASSERT_EQ(mountCalls.size(), 4u);
    EXPECT_EQ(mountCalls[1], "--user daemon-reload");
    EXPECT_EQ(mountCalls[2], "--user enable --now com.tallowbrook.backuponmount.service");
    std::string mount = mltest::readFile(units() / "com.tallowbrook.backuponmount.service");
    EXPECT_NE(mount.find("\nExecStart=\"/opt/Mirror Lark/Helpers/mlbackuponmount\"\n"), std::string::npos) << mount;
    // This job has no timer to start it again, so systemd has to restart it whenever it exits, and
    // it is installed under the default target instead of the timers target.
    EXPECT_NE(mount.find("\nRestart=always\n"), std::string::npos);
    EXPECT_EQ(mount.find("KillMode"), std::string::npos);
    EXPECT_NE(mount.find("\nWantedBy=default.target\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(units() / "com.tallowbrook.backuponmount.timer"));

    auto listing = mltest::run({launchctl(), "list"});
    EXPECT_EQ(listing.status, 0);
    // The job with both a timer and a service takes up one line, not two. A dash stands in the PID
    // column because neither job has a running process.
    EXPECT_EQ(listing.out,
              "PID\tStatus\tLabel\n-\t0\tcom.tallowbrook.backupbytime\n-\t0\tcom.tallowbrook.backuponmount\n");
}

TEST_F(LaunchAgents, ReloadAndUnloadRunOrder) {
    MLLaunchdJob job = install("com.tallowbrook.backuponmount", "/usr/bin/true");
    ASSERT_TRUE(job.save());
    auto& c = MLLaunchdJobController::sharedJobController();
    // Unloading a job that is not listed only lists.
    c.unloadJob(job);
    // With none of our units present there is no name to query, so the listing falls back to
    // asking for the version. The job is not found and nothing is disabled.
    EXPECT_EQ(calls(), std::vector<std::string>{"--user show --property=Version"});

    ASSERT_TRUE(c.loadJob(&job));
    // Drops the calls of the first load, so that the comparison below starts with the second.
    calls();
    // Loading a listed job: list, list, unload, load, list.
    ASSERT_TRUE(c.loadJob(&job));
    // This job has no timer, so the query names the service alone. The timed job in the test above
    // is asked for by both of its units.
    std::string show =
        "--user show --property=Id,MainPID,ExecMainStatus,UnitFileState -- "
        "com.tallowbrook.backuponmount.service";
    // The two reloads in a row belong to different steps: the first ends the unload, the second
    // comes after the load has written the unit again.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{show, show, "--user disable --now com.tallowbrook.backuponmount.service",
                                        "--user daemon-reload", "--user daemon-reload",
                                        "--user enable --now com.tallowbrook.backuponmount.service", show}));
    c.unloadJob(job);
    // In contrast to a load, an unload is not followed by a listing.
    EXPECT_EQ(calls(), (std::vector<std::string>{show, "--user disable --now com.tallowbrook.backuponmount.service",
                                                 "--user daemon-reload"}));
    EXPECT_FALSE(fs::exists(units() / "com.tallowbrook.backuponmount.service"));
    EXPECT_FALSE(c.jobWithLabelIsLoaded(std::string("com.tallowbrook.backuponmount")));
}

TEST_F(LaunchAgents, ListMatchesWholeLabelsOnly) {
    // A job whose label ends with the agent's label, and one that begins with it.
    for (const char* label : {"old.com.tallowbrook.backupbytime", "com.tallowbrook.backupbytime2"}) {
        // These two are loaded through the tool directly. Their job files lie outside the
        // LaunchAgents folder, so the controller can know of them only from the listing.
        std::string file = (fake_.path() / (std::string(label) + ".plist")).string();
        platform::plist::Value v =
            platform::plist::Dict{{"Label", label}, {"ProgramArguments", platform::plist::Array{"/bin/true"}}};
        ASSERT_TRUE(platform::plist::writeFile(file, v));
        ASSERT_EQ(mltest::run({launchctl(), "load", "-w", file}).status, 0);
    }
    auto& c = MLLaunchdJobController::sharedJobController();
    EXPECT_TRUE(c.jobWithLabelIsLoaded(std::string("old.com.tallowbrook.backupbytime")));
    EXPECT_TRUE(c.jobWithLabelIsLoaded(std::string("com.tallowbrook.backupbytime2")));
    // Both loaded labels contain this one, at the end and at the beginning. A plain substring
    // search over the listing would report it as loaded.
    EXPECT_FALSE(c.jobWithLabelIsLoaded(std::string("com.tallowbrook.backupbytime")));
    EXPECT_FALSE(c.jobWithLabelIsLoaded(std::nullopt));
}

// A job that no timer starts has nowhere to go without a user manager (timed
// jobs go to the crontab then: platform's LaunchctlCron tests, run as a user
// of their own, since this test's user is root).
TEST_F(LaunchAgents, NoUserManagerFailsClearly) {
    // The presence of this file is what makes the fake systemctl act as if no user manager could
    // be reached.
    mltest::writeFile(state() / "no-manager", "");
    MLLaunchdJob job = install("com.tallowbrook.backuponmount", "/usr/bin/true");
    ASSERT_TRUE(job.save());
    EXPECT_FALSE(MLLaunchdJobController::sharedJobController().loadJob(&job));
    // loadJob() gives just a yes or no, so the tool is run once more by hand to see its exit
    // status and message. The path can be dereferenced because the save above succeeded.
    auto r = mltest::run({launchctl(), "load", "-S", "Aqua", "-w", *job.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("systemd user manager"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No medium found"), std::string::npos) << r.err;
    // A failed load must leave no unit behind, or a later login with a working manager could pick
    // it up.
    EXPECT_FALSE(fs::exists(units() / "com.tallowbrook.backuponmount.service"));
    EXPECT_FALSE(MLLaunchdJobController::sharedJobController().jobWithLabelIsLoaded(
        std::string("com.tallowbrook.backuponmount")));
}

// How systemd reads an ExecStart value: specifiers first ("%%" is "%"), then
// words with quotes and backslash escapes, then "$$" as "$" in each word.
// None where systemd would put in something of its own (a specifier, a
// variable), start a second command (";") or meet an escape we never write.
std::optional<std::vector<std::string>> systemdExecArguments(const std::string& value) {
    // First pass, over the whole value. The extra step of the index consumes the second percent
    // sign, so "100%%" becomes "100%" and "%%%%" becomes "%%". A single one, as in "%h" or at the
    // end, gives up.
    std::string s;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%')
            s += value[i];
        else if (i + 1 < value.size() && value[i + 1] == '%')
            s += value[++i];
        else
            return std::nullopt;
    }
    std::vector<std::string> words;
    // The index is shared by the inner loops: one skips the blanks, the other consumes a word, and
    // the end is tested in between, so trailing blanks do not add an empty word.
    for (size_t i = 0;;) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i == s.size()) break;
        // Tested at the start of a word alone. A semicolon inside quotes begins with the quote and
        // one inside "a;b" is not at the start, so both are ordinary text.
        if (s[i] == ';' && (i + 1 == s.size() || s[i + 1] == ' ')) return std::nullopt;
        std::string w;
        char quote = 0;
        // A blank ends the word only outside quotes, and quotes may open or close in mid-word: "a
        // b"c is the single word a bc.
        for (; i < s.size() && (quote || (s[i] != ' ' && s[i] != '\t')); ++i) {
            // Comes before the quote tests, so an escaped quote is taken as text and does not
            // close the string. Just the backslash and the two quote characters may follow;
            // anything else, or the end of the value, gives up.
            if (s[i] == '\\') {
                if (++i == s.size() || std::string("\\\"'").find(s[i]) == std::string::npos) return std::nullopt;
                w += s[i];
            } else if (quote && s[i] == quote)
                quote = 0;
            else if (!quote && (s[i] == '"' || s[i] == '\''))
                quote = s[i];
            else
                w += s[i];
        }
        if (quote) return std::nullopt;
        // Dollar signs are resolved last and within the finished word: "a$$" becomes "a$", while a
        // single one would start a variable and gives up.
        std::string unvaried;
        for (size_t j = 0; j < w.size(); ++j) {
            if (w[j] != '$')
                unvaried += w[j];
            else if (j + 1 < w.size() && w[j + 1] == '$')
                unvaried += w[++j];
            else
                return std::nullopt;
        }
        // Empty words count too: a pair of quotes with nothing between them arrives here as an
        // empty string and remains an argument.
        words.push_back(unvaried);
    }
    return words;
}

// Hostile values in a job: each argument reaches the program as written, and a
// control character in any value (a newline in the job file's path once added
// an ExecStartPre= line) is refused before anything is written.
TEST_F(LaunchAgents, HostileValuesReachTheProgramAsWrittenOrAreRefused) {
    const fs::path tools = fake_.path() / "My Tools";
    fs::create_directories(tools);
    mltest::writeFile(tools / "run", "#!/bin/sh\n");
    // systemd-analyze, used further down, complains about commands that are not executable, so
    // this one has to be a real program.
    fs::permissions(tools / "run", fs::perms(0755));
    using Args = std::vector<std::string>;
    // One job to load. The folder is varied as well as the arguments because the job file's path
    // also ends up in the unit, in a comment line, where a newline would start a line of its own.
    struct Case {
        std::string folder;  // of the job file, inside the test's folder
        Args arguments;
        bool refused;
    };
    const std::vector<Case> cases{
        {"jobs", {(tools / "run").string(), "two words"}, false},
        {"jobs", {"/bin/echo", "%h", "%%", "100%", "%"}, false},
        {"jobs", {"/bin/echo", "$HOME", "${HOME}", "$$", "a$", "$"}, false},
        {"jobs", {"/bin/echo", "it's", "say \"hi\"", "'single'", "\""}, false},
        {"jobs", {"/bin/echo", "back\\slash", "trailing\\", "\\\"", "\\n"}, false},
        {"jobs", {"/bin/echo", ";", "\\;", "a;b", "-x", "@y", "+z"}, false},
        {"jobs", {"/bin/echo", "Grüße", "a=b", "#not a comment"}, false},
        {"100% $HOME \"it's\" \\ here", {"/bin/echo", "x"}, false},
        {"jobs", {"/bin/echo", "a\nExecStartPre=/bin/touch /tmp/mlinjected"}, true},
        {"jobs", {"/bin/echo\r", "x"}, true},
        {"jobs", {"/bin/echo", "\x1b[31m"}, true},
        {"evil\nExecStartPre=/bin/touch " + (fake_.path() / "injected").string() + "\n", {"/bin/echo", "x"}, true},
        {"evil\rmore", {"/bin/echo", "x"}, true},
    };
    const bool analyze = mltest::haveTool("systemd-analyze");
    int n = 0;
    for (const auto& c : cases) {
        // A fresh label for each case gives it a unit file of its own. For a refused case, the
        // absence of that file then cannot be blurred by a unit from an earlier one.
        const std::string label = "com.tallowbrook.hostile" + std::to_string(++n);
        const fs::path folder = fake_.path() / c.folder;
        // One of the folder names contains slashes after its newline, so it becomes a chain of
        // nested folders. Newlines and carriage returns are legal in file names here.
        fs::create_directories(folder);
        const fs::path file = folder / (label + ".plist");
        platform::plist::Array args(c.arguments.begin(), c.arguments.end());
        ASSERT_TRUE(platform::plist::writeFile(
            file.string(), platform::plist::Dict{{"Label", label}, {"ProgramArguments", args}, {"RunAtLoad", true}}));
        // Printed in escaped form, so that control characters show up readably in a failure
        // message.
        const std::string what = ::testing::PrintToString(c.folder) + " " + ::testing::PrintToString(c.arguments);
        calls();
        auto r = mltest::run({launchctl(), "load", "-w", file.string()});
        const fs::path unit = units() / (label + ".service");
        if (c.refused) {
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_NE(r.err.find("holds a control character"), std::string::npos) << what << ": " << r.err;
            EXPECT_FALSE(fs::exists(unit)) << what;
            // Not even the opening listing may have happened: the values are checked before
            // systemctl is called at all.
            EXPECT_EQ(calls(), std::vector<std::string>{}) << what;
            continue;
        }
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        const std::string text = mltest::readFile(unit);
        // Line by line, the unit holds the lines it is made of and nothing else.
        std::vector<std::string> keys;
        std::optional<std::string> exec;
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = text.substr(start, nl - start);
            // A backslash at the end of a line makes systemd join the next line to it, which would
            // swallow a key or extend a value.
            EXPECT_TRUE(line.empty() || line.back() != '\\') << what << ": a line continues into the next: " << line;
            if (line.empty() || line[0] == '#' || line[0] == '[') continue;
            // A line without an equals sign is kept whole, so stray text also shows up in the
            // comparison below.
            keys.push_back(line.substr(0, line.find('=')));
            if (line.starts_with("ExecStart=")) exec = line.substr(10);
        }
        // Compares the complete list in order, so one extra line such as ExecStartPre fails, as
        // does a missing or repeated key.
        EXPECT_EQ(keys, (Args{"Description", "X-MirrorlarkLaunchAgent", "Type", "ExecStart", "WantedBy"}))
            << what << "\n"
            << text;
        ASSERT_TRUE(exec) << text;
        // The round trip: the value is read back by systemd's rules and must give the arguments of
        // the job. An argument "100%" passes only if the unit holds it with a doubled percent
        // sign.
        EXPECT_EQ(systemdExecArguments(*exec), std::optional<Args>(c.arguments)) << what << "\n" << *exec;
        EXPECT_NE(text.find("# Launch agent \""), std::string::npos) << text;
        if (analyze) {
            auto v = mltest::run({"systemd-analyze", "verify", unit.string()});
            EXPECT_EQ(v.status, 0) << what << ": " << v.err;
            EXPECT_EQ(v.err, "") << what;
        }
    }
    EXPECT_FALSE(fs::exists("/tmp/mlinjected"));
    EXPECT_FALSE(fs::exists(fake_.path() / "injected"));
}

TEST(LaunchctlArguments, ArgumentLists) {
    using V = std::vector<std::string>;
    // The domain comes first, then the session type, then -w, and an absent domain leaves out its
    // switch along with the value.
    EXPECT_EQ(MLLaunchdJobController::argsForCommand("load", std::nullopt, std::string("Aqua"), false),
              (V{"load", "-S", "Aqua"}));
    EXPECT_EQ(MLLaunchdJobController::argsForCommand("unload", std::string("user"), std::string("Aqua"), true),
              (V{"unload", "-D", "user", "-S", "Aqua", "-w"}));
}

}  // namespace

namespace {

// The launchctl runs themselves, against a recording launchctl in a bundle of
// the test's own.
TEST(LaunchctlRuns, ExactArgumentsAndOrder) {
    mltest::TempDir dir("mlsession-launchctl");
    fs::path bin = dir / "Mirrorlark.app/Contents/Platform/bin";
    fs::create_directories(bin);
    fs::copy_file(fs::path(ML_BUNDLE_DIR) / "Contents/Info.plist", dir / "Mirrorlark.app/Contents/Info.plist");
    fs::path calls = dir / "calls", listed = dir / "listed";
    // The script appends its arguments as one line and, for "list", prints the file "listed" if
    // there is one. It ends with success in every case, so a load that did nothing looks no
    // different from a good one except in the listing that follows.
    mltest::writeFile(bin / "launchctl", "#!/bin/sh\necho \"$*\" >> '" + calls.string() +
                                             "'\n"
                                             "[ \"$1\" = list ] && [ -e '" +
                                             listed.string() + "' ] && cat '" + listed.string() +
                                             "'\n"
                                             "exit 0\n");
    fs::permissions(bin / "launchctl", fs::perms(0755));
    platform::Bundle::setMainBundlePathForTesting(dir / "Mirrorlark.app");
    // The bundle path is shared by the whole process. The guard puts it back even when an
    // assertion leaves the test early.
    platform::ScopeExit restore([] { platform::Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR); });

    platform::plist::Value v =
        platform::plist::Dict{{"Label", "com.tallowbrook.backupbytime"}, {"LimitLoadToSessionType", "Aqua"}};
    fs::path file = dir / "com.tallowbrook.backupbytime.plist";
    ASSERT_TRUE(platform::plist::writeFile(file, v));
    MLLaunchdJob job(file.string());
    auto& c = MLLaunchdJobController::sharedJobController();
    // Hands out the recorded calls and deletes the file, which the script creates anew on its next
    // run. Each comparison thus covers just the step before it.
    auto take = [&] {
        std::string t = mltest::readFile(calls);
        fs::remove(calls);
        return t;
    };

    // The load itself exits with 0, but the closing listing does not show the label, and that
    // decides the result.
    EXPECT_FALSE(c.loadJob(&job));  // never listed
    EXPECT_EQ(take(), "list\nload -S Aqua -w " + file.string() + "\nlist\n");
    c.unloadJob(job);
    EXPECT_EQ(take(), "list\n");

    // From here on the job appears in each listing, even right after an unload, because the script
    // merely repeats this file.
    mltest::writeFile(listed, "PID\tStatus\tLabel\n-\t0\tcom.tallowbrook.backupbytime\n");
    EXPECT_TRUE(c.loadJob(&job));
    EXPECT_EQ(take(),
              "list\nlist\nunload -S Aqua " + file.string() + "\nload -S Aqua -w " + file.string() + "\nlist\n");
    c.unloadJob(job);
    EXPECT_EQ(take(), "list\nunload -S Aqua " + file.string() + "\n");

    // The label in the middle of a line, or as the end of a longer label, is not listed.
    for (const char* listing : {"-\t0\tcom.tallowbrook.backupbytime.old\n", "-\t0\tx.com.tallowbrook.backupbytime\n",
                                "-\t0\tcom.tallowbrook.backupbytime"}) {
        // The third listing holds the exact label but breaks off without a newline, and such an
        // unfinished line does not count either.
        mltest::writeFile(listed, listing);
        EXPECT_FALSE(c.jobWithLabelIsLoaded(std::string("com.tallowbrook.backupbytime"))) << listing;
    }
    EXPECT_EQ(c.loadJobAtPath("/p", true, true, std::nullopt, std::string("user")), "");
    EXPECT_NE(take().find("load -D user -w -F -w /p\n"), std::string::npos);
}

}  // namespace
