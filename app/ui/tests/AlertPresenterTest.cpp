// Alerts on the offscreen platform: a sheet of the main window answers the
// button pressed (1000, 1001, 1002 in button order), a modal run answers only
// once the alert has ended, and texts are shown as they are.
#include "app/ui/controllers/ModalAlerts.h"
#include "app/ui/tests/UiTestSupport.h"
#include "app/ui/widgets/QtAlertPresenter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QShortcut>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

using namespace mluitest;
using namespace std::chrono_literals;

namespace {

// Looks among the windows first, then among all widgets, for a box that is not a window of its
// own. Hidden boxes do not count, since a closed one can exist for a while. The null result lets
// callers poll for a box going away as well as for one appearing.
QMessageBox* shownBox() {
    for (auto* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) return b;
    for (auto* w : QApplication::allWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) return b;
    return nullptr;
}

// The whole text has to match: a title with a mnemonic, such as "&Copy", would not be found as
// "Copy".
QAbstractButton* button(QMessageBox* box, const QString& title) {
    for (auto* b : box->buttons())
        if (b->text() == title) return b;
    return nullptr;
}

// A key equivalent answers its button with Ctrl, the desktop's command key
// (the offscreen platform has no active window to press it in).
TEST(QtAlerts, AKeyEquivalentAnswersItsButtonWithCtrl) {
    QMainWindow window;
    window.show();
    QtAlertPresenter presenter(&window);
    AlertRequest r;
    r.messageText = "Erase the target?";
    r.buttons = {"Don't Copy", "Copy"};
    // Goes by position with `buttons`: the empty string gives "Don't Copy" no key, so exactly one
    // shortcut is expected, and the lower-case "c" becomes Ctrl+C.
    r.keyEquivalents = {"", "c"};
    std::optional<long> answer;
    auto sheet = presenter.beginSheet(r, [&](long response) { answer = response; });
    QMessageBox* box = nullptr;
    ASSERT_TRUE(runUntil([&] { return (box = shownBox()) != nullptr; }, 5s));
    ASSERT_TRUE(button(box, "Copy") && button(box, "Don't Copy"));
    const auto keys = box->findChildren<QShortcut*>();
    ASSERT_EQ(keys.size(), 1);
    EXPECT_EQ(keys[0]->key(), QKeySequence("Ctrl+C"));
    emit keys[0]->activated();  // what pressing it in the active window does
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, 5s));
    EXPECT_EQ(*answer, kAlertSecondButtonReturn);
}

TEST(QtAlerts, ASheetAnswersTheButtonPressed) {
    QMainWindow window;
    window.show();
    QtAlertPresenter presenter(&window);
    AlertRequest r;
    // The tags would turn the name bold if the box guessed the format; they have to appear as
    // typed.
    r.messageText = "Volume “<b>Studio</b>” is busy";
    r.informativeText = "Try again?";
    r.buttons = {"Retry", "Skip", "Cancel"};
    std::optional<long> answer;
    auto sheet = presenter.beginSheet(r, [&](long response) { answer = response; });
    sheet.reset();  // the sheet stays up without its handle
    QMessageBox* box = nullptr;
    ASSERT_TRUE(runUntil([&] { return (box = shownBox()) != nullptr; }, 5s));
    EXPECT_EQ(box->text(), QString::fromStdString(r.messageText));
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->parentWidget(), &window);
    ASSERT_TRUE(button(box, "Skip"));
    // "Skip" is at index 1, so the answer is 1000 + 1 = 1001.
    button(box, "Skip")->click();
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, 5s));
    EXPECT_EQ(*answer, kAlertSecondButtonReturn);
    EXPECT_TRUE(runUntil([&] { return shownBox() == nullptr; }, 5s));
}

TEST(QtAlerts, AModalRunAnswersOnceTheAlertHasEnded) {
    QMainWindow window;
    window.show();
    // Has no window of its own; the parent checked below comes from the call.
    QtAlertPresenter presenter;
    AlertRequest r;
    r.messageText = "Would you like to install Mirrorlark?";
    r.buttons = {"Install", "Quit"};
    std::optional<long> answer;
    // Returns while the alert is still up, which is why the test can find the box and press its
    // button afterwards.
    runModalSheetWithWindow(presenter, r, &window, [&](long response) { answer = response; });
    QMessageBox* box = nullptr;
    ASSERT_TRUE(runUntil([&] { return (box = shownBox()) != nullptr; }, 5s));
    EXPECT_EQ(box->parentWidget(), &window);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    runEventLoopFor(50ms);
    EXPECT_FALSE(answer);  // nothing answers but the user
    button(box, "Quit")->click();
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }, 5s));
    EXPECT_EQ(*answer, kAlertSecondButtonReturn);
    // The old box must be gone before the next alert, or shownBox() could return it again.
    ASSERT_TRUE(runUntil([&] { return shownBox() == nullptr; }, 5s));

    // From another thread: shown later, on the main thread, answered there.
    std::optional<long> later;
    bool onMainThread = false;
    // The main thread waits in join(), so presentModalWithCompletion must not wait for the main
    // thread or for the answer: either would hang here.
    std::thread([&] {
        presentModalWithCompletion(presenter, r, [&](long response) {
            onMainThread = platform::dispatch::isMainThread();
            later = response;
        });
    }).join();
    EXPECT_FALSE(later);
    ASSERT_TRUE(runUntil([&] { return (box = shownBox()) != nullptr; }, 5s));
    // No window is given in this call, so the alert blocks the whole application and not a single
    // window.
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    button(box, "Install")->click();
    ASSERT_TRUE(runUntil([&] { return later.has_value(); }, 5s));
    EXPECT_EQ(*later, kAlertFirstButtonReturn);
    EXPECT_TRUE(onMainThread);
}

// The code given to end() is none of a button's, so the answer can only have come from that call.
TEST(QtAlerts, EndingASheetAnswersTheGivenCode) {
    QtAlertPresenter presenter;
    AlertRequest r;
    r.messageText = "Mounting volume.";
    r.buttons = {"Cancel"};
    std::optional<long> answer;
    auto sheet = presenter.beginSheet(r, [&](long response) { answer = response; });
    ASSERT_TRUE(runUntil([&] { return shownBox() != nullptr; }, 5s));
    EXPECT_TRUE(sheet->isVisible());
    sheet->end(kModalResponseStop);
    // Checked without running the event loop: the completion must have been called, and the sheet
    // be hidden, by the time end() returns.
    EXPECT_EQ(answer, kModalResponseStop);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(runUntil([&] { return shownBox() == nullptr; }, 5s));
}

}  // namespace
