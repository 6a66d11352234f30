// The real main window on the offscreen platform: it opens on the default
// settings document with its menus filled, and its menu items follow the
// controller. With ML_SCREENSHOT set, the window is saved as that PNG.
#include "app/ui/tests/UiTestSupport.h"
#include "app/ui/widgets/MainWindow.h"

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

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

}  // namespace
