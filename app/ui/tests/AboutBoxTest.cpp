// The about box: its version text, the still start and the scrolling that
// follows on the main queue, hiding that cancels a pending start, and the
// real panel on the offscreen platform: a key or a click hides it and never
// reaches its views, losing the focus hides it, the credits come from the
// bundle and scroll to their end and stay. The Help menu opens it, checks
// for a new version and opens the support form. With
// ML_SCREENSHOT_ABOUT_BOX set, the panel is saved as that PNG; with
// ML_SCREENSHOT_SUPPORT_FORM, the support form.
#include "app/ui/tests/MakerServersTestSupport.h"

#include "app/session/logs/Logger.h"
#include "app/ui/controllers/AboutBoxController.h"
#include "app/ui/widgets/MainWindow.h"
#include "app/ui/widgets/SupportRequestForm.h"
#include "app/ui/widgets/TBAboutBoxPanel.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>

#include <gtest/gtest.h>

#include <cstdlib>

namespace mluitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::plist::Dict;
using platform::plist::Value;

// A panel without a window: it keeps the texts it was given and the scroll position. The position
// goes both ways, since the controller reads it through visibleTop and moves it through scrollTo,
// so a test can also set it beforehand.
class RecordingPanel : public AboutBoxPanelView {
public:
    void setVersionText(const std::string& t) override { version = t; }
    void setCreditsHTML(const std::string& h) override { credits = h; }
    void center() override { ++centred; }
    void makeKeyAndOrderFront() override { front = true; }
    void orderOut() override { front = false; }
    double visibleTop() const override { return top; }
    void scrollTo(double y) override {
        top = y;
        // The whole path is kept besides the last position, so a test can check the size of each
        // step and not only where the scrolling got to.
        scrolls.push_back(y);
    }
    std::string version, credits;
    int centred = 0;
    bool front = false;
    double top = 0;
    std::vector<double> scrolls;
};

// Both keys give the long form. The short version alone is returned bare, without the word
// "Version", and a build number alone gives no text at all.
TEST(AboutBox, VersionText) {
    EXPECT_EQ(AboutBoxController::versionText(
                  Value(Dict{{"CFBundleShortVersionString", "1.0.0"}, {"CFBundleVersion", "100"}})),
              "Version 1.0.0 (v100)");
    EXPECT_EQ(AboutBoxController::versionText(Value(Dict{{"CFBundleShortVersionString", "1.0.0"}})), "1.0.0");
    EXPECT_EQ(AboutBoxController::versionText(Value(Dict{{"CFBundleVersion", "100"}})), std::nullopt);
}

TEST(AboutBox, StaysStillThreeSecondsThenScrollsUntilHidden) {
    FreshApplication fresh;
    AboutBoxController c;
    RecordingPanel panel;
    c.setPanel(&panel);
    // Attaching the panel is enough to fill and centre it; the box has not been shown yet.
    EXPECT_EQ(panel.version, "Version 1.0.0 (v100)");
    EXPECT_NE(panel.credits.find("<html>"), std::string::npos) << "the bundle's credits";
    EXPECT_EQ(panel.centred, 1);

    // A leftover position, so that the return to 0 on showing can be seen. Starting from 0, the
    // check below would pass without any reset.
    panel.top = 40;
    c.showAboutBox();
    EXPECT_TRUE(panel.front);
    EXPECT_EQ(panel.top, 0) << "every showing starts from the top";
    EXPECT_TRUE(c.scrollStartPending());
    // Half a second short of the three-second pause, so a start that comes too early is caught
    // while a slow machine still has some room.
    runEventLoopFor(2500ms);
    EXPECT_FALSE(c.isScrolling());
    EXPECT_EQ(panel.top, 0);
    ASSERT_TRUE(runUntil([&] { return panel.top >= 3; }, 5s)) << "one point per step once it scrolls";
    EXPECT_TRUE(c.isScrolling());
    // The first entry is the 0 written by the showing, so the recorded path has to read 0, 1, 2, 3
    // with no step skipped or repeated.
    for (size_t i = 1; i < panel.scrolls.size(); ++i) EXPECT_EQ(panel.scrolls[i], panel.scrolls[i - 1] + 1);

    EXPECT_TRUE(c.handlesKeyDown());
    EXPECT_FALSE(panel.front);
    EXPECT_FALSE(c.isScrolling());
    // Read after the hiding, so a step made just before it does not count; a timer still running
    // would move the position during the wait.
    const double stoppedAt = panel.top;
    runEventLoopFor(300ms);
    EXPECT_EQ(panel.top, stoppedAt) << "the timer went with the box";
}

TEST(AboutBox, HidingBeforeTheScrollingStartsCancelsIt) {
    FreshApplication fresh;
    AboutBoxController c;
    RecordingPanel panel;
    c.setPanel(&panel);
    c.showAboutBox();
    // One second lies well inside the three-second pause, so the click below meets a start that is
    // still pending.
    runEventLoopFor(1000ms);
    EXPECT_TRUE(c.handlesMouseDown());
    EXPECT_FALSE(c.scrollStartPending());
    // Shown again and hidden again at once: neither showing's start counts.
    c.showAboutBox();
    c.applicationWillResignActive();
    EXPECT_FALSE(c.isShown());
    // Longer than the pause even when counted from the second showing, so a start left over from
    // either one would have fired by now.
    runEventLoopFor(3500ms);
    EXPECT_FALSE(c.isScrolling());
    EXPECT_EQ(panel.top, 0);
    // One 0 for each of the two showings and nothing after them: no scrolling step was ever made.
    EXPECT_EQ(panel.scrolls, (std::vector<double>{0, 0}));
}

TEST(AboutBoxPanel, KeysAndClicksHideItAndStopThere) {
    FreshApplication fresh;
    AboutBoxController c;
    TBAboutBoxPanel panel(c);
    c.setPanel(&panel);
    EXPECT_EQ(panel.versionLabel()->text(), "Version 1.0.0 (v100)");
    EXPECT_NE(panel.credits()->toPlainText().indexOf("OpenSSL"), -1);

    // One event sent straight to one object. The event is held as a function that builds it,
    // because a QEvent carries its own accepted flag and each case needs an unused one.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<QEvent>()> event;
        QObject* target;
        bool hides;
    };
    // A scroll area receives its mouse events on the viewport, so the click is aimed there, while
    // the key case below goes to the text browser itself.
    QWidget* credits = panel.credits()->viewport();
    const QPointF at(10, 10);
    auto mouse = [&](Qt::MouseButton b) {
        return
            [at, b] { return std::make_unique<QMouseEvent>(QEvent::MouseButtonPress, at, at, b, b, Qt::NoModifier); };
    };
    auto key = [] { return std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " "); };
    for (const Case& k :
         {Case{"left click on the credits", mouse(Qt::LeftButton), credits, true},
          Case{"right click on the panel", mouse(Qt::RightButton), &panel, true},
          Case{"middle click", mouse(Qt::MiddleButton), &panel, false}, Case{"key on the panel", key, &panel, true},
          Case{"key on the credits", key, panel.credits(), true}}) {
        c.showAboutBox();
        ASSERT_TRUE(panel.isVisible()) << k.name;
        auto e = k.event();
        // sendEvent returns what the receiver or an event filter reported. True together with a
        // hidden panel means the event ended there and did not go on to the credits.
        const bool usedUp = QApplication::sendEvent(k.target, e.get());
        EXPECT_EQ(!panel.isVisible(), k.hides) << k.name;
        if (k.hides) EXPECT_TRUE(usedUp) << k.name << " is used up";
        // The middle click leaves the panel up. Hiding it here gives each case a fresh showing, so
        // the visibility check cannot pass on the state left by the one before.
        c.hideAboutBox();
    }

    c.showAboutBox();
    // The deactivation is sent by hand, so the test needs no second window to take the focus.
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(&panel, &deactivate);
    EXPECT_FALSE(panel.isVisible()) << "no longer the active window";
    EXPECT_FALSE(c.scrollStartPending());
}

TEST(AboutBoxPanel, CreditsScrollToTheirEndAndStay) {
    FreshApplication fresh;
    AboutBoxController c;
    TBAboutBoxPanel panel(c);
    c.setPanel(&panel);
    c.showAboutBox();
    auto* bar = panel.credits()->verticalScrollBar();
    // If the credits fitted their view, the maximum would be 0 and the wait for a value above 0
    // could not succeed.
    ASSERT_GT(bar->maximum(), 0) << "the credits are longer than their view";
    runEventLoopFor(2000ms);
    EXPECT_EQ(bar->value(), 0);
    // Two seconds of the pause have passed, so the first step is due about one second into this
    // wait; the rest is margin.
    ASSERT_TRUE(runUntil([&] { return bar->value() > 0; }, 4s));
    // Straight to the last steps: the end stays the end.
    c.setScrollAmount(bar->maximum() - 2);
    // The position was set two points before the end. The wait is long enough to go past those
    // steps, so what is tested is that the bar holds its maximum while the timer goes on.
    runEventLoopFor(600ms);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(c.isScrolling()) << "the timer keeps going until the box is hidden";

    if (const char* shot = std::getenv("ML_SCREENSHOT_ABOUT_BOX")) {
        // A new showing goes back to the top, and 300 ms is within the pause, so the picture shows
        // the beginning of the credits at rest.
        c.showAboutBox();
        runEventLoopFor(300ms);
        EXPECT_TRUE(panel.grab().save(shot, "PNG"));
    }
    c.hideAboutBox();
}

TEST(HelpMenu, OpensTheAboutBoxChecksAndAsksSupport) {
    MakerServersWorld world;
    FakeTracker tracker(world);
    // With the automatic check off, the alerts counted further down come from the menu item alone;
    // their places 0 and 1 depend on it.
    MLAppSettings::sharedSettings().setShouldAutomaticallyCheckForNewVersions(false);
    MainController controller;
    MainWindow window(controller);
    ASSERT_TRUE(controller.launch(window));
    ASSERT_TRUE(runUntil([&] { return controller.document() != nullptr; }, kSlowStepTimeout));

    auto* about = window.action("About Mirrorlark");
    ASSERT_TRUE(about);
    // The menu is not really opened, so its signal is sent by hand before the enabled state is
    // read. The support item below needs this a second time, after a log has been made.
    emit qobject_cast<QMenu*>(about->parent())->aboutToShow();
    EXPECT_TRUE(about->isEnabled());
    about->trigger();
    // The controller knows its panel only by the interface; the cast shows that the real widget
    // was installed and not some other view.
    auto* panel = dynamic_cast<TBAboutBoxPanel*>(AboutBoxController::sharedInstance().panel());
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    AboutBoxController::sharedInstance().hideAboutBox();

    // No run log yet: no request about one.
    auto* support = window.action("Send Request to Support...");
    ASSERT_TRUE(support);
    emit qobject_cast<QMenu*>(support->parent())->aboutToShow();
    EXPECT_FALSE(support->isEnabled());

    auto* check = window.action("Check for Update...");
    ASSERT_TRUE(check && check->isEnabled());
    check->trigger();
    // The progress message and the result are two separate alerts, and the presenter keeps both,
    // so the test waits for the second before it reads either.
    ASSERT_TRUE(runUntil([&] { return world.app.presenter.shown().size() >= 2; }, kSlowStepTimeout));
    EXPECT_EQ(world.app.presenter.shown()[0].request.messageText, "Checking for a new version...");
    EXPECT_NE(world.app.presenter.shown()[1].request.messageText.find("The version check failed"), std::string::npos)
        << "the tracker's server has no update information";

    // With a run log, the form opens as a sheet of the window, for its package.
    mltest::TempDir logs("mlui-help-logs");
    // The log lies in the Logs folder of a settings package. The form is expected to name the
    // package, so for Backup.mlsp/Logs the path is Backup.mlsp.
    fs::create_directories(logs / "Backup.mlsp/Logs");
    Logger::sharedInstance().newLogInFolder((logs / "Backup.mlsp/Logs").string());
    ASSERT_TRUE(Logger::sharedInstance().logFilePath());
    emit qobject_cast<QMenu*>(support->parent())->aboutToShow();
    ASSERT_TRUE(support->isEnabled());
    support->trigger();
    ASSERT_TRUE(controller.supportRequestController());
    EXPECT_EQ(controller.supportRequestController()->settingsPath(), (logs / "Backup.mlsp").string());
    auto* form = dynamic_cast<SupportRequestForm*>(controller.supportRequestController()->view());
    ASSERT_TRUE(form && form->dialog());
    EXPECT_TRUE(form->dialog()->isVisible());
    EXPECT_EQ(form->dialog()->parentWidget(), &window);
    // The test has filled in neither summary nor message here. Setting the message alone enables
    // the button below, so the summary is not required.
    EXPECT_FALSE(form->dialog()->sendButton()->isEnabled()) << "nothing to send without a message";
    form->dialog()->message()->setPlainText("Hello");
    EXPECT_TRUE(form->dialog()->sendButton()->isEnabled());
    EXPECT_EQ(controller.supportRequestController()->message(), "Hello");
    if (const char* shot = std::getenv("ML_SCREENSHOT_SUPPORT_FORM")) {
        form->dialog()->summary()->setText("The copy stopped at 40%");
        form->dialog()->message()->setPlainText("It stopped copying my Documents folder after about an hour.");
        runEventLoopFor(200ms);
        EXPECT_TRUE(form->dialog()->grab().save(shot, "PNG"));
    }
    // Cancelling hides the dialog but must not destroy the view, which is still read on the next
    // line.
    controller.supportRequestController()->cancel();
    EXPECT_FALSE(form->dialog()->isVisible());
    controller.applicationWillTerminate();
}

}  // namespace
}  // namespace mluitest
