// Passes of the time trigger at an injected date: the due packages get their
// controllers (a fake that records how it was started), the trigger's old
// wake events are cancelled through the real pmset stand-in and the real
// agent, and exactly one new wake event is left for the next due line, with
// the date text the agent is given.
#include "platform/Bundle.h"
#include "platform/Config.h"
#include "platform/Plist.h"
#include "platform/PowerEvents.h"
#include "platform/base/Posix.h"
#include "scheduler/triggers/ByTimeTrigger.h"
#include "scheduler/triggers/tests/TriggerTestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;
using triggertest::at;
using triggertest::FixedTimeZone;

// The command the application writes for a package of the user's "Scheduled Copies".
std::string command(const std::string& package) {
    return "/h/Mirrorlark/Scheduled\\ Copies/MLUtil -i || /h/Mirrorlark/Scheduled\\ Copies/mlautomatedcopycontroller "
           "file:///h/Mirrorlark/Scheduled\\%20Copies/" +
           package + ".mlsp";
}
std::string url(const std::string& package) { return "file:///h/Mirrorlark/Scheduled%20Copies/" + package + ".mlsp"; }

CrontabLine line(const std::string& fields, const std::string& package) {
    std::string l = fields;
    std::replace(l.begin(), l.end(), ' ', '\t');
    auto c = CrontabLine::fromLine(l + "\t" + command(package));
    EXPECT_TRUE(c) << fields;
    return *c;
}

class ByTimeTrigger_ : public ::testing::Test {
protected:
    mltest::TempDir dir{"mltrig-bytime"};
    fs::path records = dir / "records";
    fs::path registry = dir / "power-events.plist";
    fs::path logFile = dir / "trigger.log";
    FixedTimeZone zone{"Europe/Berlin"};

    ByTimeTrigger::Date clock{};
    std::vector<std::chrono::seconds> sleeps;
    std::vector<CrontabLine> lines;

    void SetUp() override {
        fs::create_directories(records);
        platform::plist::Value cfg;
        cfg.set("PowerEventsFile", registry.string());
        cfg.set("RTCWakeAlarm", (dir / "no-rtc" / "wakealarm").string());
        cfg.set("LogFile", logFile.string());
        const std::string path = (dir / "platform.plist").string();
        ASSERT_TRUE(platform::plist::writeFile(path, cfg).has_value());
        setenv("MIRRORLARK_PLATFORM", path.c_str(), 1);
        setenv("ML_FAKE_CONTROLLER_RECORDS", records.c_str(), 1);
        setenv("ML_FAKE_CONTROLLER_SECONDS", "20", 1);
        platform::Config::reloadForTesting();
        platform::Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR);
    }
    void TearDown() override {
        for (const auto& [pid, args] : started()) ::kill(pid, SIGTERM);
        unsetenv("MIRRORLARK_PLATFORM");
        unsetenv("ML_FAKE_CONTROLLER_RECORDS");
        unsetenv("ML_FAKE_CONTROLLER_SECONDS");
        platform::Config::reloadForTesting();
    }

    ByTimeTrigger::Programs programs(fs::path agent = fs::path(ML_BUNDLE_DIR) / "Contents/MacOS/MLAgent",
                                     fs::path pmset = fs::path(ML_BUNDLE_DIR) / "Contents/Platform/bin/pmset") {
        return {ML_FAKE_CONTROLLER, std::move(agent), std::move(pmset)};
    }
    ByTimeTrigger trigger(ByTimeTrigger::Programs p) {
        return ByTimeTrigger(std::move(p), {[this] { return clock; },
                                            [this](std::chrono::seconds s) {
                                                sleeps.push_back(s);
                                                clock += s;
                                            },
                                            [this] { return lines; }});
    }

    std::map<pid_t, std::vector<std::string>> started() const { return triggertest::fakeControllerRecords(records); }
    std::vector<std::vector<std::string>> startedArguments(size_t expected) const {
        triggertest::waitFor([&] { return started().size() >= expected; });
        std::vector<std::vector<std::string>> out;
        for (auto& [pid, args] : started()) out.push_back(args);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<platform::PowerEvent> events() const {
        auto e = platform::PowerEvents(registry, dir / "no-rtc" / "wakealarm").scheduled();
        EXPECT_TRUE(e.has_value());
        return e.value_or(std::vector<platform::PowerEvent>{});
    }
    void schedule(const std::string& when, const std::string& who) {
        platform::PowerEvent e{std::time_t(at(when).time_since_epoch().count()), who, "wake"};
        ASSERT_TRUE(platform::PowerEvents(registry, dir / "no-rtc" / "wakealarm").schedule(e).has_value());
    }
    // The trigger's log messages, in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::exists(logFile, ec)) return out;
        for (const auto& l : platform::splitLines(mltest::readFile(logFile))) {
            auto p = l.find("[com.fennik.Mirrorlark.Helpers:mlbackupbytime] ");
            if (p != std::string::npos) out.push_back(l.substr(p + 47));
        }
        return out;
    }
};

TEST_F(ByTimeTrigger_, PassesStartTheDueCopiesAndLeaveOneWakeEvent) {
    ML_REQUIRE_ROOT();
    // Two earlier events of the trigger and one of someone else.
    schedule("2031-03-10 06:00:00 +0100", "mlbackupbytime");
    schedule("2031-03-12 06:00:00 +0100", "mlbackupbytime");
    schedule("2031-03-11 05:00:00 +0100", "someone");
    // Monday 10 March 2031, 21:30:05: two lines due now, one in the next minute.
    clock = at("2031-03-10 21:30:05 +0100");
    lines = {line("30 21 * * 1,2", "First"), line("30 21 * * *", "Second"), line("31 21 * * 1", "Third"),
             line("0 7 15-21 * 4", "Later")};

    trigger(programs()).run();

    EXPECT_EQ(startedArguments(3),
              (std::vector<std::vector<std::string>>{{url("First")}, {url("Second")}, {url("Third")}}));
    // One second past the next minute, then the throttle wait before leaving.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(56), std::chrono::seconds(10)}));
    auto left = events();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].identifier, "someone");
    EXPECT_EQ(left[1].identifier, "mlbackupbytime");
    EXPECT_EQ(left[1].type, "wake");
    // Tuesday's 21:30 is the next due minute (First and Second).
    EXPECT_EQ(left[1].date, at("2031-03-11 21:30:00 +0100").time_since_epoch().count());

    // Controllers start before any wake event is touched, in crontab order.
    const std::vector<std::string> expected = {
        "Looking for schedules that run at 2031-03-10 20:30:05 +0000",
        "Found 2 matching schedules.",
        "Spawning /h/Mirrorlark/Scheduled Copies/First.mlsp",
        "Spawning /h/Mirrorlark/Scheduled Copies/Second.mlsp",
        "Canceling any existing wake events.",
        "Canceling  [0]  wake at 03/10/31 06:00:00 by 'mlbackupbytime'",
        "Canceling  [2]  wake at 03/12/31 06:00:00 by 'mlbackupbytime'",
        "Checking one 2031-03-10 20:31:00 +0000 and two 2031-03-11 20:30:00 +0000 minute events.",
        "Sleeping for 56 seconds.",
        "Looking for schedules that run at 2031-03-10 20:31:01 +0000",
        "Found 1 matching schedules.",
        "Spawning /h/Mirrorlark/Scheduled Copies/Third.mlsp",
        "Canceling any existing wake events.",
        "Checking one 2031-03-11 20:30:00 +0000 and two 2031-03-11 20:30:00 +0000 minute events.",
        "Next event more than 1 minute from now, setting wake, then sleeping 10 seconds for launchd "
        "ThrottleInterval.",
    };
    EXPECT_EQ(messages(), expected);
}

TEST_F(ByTimeTrigger_, TheAgentGetsThePrintedDateToCancelAndAPlainDateToWake) {
    // A power schedule of the trigger's, another program's and a line of
    // unexpected shape; an agent that records what it is asked.
    const fs::path pmset = dir / "pmset", agent = dir / "MLAgent", asked = dir / "asked";
    mltest::writeFile(pmset,
                      "#!/bin/sh\n"
                      "echo 'Scheduled power events:'\n"
                      "echo \" [0]  wake at 01/15/27 03:04:00 by 'mlbackupbytime'\"\n"
                      "echo \" [1]  wake at 01/16/27 03:04:00 by 'MLAgent' again\"\n"
                      "echo \" [2]  wake at 01/17/27 05:00:00 by 'someone'\"\n"
                      "echo \" [3]  wake at 01/18/27 07:08:00 by 'MLAgent'\"\n");
    mltest::writeFile(agent, "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> '" + asked.string() + "'\n");
    fs::permissions(pmset, fs::perms(0755));
    fs::permissions(agent, fs::perms(0755));

    struct Case {
        std::string now, fields, wake;
        std::vector<std::chrono::seconds> sleeps;
    };
    const Case cases[] = {
        // Single-digit month, day, hour and minute; the year in full.
        {"2031-03-09 12:00:30 +0100", "5 7 * * *", "3/10/2031 7:5:00", {std::chrono::seconds(10)}},
        // Midnight after the clocks went back.
        {"2031-10-26 22:00:00 +0100", "0 0 * * *", "10/27/2031 0:0:00", {std::chrono::seconds(10)}},
        // Due in the next minute with 59 seconds on the clock: a 2-second sleep, then the start.
        {"2031-12-31 21:29:59 +0100",
         "30 21 * * *",
         "1/1/2032 21:30:00",
         {std::chrono::seconds(2), std::chrono::seconds(10)}},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(asked, ec);
        sleeps.clear();
        clock = at(c.now);
        lines = {line(c.fields, "Nightly")};
        trigger(programs(agent, pmset)).run();
        const std::string cancels = "cancel|01/15/27 03:04:00\ncancel|01/18/27 07:08:00\n";
        const bool due = c.sleeps.size() == 2;
        EXPECT_EQ(mltest::readFile(asked), cancels + (due ? cancels : "") + "wake|" + c.wake + "\n") << c.now;
        EXPECT_EQ(sleeps, c.sleeps) << c.now;
    }
    EXPECT_EQ(startedArguments(1), (std::vector<std::vector<std::string>>{{url("Nightly")}}));
}

TEST_F(ByTimeTrigger_, WithoutLinesEveryEventOfTheTriggerIsCancelledAndNoneSet) {
    ML_REQUIRE_ROOT();
    schedule("2031-03-10 06:00:00 +0100", "mlbackupbytime");
    schedule("2031-03-11 05:00:00 +0100", "someone");
    schedule("2031-04-01 06:00:00 +0200", "mlbackupbytime");
    clock = at("2031-03-09 12:00:00 +0100");
    // A line that names no package and one that can never fire leave nothing to wake for.
    lines = {line("*/5 21 * * *", "Never")};

    trigger(programs()).run();

    auto left = events();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].identifier, "someone");
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(started().empty());
}

TEST_F(ByTimeTrigger_, AMissingAgentTouchesNoEventButTheCopiesStillStart) {
    ML_REQUIRE_ROOT();
    schedule("2031-03-10 06:00:00 +0100", "mlbackupbytime");
    clock = at("2031-03-09 21:30:00 +0100");
    lines = {line("30 21 * * *", "Nightly")};

    trigger(programs(dir / "Contents/MacOS/MLAgent")).run();

    EXPECT_EQ(startedArguments(1), (std::vector<std::vector<std::string>>{{url("Nightly")}}));
    auto left = events();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].date, at("2031-03-10 06:00:00 +0100").time_since_epoch().count());
    EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(10)}));
}

}  // namespace
