// The copy-script editor's real window on the offscreen platform: it shows
// the script's tabs, its directive pop-ups and items, the browser's columns
// for the selected directive, and its controls reach the document. With
// ML_SCREENSHOT_EDITOR set, the directives tab is saved as that PNG.
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLDocumentController.h"
#include "app/ui/controllers/CopyScriptEditors.h"
#include "app/ui/tests/UiTestSupport.h"
#include "app/ui/widgets/BrowserColumnsWidget.h"
#include "app/ui/widgets/CopyScriptEditorWindow.h"
#include "app/ui/widgets/RowTable.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace mluitest;
namespace fs = std::filesystem;
using platform::plist::Array;
using platform::plist::Dict;
using platform::plist::Value;

namespace {

Value directive(const char* word, const char* item) { return Value(Dict{{"Directive", word}, {"Item", item}}); }

TEST(CopyScriptEditorWindow, ShowsTheScriptAndItsControlsEditIt) {
    FreshApplication fresh;
    const fs::path user = MLAppSettings::sharedSettings().pathToCopyScripts();
    fs::create_directories(user);
    const fs::path file = user / "Home Folders.dset";
    ASSERT_TRUE(platform::plist::writeFile(
        file, Value(Dict{{"Description", "The home folders without their caches and the system's temporary files."},
                         {"Class", "Composite"},
                         {"Include Directives", Array{"Backup - all files.dset"}},
                         {"Directives", Array{directive("clone", "home"), directive("exclude", "var/tmp"),
                                              directive("exclude", "home/*/.cache"),
                                              directive("symlink", "usr/share/fonts/truetype")}}})));
    MLDocumentController documents;
    CopyScriptEditors editors;
    editors.attach(documents);
    CopyScriptEditors::setViewFactory(
        [](CopyScriptEditorController& e) { return std::make_unique<CopyScriptEditorWindow>(e); });

    auto doc = documents.openDocumentWithContentsOfFile(file.string(), true);
    ASSERT_TRUE(doc);
    auto* editor = editors.editorForDocument(doc.get());
    ASSERT_TRUE(editor);
    auto* window = dynamic_cast<CopyScriptEditorWindow*>(editor->view());
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Home Folders[*]");
    EXPECT_FALSE(window->isWindowModified());
    ASSERT_EQ(window->tabs()->count(), 3);
    EXPECT_EQ(window->tabs()->tabText(0), "Description");
    EXPECT_EQ(window->tabs()->tabText(1), "Directives");
    EXPECT_EQ(window->tabs()->tabText(2), "Includes");
    EXPECT_TRUE(window->classCheckBox()->isChecked());
    EXPECT_EQ(window->descriptionField()->toPlainText().toStdString(),
              "The home folders without their caches and the system's temporary files.");

    // The directive table: the shown words in the pop-ups, the items beside them.
    auto* table = window->directivesTable();
    ASSERT_EQ(table->rowCount(), 4);
    const char* shown[] = {"copy", "ignore", "ignore", "share"};
    const char* items[] = {"home", "var/tmp", "home/*/.cache", "usr/share/fonts/truetype"};
    for (int r = 0; r < 4; ++r) {
        auto* popup = qobject_cast<QComboBox*>(table->cellWidget(r, 0));
        ASSERT_TRUE(popup);
        EXPECT_EQ(popup->count(), 3);
        EXPECT_EQ(popup->currentText().toStdString(), shown[r]);
        EXPECT_EQ(table->item(r, 1)->text().toStdString(), items[r]);
    }
    EXPECT_EQ(window->includesTable()->rowCount(), 1);
    EXPECT_EQ(window->includesTable()->item(0, 0)->text().toStdString(), "Backup - all files.dset");
    EXPECT_TRUE(window->addSetButton()->isEnabled());
    EXPECT_FALSE(window->removeSetButton()->isEnabled());

    // A click on a row: the browser shows "/" + its item, column by column.
    auto& tab = editor->directivesTab();
    tab.tableSingleClick(1);
    auto* browser = window->itemBrowser();
    ASSERT_EQ(browser->shownColumns(), tab.browser().columnCount());
    ASSERT_GE(browser->shownColumns(), 2u);
    EXPECT_EQ(browser->columnList(0)->currentItem()->text(), "var");
    EXPECT_EQ(browser->columnList(1)->currentItem()->text(), "tmp");
    EXPECT_TRUE(window->removeItemButton()->isEnabled());
    EXPECT_FALSE(window->addItemButton()->isEnabled());  // var/tmp is a directive already
    EXPECT_EQ(table->currentRow(), 1);

    // A pick in the browser's first column: a path to add, no row selected.
    int usr = -1;
    for (int r = 0; r < browser->columnList(0)->count(); ++r)
        if (browser->columnList(0)->item(r)->text() == "usr") usr = r;
    ASSERT_GE(usr, 0);
    browser->columnList(0)->setCurrentRow(usr);
    EXPECT_EQ(tab.browser().path(), "/usr");
    EXPECT_TRUE(window->addItemButton()->isEnabled());
    EXPECT_FALSE(window->removeItemButton()->isEnabled());
    ASSERT_EQ(browser->shownColumns(), 2u);  // the folder's entries beside it
    EXPECT_EQ(browser->columnList(1)->count(), int(tab.browser().column(1).size()));
    window->addItemButton()->click();
    ASSERT_EQ(table->rowCount(), 5);
    EXPECT_EQ(qobject_cast<QComboBox*>(table->cellWidget(4, 0))->currentText(), "ignore");
    EXPECT_EQ(table->item(4, 1)->text(), "usr");
    EXPECT_TRUE(window->isWindowModified());

    // The pop-up and the item cell store into the document.
    auto* popup = qobject_cast<QComboBox*>(table->cellWidget(4, 0));
    popup->setCurrentIndex(2);
    emit popup->activated(2);
    EXPECT_EQ(tab.directivesList()[4].getString("Directive"), "clone");
    table->item(4, 1)->setText("usr/local");
    EXPECT_EQ(tab.directivesList()[4].getString("Item"), "usr/local");
    // A cell still being edited goes into the document when the window commits (before a save or a close).
    table->setCurrentCell(4, 1);
    table->editItem(table->item(4, 1));
    auto* cellEditor = qobject_cast<QLineEdit*>(table->indexWidget(table->model()->index(4, 1)));
    ASSERT_TRUE(cellEditor);
    cellEditor->setText("usr/local/share");
    EXPECT_EQ(tab.directivesList()[4].getString("Item"), "usr/local");
    window->commitEditing();
    EXPECT_EQ(tab.directivesList()[4].getString("Item"), "usr/local/share");
    EXPECT_EQ(table->item(4, 1)->text(), "usr/local/share");
    // Unchecking the box keeps the script for inclusion only; the text field stores as it changes.
    window->classCheckBox()->click();
    EXPECT_EQ(editor->directiveSetDocument()->getClass(), "Include");
    window->classCheckBox()->click();
    window->descriptionField()->setPlainText("Home folders only.");
    EXPECT_EQ(editor->directiveSetDocument()->getDescription(), "Home folders only.");

    // A drop that did not start in this table moves nothing; below the rows there is no drop.
    QMimeData data;
    data.setData("PLXtableViewPboardType", QByteArray());
    QPoint onRow(table->columnViewportPosition(1) + 5, table->rowViewportPosition(0) + 3);
    QDragEnterEvent enter(onRow, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(table->viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDragMoveEvent over(onRow, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(table->viewport(), &over);
    EXPECT_TRUE(over.isAccepted());
    QDropEvent drop(QPointF(onRow), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(table->viewport(), &drop);
    EXPECT_EQ(table->item(0, 1)->text(), "home");
    QPoint below(onRow.x(), table->rowViewportPosition(4) + table->rowHeight(4) + 20);
    QDragMoveEvent outside(below, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(table->viewport(), &outside);
    EXPECT_FALSE(outside.isAccepted());

    if (const char* shot = std::getenv("ML_SCREENSHOT_EDITOR")) {
        // As the user sees it after clicking the share directive: its path in
        // the browser, deep enough that the last four columns show.
        editor->directiveSetDocument()->revertToSaved();
        tab.awakeFromNib();
        window->reloadDirectives();
        window->reloadDescription();
        window->tabs()->setCurrentIndex(1);
        tab.tableSingleClick(3);
        runEventLoopFor(std::chrono::milliseconds(200));
        EXPECT_TRUE(window->grab().save(shot, "PNG"));
    }

    // The close button with unsaved changes asks; "Don't Save" closes the window.
    editor->descriptionTab().controlTextDidChange("unsaved");
    fresh.presenter.script({kAlertSecondButtonReturn});
    window->close();
    ASSERT_EQ(fresh.presenter.shown().size(), 1u);
    EXPECT_EQ(fresh.presenter.shown()[0].request.messageText,
              "Do you want to save the changes made to the document \u201cHome Folders\u201d?");
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(editors.editors().empty());
    runEventLoopFor(std::chrono::milliseconds(50));
    auto onDisk = platform::plist::readFile(file);
    ASSERT_TRUE(onDisk);
    EXPECT_EQ((*onDisk)["Directives"].asArray().size(), 4u);
    CopyScriptEditors::setViewFactory(nullptr);
}

}  // namespace
