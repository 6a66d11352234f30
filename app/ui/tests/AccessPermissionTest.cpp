// Privacy permissions against a stand-in logind on a private system bus: the
// answers of CanSuspend and CanPowerOff decide the automation permission, the
// resolver asks only while a scheduled copy needs it, explains a missing one
// and waits until it is granted; a copy that ends in sleep or shut-down is
// refused with its own sheet while the permission is missing.
#include "app/session/runs/CommandProcessor.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/ui/controllers/AccessPermission.h"
#include "app/ui/tests/ScheduledPackageSupport.h"
#include "app/ui/tests/UiTestSupport.h"
#include "tests/support/PrivateSystemBus.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// logind's two questions, answered from fields the test sets; every call is recorded.
class FakeLogind {
public:
    // Any failure leaves the constructor early with serving_ still false, which the fixture turns
    // into a skip. The destructor copes with that state: the thread is not joinable, and the
    // sd-bus release calls accept null.
    FakeLogind() {
        if (!bus_.ready() || sd_bus_open_system(&conn_) < 0) return;
        // The object is registered before the name is requested, so nobody can find the name on
        // the bus while its two methods are still absent.
        if (sd_bus_add_object_vtable(conn_, &slot_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     kVtable, this) < 0 ||
            sd_bus_request_name(conn_, "org.freedesktop.login1", 0) < 0)
            return;
        serving_ = true;
        // From here on the connection is driven by this thread alone, as an sd-bus connection must
        // not be used by two threads at once. The test reaches the fake only through the fields
        // under the mutex.
        thread_ = std::thread([this] {
            while (!stop_) {
                // Pending messages are worked off without waiting. With none left, the wait lasts
                // at most 50000 microseconds, so a stop request is noticed within about 50 ms.
                if (sd_bus_process(conn_, nullptr) > 0) continue;
                sd_bus_wait(conn_, 50000);
            }
        });
    }
    ~FakeLogind() {
        // The thread has to be finished before the slot and the connection are released, because
        // it uses both until its loop ends.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_slot_unref(slot_);
        sd_bus_flush_close_unref(conn_);
    }
    bool serving() const { return serving_; }
    // Takes the same lock as the handler, so the answers can be changed while a resolver is
    // polling; the next call gets the new text.
    void answer(std::string suspend, std::string powerOff) {
        std::lock_guard lk(mutex_);
        suspend_ = std::move(suspend);
        powerOff_ = std::move(powerOff);
    }
    // Hands over the recorded calls and empties the list, so each check sees only what was asked
    // since the last one.
    Lines calls() {
        std::lock_guard lk(mutex_);
        return std::exchange(calls_, {});
    }

private:
    // Runs on the bus thread for both methods; userdata is the fake given at registration. The
    // member name picks the answer: CanSuspend gets the first text, the other method the second.
    static int reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(userdata);
        std::string text;
        {
            // The call is recorded and its answer copied under the lock, but the reply is sent
            // after the lock is released, so the test thread is not held up by bus traffic.
            std::lock_guard lk(self->mutex_);
            const std::string member = sd_bus_message_get_member(m);
            self->calls_.push_back(member);
            text = member == "CanSuspend" ? self->suspend_ : self->powerOff_;
        }
        return sd_bus_reply_method_return(m, "s", text.c_str());
    }
    // Both methods take nothing and return one string. The unprivileged flag lets an ordinary
    // caller ask, so the test does not need root for these questions.
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("CanSuspend", "", "s", reply, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("CanPowerOff", "", "s", reply, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    // Members are set up before the constructor body and destroyed after the destructor body, so
    // the bus exists for the whole life of the connection opened on it.
    mltest::PrivateSystemBus bus_;
    sd_bus* conn_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::thread thread_;
    // Atomic because the test thread sets it while the bus thread reads it. The flag below needs
    // no such care: it is written before the thread starts, and the thread does not read it.
    std::atomic<bool> stop_{false};
    bool serving_ = false;
    std::mutex mutex_;
    std::string suspend_ = "yes", powerOff_ = "yes";
    Lines calls_;
};

// A guidance kit that records what it was asked for.
class RecordingKit : public PrivacyPermissionKit {
public:
    RecordingKit() { PrivacyPermissionKit::setShared(this); }
    ~RecordingKit() override { PrivacyPermissionKit::setShared(old_); }
    void requestAccess(const std::string& pane) override { panes.push_back(pane); }
    Lines panes;

private:
    // The initialiser runs before the constructor body, so this holds the kit that was shared
    // before and not this one; the destructor puts it back.
    PrivacyPermissionKit* old_ = PrivacyPermissionKit::shared();
};

TEST(AccessPermissionSet, RawValuesAndAlgebra) {
    const auto& disk = AccessPermission::fullDiskAccess();
    const auto& automation = AccessPermission::appleEventAutomation();
    const auto& all = AccessPermission::allPermissions();
    // Each permission is one bit: 1 and 2, with 3 as their union. The hash is checked against the
    // same numbers, 0 for the empty set and 3 for both.
    EXPECT_EQ(disk.rawValue(), 1);
    EXPECT_EQ(automation.rawValue(), 2);
    EXPECT_EQ(all.rawValue(), 3);
    EXPECT_EQ(&AccessPermission::allPermissions(), &all);  // made once, shared
    EXPECT_TRUE(AccessPermission().isEmpty());
    EXPECT_EQ(AccessPermission().hash(), 0u);
    EXPECT_EQ(all.hash(), 3u);
    EXPECT_EQ(disk.unionWith(automation), all);
    EXPECT_EQ(all.intersection(automation), automation);
    EXPECT_EQ(all.subtracting(disk), automation);
    // 3 without the shared bit 1 leaves 2. Subtracting gives the same here only because the second
    // set lies wholly inside the first.
    EXPECT_EQ(all.symmetricDifference(disk), automation);
    EXPECT_TRUE(all.contains(disk) && all.isSupersetOf(automation) && disk.isSubsetOf(all));
    // Containing means holding every bit of the other set: 1 lacks the 2 that is in 3.
    EXPECT_FALSE(disk.contains(all));
    EXPECT_TRUE(disk.isDisjointWith(automation));
    EXPECT_FALSE(disk.isEqual(all));
    AccessPermission p;
    // The mutating calls change the set in place: 0 becomes 2, then 3, and after the removal 2
    // again.
    p.insert(automation);
    p.insert(disk);
    EXPECT_EQ(p, all);
    p.remove(disk);
    EXPECT_EQ(p, automation);
    // Disk access is resolved before automation. A pane exists only for a single permission, so
    // the union has none.
    EXPECT_EQ(AccessPermission::resolutionOrder(), (std::vector<AccessPermission>{disk, automation}));
    EXPECT_EQ(AccessPermission::paneIdentifier(disk), "Privacy_AllFiles");
    EXPECT_EQ(AccessPermission::paneIdentifier(automation), "Privacy_Automation");
    EXPECT_EQ(AccessPermission::paneIdentifier(all), std::nullopt);
    // 4 is a bit that neither permission uses, so there is nothing to build a resolver from.
    EXPECT_FALSE(AccessPermissionResolver::makeResolverContext(AccessPermission(4)));
}

class Permissions : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp leaves out the test body, but TearDown still runs, so TearDown must not
        // count on the bus or on the folder made below.
        if (!logind_.serving()) GTEST_SKIP() << "needs dbus-daemon";
        fs::create_directories(MLAppSettings::sharedSettings().pathToScheduledCopies());
    }
    void TearDown() override {
        // Ends any wait a test left.
        AccessPermissionResolver::shared().resolveWithPermissions(AccessPermission(), {});
        // Lets the ended wait drain from the main loop while the fake logind and the kit still
        // exist.
        mluitest::runEventLoopFor(50ms);
    }
    // A scheduled package (it runs on mount) that ends in sleep, or none.
    void scheduleSleepingCopy(bool on) {
        // End action 4 is the sleeping one, the same value the copy test sets on its document. The
        // package also has to be a scheduled one, which is what the run-on-mount flag is for.
        ASSERT_TRUE(mluitest::setScheduledPackage(
            "Sleeper", on ? std::optional(platform::plist::Dict{
                                {"MLSessionSettingsVersion", 4}, {"MLRunOnMount", true}, {"MLuponSuccessAction", 4}})
                          : std::nullopt));
    }
    // Resolves every permission; true when the completion ran within the time.
    bool resolve(std::chrono::milliseconds within = 5s) {
        bool done = false;
        AccessPermissionResolver::shared().resolveWithPermissions(AccessPermission::allPermissions(),
                                                                  [&] { done = true; });
        // The completion arrives through the main loop, so the loop is turned until it has run.
        // False means that the time ran out, which one row of the resolver table expects.
        return mluitest::runUntil([&] { return done; }, within);
    }

    // Members go in reverse order: the kit first restores the shared one, then the fake logind
    // stops, and the application state they worked under goes last.
    mluitest::FreshApplication fresh_;
    FakeLogind logind_;
    RecordingKit kit_;
};

TEST_F(Permissions, SleepAndShutdownPermissionFromLogind) {
    struct Case {
        std::string suspend, powerOff;
        bool granted;
        Lines calls;  // shut down is not asked about when sleep is refused
    };
    // Only "yes" to both questions grants the permission. "challenge", logind's word for needing
    // authentication first, counts as a refusal just like "no" and "na".
    const std::vector<Case> cases{
        {"yes", "yes", true, {"CanSuspend", "CanPowerOff"}},
        {"yes", "no", false, {"CanSuspend", "CanPowerOff"}},
        {"yes", "challenge", false, {"CanSuspend", "CanPowerOff"}},
        {"no", "yes", false, {"CanSuspend"}},
        {"challenge", "yes", false, {"CanSuspend"}},
        {"na", "na", false, {"CanSuspend"}},
    };
    for (const auto& c : cases) {
        logind_.answer(c.suspend, c.powerOff);
        EXPECT_EQ(BundlePermissions::hasSleepAndShutdownPermission(), c.granted) << c.suspend << " " << c.powerOff;
        EXPECT_EQ(logind_.calls(), c.calls) << c.suspend << " " << c.powerOff;
    }
    // Answered without asking logind: the empty call list at the end covers this line as well as
    // the two automation questions.
    EXPECT_TRUE(BundlePermissions::hasFullDiskAccessPermission());
    // Only the two events of the login manager's target are known.
    EXPECT_FALSE(BundlePermissions::permissionToAutomate("com.apple.finder", "fndr", "rest"));
    // The question above varies the event and this one the target, so a wrong value in either
    // place is refused by itself.
    EXPECT_FALSE(BundlePermissions::permissionToAutomate("org.example.other", "fndr", "slep"));
    EXPECT_EQ(logind_.calls(), Lines{});
}

TEST(PermissionsWithoutLogind, NoLoginManagerIsNoPermission) {
    mltest::TempDir dir("mlui-nologind");
    const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied into a string before the variable is changed, because the pointer from getenv need
    // not stay valid after setenv.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    // Nothing listens at this path in the new folder, so the connection fails. That has to come
    // out as a missing permission and not as an error.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "nobody").string()).c_str(), 1);
    EXPECT_FALSE(BundlePermissions::hasSleepAndShutdownPermission());
    // An address that was unset before is removed again instead of being left empty, so later
    // tests find the environment as it was.
    if (saved)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// The start-up resolution: whether a scheduled copy sleeps, what logind
// answers and what the user clicks decide the alerts, the questions and
// whether the completion runs.
TEST_F(Permissions, ResolverTable) {
    // No click means that no alert is expected and none is scripted. A row that does not complete
    // is one where the resolver is still waiting when the time is up.
    struct Row {
        const char* what;
        bool sleepingSchedule;
        std::string suspend, powerOff;
        std::optional<long> click;  // on the automation alert
        Lines alerts;
        Lines calls;
        bool completes;
        Lines panes;
    };
    // In the first row logind would refuse, yet it is not asked, because no schedule needs the
    // permission. "Don’t Allow" ends the resolution although the permission is still missing;
    // choosing the guidance keeps it open until logind says yes.
    const std::vector<Row> rows{
        {"no schedule sleeps", false, "no", "no", std::nullopt, {}, {}, true, {}},
        {"granted", true, "yes", "yes", std::nullopt, {}, {"CanSuspend", "CanPowerOff"}, true, {}},
        {"refused, Don’t Allow",
         true,
         "no",
         "yes",
         kAlertSecondButtonReturn,
         {"Authorization Required"},
         {"CanSuspend"},
         true,
         {}},
        {"shut down refused, Don’t Allow",
         true,
         "yes",
         "challenge",
         kAlertSecondButtonReturn,
         {"Authorization Required"},
         {"CanSuspend", "CanPowerOff"},
         true,
         {}},
        {"refused, guidance asked for and still refused",
         true,
         "no",
         "no",
         kAlertFirstButtonReturn,
         {"Authorization Required"},
         {"CanSuspend"},
         false,
         {"Privacy_Automation"}},
    };
    // The row that does not complete stands last: its wait is still running when the loop ends,
    // and TearDown stops it. A row after it would share its calls with that polling.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        scheduleSleepingCopy(row.sleepingSchedule);
        logind_.answer(row.suspend, row.powerOff);
        // The presenter keeps the alerts of all rows, so each row counts its own from this index.
        const std::size_t shownBefore = fresh_.presenter.shown().size();
        if (row.click) fresh_.presenter.script({*row.click});
        // A row meant to complete may take five seconds but returns as soon as it is done. The
        // waiting row uses up its whole time, so it gets only one.
        const bool completed = resolve(row.completes ? 5s : 1s);
        EXPECT_EQ(completed, row.completes);
        Lines alerts;
        for (std::size_t i = shownBefore; i < fresh_.presenter.shown().size(); ++i)
            alerts.push_back(fresh_.presenter.shown()[i].request.messageText);
        EXPECT_EQ(alerts, row.alerts);
        auto calls = logind_.calls();
        // A wait polls again and again; the first questions are the ones that count.
        if (!row.completes && calls.size() > row.calls.size()) calls.resize(row.calls.size());
        EXPECT_EQ(calls, row.calls);
        // Emptied while being read, so a pane opened in one row is not counted again in the next.
        EXPECT_EQ(std::exchange(kit_.panes, {}), row.panes);
        if (!alerts.empty()) {
            const auto& r = fresh_.presenter.shown()[shownBefore].request;
            EXPECT_EQ(r.style, AlertStyle::Critical);
            EXPECT_EQ(r.buttons, (Lines{"Open Security & Privacy", "Don’t Allow"}));
            EXPECT_EQ(r.informativeText,
                      "You have scheduled copies set to Shut Down or Sleep, but have denied Mirrorlark’s access to the "
                      "Finder.\n\nClick \"Open Security & Privacy\" and we’ll guide you through the process of "
                      "allowing access (or recreate your schedules so they do not Sleep or Shut Down).");
        }
        // The required set stays the full one whatever the outcome. The set still to resolve is
        // empty once the completion has run, also after "Don’t Allow", and keeps its entry while
        // the wait goes on.
        EXPECT_TRUE(AccessPermissionResolver::shared().requiredPermissions() == AccessPermission::allPermissions());
        EXPECT_EQ(AccessPermissionResolver::shared().permissionsToResolve().isEmpty(), row.completes);
    }
}

// Granted while the guidance is up: the waiting thread notices within a few
// polls and the resolution ends; the alert is not shown again.
TEST_F(Permissions, GrantedWhileWaiting) {
    scheduleSleepingCopy(true);
    logind_.answer("no", "no");
    fresh_.presenter.script({kAlertFirstButtonReturn});
    bool done = false;
    AccessPermissionResolver::shared().resolveWithPermissions(AccessPermission::allPermissions(), [&] { done = true; });
    // The request for the pane shows that the click has been handled, so only then does the test
    // start to watch the waiting.
    ASSERT_TRUE(mluitest::runUntil([&] { return kit_.panes == Lines{"Privacy_Automation"}; }, 5s));
    mluitest::runEventLoopFor(400ms);
    EXPECT_FALSE(done);
    // A refused round stops after CanSuspend, so each round leaves one call, and two calls mean at
    // least two rounds.
    EXPECT_GE(logind_.calls().size(), 2u);  // polled more than once meanwhile
    logind_.answer("yes", "yes");
    const auto granted = std::chrono::steady_clock::now();
    EXPECT_TRUE(mluitest::runUntil([&] { return done; }, 5s));
    // Tighter than the five seconds allowed above: this is the limit on how late a grant may be
    // noticed, and the other only keeps a failing test from hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - granted, 2s);
    EXPECT_EQ(fresh_.presenter.messages(), Lines{"Authorization Required"});
    EXPECT_TRUE(AccessPermissionResolver::shared().permissionsToResolve().isEmpty());
}

// At launch the permissions are resolved before the default document opens:
// the alert comes first, and the document only once it is answered.
TEST_F(Permissions, LaunchAsksBeforeTheDefaultDocumentOpens) {
    scheduleSleepingCopy(true);
    logind_.answer("yes", "no");
    // Declared before the script because the callback refers to it and may run while the
    // constructor is still at work. The pointer is null then, which counts as no open document.
    std::unique_ptr<mluitest::Launched> app;
    // Empty until the alert is answered, so the comparison with false below also fails if the
    // callback was never run.
    std::optional<bool> documentOpenWhenAsked;
    fresh_.presenter.script(
        {kAlertSecondButtonReturn, 200, [&] { documentOpenWhenAsked = app && app->controller.document() != nullptr; }});
    app = std::make_unique<mluitest::Launched>();
    ASSERT_TRUE(app->launched);
    ASSERT_TRUE(mluitest::runUntil([&] { return app->controller.document() != nullptr; }, mluitest::kSlowStepTimeout));
    EXPECT_EQ(documentOpenWhenAsked, false);
    EXPECT_EQ(fresh_.presenter.messages(), Lines{"Authorization Required"});
    EXPECT_EQ(fresh_.presenter.shown().front().endedWith, kAlertSecondButtonReturn);
}

// The copy's own sheet: true only for the first button; without a window nothing shows.
TEST_F(Permissions, CopySheetAndTheCopyItRefuses) {
    mluitest::Launched app;
    ASSERT_TRUE(app.launched);
    ASSERT_TRUE(mluitest::runUntil([&] { return app.controller.document() != nullptr; }, mluitest::kSlowStepTimeout));
    auto& controller = app.controller;
    for (auto [click, accepted] : {std::pair{kAlertFirstButtonReturn, true}, {kAlertSecondButtonReturn, false}}) {
        fresh_.presenter.script({click});
        std::optional<bool> answer;
        controller.presentSettingsSleepOrShutdownAccessAlertWithCompletion([&](bool a) { answer = a; });
        ASSERT_TRUE(mluitest::runUntil([&] { return answer.has_value(); }, 5s));
        EXPECT_EQ(*answer, accepted);
        const auto& r = fresh_.presenter.shown().back().request;
        EXPECT_EQ(r.messageText, "Authorization Required");
        // The alert is tied to the main window, unlike a free-standing one, and its text speaks of
        // this copy and not of the schedules.
        EXPECT_EQ(r.window, app.view.windowHandle());
        EXPECT_EQ(r.informativeText,
                  "This copy is set to Shut Down or Sleep, but you have denied Mirrorlark’s access to Finder.\n\nClick "
                  "\"Open Security & Privacy\" and we’ll guide you through the process of allowing access (or change "
                  "this copy to not use Sleep or Shut Down).");
    }

    auto d = controller.document();
    ASSERT_TRUE(d);
    // A copy that does not sleep needs nothing; one that sleeps needs logind's yes.
    d->setUponSuccessAction(0);
    logind_.answer("no", "no");
    // True would mean that the copy must be held back. End action 0 needs no permission, so
    // logind's two refusals make no difference.
    EXPECT_FALSE(controller._askForAutomationPermissionIfNeeded());
    d->setUponSuccessAction(4);
    logind_.answer("yes", "yes");
    EXPECT_FALSE(controller._askForAutomationPermissionIfNeeded());
    // The end action is sleep and sleep is allowed, but the permission covers both, so a refused
    // shut-down alone is enough to stop this copy.
    logind_.answer("yes", "no");
    const std::size_t before = fresh_.presenter.shown().size();
    fresh_.presenter.script({kAlertFirstButtonReturn});
    // The result and the alert are there as soon as the call returns. The guidance that follows
    // the click comes through the main loop, which is why it is waited for at the end.
    EXPECT_TRUE(controller._askForAutomationPermissionIfNeeded());
    ASSERT_EQ(fresh_.presenter.shown().size(), before + 1);
    EXPECT_EQ(fresh_.presenter.shown().back().request.messageText, "Authorization Required");
    EXPECT_TRUE(mluitest::runUntil([&] { return kit_.panes == Lines{"Privacy_Automation"}; }, 5s));

    // The Schedule button stops at the same alert: no scheduled-copies window, no sheet.
    fresh_.presenter.script({kAlertSecondButtonReturn});
    controller.scheduleCopy(false);
    ASSERT_TRUE(mluitest::runUntil([&] { return fresh_.presenter.shown().size() == before + 2; }, 5s));
    EXPECT_EQ(fresh_.presenter.shown().back().request.messageText, "Authorization Required");
    // Extra time after the expected alert, so that a schedule sheet opening late would still be
    // counted.
    mluitest::runEventLoopFor(300ms);
    EXPECT_EQ(fresh_.presenter.shown().size(), before + 2);
    EXPECT_EQ(controller.scheduledJobsWindowControllerIfMade(), nullptr);

    // Copy Now with that copy (between two real volumes): the sheet, and no run.
    if (!mltest::isRoot()) return;
    // Declared before the volumes, so it outlives them: they are mounted on folders below its
    // path.
    mluitest::RootRunPlatform platform;
    mltest::LoopVolume source("ext4", 16, "PermSource"), target("ext4", 16, "PermTarget");
    fs::create_directories(platform.at / "Source");
    fs::create_directories(platform.at / "Target");
    source.mount(false, platform.at / "Source");
    target.mount(false, platform.at / "Target");
    ASSERT_TRUE(platform.chooseVolumes(*d));
    fresh_.presenter.script({kAlertSecondButtonReturn});
    const std::size_t beforeCopy = fresh_.presenter.shown().size();
    // logind still answers "yes" and "no" from above, and the document still ends in sleep, so the
    // start has to stop at the permission check.
    controller.start();
    mluitest::runEventLoopFor(300ms);
    // Exactly one more alert: had the start gone on to its confirmation, there would be two. The
    // idle processor below shows that no run began either.
    ASSERT_EQ(fresh_.presenter.shown().size(), beforeCopy + 1);
    EXPECT_EQ(fresh_.presenter.shown().back().request.messageText, "Authorization Required");
    EXPECT_FALSE(CommandProcessor::sharedProcessor().busy());
    // Granted, the same copy passes this check (and goes on to its confirmation).
    logind_.answer("yes", "yes");
    // On the confirmation the first button is the one that declines, so the copy gets past the
    // permission check but is not carried out.
    fresh_.presenter.script({kAlertFirstButtonReturn});  // "Don't Copy"
    controller.start();
    mluitest::runEventLoopFor(300ms);
    ASSERT_GT(fresh_.presenter.shown().size(), beforeCopy + 1);
    EXPECT_NE(fresh_.presenter.shown().back().request.messageText, "Authorization Required");
    mluitest::stopAgent();
}

// The controller was never launched with a window. The completion is then not called at all, not
// even with false, so a caller must not wait for it.
TEST(PermissionsWithoutWindow, NothingIsShownAndNoAnswerComes) {
    mluitest::FreshApplication fresh;
    MainController controller;
    bool called = false;
    controller.presentSettingsSleepOrShutdownAccessAlertWithCompletion([&](bool) { called = true; });
    mluitest::runEventLoopFor(100ms);
    EXPECT_FALSE(called);
    EXPECT_TRUE(fresh.presenter.shown().empty());
}

}  // namespace
