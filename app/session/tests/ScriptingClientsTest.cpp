// Scripting clients with real child processes: the queue's order, the head that
// alone learns the status, clients leaving when their process exits, the
// sleep-preventing activity, the change notification and the deferred quit.
#include "app/session/cron/MLCronJob.h"
#include "app/session/headless/HeadlessScheduledCopyServices.h"
#include "app/session/scripting/MLAppleScriptClient.h"
#include "app/session/scripting/MLAppleScriptClientQueue.h"
#include "app/session/scripting/ScriptingStatus.h"
#include "app/session/settings/MLAppSettings.h"
#include "foundation/MLPathUtilities.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Task.h"
#include "tests/support/session/SessionTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {
using namespace std::chrono_literals;

constexpr uint32_t kBusy = MLFourCharCode("Busy");
constexpr uint32_t kIdle = MLFourCharCode("Idle");
const ScriptCommandDescription kGet{"get", "Standard Suite", MLFourCharCode("getd")};

// The absolute-string file URL of a path (percent-escaped: it holds no raw blank).
std::string fileURL(const std::string& path) { return "file://" + MLPathUtilities::stringByAddingPercentEscapes(path); }

// A client process whose first argument is `argument`; it ends when told to.
class ClientProcess {
public:
    // The child's standard input is a pipe whose write end this object takes over, so closing that
    // end later releases the child.
    explicit ClientProcess(std::vector<std::string> args) {
        task_.setLaunchPath(ML_SESSION_SCRIPT_CLIENT);
        task_.setArguments(std::move(args));
        task_.setStandardInput(platform::Task::Stream::CallerPipe);
        EXPECT_TRUE(task_.launch());
        stdin_ = task_.takeStandardInput();
    }
    ~ClientProcess() { end(); }
    pid_t pid() const { return task_.processIdentifier(); }
    // Resetting stdin_ to -1 lets the destructor call this again after an explicit end() without
    // closing a descriptor number that something else has since been given.
    void end() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    // The pipe has to be closed before the wait, since the child stays alive while its input is
    // open.
    void endAndReap() {
        end();
        task_.waitUntilExit();
    }

private:
    platform::Task task_;
    int stdin_ = -1;
};

// Plays the application that ScriptingStatus questions. It is the shared services object for its
// own lifetime, and its overrides read public fields, so a test changes an answer by assigning a
// field.
class FakeServices : public HeadlessScheduledCopyServices {
public:
    FakeServices() { setShared(this); }
    ~FakeServices() override { setShared(nullptr); }
    std::optional<std::string> currentDocumentPath() const override { return document; }
    bool commandProcessorBusy() const override { return busy; }
    uint32_t applicationStatus() const override { return status; }
    std::optional<bool> errorOccurredDuringUnAttendedSession() const override { return failed; }
    void handleQuitScriptCommand(const ScriptCommandDescription& c) override {
        EXPECT_TRUE(platform::dispatch::isMainThread());
        quits.push_back(c);
    }
    std::optional<std::string> document;
    bool busy = false;
    uint32_t status = kIdle;
    // Three states matter here: false lets a deferred quit through, while true and an empty
    // optional both hold it back.
    std::optional<bool> failed = false;
    std::vector<ScriptCommandDescription> quits;
};

class ScriptingClients : public ::testing::Test {
protected:
    // Shared state outlives a test, so it is reset first and the queue must start empty. changes_
    // counts notifications delivered, not single queue changes.
    void SetUp() override {
        MLAppSettings::resetSharedForTesting();
        ScriptingStatus::resetForTesting();
        ASSERT_TRUE(MLAppleScriptClientQueue::shared().isEmpty());
        token_ = platform::NotificationCenter::defaultCenter().addObserver(
            ScriptingStatus::kMLScheduledCopyJobChangeNotification, nullptr,
            [this](const platform::Notification&) { ++changes_; });
    }
    void TearDown() override {
        // The observer captures this, so it goes before settle() runs the main loop. The test's
        // ClientProcess locals are already destroyed here, which closed their pipes and lets the
        // queue drain.
        platform::NotificationCenter::defaultCenter().removeObserver(token_);
        settle();
        ScriptingStatus::resetForTesting();
        MLAppSettings::resetSharedForTesting();
    }
    // Asks for "appStatus" as process `pid` does.
    uint32_t ask(pid_t pid) {
        // The request is current just while r lives, so the status is read inside its scope. An
        // asker not yet in the queue is added by that read.
        MLAppleScriptClient::CurrentRequest r(pid, kGet);
        return ScriptingStatus::readAppStatusForCurrentRequest();
    }
    // Waits (without running the main loop) until the queue holds `n` clients.
    static bool waitForCount(size_t n) {
        // The main thread sleeps in this loop, so the count changes through work done on another
        // thread. Main-queue work stays pending meanwhile, which the first test uses to check that
        // notifications are coalesced.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (MLAppleScriptClientQueue::shared().count() != n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Runs the main loop until the count observer has seen every change.
    void settle() {
        // Reaching the deadline does not fail by itself; callers assert the final state. The extra
        // 50 ms afterwards gives a late, unwanted notification time to show up in changes_.
        platform::RunLoop::main().runUntil(
            [] {
                return MLAppleScriptClientQueue::shared().isEmpty() && !ScriptingStatus::holdsActivity() &&
                       !platform::dispatch::mainQueueHasWork();
            },
            std::chrono::steady_clock::now() + 10s);
        platform::RunLoop::main().runFor(50ms);
    }

    mlsessiontest::PrivateHome home_;
    FakeServices services_;
    platform::NotificationCenter::Token token_ = 0;
    int changes_ = 0;
};

TEST_F(ScriptingClients, QueueInArrivalOrderAndOnlyTheHeadLearnsTheStatus) {
    ClientProcess a({"file:///tmp/A.mlsp/"}), b({"B.mlsp"});
    EXPECT_EQ(ask(a.pid()), kIdle);  // an empty queue: the asker becomes the head at once
    EXPECT_EQ(ask(b.pid()), kBusy);
    EXPECT_EQ(ask(a.pid()), kIdle);
    EXPECT_EQ(ask(a.pid()), kIdle);
    auto& q = MLAppleScriptClientQueue::shared();
    ASSERT_EQ(q.count(), 2u);                      // repeated asks are queued once...
    EXPECT_EQ(ScriptingStatus::eventCount(), 4u);  // ...and counted each time
    EXPECT_EQ(q.peek()->pid(), a.pid());
    EXPECT_EQ(q.clients()[1]->pid(), b.pid());
    // A request from no client (the application itself) waits while anyone is queued.
    EXPECT_EQ(ScriptingStatus::appStatus(), kBusy);
    services_.status = MLFourCharCode("Done");

    a.end();
    ASSERT_TRUE(waitForCount(1));
    EXPECT_EQ(q.peek()->pid(), b.pid());
    EXPECT_EQ(ask(b.pid()), MLFourCharCode("Done"));
    // Five is the four earlier asks plus b's last one: the appStatus() call made outside a client
    // request was not counted.
    EXPECT_EQ(ScriptingStatus::eventCount(), 5u);

    b.end();
    ASSERT_TRUE(waitForCount(0));
    // Every change so far waits for the main queue: one notification for all of them.
    EXPECT_EQ(changes_, 0);
    settle();
    // Two arrivals and two departures make four changes, but the main queue could not run between
    // them, so one notification covers them. The event counter is back at 0 once the queue has
    // emptied.
    EXPECT_EQ(changes_, 1);
    EXPECT_FALSE(ScriptingStatus::holdsActivity());
    EXPECT_EQ(ScriptingStatus::eventCount(), 0u);
    EXPECT_EQ(ScriptingStatus::appStatus(), MLFourCharCode("Done"));
}

TEST_F(ScriptingClients, ActivityIsHeldWhileClientsAreQueued) {
    ClientProcess a({"A.mlsp"});
    ask(a.pid());
    // Here the loop runs between arrival and departure, so the two changes are announced
    // separately: changes_ is 1 now and 2 after a leaves.
    platform::RunLoop::main().runUntil([&] { return ScriptingStatus::holdsActivity() && changes_ == 1; },
                                       std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(ScriptingStatus::holdsActivity());
    EXPECT_EQ(changes_, 1);
    a.end();
    settle();
    EXPECT_FALSE(ScriptingStatus::holdsActivity());
    EXPECT_EQ(changes_, 2);
}

// Covers the gap between a client's request and the start of watching its process. The child is
// already reaped when its client is queued, and the queue must still drop it. Arrival and
// departure both precede the main loop's run, hence one notification.
TEST_F(ScriptingClients, AClientThatExitedBeforeItWasArmedLeavesTheQueue) {
    ClientProcess gone({"Gone.mlsp"});
    pid_t pid = gone.pid();
    gone.endAndReap();
    auto client = MLAppleScriptClient::clientForSender(pid, kGet);
    ASSERT_TRUE(client);
    ScriptingStatus::enqueueClientWithClient(client);
    ASSERT_TRUE(waitForCount(0));
    settle();
    EXPECT_EQ(changes_, 1);
    EXPECT_FALSE(ScriptingStatus::holdsActivity());
}

TEST_F(ScriptingClients, PackageFromEachFormOfTheFirstArgument) {
    std::string sc = MLAppSettings::sharedSettings().pathToScheduledCopies();
    // An empty path means that no package can be derived. A trailing slash is dropped, percent
    // escapes are decoded, and a host other than localhost is refused. Without the file: prefix an
    // absolute path stands as it is, and a bare name is placed in the scheduled copies folder.
    struct Case {
        std::string argument;
        std::optional<std::string> path;
    } cases[] = {
        {fileURL(sc + "/Nightly.mlsp/"), sc + "/Nightly.mlsp"},
        {fileURL(sc + "/Nightly.mlsp"), sc + "/Nightly.mlsp"},
        {"file:///tmp/Two%20Words.mlsp/", "/tmp/Two Words.mlsp"},
        {"file://localhost/tmp/X.mlsp", "/tmp/X.mlsp"},
        {"file://elsewhere/tmp/X.mlsp", std::nullopt},
        {"file:not a url", std::nullopt},
        {"file:///tmp/broken%2", std::nullopt},
        {"file://" + sc + "/Nightly.mlsp", std::nullopt},  // a raw blank: no URL
        {"Nightly.mlsp", sc + "/Nightly.mlsp"},
        {"/srv/copies/Weekly.mlsp", "/srv/copies/Weekly.mlsp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MLAppleScriptClient::settingsPathForArgument(c.argument, sc), c.path) << c.argument;

    // From the processes themselves.
    ClientProcess url({fileURL(sc + "/Nightly.mlsp/")}), bare({"Nightly.mlsp"}), abs({"/srv/Weekly.mlsp", "x"}),
        none({});
    auto cu = MLAppleScriptClient::clientForSender(url.pid());
    EXPECT_EQ(cu->settings(), sc + "/Nightly.mlsp");
    EXPECT_EQ(cu->name(), "Nightly");
    EXPECT_EQ(MLAppleScriptClient::clientForSender(bare.pid())->settings(), sc + "/Nightly.mlsp");
    EXPECT_EQ(MLAppleScriptClient::clientForSender(abs.pid())->name(), "Weekly");
    auto cn = MLAppleScriptClient::clientForSender(none.pid());
    EXPECT_EQ(cn->settings(), std::nullopt);
    EXPECT_EQ(cn->name(), "");
    EXPECT_EQ(cn->description(), "client pid=" + std::to_string(none.pid()) + ", command=, suite=");
    EXPECT_EQ(MLAppleScriptClient::clientForSender(url.pid(), kGet)->description(),
              "client pid=" + std::to_string(url.pid()) + ", command=get, suite=Standard Suite");
    EXPECT_FALSE(MLAppleScriptClient::clientForSender(-1));
    // Outside a request there is no client.
    EXPECT_FALSE(MLAppleScriptClient::clientForCurrentAppleEvent());
    EXPECT_FALSE(MLAppleScriptClient::clientForCurrentAppleScriptCommand());
}

// Walks one package from not queued to queued, running, queued and gone. The client other stays at
// the head throughout, so Nightly's state does not depend on being first.
TEST_F(ScriptingClients, StatusOfAScheduledCopy) {
    std::string sc = MLAppSettings::sharedSettings().pathToScheduledCopies();
    std::string p = sc + "/Nightly.mlsp";
    ClientProcess a({fileURL(sc + "/Nightly.mlsp/")}), other({"Other.mlsp"});
    ask(other.pid());
    EXPECT_EQ(ScriptingStatus::statusForScheduledJobWithSettingsPath(p), MLScheduledCopyNotQueued);
    // The job's command holds the percent-escaped URL while p is a plain path, so status() must
    // decode the package from the command before the lookup can match a queued client.
    MLCronJob job =
        MLCronJob::cronJobWithCommand("MLUtil -i || mlautomatedcopycontroller " + fileURL(sc + "/Nightly.mlsp"));
    EXPECT_FALSE(job.status(ScriptingStatus::statusForScheduledJobWithSettingsPath).animating);
    EXPECT_FALSE(job.status(ScriptingStatus::statusForScheduledJobWithSettingsPath).displayedWhenStopped);
    ask(a.pid());
    EXPECT_EQ(ScriptingStatus::statusForScheduledJobWithSettingsPath(p), MLScheduledCopyQueued);
    EXPECT_TRUE(job.status(ScriptingStatus::statusForScheduledJobWithSettingsPath).animating);
    EXPECT_TRUE(job.status(ScriptingStatus::statusForScheduledJobWithSettingsPath).displayedWhenStopped);
    EXPECT_FALSE(job.isRunning());
    services_.document = p;
    services_.busy = true;
    // Running needs both the open document at p and a busy command processor; with busy off again,
    // the still open document falls back to Queued.
    EXPECT_EQ(ScriptingStatus::statusForScheduledJobWithSettingsPath(p), MLScheduledCopyRunning);
    EXPECT_TRUE(job.status(ScriptingStatus::statusForScheduledJobWithSettingsPath).animating);
    EXPECT_TRUE(job.isRunning());
    services_.busy = false;
    EXPECT_EQ(ScriptingStatus::statusForScheduledJobWithSettingsPath(p), MLScheduledCopyQueued);
    a.end();
    ASSERT_TRUE(waitForCount(1));
    EXPECT_EQ(ScriptingStatus::statusForScheduledJobWithSettingsPath(p), MLScheduledCopyNotQueued);
    EXPECT_FALSE(job.status(ScriptingStatus::statusForScheduledJobWithSettingsPath).animating);
    EXPECT_FALSE(job.isRunning());
    other.end();
    ASSERT_TRUE(waitForCount(0));
}

// r has to outlive the enqueue call, as the client is taken from the current command. A quit
// command is set aside as the deferred quit instead of being placed in the queue.
void sendQuit(pid_t pid, const std::string& suite) {
    MLAppleScriptClient::CurrentRequest r(pid, ScriptCommandDescription{"quit", suite, MLFourCharCode("quit")});
    ScriptingStatus::enqueueClientWithClient(MLAppleScriptClient::clientForCurrentAppleScriptCommand());
}

TEST_F(ScriptingClients, DeferredQuitWhenTheLastClientExitsWithoutFailure) {
    ClientProcess a({"A.mlsp"}), b({"B.mlsp"});
    ask(a.pid());
    sendQuit(b.pid(), "Standard Suite");
    sendQuit(b.pid(), "Second");  // dropped: one quit is kept
    EXPECT_TRUE(ScriptingStatus::hasDeferredQuit());
    EXPECT_EQ(MLAppleScriptClientQueue::shared().count(), 1u);  // the quitting client is not queued
    // Gives the main loop time to deliver a quit too early; none may come while a is queued. b may
    // still be running later, because it never entered the queue.
    platform::RunLoop::main().runFor(100ms);
    EXPECT_TRUE(services_.quits.empty());
    a.end();
    platform::RunLoop::main().runUntil([&] { return !services_.quits.empty(); },
                                       std::chrono::steady_clock::now() + 10s);
    ASSERT_EQ(services_.quits.size(), 1u);
    EXPECT_EQ(services_.quits[0].suiteName, "Standard Suite");
    EXPECT_EQ(services_.quits[0].commandName, "quit");
}

TEST_F(ScriptingClients, NoDeferredQuitAfterAnUnattendedFailure) {
    // A reported failure and an unknown outcome are treated alike. The reset at the top of the
    // loop is needed because the first round leaves its quit pending, and a second one would be
    // dropped.
    for (std::optional<bool> failed : {std::optional<bool>(true), std::optional<bool>()}) {
        ScriptingStatus::resetForTesting();
        services_.failed = failed;
        ClientProcess a({"A.mlsp"}), b({"B.mlsp"});
        ask(a.pid());
        sendQuit(b.pid(), "Standard Suite");
        a.end();
        settle();
        EXPECT_TRUE(MLAppleScriptClientQueue::shared().isEmpty());
        EXPECT_TRUE(services_.quits.empty());
        EXPECT_TRUE(ScriptingStatus::hasDeferredQuit());  // kept, the application stays open
    }
}

}  // namespace
