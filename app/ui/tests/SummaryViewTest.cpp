// The summary view: the lock's picture, animation, sound and text for each
// state of the agent; what a settings change enables; the Schedule button and
// a chosen snapshot; the sentence in the real window, which grows downwards
// with its top edge in place; and locking and unlocking the agent through
// the summary view as a user who is not root, with the real polkit.
#include "app/session/runs/AuthTaskController.h"
#include "app/session/settings/MLSessionSettings.h"
#include "app/session/text/LocalizedStrings.h"
#include "app/ui/tests/UiTestSupport.h"
#include "app/ui/widgets/MainWindow.h"
#include "app/ui/widgets/OptionsView.h"
#include "app/ui/widgets/SummaryView.h"
#include "foundation/MLDiskVolume.h"
#include "tests/support/PrivatePolkit.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace mluitest;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string>& frames() { return PreAuthLockButton::frameNames(); }

TEST(PreAuthLock, SeventeenFramesFromLockedToUnlocked) {
    ASSERT_EQ(frames().size(), 17u);
    EXPECT_EQ(frames().front(), "Lock_Locked State");
    EXPECT_EQ(frames()[1], "Lock_Open Anim 01");
    EXPECT_EQ(frames()[15], "Lock_Open Anim 15");
    EXPECT_EQ(frames().back(), "Lock_Unlocked State");
}

// Every picture the lock shows while it turns, and the sounds it plays.
struct LockRecorder {
    PreAuthLockButton lock;
    std::vector<std::string> shown, sounds;
    LockRecorder() {
        lock.changed = [this] {
            if (shown.empty() || shown.back() != lock.image()) shown.push_back(lock.image());
        };
        lock.playSound = [this](const std::string& s) { sounds.push_back(s); };
    }
};

TEST(PreAuthLock, UnlockingRunsForwardAndLockingBackwardEachWithItsSound) {
    FreshApplication fresh;
    LockRecorder r;
    r.lock.unlock(true);
    EXPECT_TRUE(r.lock.animating());
    EXPECT_FALSE(r.lock.isLocked());
    ASSERT_TRUE(runUntil([&] { return !r.lock.animating(); }, 2s));
    std::vector<std::string> forward(frames().begin() + 1, frames().end());
    EXPECT_EQ(r.shown, forward);
    EXPECT_EQ(r.sounds, std::vector<std::string>{"lockOpening"});
    EXPECT_EQ(r.lock.image(), "Lock_Unlocked State");

    r.shown.clear();
    r.lock.lock(true);
    ASSERT_TRUE(runUntil([&] { return !r.lock.animating(); }, 2s));
    std::vector<std::string> backward(frames().rbegin() + 1, frames().rend());
    EXPECT_EQ(r.shown, backward);
    EXPECT_EQ(r.sounds, (std::vector<std::string>{"lockOpening", "lockClosing"}));
    EXPECT_TRUE(r.lock.isLocked());
    // Asked for the state it has, it neither turns nor sounds.
    r.shown.clear();
    r.lock.lock(true);
    EXPECT_FALSE(r.lock.animating());
    runEventLoopFor(100ms);
    EXPECT_EQ(r.sounds.size(), 2u);
}

TEST(PreAuthLock, TheRollOverPictureOfTheStateExceptWhileTurning) {
    FreshApplication fresh;
    LockRecorder r;
    r.lock.setMouseInside(true);
    EXPECT_EQ(r.lock.image(), "Lock_Locked State_Rollover");
    r.lock.setMouseInside(false);
    EXPECT_EQ(r.lock.image(), "Lock_Locked State");
    r.lock.unlock(false);
    EXPECT_EQ(r.lock.image(), "Lock_Unlocked State");
    r.lock.setMouseInside(true);
    EXPECT_EQ(r.lock.image(), "Lock_Unlocked State_Rollover");
    r.lock.lock(true);
    r.lock.setMouseInside(false);
    r.lock.setMouseInside(true);
    EXPECT_EQ(r.lock.image().find("Rollover"), std::string::npos) << r.lock.image();
    ASSERT_TRUE(runUntil([&] { return !r.lock.animating(); }, 2s));
    // The animation ends in the roll-over picture: the mouse is still there.
    EXPECT_EQ(r.lock.image(), "Lock_Locked State_Rollover");
}

// A summary controller whose agent state is a switch of the test's, with a
// settings document bound to the (display-free) main window controller.
struct SwitchedSummary {
    FreshApplication fresh;
    std::shared_ptr<MLSessionSettings> doc = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    SummaryViewController summaryView;
    bool unlocked = false;
    int toggles = 0;
    std::vector<std::string> sounds;
    SwitchedSummary() {
        doc->addWindowController(&MainControllerServices::shared().mainWindowController());
        summaryView.isSUID = [this] { return unlocked; };
        summaryView.toggleSUID = [this] {
            ++toggles;
            unlocked = !unlocked;
            return true;
        };
        summaryView.lockButton().playSound = [this](const std::string& n) { sounds.push_back(n); };
        summaryView.awakeFromNib();
    }
    ~SwitchedSummary() { doc->removeWindowController(&MainControllerServices::shared().mainWindowController()); }
    SummaryViewController& summary() { return summaryView; }
};

TEST(SummaryLock, TheLockAndItsTextFollowTheAgentWheneverTheViewIsShown) {
    SwitchedSummary s;
    struct Case {
        bool unlocked;
        bool locked;
        const char* key;
    };
    for (const Case& c : {Case{true, false, "MLshouldRequireAuthenticationToCopy"},
                          Case{false, true, "MLshouldNotRequireAuthenticationToCopy"}}) {
        s.unlocked = c.unlocked;
        s.summary().crossFadeViewWillSwitchToSubview();
        EXPECT_EQ(s.summary().lockButton().isLocked(), c.locked);
        EXPECT_FALSE(s.summary().lockButton().animating());
        EXPECT_EQ(s.summary().lockText(), localizedString(c.key));
        EXPECT_FALSE(localizedString(c.key).empty());
        EXPECT_NE(localizedString(c.key), c.key);
    }
}

TEST(SummaryLock, ClickingTheLockTurnsItAndChangesTheTextAQuarterSecondLater) {
    SwitchedSummary s;
    s.unlocked = true;
    s.summary()._setPreAuthButtonState(false);
    const std::string unlockedText = s.summary().lockText();
    s.summary().preAuthorize();
    EXPECT_EQ(s.toggles, 1);
    // The file is read back a moment later; the text waits for the turn.
    ASSERT_TRUE(runUntil([&] { return s.summary().lockButton().animating(); }, 2s));
    const auto turned = std::chrono::steady_clock::now();
    EXPECT_EQ(s.summary().lockText(), unlockedText);
    ASSERT_TRUE(runUntil([&] { return s.summary().lockText() != unlockedText; }, 2s));
    EXPECT_GE(std::chrono::steady_clock::now() - turned, 200ms);
    EXPECT_EQ(s.summary().lockText(), localizedString("MLshouldNotRequireAuthenticationToCopy"));
    ASSERT_TRUE(runUntil([&] { return !s.summary().lockButton().animating(); }, 2s));
    EXPECT_TRUE(s.summary().lockButton().isLocked());
    EXPECT_EQ(s.summary().lockButton().image(), "Lock_Locked State");
    EXPECT_EQ(s.sounds, std::vector<std::string>{"lockClosing"});
    s.summary().preAuthorize();
    ASSERT_TRUE(runUntil([&] { return s.sounds.size() == 2; }, 2s));
    EXPECT_EQ(s.sounds.back(), "lockOpening");
    EXPECT_FALSE(s.summary().lockButton().isLocked());
}

TEST(SummaryLock, AnAgentThatCannotBeExaminedShowsLocked) {
    SwitchedSummary s;
    s.summary().isSUID = []() -> bool { throw std::runtime_error("Couldn’t retrieve file mode for MLAgent."); };
    s.summary()._setPreAuthButtonState(false);
    EXPECT_TRUE(s.summary().lockButton().isLocked());
    EXPECT_EQ(s.summary().lockText(), localizedString("MLshouldNotRequireAuthenticationToCopy"));
}

// Both volumes chosen (any mounted file system serves: nothing is copied here).
struct ReadyDocument : SwitchedSummary {
    void chooseBoth() {
        auto root = MLDiskVolume::initWithVolumePath(FileURL::directory("/"));
        ASSERT_TRUE(root);
        doc->setSourceVolume(root);
        doc->setTargetVolume(root);
        publish();
    }
    // The change reaches its observers on the next turn of the main queue.
    void publish() {
        doc->publishSettingsChangedNotification();
        runEventLoopFor(50ms);
    }
};

TEST(SummaryEnables, OptionsScheduleAndPickerOnlyWithBothVolumesAndScheduleNotFromASnapshot) {
    ReadyDocument r;
    if (HasFatalFailure()) return;
    auto& s = r.summary();
    r.doc->setSourceVolume(nullptr);
    r.doc->setTargetVolume(nullptr);
    r.publish();
    EXPECT_FALSE(s.optionsEnabled());
    EXPECT_FALSE(s.scheduleEnabled());
    EXPECT_FALSE(s.snapshotViewController().enabled());
    const auto& picker = s.snapshotViewController().state();
    EXPECT_EQ(picker, (SnapshotPickerState{{false, false}, {false, false}, false}));

    r.chooseBoth();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(s.optionsEnabled());
    EXPECT_TRUE(s.scheduleEnabled());
    EXPECT_TRUE(s.snapshotViewController().enabled());
    EXPECT_TRUE(s.snapshotViewController().state().segmentEnabled[0]);
    EXPECT_TRUE(s.snapshotViewController().state().hiddenCopyNowEnabled);

    // A snapshot chosen: the document has it, and no schedule is offered.
    auto& picker2 = s.snapshotViewController();
    picker2.setSnapshot(MLSnapshot::make("com.apple.TimeMachine.2024-01-02-030405.local"));
    ASSERT_TRUE(r.doc->copyFromSnapshot());
    EXPECT_EQ(r.doc->copyFromSnapshot()->id(), "com.apple.TimeMachine.2024-01-02-030405.local");
    picker2.popoverWillShow();
    picker2.popoverWillClose();
    picker2.popoverDidClose();
    EXPECT_FALSE(s.scheduleEnabled());
    r.publish();
    EXPECT_FALSE(s.scheduleEnabled());
    // "Now" again: Schedule comes back.
    picker2.setSnapshot(nullptr);
    EXPECT_FALSE(r.doc->copyFromSnapshot());
    picker2.popoverWillShow();
    picker2.popoverDidClose();
    EXPECT_TRUE(s.scheduleEnabled());
}

TEST(SummaryWindow, ALongerSentenceGrowsTheWindowDownwardsWithItsTopEdgeInPlace) {
    FreshApplication fresh;
    MainController controller;
    MainWindow window(controller);
    ASSERT_TRUE(controller.launch(window));
    ASSERT_TRUE(runUntil([&] { return controller.document() != nullptr; }, kSlowStepTimeout));
    window.show();
    auto* label = window.summaryView()->summaryLabel();
    auto& summary = controller.summaryViewController();
    summary.refreshSummaryText("One line.");
    runEventLoopFor(100ms);
    const QRect before = window.geometry();
    const int lineHeight = label->fontMetrics().lineSpacing();
    summary.refreshSummaryText("One line.\nTwo.\nThree.\nFour.");
    runEventLoopFor(100ms);
    const QRect after = window.geometry();
    EXPECT_EQ(label->text().toStdString(), "One line.\nTwo.\nThree.\nFour.");
    EXPECT_EQ(after.top(), before.top());
    EXPECT_EQ(after.height() - before.height(), 3 * lineHeight);
    EXPECT_EQ(window.informationViewIndex(), 0);
    controller.applicationWillTerminate();
}

// The window's Options button leads to the options view, which fades in, and
// back: the summary reads the lock again as it comes, but not when it is
// shown already.
TEST(SummaryWindow, OptionsAndBack) {
    FreshApplication fresh;
    MainController controller;
    MainWindow window(controller);
    ASSERT_TRUE(controller.launch(window));
    ASSERT_TRUE(runUntil([&] { return controller.document() != nullptr; }, kSlowStepTimeout));
    int lockReads = 0;
    controller.summaryViewController().isSUID = [&] {
        ++lockReads;
        return false;
    };
    window.summaryView()->optionsButton()->setEnabled(true);
    window.summaryView()->optionsButton()->click();
    EXPECT_EQ(window.informationViewIndex(), 1);
    EXPECT_EQ(lockReads, 0);
    // Fading in: the effect goes once the fade has ended.
    EXPECT_TRUE(window.optionsView()->graphicsEffect());
    EXPECT_TRUE(runUntil([&] { return !window.optionsView()->graphicsEffect(); }, 5s));
    controller.displayInfoViewAtIndex(0);
    EXPECT_EQ(window.informationViewIndex(), 0);
    EXPECT_EQ(lockReads, 1);
    controller.displayInfoViewAtIndex(0);
    EXPECT_EQ(lockReads, 1);
    controller.applicationWillTerminate();
}

// Clicking the lock as a user who is not root, through pkexec and a private
// polkit that lets one user administer: the lock opens, the agent file is
// setuid root with the user on the allow list, and it closes again. Another
// user's click is refused and leaves the lock and the file as they were.
TEST(SummaryLockPolkit, AUserUnlocksAndLocksTheAgentWithTheLockAndAnotherIsRefused) {
    if (auto why = mltest::PrivatePolkit::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    FreshApplication fresh;
    mltest::PrivatePolkit polkit(
        "polkit.addRule(function(action, subject) {\n"
        "  if (subject.user == 'mlpklocker' && (action.id == 'com.fennik.Mirrorlark.agent' ||\n"
        "                                       action.id == 'org.freedesktop.policykit.exec'))\n"
        "    return polkit.Result.YES;\n"
        "  return polkit.Result.NO;\n"
        "});\n");
    // A bundle every user can reach: the agent, the lock client as the
    // application, its Info.plist and strings.
    mltest::TempDir dir("mlui-lock");
    const fs::path contents = dir / "Mirrorlark.app" / "Contents";
    const fs::path agent = contents / "MacOS" / "MLAgent";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Resources");
    const fs::path bundle(ML_BUNDLE_DIR);
    fs::copy_file(bundle / "Contents" / "MacOS" / "MLAgent", agent);
    std::error_code ec;
    fs::copy_file(bundle / "Contents" / "MacOS" / "MLAgent.sha256", agent.string() + ".sha256", ec);
    fs::copy_file(ML_LOCK_CLIENT, contents / "MacOS" / "Mirrorlark");
    fs::copy_file(bundle / "Contents" / "Info.plist", contents / "Info.plist");
    fs::copy_file(bundle / "Contents" / "Resources" / "Localizable.plist",
                  contents / "Resources" / "Localizable.plist");
    ::chmod((contents / "MacOS" / "Mirrorlark").c_str(), 0755);
    for (fs::path p = contents / "MacOS"; p != dir.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    ::chmod((contents / "Resources").c_str(), 0755);
    ::chmod((contents / "Resources" / "Localizable.plist").c_str(), 0644);
    ::chmod((contents / "Info.plist").c_str(), 0644);
    std::string policy =
        mltest::readFile(fs::path(ML_SOURCE_DIR) / "resources" / "polkit" / "com.fennik.Mirrorlark.agent.policy.in");
    policy.replace(policy.find("@ML_AGENT_PATH@"), std::string("@ML_AGENT_PATH@").size(), agent.string());
    polkit.addAction("com.fennik.Mirrorlark.agent", policy);

    auto r = polkit.run(R"SH(
agent=$1; client=$2
unset MIRRORLARK_PLATFORM
cd /
useradd -M -s /bin/sh mlpklocker; useradd -M -s /bin/sh mlpkother
chmod 755 "$agent"
c() { runuser -u "$1" -- "$client" "$2"; }
show() { echo "file $(stat -c '%U %a' "$agent") list [$(tr '\n' ' ' < /etc/mirrorlark/allowed-users 2>/dev/null)]"; }
c mlpklocker show
c mlpklocker click; show
c mlpkother click; show
c mlpklocker click; show
)SH",
                        {agent.string(), (contents / "MacOS" / "Mirrorlark").string()});
    const std::string locked = localizedString("MLshouldNotRequireAuthenticationToCopy");
    const std::string unlocked = localizedString("MLshouldRequireAuthenticationToCopy");
    EXPECT_EQ(r.out, "locked Lock_Locked State\n" + locked +
                         "\n"
                         "unlocked Lock_Unlocked State\n" +
                         unlocked +
                         "\n"
                         "file root 4755 list [mlpklocker ]\n"
                         // Another user's unlocked state is no state of theirs: locked, and the click refused.
                         "text unchanged\n"
                         "locked Lock_Locked State\n" +
                         locked +
                         "\n"
                         "file root 4755 list [mlpklocker ]\n"
                         "locked Lock_Locked State\n" +
                         locked +
                         "\n"
                         "file root 755 list []\n")
        << r.err << polkit.daemonLog();
}

}  // namespace
