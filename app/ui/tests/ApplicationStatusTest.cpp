// The status a scripting client at the head of the queue reads, and the idle
// timer behind it: a user working in the window holds back scheduled copies
// until the timer has fired, a failure is forgotten when it fires, a success
// is not.
#include "app/session/ports/ScheduledCopyServices.h"
#include "app/ui/tests/UiTestSupport.h"

#include <gtest/gtest.h>

using namespace mluitest;
using namespace std::chrono_literals;

namespace {

std::uint32_t word(const char* c) {
    return std::uint32_t(std::uint8_t(c[0])) << 24 | std::uint32_t(std::uint8_t(c[1])) << 16 |
           std::uint32_t(std::uint8_t(c[2])) << 8 | std::uint32_t(std::uint8_t(c[3]));
}

struct StatusCase {
    const char* word;
    bool userIdle, unattended;
    const char* seen;
};

class ApplicationStatusTest : public ::testing::Test {
protected:
    void TearDown() override { MLAppSettings::sharedSettings().setIsRunningUnAttended(false); }
    FreshApplication fresh;
};

TEST_F(ApplicationStatusTest, HeadOfQueueSeesBusyWhileTheUserWorks) {
    Launched app;
    ASSERT_TRUE(app.launched);
    const StatusCase cases[] = {
        {"Done", false, false, "Busy"}, {"Err ", false, false, "Busy"}, {"Idle", false, false, "Busy"},
        {"Done", true, false, "Done"},  {"Err ", true, false, "Err "},  {"Idle", true, false, "Idle"},
        {"Done", false, true, "Done"},  {"Busy", false, true, "Busy"},  {"Err ", true, true, "Err "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.word) + (c.userIdle ? " idle" : " working") + (c.unattended ? " unattended" : ""));
        app.controller.setStatusWord(word(c.word));
        applicationState().userIsIdle = c.userIdle;
        MLAppSettings::sharedSettings().setIsRunningUnAttended(c.unattended);
        const auto expected = word(c.seen);
        EXPECT_EQ(app.controller.applicationStatus(), expected);
        // The port the scripting-client queue reads answers the same.
        EXPECT_EQ(ScheduledCopyServices::shared().applicationStatus(), expected);
    }
}

TEST_F(ApplicationStatusTest, UserCountsAsIdleASecondAfterStartUp) {
    const auto launched = std::chrono::steady_clock::now();
    Launched app;
    ASSERT_TRUE(app.launched);
    ASSERT_TRUE(runUntil([&] { return app.controller.document() != nullptr; }, kSlowStepTimeout));
    // The second counts from the document's opening, which came after the launch.
    if (std::chrono::steady_clock::now() < launched + 900ms) EXPECT_FALSE(applicationState().userIsIdle);
    EXPECT_TRUE(runUntil([] { return applicationState().userIsIdle; }, 5s));
}

TEST_F(ApplicationStatusTest, IdleTimerFiresOnceForTheLastReArm) {
    Launched app;
    ASSERT_TRUE(app.launched);
    ASSERT_TRUE(runUntil([] { return applicationState().userIsIdle; }, 10s));

    // Margins of a second or more, so that a loaded machine's late turns of
    // the event loop do not decide the outcome.
    app.controller.setStatusWord(statusWord("Err "));
    const auto first = std::chrono::steady_clock::now();
    app.controller._resetIdleTimer(2.0);
    EXPECT_FALSE(applicationState().userIsIdle);
    runEventLoopFor(700ms);
    const auto second = std::chrono::steady_clock::now();
    app.controller._resetIdleTimer(2.5);  // the first timer no longer counts
    // Past the first timer's end, before the second's.
    runUntil([&] { return std::chrono::steady_clock::now() > first + 2300ms; }, 5s);
    if (std::chrono::steady_clock::now() < second + 2400ms) {
        EXPECT_FALSE(applicationState().userIsIdle);
        EXPECT_EQ(app.controller.applicationStatus(), statusWord("Busy"));
    }
    EXPECT_TRUE(runUntil([] { return applicationState().userIsIdle; }, 5s));
    EXPECT_EQ(app.controller.currentStatusWord(), statusWord("Idle"));  // a failure is forgotten
    EXPECT_FALSE(app.controller.idleTimerArmed());

    app.controller.setStatusWord(statusWord("Done"));
    app.controller._resetIdleTimer(0.1);
    EXPECT_TRUE(runUntil([] { return applicationState().userIsIdle; }, 2s));
    EXPECT_EQ(app.controller.applicationStatus(), statusWord("Done"));  // a success stays until the next load
}

TEST_F(ApplicationStatusTest, SettingStateWithNoFinishedRunReArmsForAMinute) {
    Launched app;
    ASSERT_TRUE(app.launched);
    ASSERT_TRUE(runUntil([] { return applicationState().userIsIdle; }, 10s));
    applicationState().runState = 2;
    app.controller._setState();
    EXPECT_TRUE(applicationState().userIsIdle);  // a finished run is shown: nothing changes
    app.controller._initRunState();
    EXPECT_EQ(applicationState().runState, 0);
    EXPECT_FALSE(applicationState().userIsIdle);
    EXPECT_TRUE(app.controller.idleTimerArmed());
    runEventLoopFor(1500ms);
    EXPECT_FALSE(applicationState().userIsIdle);
}

}  // namespace
