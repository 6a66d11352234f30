// The questions before the application terminates, by the state it is in:
// with the agent unlocked, no scheduled copy, or prompts suppressed it
// terminates at once; otherwise a critical sheet asks about the scheduled
// copies (count and "copy"/"copies" in its text), and its answer decides.
// Every way to quit ends there, so nothing terminates before the answer.
#include "app/session/cron/MLCrontab.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/ui/tests/UiTestSupport.h"
#include "tests/support/TestSupport.h"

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
        MLCrontab::resetSharedForTesting();
    }
}

}  // namespace
