// The command processor running small plans against the real agent (as root,
// the agent started directly): the notification sequence, the run log and the
// diagnostics text for a good run, a failing command, a line on standard
// error, a placeholder that cannot be filled and an agent that dies mid-run.
#include "app/session/logs/Logger.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CommandProcessor.h"
#include "tests/support/TestSupport.h"
#include "tests/support/session/RunTestSupport.h"
#include "tests/support/session/SessionTestSupport.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace mlsessiontest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using N = CommandProcessor;

class ProcessorRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
        Logger::sharedInstance().newLogInFolder(logs.path().string());
        diagnosticsPath = *Logger::sharedInstance().logFilePath() + ".diagnostics";
        mltest::writeFile(diagnosticsPath, "\n*** Volume state at transcript start now ***\n\nstate\n");
        resolver = std::make_shared<TableResolver>(
            std::map<std::string, std::string>{{"target.mountPath", work.path().string()}});
        PlaceholderResolver::setFactory([this](const auto&) { return resolver; });
        processor().setRunModeForTesting(1);
        processor().setLogCommands(false);
        ASSERT_TRUE(AuthTaskController::sharedTask().startAuthorizedTask());
        agentPid = AuthTaskController::sharedTask().toolPID();
    }
    void TearDown() override {
        AuthTaskController::sharedTask().stopTask();
        PlaceholderResolver::setFactory(nullptr);
        if (agentPid > 0) ::kill(-agentPid, SIGKILL);
    }
    static CommandProcessor& processor() { return CommandProcessor::sharedProcessor(); }

    void run(MLTranscript plan, bool logCommands = false) {
        processor()._setTranscript(std::move(plan));
        processor().setLogCommands(logCommands);
        processor().start();
        ASSERT_TRUE(platform::RunLoop::main().runUntil(
            [&] {
                return recorder.has(N::kTranscriptCompleteNotification) ||
                       recorder.has(N::kTranscriptAbortedNotification);
            },
            std::chrono::steady_clock::now() + 30s))
            << ::testing::PrintToString(recorder.names());
        // Whatever is still on its way arrives now.
        platform::RunLoop::main().runFor(300ms);
    }
    int diagnosticsBlocks() const {
        std::string d = mltest::readFile(diagnosticsPath);
        int n = 0;
        for (std::size_t at = d.find("*** Offending command & log error message ***"); at != std::string::npos;
             at = d.find("*** Offending command & log error message ***", at + 1))
            ++n;
        return n;
    }

    PrivateHome home;
    mltest::TempDir logs{"mlrun-logs"};
    mltest::TempDir work{"mlrun-work"};
    std::string diagnosticsPath;
    std::shared_ptr<TableResolver> resolver;
    RunRecorder recorder;
    pid_t agentPid = -1;
};

double secondsBetween(const RecordedNotification& a, const RecordedNotification& b) {
    return std::chrono::duration<double>(b.at - a.at).count();
}

TEST_F(ProcessorRun, GoodRunPostsTheWholeSequenceHalfASecondApart) {
    mltest::writeFile(work / "in", "hello\n");
    run(planOf({{"echo one; echo two", "first command", std::nullopt},
                {"cat \\(target.mountPath)/in", "second command", std::string("echo:")},
                {"printf partial", "third command", std::string("indeterminate:")}}),
        /*logCommands=*/true);
    const std::vector<std::string> expected{
        N::kTranscriptStartNotification,     N::kPhaseStartNotification,          N::kActionStartNotification,
        N::kCommandStatusUpdateNotification, N::kCommandStatusUpdateNotification, N::kCommandStatusUpdateNotification,
        N::kCommandStatusUpdateNotification, N::kActionCompleteNotification,      N::kPhaseCompleteNotification,
        N::kCommandStatusUpdateNotification, N::kTranscriptCompleteNotification};
    ASSERT_EQ(recorder.names(), expected);
    const auto& s = recorder.seen;
    // The counters and progress each notification carries.
    EXPECT_EQ(s[1].info.getInt("Phase"), 1);
    EXPECT_EQ(s[2].info.getInt("Action"), 1);
    EXPECT_EQ(s[3].info.getInt("Command"), 1);
    EXPECT_EQ(s[3].info.getReal("PercentComplete"), 0.0);
    EXPECT_FALSE(s[3].info.contains("Status"));
    EXPECT_EQ(s[4].info.getInt("Command"), 2);
    EXPECT_EQ(s[5].info.getString("Status"), "hello");
    EXPECT_EQ(s[5].info.getReal("PercentComplete"), -1.0);
    EXPECT_EQ(s[6].info.getInt("Command"), 3);
    EXPECT_EQ(s[6].info.getReal("PercentComplete"), -10.0);
    EXPECT_EQ(s[9].info.getReal("PercentComplete"), 1.0);
    // One step 0.5 s after the last.
    for (auto [a, b] : {std::pair{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 6}, {8, 9}})
        EXPECT_GE(secondsBetween(s[a], s[b]), 0.45) << a << " -> " << b;
    EXPECT_LT(secondsBetween(s[0], s[1]), 1.5);
    EXPECT_TRUE(resolver->onQueue);
    EXPECT_EQ(processor().status(), CommandProcessor::Idle);

    std::vector<std::string> info = entryTexts("Info");
    ASSERT_GE(info.size(), 2u);
    EXPECT_TRUE(info[1].starts_with("Started on ")) << info[1];
    const std::vector<std::string> run(info.begin() + 2, info.end());
    const std::vector<std::string> expectedLog{"PHASE: 1. Testing\n",
                                               "...ACTION: Running the test\n",
                                               "......COMMAND => first command\n",
                                               "      ==>echo one; echo two\n",
                                               "      ++>echo one; echo two\n",
                                               "      one\n",
                                               "      two\n",
                                               "......COMMAND => second command\n",
                                               "      ==>cat \\(target.mountPath)/in\n",
                                               "      ++>cat '" + work.path().string() + "'/in\n",
                                               "      hello\n",
                                               "......COMMAND => third command\n",
                                               "      ==>printf partial\n",
                                               "      ++>printf partial\n"};
    EXPECT_EQ(run, expectedLog);
    EXPECT_TRUE(entryTexts("Error").empty());
    EXPECT_EQ(diagnosticsBlocks(), 0);
}

TEST_F(ProcessorRun, FailingCommandHaltsTheRunWithAnErrorEntryAndTwoDiagnosticsBlocks) {
    run(planOf({{"exit 3 # \\(target.mountPath)", "failing command", std::nullopt},
                {"touch \\(target.mountPath)/after", "never sent", std::nullopt}}));
    platform::RunLoop::main().runFor(1s);
    const std::vector<std::string> expected{N::kTranscriptStartNotification, N::kPhaseStartNotification,
                                            N::kActionStartNotification,     N::kCommandStatusUpdateNotification,
                                            N::kCommandFailedNotification,   N::kTranscriptAbortedNotification};
    EXPECT_EQ(recorder.names(), expected);
    EXPECT_EQ(processor().status(), CommandProcessor::Halted);
    EXPECT_FALSE(AuthTaskController::sharedTask().isRunning());
    EXPECT_FALSE(fs::exists(work / "after"));
    const std::string sent = "exit 3 # '" + work.path().string() + "'";
    // The agent's echo of the failed command reaches the log as plain output.
    EXPECT_TRUE(hasEntry("Info", "      /bin/bash -c" + sent + "\n"));
    auto errors = entryTexts("Error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        errors[0], std::regex(R"(\*\*\*ERROR OCCURRED: \*\*\*\*FAILED\*\*\*\*: result=768 errno=\d+ \(.*\)\n\n)")))
        << errors[0];
    std::string d = mltest::readFile(diagnosticsPath);
    EXPECT_EQ(diagnosticsBlocks(), 2);
    EXPECT_TRUE(d.starts_with("\n*** Volume state at transcript start now ***\n\nstate\n")) << d;
    EXPECT_NE(d.find("    COMMAND: exit 3 # \\(target.mountPath)\n    ERROR  : ****FAILED****: result=768"),
              std::string::npos)
        << d;
    EXPECT_NE(d.find("    COMMAND: " + sent + "\n    ERROR  : ****FAILED****: result=768"), std::string::npos) << d;
    EXPECT_NE(d.find("    MUTABLE SYMBOL CONTEXT: \n- source reference: test\n"), std::string::npos) << d;
}

TEST_F(ProcessorRun, OneLineOnStandardErrorFailsACommandThatEndsWell) {
    run(planOf({{"echo oops >&2; echo fine", "complaining command", std::nullopt},
                {"touch \\(target.mountPath)/after", "never sent", std::nullopt}}));
    platform::RunLoop::main().runFor(1s);
    EXPECT_TRUE(recorder.has(N::kCommandFailedNotification));
    EXPECT_TRUE(recorder.has(N::kTranscriptAbortedNotification));
    EXPECT_FALSE(recorder.has(N::kTranscriptCompleteNotification));
    EXPECT_FALSE(recorder.has(N::kActionCompleteNotification) && fs::exists(work / "after"));
    EXPECT_FALSE(fs::exists(work / "after"));
    EXPECT_EQ(entryTexts("Error"), std::vector<std::string>{"***ERROR OCCURRED: oops\n\n"});
    EXPECT_TRUE(hasEntry("Info", "      fine\n"));
    EXPECT_EQ(diagnosticsBlocks(), 2);
    EXPECT_NE(mltest::readFile(diagnosticsPath).find("    COMMAND: echo oops >&2; echo fine\n    ERROR  : oops\n\n"),
              std::string::npos);
}

TEST_F(ProcessorRun, UnresolvablePlaceholderSendsNothingAndFailsTheRun) {
    run(planOf({{"touch \\(target.mountPath)/first", "first command", std::nullopt},
                {"touch \\(target.nope)/x; touch \\(target.mountPath)/second", "unresolvable", std::nullopt},
                {"touch \\(target.mountPath)/third", "never sent", std::nullopt}}));
    platform::RunLoop::main().runFor(1s);
    EXPECT_TRUE(fs::exists(work / "first"));
    EXPECT_FALSE(fs::exists(work / "second"));
    EXPECT_FALSE(fs::exists(work / "third"));
    const std::vector<std::string> expected{N::kTranscriptStartNotification,  N::kPhaseStartNotification,
                                            N::kActionStartNotification,      N::kCommandStatusUpdateNotification,
                                            N::kCommandFailedNotification,    N::kCommandStatusUpdateNotification,
                                            N::kTranscriptAbortedNotification};
    EXPECT_EQ(recorder.names(), expected);
    EXPECT_EQ(recorder.seen[5].info.getInt("Command"), 2);
    EXPECT_EQ(
        entryTexts("Error"),
        std::vector<std::string>{"***ERROR OCCURRED: Error identifying Resolver - Invalid symbol target.nope \n\n"});
    EXPECT_TRUE(hasEntry("Info", "......COMMAND => unresolvable\n"));
    EXPECT_EQ(diagnosticsBlocks(), 1);
    EXPECT_NE(mltest::readFile(diagnosticsPath)
                  .find("    COMMAND: touch \\(target.nope)/x; touch \\(target.mountPath)/second\n"
                        "    ERROR  : Error identifying Resolver - Invalid symbol target.nope \n\n"),
              std::string::npos);
    // Nothing was sent: the agent still waits for a command.
    EXPECT_EQ(processor().command(), "");
}

TEST_F(ProcessorRun, AgentThatDiesMidRunFailsTheRunAtOnce) {
    processor()._setTranscript(planOf({{"sleep 20", "long command", std::nullopt},
                                       {"touch \\(target.mountPath)/after", "never sent", std::nullopt}}));
    processor().start();
    ASSERT_TRUE(platform::RunLoop::main().runUntil(
        [&] {
            for (const auto& n : recorder.seen)
                if (n.name == N::kCommandStatusUpdateNotification && n.info.getInt("Command") == 1) return true;
            return false;
        },
        std::chrono::steady_clock::now() + 10s));
    platform::RunLoop::main().runFor(300ms);
    auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(agentPid, SIGKILL), 0);
    ASSERT_TRUE(recorder.runUntil(N::kTranscriptAbortedNotification, 5s)) << ::testing::PrintToString(recorder.names());
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count(), 1.5);
    EXPECT_FALSE(AuthTaskController::sharedTask().isRunning());
    auto errors = entryTexts("Error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("MLAgent (process " + std::to_string(agentPid) + ") ended unexpectedly with signal 9"),
              std::string::npos)
        << errors[0];
    EXPECT_FALSE(recorder.has(N::kTranscriptCompleteNotification));
    EXPECT_EQ(diagnosticsBlocks(), 2);
    // A new start brings a new agent.
    ASSERT_TRUE(AuthTaskController::sharedTask().startAuthorizedTask());
    EXPECT_NE(AuthTaskController::sharedTask().toolPID(), agentPid);
    ::kill(-agentPid, SIGKILL);
    agentPid = AuthTaskController::sharedTask().toolPID();
}

TEST_F(ProcessorRun, HaltWhileIdleDoesNothing) {
    processor()._setTranscript(planOf({{"true", "x", std::nullopt}}));
    processor().haltProcessing();
    platform::RunLoop::main().runFor(100ms);
    EXPECT_TRUE(recorder.seen.empty());
    EXPECT_EQ(processor().status(), CommandProcessor::Idle);
    EXPECT_TRUE(AuthTaskController::sharedTask().isRunning());
}

TEST_F(ProcessorRun, NoContextOutsideUpgradeModeMeansNoStart) {
    PlaceholderResolver::setFactory(nullptr);
    processor()._setTranscript(planOf({{"true", "x", std::nullopt}}));
    processor().start();
    platform::RunLoop::main().runFor(800ms);
    EXPECT_TRUE(recorder.seen.empty());
    EXPECT_EQ(processor().status(), CommandProcessor::Idle);
    // In upgrade mode commands go as prepared, without a context.
    processor().setRunModeForTesting(4);
    run(planOf({{"echo '\\(not.a.placeholder)'", "as prepared", std::nullopt}}));
    EXPECT_TRUE(recorder.has(N::kTranscriptCompleteNotification));
    EXPECT_TRUE(hasEntry("Info", "      \\(not.a.placeholder)\n"));
}

}  // namespace
}  // namespace mlsessiontest
