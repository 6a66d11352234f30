// The questions before the application terminates, by the state it is in:
// while it upgrades itself, with the agent unlocked, no scheduled copy, or
// prompts suppressed it terminates at once; otherwise a critical sheet asks
// about the scheduled copies (count and "copy"/"copies" in its text), and its
// answer decides. A copy still running is asked about first. Every way to
// quit ends there, so nothing terminates before the answer.
#include "app/session/cron/MLCrontab.h"
#include "app/session/logs/Logger.h"
#include "app/session/ports/PlaceholderResolver.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CommandProcessor.h"
#include "app/ui/tests/UiTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/session/RunTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace mluitest;
using namespace std::chrono_literals;

namespace {

MLCronJob scheduledJob(int n) {
    return MLCronJob::initWithCommand("/home/u/.local/share/Mirrorlark/Scheduled\\ Copies/MLUtil -i || x" +
                                      std::to_string(n));
}

struct QuitCase {
    const char* name;
    bool agentUnlocked;
    int scheduledCopies;
    bool promptsSuppressed;
    std::optional<long> answer;  // the sheet's answer; none: no sheet expected
    bool terminates;
    bool upgrading = false;
};

TEST(QuitDecision, FollowsTheAgentTheScheduledCopiesAndTheAnswer) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root for a root-owned setuid agent file";
    mltest::TempDir dir("mlui-quitdecision");
    mltest::writeFile(dir / "unlocked", "agent");
    mltest::writeFile(dir / "locked", "agent");
    ASSERT_EQ(::chmod((dir / "unlocked").c_str(), 04755), 0);
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0755), 0);
    const QuitCase cases[] = {
        {"unlocked agent", true, 2, false, std::nullopt, true},
        {"no scheduled copy", false, 0, false, std::nullopt, true},
        {"prompts suppressed", false, 1, true, std::nullopt, true},
        {"Don't Unlock", false, 2, false, kAlertSecondButtonReturn, true},
        {"Cancel", false, 1, false, kAlertThirdButtonReturn, false},
        {"no button", false, 1, false, kModalResponseStop, false},
        {"upgrading", false, 2, false, std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshApplication fresh;
        Launched app;
        ASSERT_TRUE(app.launched);
        int terminated = 0;
        app.controller.onTerminate = [&] { ++terminated; };
        AuthTaskController::sharedTask().setAgentPathForTesting(dir / (c.agentUnlocked ? "unlocked" : "locked"));
        std::vector<MLCronJob> jobs;
        for (int i = 0; i < c.scheduledCopies; ++i) jobs.push_back(scheduledJob(i));
        jobs.push_back(MLCronJob::initWithCommand("/usr/bin/true someone else's line"));
        MLCrontab::sharedUserCrontab().setJobs(jobs);
        MLAppSettings::sharedSettings().setShouldSuppressUserPrompts(c.promptsSuppressed);
        MLAppSettings::sharedSettings().setUserWillUpgrade(c.upgrading);
        if (c.answer) fresh.presenter.script({*c.answer});
        EXPECT_EQ(app.controller.scheduledCopyCount(), static_cast<std::size_t>(c.scheduledCopies));

        app.controller._quit();
        runEventLoopFor(50ms);
        // A request while the sheet still asks is the same request: no second sheet.
        if (c.answer == kModalResponseStop) app.controller._quit();
        EXPECT_EQ(terminated, c.terminates ? 1 : 0);
        EXPECT_EQ(app.controller.isTerminating(), c.terminates);
        const auto& shown = fresh.presenter.shown();
        ASSERT_EQ(shown.size(), c.answer ? 1u : 0u);
        if (c.answer) {
            const auto& r = shown.front().request;
            EXPECT_EQ(r.style, AlertStyle::Critical);
            EXPECT_EQ(r.messageText, "Scheduled copies need Mirrorlark to be unlocked.");
            EXPECT_NE(r.informativeText.find(c.scheduledCopies == 1 ? "You have 1 scheduled copy."
                                                                    : "You have 2 scheduled copies."),
                      std::string::npos)
                << r.informativeText;
            EXPECT_EQ(r.buttons, (std::vector<std::string>{"Unlock", "Don't Unlock", "Cancel"}));
            EXPECT_EQ(r.keyEquivalents, (std::vector<std::string>{"", "d", ""}));
        }
        if (!c.terminates) {
            // Refused or unanswered: the window can ask again later.
            if (c.answer == kAlertThirdButtonReturn) {
                fresh.presenter.script({kAlertSecondButtonReturn});
                app.controller.windowShouldClose();
                EXPECT_EQ(terminated, 1);
            }
            app.controller.applicationWillTerminate();
        }
        AuthTaskController::sharedTask().setAgentPathForTesting(std::nullopt);
        MLAppSettings::sharedSettings().setShouldSuppressUserPrompts(false);
        MLAppSettings::sharedSettings().setUserWillUpgrade(false);
        MLCrontab::resetSharedForTesting();
    }
}

// A copy still running: "Continue" keeps it and the application; "Stop
// Copying" goes on to the scheduled copies' question (none here) and the
// application ends with the copy halted.
TEST(QuitDecision, ARunningCopyIsAskedAboutFirst) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root (the agent runs the plan)";
    FreshApplication fresh;
    Launched app;
    ASSERT_TRUE(app.launched);
    ASSERT_TRUE(runUntil([&] { return app.controller.document() != nullptr; }, kSlowStepTimeout));
    int terminated = 0;
    app.controller.onTerminate = [&] { ++terminated; };
    MLCrontab::sharedUserCrontab().setJobs({});
    DirectPlanRun run("mlui-quit-running");
    ASSERT_TRUE(run.agentStarted);
    auto& processor = CommandProcessor::sharedProcessor();
    processor._setTranscript(mlsessiontest::planOf({{"sleep 30", "Copying files", std::nullopt}}));
    processor.start();
    ASSERT_TRUE(runUntil([&] { return processor.busy(); }, 10s));

    fresh.presenter.script({kAlertFirstButtonReturn});  // Continue
    app.controller._quit();
    runEventLoopFor(50ms);
    ASSERT_EQ(fresh.presenter.shown().size(), 1u);
    EXPECT_EQ(fresh.presenter.shown()[0].request.buttons, (std::vector<std::string>{"Continue", "Stop Copying"}));
    EXPECT_EQ(terminated, 0);
    EXPECT_TRUE(processor.busy());

    fresh.presenter.script({kAlertSecondButtonReturn});  // Stop Copying
    app.controller._quit();
    runEventLoopFor(50ms);
    ASSERT_GE(fresh.presenter.shown().size(), 2u);
    EXPECT_EQ(fresh.presenter.shown()[1].request.buttons, (std::vector<std::string>{"Continue", "Stop Copying"}));
    // With no scheduled copy nothing more is asked (the halted run may still
    // show its "Saving Diagnostics" sheet).
    for (const auto& shown : fresh.presenter.shown())
        EXPECT_NE(shown.request.messageText, "Scheduled copies need Mirrorlark to be unlocked.");
    EXPECT_EQ(terminated, 1);
    EXPECT_TRUE(app.controller.isTerminating());
    EXPECT_TRUE(runUntil([&] { return !processor.busy(); }, 20s));
    MLCrontab::resetSharedForTesting();
}

}  // namespace
