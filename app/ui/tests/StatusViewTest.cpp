// The status view's rows without a window: their layout from the plan, their
// states and texts, the copy row's numbers, the indicator modes, and how the
// run notifications move them.
#include "app/session/runs/CommandProcessor.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/ui/controllers/StatusViewController.h"
#include "app/ui/tests/UiTestSupport.h"
#include "foundation/MLException.h"

#include <gtest/gtest.h>

namespace plist = platform::plist;
using N = CommandProcessor;
using namespace mluitest;

namespace {

// Builds an action whose four texts stand in the order of the row states: pending, active,
// complete, failed. "Copy" gives "Copy waits" through "Copy failed". Without a view class the
// plain row is made.
TranscriptAction action(std::optional<std::string> viewClass, const std::string& name) {
    TranscriptAction a;
    a.infoMsg = name;
    a.infoTexts = {name + " waits", name + " runs", name + " done", name + " failed"};
    a.statusViewClass = std::move(viewClass);
    return a;
}

// Each inner list is a phase and each of its entries the view class of an action. Numbers count
// from one, so the first action of the second phase is "A21" and its phase is titled "2. Phase".
MLTranscript plan(std::vector<std::vector<std::optional<std::string>>> phases) {
    MLTranscript t;
    int n = 0;
    for (const auto& classes : phases) {
        TranscriptPhase p;
        p.phase = std::to_string(++n) + ". Phase";
        int k = 0;
        for (const auto& c : classes) p.actionList.push_back(action(c, "A" + std::to_string(n) + std::to_string(++k)));
        t.phaseList.push_back(std::move(p));
    }
    return t;
}

// Sends what a run would send. Phases and actions count from one, while the rows are indexed from
// zero, so action 1 is actions()[0]. The observers have run when this returns, so callers can
// check the rows at once.
void post(const char* name, int phase, std::optional<int> act, double percent = 0,
          std::optional<plist::Value> status = std::nullopt) {
    plist::Dict d{{"Phase", plist::Value::unsignedInteger(phase)}, {"PercentComplete", plist::Value(percent)}};
    // Without a value the key is left out altogether, which differs from the 0 that phase
    // notifications carry.
    if (act) d.set("Action", plist::Value::unsignedInteger(*act));
    if (status) d.set("Status", *status);
    platform::NotificationCenter::defaultCenter().post(name, nullptr, plist::Value(std::move(d)));
}

// Eight numbers in a fixed order. As the copy row's texts show, the first three are items in all,
// examined and copied, and the last four are megabytes read, written and skipped, then seconds.
// The fourth does not appear in those texts.
plist::Value copyStatus(std::vector<double> s) {
    plist::Array a;
    for (double v : s) a.push_back(plist::Value(v));
    return plist::Value(std::move(a));
}

// Up to and including 1000 the size stays in MB. Above that it is divided by 1000: 1500.5 becomes
// 1.50 GB, and 2345678 becomes 2,345.68 GB, with no larger unit taken.
TEST(StatusView, SizesAndNumbersReadAsTheUserExpects) {
    struct Case {
        double megabytes;
        const char* number;
        const char* unit;
    } cases[] = {
        {0, "0.00", "MB"},      {999.994, "999.99", "MB"},   {1000, "1,000.00", "MB"},
        {1500.5, "1.50", "GB"}, {2345678, "2,345.68", "GB"},
    };
    for (const auto& c : cases) {
        auto [number, unit] = formatMegabytes(c.megabytes);
        EXPECT_EQ(number, c.number) << c.megabytes;
        EXPECT_EQ(unit, c.unit) << c.megabytes;
    }
    EXPECT_EQ(formatInteger(1234567), "1,234,567");
    EXPECT_EQ(formatInteger(0), "0");
}

TEST(StatusView, ActionRowStatesShowTheirMarkColourAndText) {
    // The row is made alone, without a plan or a view, so its states can be set directly.
    StatusActionRow row(action(std::nullopt, "Copy"));
    struct Case {
        int32_t state;
        const char* mark;
        RowColor color;
        RowResizing resizing;
        const char* text;
    } cases[] = {
        {kRowPending, "\u2022", RowColor::Gray, RowResizing::FlexibleTopMargin, "\u2022\tCopy waits"},
        {kRowActive, "\u2192", RowColor::Black, RowResizing::FlexibleHeight, "\u2192\tCopy runs"},
        {kRowComplete, "\u2713", RowColor::Black, RowResizing::FlexibleBottomMargin, "\u2713\tCopy done"},
        {kRowError, "\u00D7", RowColor::Red, RowResizing::FlexibleBottomMargin, "\u00D7\tCopy failed"},
    };
    // One row passes through all four states in turn, so each setState must replace everything the
    // state before it left behind.
    for (const auto& c : cases) {
        row.setState(c.state);
        // The mark is a C string, so its characters are compared and not its address.
        EXPECT_STREQ(row.mark(), c.mark) << c.state;
        EXPECT_EQ(row.markColor(), c.color) << c.state;
        EXPECT_EQ(row.resizing(), c.resizing) << c.state;
        EXPECT_EQ(row.text(), c.text) << c.state;
    }
}

TEST(StatusView, CopyRowShowsCountsSizesAndTheRate) {
    FreshApplication fresh;
    auto row = StatusActionRow::make(action("MLInfoStatusCopyActionSubview", "Copy"), {});
    // The cast checks that the view class name led to the copy row's type. The pointer is
    // borrowed, and row remains the owner.
    auto* copy = dynamic_cast<StatusCopyActionRow*>(row.get());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->details().empty());  // nothing to show before it runs
    // Updates count just while the row is active, so this must come before the first post.
    copy->setState(kRowActive);
    struct Case {
        std::vector<double> status;
        const char* detail1;
        const char* detail2;
        const char* rate;
    } cases[] = {
        // No whole second has passed: the rate is 0, not a division by zero.
        {{12000, 3000, 2500, 10, 1500.5, 1500.5, 0, 0},
         "3,000 of 12,000 items examined, 2,500 files copied (0.00 MB/s)",
         "Read 1.50 GB, skipped 0.00 MB, written 1.50 GB",
         "0.00 MB/s"},
        // Written and skipped both count towards the rate.
        {{12000, 12000, 11000, 900, 900, 800, 400, 4},
         "12,000 of 12,000 items examined, 11,000 files copied (300.00 MB/s)",
         "Read 900.00 MB, skipped 400.00 MB, written 800.00 MB",
         "300.00 MB/s"},
    };
    for (const auto& c : cases) {
        // The row is reached through the notification center, with no status view between. In the
        // second case the rate is (800 written + 400 skipped) / 4 seconds = 300.00 MB/s.
        post(N::kCommandStatusUpdateNotification, 1, 1, 0.5, copyStatus(c.status));
        EXPECT_EQ(copy->detail1(), c.detail1);
        EXPECT_EQ(copy->detail2(), c.detail2);
        EXPECT_EQ(copy->effectiveRate(), c.rate);
        // Asserted, since the next line takes the first element.
        ASSERT_EQ(copy->details().size(), 2u);
        EXPECT_EQ(copy->details()[0].color, RowColor::DarkGray);
    }
    // A text status (another parse method's) is no copy status.
    post(N::kCommandStatusUpdateNotification, 1, 1, 0.5, plist::Value("Preparing"));
    // The text is passed over because of its type, and the numbers of the last copy status stay.
    EXPECT_EQ(copy->effectiveRate(), "300.00 MB/s");

    copy->setState(kRowComplete);
    // Completion folds the two progress lines into one summary, built from the last numbers
    // received while active.
    ASSERT_EQ(copy->details().size(), 1u);
    EXPECT_EQ(copy->details()[0].text, "12,000 files in all, 11,000 copied at 300.00 MB/s");
    // Once complete it no longer follows the updates.
    post(N::kCommandStatusUpdateNotification, 1, 1, 0.5, copyStatus({1, 1, 1, 0, 1, 1, 0, 1}));
    // Had this update been taken, the rate would read (1 + 0) / 1 = 1.00 MB/s.
    EXPECT_EQ(copy->effectiveRate(), "300.00 MB/s");
}

TEST(StatusView, DetailRowsShowTheStatusTextWhileActive) {
    // Both view classes are served by the same row type. They differ in the class name, which is
    // the view class with "Controller" added.
    for (const char* viewClass : {"MLInfoStatusInstallerActionSubview", "MLInfoStatusTwoLineActionSubview"}) {
        auto row = StatusActionRow::make(action(viewClass, "Install"), {});
        auto* detail = dynamic_cast<StatusDetailActionRow*>(row.get());
        ASSERT_TRUE(detail) << viewClass;
        EXPECT_EQ(std::string(detail->className()), std::string(viewClass) + "Controller");
        // The row already exists and could receive this, but a pending row must drop it instead of
        // keeping it for later.
        post(N::kCommandStatusUpdateNotification, 1, 1, 0.1, plist::Value("ignored while pending"));
        EXPECT_FALSE(detail->detailsVisible());
        detail->setState(kRowActive);
        post(N::kCommandStatusUpdateNotification, 1, 1, 0.1, plist::Value("Writing files"));
        ASSERT_TRUE(detail->detailsVisible());
        EXPECT_EQ(detail->details().at(0).text, "Writing files");
        detail->setState(kRowComplete);
        EXPECT_FALSE(detail->detailsVisible());
        // Completion resets the text to a single space, not to an empty string.
        EXPECT_EQ(detail->detailText(), " ");
    }
}

TEST(StatusView, LayoutMakesARowPerPhaseAndActionAndRefusesAnUnknownClass) {
    FreshApplication fresh;
    StatusViewController view;
    view.layoutStatusView(plan({{std::nullopt, "MLInfoStatusCopyActionSubview"},
                                {"MLInfoStatusTwoLineActionSubview", std::nullopt},
                                {"MLInfoStatusInstallerActionSubview", "MLInfoStatusActionSubview"}}));
    ASSERT_EQ(view.phases().size(), 3u);
    // The expected class for each phase and action. A missing view class and the plain
    // "MLInfoStatusActionSubview" lead to the same row.
    const char* classes[3][2] = {
        {"MLInfoStatusActionSubviewController", "MLInfoStatusCopyActionSubviewController"},
        {"MLInfoStatusTwoLineActionSubviewController", "MLInfoStatusActionSubviewController"},
        {"MLInfoStatusInstallerActionSubviewController", "MLInfoStatusActionSubviewController"}};
    for (std::size_t p = 0; p < 3; ++p) {
        const auto& phase = *view.phases()[p];
        EXPECT_EQ(phase.title(), std::to_string(p + 1) + ". Phase");
        EXPECT_EQ(phase.state(), kRowPending);
        EXPECT_EQ(phase.image(), "pending");
        ASSERT_EQ(phase.actions().size(), 2u);
        for (std::size_t a = 0; a < 2; ++a) EXPECT_STREQ(phase.actions()[a]->className(), classes[p][a]);
    }
    EXPECT_EQ(view.stopButtonTitle(), "Stop");
    EXPECT_FALSE(view.viewLogButtonVisible());

    // A second layout replaces the rows; a bad class leaves none.
    try {
        // The first phase of this plan is good and the second is not. The exception must still
        // leave no rows at all, neither the new first phase nor those of the earlier layout.
        view.layoutStatusView(plan({{std::nullopt}, {"MLInfoStatusFancySubview"}}));
        FAIL() << "no exception";
    } catch (const MLException& e) {
        EXPECT_EQ(e.name(), "MLInvalidActionController");
        EXPECT_EQ(e.reason(), "Could not locate action controller for view class MLInfoStatusFancySubview");
    }
    EXPECT_TRUE(view.phases().empty());
}

// Zero shows no indicator, -1 a spinner and -10 a bar without a value, while a fraction such as
// 0.5 fills the bar to that value. Other negative numbers change nothing.
TEST(StatusView, IndicatorFollowsThePercentComplete) {
    struct Case {
        double percent;
        int mode;
        double value;
    } cases[] = {
        {0, StatusPhaseRow::kNoIndicator, 0},          {-1.0, StatusPhaseRow::kSpinner, 0},
        {-10.0, StatusPhaseRow::kIndeterminateBar, 0}, {0.5, StatusPhaseRow::kDeterminateBar, 0.5},
        {-3, StatusPhaseRow::kNoIndicator, 0},  // no meaning: left as it was
    };
    for (const auto& c : cases) {
        // A new view for each case, so no mode is carried over. The case of -3 depends on this, as
        // it expects the untouched state, no indicator.
        StatusViewController view;
        view.layoutStatusView(plan({{std::nullopt}}));
        // The phase has to be active before the status update arrives, as in a real run.
        post(N::kPhaseStartNotification, 1, 0);
        post(N::kCommandStatusUpdateNotification, 1, 1, c.percent);
        const auto& row = *view.phases()[0];
        EXPECT_EQ(row.indicatorMode(), c.mode) << c.percent;
        EXPECT_DOUBLE_EQ(row.indicatorValue(), c.value) << c.percent;
        EXPECT_EQ(row.indicatorVisible(), c.mode != StatusPhaseRow::kNoIndicator) << c.percent;
    }
}

TEST(StatusView, RunNotificationsMoveTheRowsAndButtons) {
    FreshApplication fresh;
    StatusViewController view;
    // Starts at -1 because 0 is the tag expected at the end, so a call that never came can be told
    // from a right one.
    int stops = 0, backTo = -1;
    view.stop = [&] { ++stops; };
    view.displayInfoViewWithTag = [&](int i) { backTo = i; };
    view.layoutStatusView(plan({{std::nullopt, std::nullopt}, {std::nullopt}}));
    // These references hold as long as the plan is not laid out again, which would replace the
    // rows.
    const auto& one = *view.phases()[0];
    const auto& two = *view.phases()[1];

    // The start of the run enables the stop button, so the press that follows reaches the
    // callback.
    post(N::kTranscriptStartNotification, 0, 0);
    EXPECT_TRUE(view.stopButtonEnabled());
    view.pressStopButton();
    EXPECT_EQ(stops, 1);

    post(N::kPhaseStartNotification, 1, 0);
    // Action 1 of phase 1 is meant, so the first row becomes active.
    post(N::kActionStartNotification, 1, 1);
    EXPECT_EQ(one.state(), kRowActive);
    EXPECT_EQ(one.actions()[0]->state(), kRowActive);
    // An action notification of the other phase's rows does not reach a pending phase.
    EXPECT_EQ(two.actions()[0]->state(), kRowPending);
    post(N::kActionCompleteNotification, 1, 1);
    // No "Action": logged and ignored.
    post(N::kActionStartNotification, 1, std::nullopt);
    EXPECT_EQ(one.actions()[1]->state(), kRowPending);
    post(N::kActionStartNotification, 1, 2);
    post(N::kActionCompleteNotification, 1, 2);
    post(N::kPhaseCompleteNotification, 1, 0);
    EXPECT_EQ(one.state(), kRowComplete);
    EXPECT_EQ(one.image(), "complete");
    EXPECT_TRUE(one.imageCrossFades());
    EXPECT_EQ(one.actions()[1]->state(), kRowComplete);

    post(N::kPhaseStartNotification, 2, 0);
    post(N::kActionStartNotification, 2, 1);
    // Puts up the progress bar, so that its absence after the failure below shows that the failure
    // took it away.
    post(N::kCommandStatusUpdateNotification, 2, 1, 0.25);
    // This one notification moves the phase and its action to the error state, hides the indicator
    // and brings up the log button.
    post(N::kCommandFailedNotification, 2, 1);
    EXPECT_EQ(two.state(), kRowError);
    EXPECT_EQ(two.image(), "error");
    EXPECT_FALSE(two.indicatorVisible());
    EXPECT_EQ(two.actions()[0]->state(), kRowError);
    EXPECT_EQ(two.actions()[0]->markColor(), RowColor::Red);
    EXPECT_TRUE(view.viewLogButtonVisible());
    // The completed phase stayed out of it.
    EXPECT_EQ(one.state(), kRowComplete);

    // After the abort the same button changes its role: it reads "OK", and a press returns to
    // information view 0 instead of calling stop. The count of stops therefore stays at 1.
    post(N::kTranscriptAbortedNotification, 2, 1);
    EXPECT_EQ(view.stopButtonTitle(), "OK");
    EXPECT_TRUE(view.stopButtonEnabled());
    view.pressStopButton();
    EXPECT_EQ(backTo, 0);
    EXPECT_EQ(stops, 1);
}

TEST(StatusView, AnUpgradeRunCannotBeStopped) {
    FreshApplication fresh;
    // Set before the run starts, since the start notification would otherwise enable the button,
    // as the test above shows.
    MLAppSettings::sharedSettings().setUserWillUpgrade(true);
    StatusViewController view;
    int stops = 0;
    view.stop = [&] { ++stops; };
    view.layoutStatusView(plan({{std::nullopt}}));
    post(N::kTranscriptStartNotification, 0, 0);
    EXPECT_FALSE(view.stopButtonEnabled());
    // A press on the disabled button must not reach the callback, even when it is made from code.
    view.pressStopButton();
    EXPECT_EQ(stops, 0);
    // The settings object is shared, so the flag is put back for whatever uses it next.
    MLAppSettings::sharedSettings().setUserWillUpgrade(false);
}

}  // namespace
