// The real main window on the offscreen platform: it opens on the default
// settings document with its menus filled, and its menu items follow the
// controller. With ML_SCREENSHOT set, the window is saved as that PNG.
#include "app/session/settings/MLSessionSettings.h"
#include "app/ui/tests/UiTestSupport.h"
#include "app/ui/widgets/MainWindow.h"
#include "foundation/MLDisk.h"

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace mluitest;

namespace {

TEST(MainWindow, OpensOnTheDefaultDocument) {
    FreshApplication fresh;
    MainController controller;
    MainWindow window(controller);
    ASSERT_TRUE(controller.launch(window));
    ASSERT_TRUE(runUntil([&] { return controller.document() != nullptr && window.sourcePopup()->isEnabled(); },
                         std::chrono::seconds(10)));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.windowTitle(), "Mirrorlark");
    EXPECT_TRUE(window.sourcePopup()->isEnabled());
    EXPECT_TRUE(window.targetPopup()->isEnabled());
    EXPECT_EQ(window.directiveSetPopup()->currentText(), "Backup - all files");
    // Without a source and a target no run would use a copy script.
    EXPECT_FALSE(window.directiveSetPopup()->isEnabled());
    // No source or target chosen yet: nothing selected, nothing to copy.
    EXPECT_EQ(window.sourcePopup()->currentIndex(), -1);
    EXPECT_EQ(window.targetPopup()->currentIndex(), -1);
    EXPECT_EQ(window.sourcePopup()->itemText(window.sourcePopup()->count() - 1), "Disk Image...");
    EXPECT_FALSE(window.copyNowButton()->isEnabled());

    // Menu validation as the menus open: no run log yet, so no Show Log.
    auto* load = window.action("Load Settings...");
    auto* showLog = window.action("Show Log");
    ASSERT_TRUE(load && showLog);
    emit qobject_cast<QMenu*>(load->parent())->aboutToShow();
    EXPECT_TRUE(load->isEnabled());
    EXPECT_FALSE(showLog->isEnabled());
    ASSERT_TRUE(window.action("Quit Mirrorlark"));
    EXPECT_EQ(window.action("Quit Mirrorlark")->shortcut(), QKeySequence(QKeySequence::Quit));

    if (const char* shot = std::getenv("ML_SCREENSHOT")) {
        // As the user leaves it after choosing a source: the first volume of
        // the source menu, no target yet, so Copy Now cannot start.
        if (window.sourcePopup()->count() > 1) {
            window.sourcePopup()->setCurrentIndex(0);
            emit window.sourcePopup()->activated(0);
        }
        runUntil([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_TRUE(window.grab().save(shot, "PNG"));
    }
    controller.applicationWillTerminate();
}

// Two volumes chosen in the real window: the choices reach the document and
// the copy-script menu turns on. With ML_CHOICES_SCREENSHOT set, the window is
// saved as that PNG.
TEST(MainWindow, ChoosesSourceAndTarget) {
    if (!mltest::isRoot()) GTEST_SKIP() << "needs root";
    FreshApplication fresh;
    mltest::LoopVolume a("ext4", 64, "Documents");
    mltest::LoopVolume b("ext4", 96, "Backup");
    a.mount();
    b.mount();
    MainController controller;
    MainWindow window(controller);
    ASSERT_TRUE(controller.launch(window));
    auto find = [](QComboBox* popup, const std::filesystem::path& mount) {
        for (int i = 0; i < popup->count(); ++i)
            if (std::filesystem::path(popup->itemData(i).toString().toStdString()) == mount) return i;
        return -1;
    };
    ASSERT_TRUE(
        runUntil([&] { return window.sourcePopup()->isEnabled() && find(window.targetPopup(), b.mountPoint()) >= 0; },
                 std::chrono::seconds(10)));
    int s = find(window.sourcePopup(), a.mountPoint());
    ASSERT_GE(s, 0);
    window.sourcePopup()->setCurrentIndex(s);
    emit window.sourcePopup()->activated(s);
    int t = find(window.targetPopup(), b.mountPoint());
    window.targetPopup()->setCurrentIndex(t);
    emit window.targetPopup()->activated(t);
    ASSERT_TRUE(runUntil([&] { return window.directiveSetPopup()->isEnabled(); }, std::chrono::seconds(5)));
    auto d = controller.document();
    ASSERT_TRUE(d && d->sourceVolume() && d->targetVolume());
    EXPECT_EQ(d->sourceVolume()->name(), "Documents");
    EXPECT_EQ(d->targetVolume()->name(), "Backup");
    EXPECT_TRUE(window.sourcePopup()->currentText().startsWith("Documents ["));
    EXPECT_TRUE(window.targetPopup()->currentText().startsWith("Backup ["));
    EXPECT_TRUE(window.targetPopup()->toolTip().contains("available")) << window.targetPopup()->toolTip().toStdString();
    EXPECT_TRUE(window.sourcePopup()->toolTip().contains("used")) << window.sourcePopup()->toolTip().toStdString();
    EXPECT_EQ(window.directiveSetPopup()->currentText(), "Backup - all files");
    if (const char* shot = std::getenv("ML_CHOICES_SCREENSHOT")) {
        runUntil([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_TRUE(window.grab().save(shot, "PNG"));
    }
    controller.applicationWillTerminate();
}

}  // namespace
