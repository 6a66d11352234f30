// The countdown sheet on a clock the test steps: the seconds shown go from
// the time-out down to 1 (singular there), a sheet left alone answers the
// elapsed seconds, its buttons answer 1 and 0, and the alternate button's
// key equivalent; the alert command counts from 10 without a time-out.
#include "app/ui/controllers/MLTimedAlertSheetController.h"
#include "app/ui/tests/UiTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace mluitest;
using namespace std::chrono_literals;

namespace {

// Time here moves only in advance(). after() merely queues a step with its due time, so a
// ten-second countdown runs at once, on the test's own thread.
class SteppedClock : public TimedAlertClock {
public:
    TimePoint now() const override { return now_; }
    void after(Duration delay, std::function<void()> block) override {
        pending_.push_back({now_ + delay, std::move(block)});
    }
    // Moves the time on, running each step when its time has come.
    void advance(Duration by) {
        // The target is fixed before the loop, because the loop itself moves now_ from step to
        // step.
        const TimePoint until = now_ + by;
        // The queue is searched afresh each round: a block may call after(), and the step it adds
        // can fall due within this same advance.
        for (;;) {
            // Among steps due at the same time min_element gives the first, so they run in the
            // order they were queued.
            auto due = std::min_element(pending_.begin(), pending_.end(),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
            // A step due exactly at the target still runs: advance(2s) includes the step at 2 s.
            if (due == pending_.end() || due->first > until) break;
            auto [when, block] = std::move(*due);
            // The step is moved out and erased before its block runs. A block that calls after()
            // grows the vector, which would invalidate `due`.
            pending_.erase(due);
            // The block sees its own due time, not the target. If a step due at 1 s asks for one
            // more second, the next is due at 2 s, even inside advance(9900ms).
            now_ = when;
            block();
        }
        now_ = until;
    }

private:
    TimePoint now_{};
    std::vector<std::pair<TimePoint, std::function<void()>>> pending_;
};

// What the sheet's view was told. The fixture holds it, so it can still be read after the sheet
// has ended; `view` is a plain pointer, to be used only while the sheet is up.
struct SheetRecord {
    std::vector<std::string> texts;
    std::string defaultTitle, alternateTitle;
    std::optional<char> alternateKey;
    bool begun = false, ended = false;
    TimedAlertSheetView* view = nullptr;
};

class RecordingSheet : public TimedAlertSheetView {
public:
    // Registers itself, so record.view is the view made last and the test can press its buttons.
    explicit RecordingSheet(SheetRecord& r) : r_(r) { r_.view = this; }
    void setText(const std::string& t) override { r_.texts.push_back(t); }
    void setDefaultButtonTitle(const std::string& t) override { r_.defaultTitle = t; }
    void setAlternateButton(const std::string& t, std::optional<char> key) override {
        r_.alternateTitle = t;
        r_.alternateKey = key;
    }
    void begin(const void*) override { r_.begun = true; }
    void end() override { r_.ended = true; }

private:
    SheetRecord& r_;
};

class TimedAlertSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        MLTimedAlertSheetController::setViewFactory([this] { return std::make_unique<RecordingSheet>(record); });
    }
    // The factory captures the fixture, so it must not outlast it.
    void TearDown() override { MLTimedAlertSheetController::setViewFactory(nullptr); }

    // The texts expected from `from` down to 1, with none for 0: from 2 they end in "2 seconds..."
    // and "1 second...".
    std::vector<std::string> countdown(const std::string& message, int from) {
        std::vector<std::string> out;
        for (int s = from; s >= 1; --s)
            out.push_back(message + " in " + std::to_string(s) + (s == 1 ? " second..." : " seconds..."));
        return out;
    }

    SheetRecord record;
    std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
};

TEST_F(TimedAlertSheetTest, LeftAloneCountsDownAndAnswersTheElapsedSeconds) {
    auto sheet = MLTimedAlertSheetController::initWithMessageText("The copy will begin", clock);
    sheet->setTimeout(10);
    std::optional<long> response;
    sheet->beginSheetModalForWindow(nullptr, [&](long r) { response = r; });
    EXPECT_TRUE(record.begun);
    // Stops 0.1 s short of the time-out; the next 200 ms cross it.
    clock->advance(9900ms);
    EXPECT_FALSE(response);
    EXPECT_FALSE(record.ended);
    clock->advance(200ms);
    ASSERT_TRUE(response);
    EXPECT_EQ(*response, 10);
    EXPECT_TRUE(record.ended);
    EXPECT_EQ(record.texts, countdown("The copy will begin", 10));
    clock->advance(5s);  // nothing more once it has ended
    EXPECT_EQ(record.texts.size(), 10u);
}

TEST_F(TimedAlertSheetTest, ButtonsAnswerOneAndZeroAndStopTheCountdown) {
    struct Case {
        bool defaultButton;
        long response;
    };
    for (const Case c : {Case{true, 1}, Case{false, 0}}) {
        SCOPED_TRACE(c.defaultButton ? "default" : "alternate");
        // Both cases share the fixture's record, so it is emptied; the clock runs on, and the
        // second sheet starts at 12 s.
        record = {};
        auto sheet = MLTimedAlertSheetController::initWithMessageText("Eject", clock);
        sheet->setTimeout(5);
        sheet->setAlternateButton("Skip");
        std::vector<long> responses;
        sheet->beginSheetModalForWindow(nullptr, [&](long r) { responses.push_back(r); });
        // The text says 5 at the start, 4 after one second and 3 after two, which must stay the
        // last text.
        clock->advance(2s);
        auto* view = record.view;
        if (c.defaultButton)
            view->onDefaultButton();
        else
            view->onAlternateButton();
        const auto shown = record.texts.size();
        // Well past the five seconds: a countdown still running would add texts or a second
        // response.
        clock->advance(10s);
        EXPECT_EQ(responses, std::vector<long>{c.response});
        EXPECT_TRUE(record.ended);
        EXPECT_EQ(record.texts.size(), shown);
        EXPECT_EQ(record.texts.back(), "Eject in 3 seconds...");
    }
}

TEST_F(TimedAlertSheetTest, AlternateButtonKeyEquivalentIsItsFirstLetterUnlessCancel) {
    struct Case {
        const char* title;
        std::optional<char> key;
    };
    for (const Case c : {Case{"Cancel", std::nullopt}, Case{"Skip", 'S'}, Case{"later", 'l'}}) {
        // The sheet is not begun: title and key must reach the view from setAlternateButton
        // itself.
        auto sheet = MLTimedAlertSheetController::initWithMessageText("m", clock);
        sheet->setAlternateButton(c.title);
        EXPECT_EQ(record.alternateTitle, c.title);
        EXPECT_EQ(record.alternateKey, c.key) << c.title;
    }
}

TEST_F(TimedAlertSheetTest, AlertCommandAnswersFalseOnlyForTheAlternateButton) {
    // Declared before `app`, so the state is fresh when the controller launches and is reset only
    // after the controller has gone.
    FreshApplication fresh;
    Launched app;
    ASSERT_TRUE(app.launched);
    app.controller.setTimedAlertClock(clock);
    struct Case {
        int timeout;
        const char* press;  // "default", "alternate" or "" (left alone)
        std::optional<bool> result;
        int firstSeconds;
    };
    for (const Case c :
         {Case{0, "", true, 10}, Case{3, "", true, 3}, Case{7, "default", true, 7}, Case{7, "alternate", false, 7}}) {
        SCOPED_TRACE(std::to_string(c.timeout) + " " + c.press);
        record = {};
        std::optional<ScriptAnswer> answer;
        auto command = std::make_shared<ScriptCommand>(ScriptCommandDescription{"alert", "s", 0},
                                                       [&](const ScriptAnswer& a) { answer = a; });
        app.controller.alertUserWithTimeoutCommand(command, "Back up", "Go", "Later", c.timeout);
        // Only the test's own reference goes; the answer must still arrive below.
        command.reset();  // the sheet holds the command until it ends
        EXPECT_FALSE(answer);
        EXPECT_EQ(record.defaultTitle, "Go");
        EXPECT_EQ(record.alternateTitle, "Later");
        ASSERT_FALSE(record.texts.empty());
        EXPECT_EQ(record.texts.front(), "Back up in " + std::to_string(c.firstSeconds) + " seconds...");
        if (std::string(c.press) == "default") record.view->onDefaultButton();
        if (std::string(c.press) == "alternate") record.view->onAlternateButton();
        // The pressed cases pass their time-out as well. A late answer would overwrite `answer`,
        // turning the alternate button's false into true.
        clock->advance(std::chrono::seconds(c.firstSeconds) + 200ms);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->errorNumber, 0);
        EXPECT_EQ(answer->result, c.result);
    }
}

}  // namespace
