/*
 * Builds the editor's tabs and menu and ties them to the controller in both directions. User
 * actions go straight to the controller or its tab objects, and the reload methods copy the tabs'
 * state back into the widgets. Filling widgets emits the same signals as editing, so filling_ is
 * set during each reload and the handlers that would echo the change check it. Closing is a
 * dialogue as well: closeEvent asks the controller, and only closeWindow makes the close final.
 */
#include "app/ui/widgets/CopyScriptEditorWindow.h"

#include "app/ui/widgets/BrowserColumnsWidget.h"
#include "app/ui/widgets/RowTable.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {
// A table's drags and drops go to its tab.
void wireRowMoves(RowTable& table, EditorTableTab& tab) {
    // The callbacks hold the tab by reference, so the tab has to live as long as the table can
    // call them.
    table.writeRows = [&tab](const std::vector<size_t>& rows, RowPasteboard& pb) {
        return tab.tableWriteRows(rows, pb);
    };
    table.validateDrop = [&tab](long proposed) { return tab.validateDrop(proposed); };
    table.acceptDrop = [&tab](const RowDrop& drop, size_t row) { tab.acceptDrop(drop, row); };
}
}  // namespace

CopyScriptEditorWindow::CopyScriptEditorWindow(CopyScriptEditorController& controller) : controller_(controller) {
    setObjectName(CopyScriptEditorController::kWindowNibName);
    tabs_ = new QTabWidget(this);
    tabs_->addTab(makeDescriptionTab(), "Description");
    tabs_->addTab(makeDirectivesTab(), "Directives");
    tabs_->addTab(makeIncludesTab(), "Includes");
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(12, 12, 12, 12);
    column->addWidget(tabs_);
    setCentralWidget(central);
    buildMenu();
    resize(720, 520);
}

CopyScriptEditorWindow::~CopyScriptEditorWindow() {
    // The panel is a child of this window and is destroyed only after this body has run. Cutting
    // the connection keeps its finished signal from reaching a window whose members are gone.
    if (filePanel_) filePanel_->disconnect(this);
}

QWidget* CopyScriptEditorWindow::makeDescriptionTab() {
    auto* page = new QWidget(tabs_);
    auto* column = new QVBoxLayout(page);
    classBox_ = new QCheckBox("List this copy script in the Copy Script menu", page);
    classBox_->setToolTip("Off: the script only serves to be included in other copy scripts.");
    column->addWidget(classBox_);
    column->addWidget(new QLabel("Description:", page));
    descriptionField_ = new QPlainTextEdit(page);
    column->addWidget(descriptionField_, 1);
    // QCheckBox::clicked comes only from user action, not from setChecked, so this handler needs
    // no filling_ check.
    connect(classBox_, &QCheckBox::clicked, this,
            [this](bool on) { controller_.descriptionTab().setDirectiveSetClass(on); });
    // textChanged also fires for setPlainText, so text written by reloadDescription has to be held
    // back from the controller here.
    connect(descriptionField_, &QPlainTextEdit::textChanged, this, [this] {
        if (!filling_)
            controller_.descriptionTab().controlTextDidChange(descriptionField_->toPlainText().toStdString());
    });
    return page;
}

// Lays the browser over the table in a splitter. Table column 0 holds a combo box per row, column
// 1 the editable item text; reloadDirectives relies on these positions.
QWidget* CopyScriptEditorWindow::makeDirectivesTab() {
    auto& tab = controller_.directivesTab();
    auto* page = new QWidget(tabs_);
    auto* column = new QVBoxLayout(page);
    auto* split = new QSplitter(Qt::Vertical, page);
    browser_ = new BrowserColumnsWidget(tab.browser(), split);
    browser_->setMinimumHeight(150);
    directivesTable_ = new RowTable(tab.tableIdentity(), split);
    directivesTable_->setObjectName("Directives Table");
    directivesTable_->setColumnCount(2);
    directivesTable_->setHorizontalHeaderLabels(
        {PLXeditorDirectivesTabController::kDirectiveColumn, PLXeditorDirectivesTabController::kItemColumn});
    directivesTable_->horizontalHeader()->resizeSection(0, 96);
    directivesTable_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    split->addWidget(browser_);
    split->addWidget(directivesTable_);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 1);
    split->setSizes({230, 190});
    column->addWidget(split, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    addItem_ = new QPushButton("Add", page);
    removeItem_ = new QPushButton("Remove", page);
    buttons->addWidget(addItem_);
    buttons->addWidget(removeItem_);
    column->addLayout(buttons);

    browser_->clicked = [&tab](size_t c, size_t r) { tab.browserSingleClick(c, r); };
    browser_->doubleClicked = [&tab](size_t c, size_t r) { tab.browserDoubleClick(c, r); };
    directivesTable_->clicked = [&tab](std::optional<size_t> row) { tab.tableSingleClick(row); };
    wireRowMoves(*directivesTable_, tab);
    // Column 0 reports through its combo boxes, so only column 1 is passed on. During a reload
    // filling_ stops the values just read from the tab from being written back to it.
    connect(directivesTable_, &QTableWidget::itemChanged, this, [this, &tab](QTableWidgetItem* item) {
        if (!filling_ && item->column() == 1)
            tab.setValueForColumn(size_t(item->row()), PLXeditorDirectivesTabController::kItemColumn,
                                  item->text().toStdString());
    });
    connect(addItem_, &QPushButton::clicked, this, [&tab] { tab.addItem(); });
    connect(removeItem_, &QPushButton::clicked, this, [&tab] { tab.removeItem(); });
    return page;
}

QWidget* CopyScriptEditorWindow::makeIncludesTab() {
    auto& tab = controller_.includesTab();
    auto* page = new QWidget(tabs_);
    auto* column = new QVBoxLayout(page);
    column->addWidget(new QLabel("Copy scripts whose directives come first:", page));
    includesTable_ = new RowTable(tab.tableIdentity(), page);
    includesTable_->setObjectName("Includes Table");
    includesTable_->setColumnCount(1);
    includesTable_->setHorizontalHeaderLabels({"Copy Script"});
    // With editing off, a double click is free to go to the tab's tableDoubleClick.
    includesTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    column->addWidget(includesTable_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    addSet_ = new QPushButton("Add...", page);
    removeSet_ = new QPushButton("Remove", page);
    buttons->addWidget(addSet_);
    buttons->addWidget(removeSet_);
    column->addLayout(buttons);

    includesTable_->clicked = [&tab](std::optional<size_t> row) { tab.tableSingleClick(row); };
    wireRowMoves(*includesTable_, tab);
    connect(includesTable_, &QTableWidget::cellDoubleClicked, this,
            [&tab](int row, int) { tab.tableDoubleClick(size_t(row)); });
    connect(addSet_, &QPushButton::clicked, this, [&tab] { tab.addSet(); });
    connect(removeSet_, &QPushButton::clicked, this, [&tab] { tab.removeSet(); });
    return page;
}

// Each entry is a title, an optional shortcut and a call into the controller. An empty key
// sequence, as for Revert to Saved, leaves the entry without a shortcut.
void CopyScriptEditorWindow::buildMenu() {
    QMenu* file = menuBar()->addMenu("File");
    auto add = [&](const char* title, QKeySequence key, std::function<void()> perform) {
        auto* a = file->addAction(title);
        if (!key.isEmpty()) a->setShortcut(key);
        connect(a, &QAction::triggered, this, [perform] { perform(); });
    };
    add("Save", QKeySequence::Save, [this] { controller_.saveDocument(); });
    add("Save As...", QKeySequence::SaveAs, [this] { controller_.saveDocumentAs(); });
    add("Revert to Saved", {}, [this] { controller_.revertDocumentToSaved(); });
    file->addSeparator();
    add("Close", QKeySequence::Close, [this] { controller_.performClose(); });
    // The enabled state is worked out each time the menu opens. The controller is asked by the
    // entry's title, so a title changed here has to be changed in validateMenuItem as well.
    connect(file, &QMenu::aboutToShow, this, [this, file] {
        for (auto* a : file->actions())
            if (!a->isSeparator()) a->setEnabled(controller_.validateMenuItem(a->text().toStdString()));
    });
}

void CopyScriptEditorWindow::setTitle(const std::string& title, bool edited) {
    // Qt replaces [*] with its mark for unsaved changes while windowModified is set and drops it
    // otherwise.
    setWindowTitle(QString::fromStdString(title) + "[*]");
    setWindowModified(edited);
}

void CopyScriptEditorWindow::reloadDescription() {
    auto& tab = controller_.descriptionTab();
    filling_ = true;
    classBox_->setChecked(tab.directiveSetClassIsComposite());
    QString text = QString::fromStdString(tab.directiveSetDescription());
    // Only a different text replaces the field's: typing keeps its cursor.
    if (descriptionField_->toPlainText() != text) descriptionField_->setPlainText(text);
    filling_ = false;
}

// Brings the table, the buttons and the browser in line with the tab. Existing cells are updated
// in place, and texts are replaced only where they differ.
void CopyScriptEditorWindow::reloadDirectives() {
    auto& tab = controller_.directivesTab();
    filling_ = true;
    const int rows = int(tab.numberOfRows());
    // Shrinking drops rows from the end together with their combo boxes and items; new rows start
    // empty and are filled in the loop.
    directivesTable_->setRowCount(rows);
    QFont small = font();
    // One point smaller than the window's font but at least 7: 9 becomes 8, 7.5 becomes 7. A font
    // sized in pixels reports -1 and also ends at 7.
    small.setPointSizeF(std::max(7.0, small.pointSizeF() - 1));
    for (int r = 0; r < rows; ++r) {
        // A combo box made by an earlier reload is reused. It belongs to the row's position, not
        // to a directive, which is why its handler can capture r for good.
        auto* popup = qobject_cast<QComboBox*>(directivesTable_->cellWidget(r, 0));
        if (!popup) {
            popup = new QComboBox(directivesTable_);
            popup->setFrame(false);
            popup->setFont(small);
            for (const auto& [shown, stored] : PLXeditorDirectivesTabController::directiveMenuItems())
                popup->addItem(QString::fromStdString(shown), QString::fromStdString(stored));
            // activated comes only from the user's choice, so the setCurrentIndex below does not
            // call back into the tab.
            connect(popup, &QComboBox::activated, this,
                    [&tab, r](int index) { tab.setDirectiveMenuIndex(size_t(r), index); });
            directivesTable_->setCellWidget(r, 0, popup);
        }
        popup->setCurrentIndex(tab.directiveMenuIndex(size_t(r)));
        QString item =
            QString::fromStdString(tab.valueForColumn(size_t(r), PLXeditorDirectivesTabController::kItemColumn));
        auto* cell = directivesTable_->item(r, 1);
        if (!cell) {
            cell = new QTableWidgetItem(item);
            directivesTable_->setItem(r, 1, cell);
        } else if (cell->text() != item) {
            cell->setText(item);
        }
    }
    // A selection past the last row counts as none, because item() would return null for it.
    if (auto selected = tab.selectedRow(); selected && int(*selected) < rows) {
        directivesTable_->selectRow(int(*selected));
        directivesTable_->scrollToItem(directivesTable_->item(int(*selected), 1));
    } else {
        directivesTable_->clearSelection();
        // Clearing the selection leaves the current cell in place, so that is reset separately.
        directivesTable_->setCurrentCell(-1, -1);
    }
    addItem_->setEnabled(tab.addItemEnabled());
    removeItem_->setEnabled(tab.removeItemEnabled());
    // The browser is refreshed along with the table, so one call shows changes to either. It has a
    // filling flag of its own.
    browser_->reload();
    filling_ = false;
}

// Same scheme as reloadDirectives with one plain text column. The tooltip repeats the entry in
// full for paths wider than the column.
void CopyScriptEditorWindow::reloadIncludes() {
    auto& tab = controller_.includesTab();
    filling_ = true;
    const int rows = int(tab.numberOfRows());
    includesTable_->setRowCount(rows);
    for (int r = 0; r < rows; ++r) {
        QString entry = QString::fromStdString(tab.entry(size_t(r)));
        auto* cell = includesTable_->item(r, 0);
        if (!cell) {
            cell = new QTableWidgetItem(entry);
            cell->setFlags(cell->flags() & ~Qt::ItemIsEditable);
            includesTable_->setItem(r, 0, cell);
        } else if (cell->text() != entry) {
            cell->setText(entry);
        }
        cell->setToolTip(entry);
    }
    // Without a valid selection the current cell is cleared, so that no row looks chosen while the
    // tab has none.
    if (auto selected = tab.selectedRow(); selected && int(*selected) < rows)
        includesTable_->selectRow(int(*selected));
    else
        includesTable_->setCurrentCell(-1, -1);
    addSet_->setEnabled(tab.addSetEnabled());
    removeSet_->setEnabled(tab.removeSetEnabled());
    filling_ = false;
}

// Opens the panel and returns at once; the answer arrives later through completion. It receives
// the chosen paths, or nullopt if the user cancels.
void CopyScriptEditorWindow::beginFilePanel(const FilePanelRequest& request, bool multiple,
                                            std::function<void(std::optional<std::vector<std::string>>)> completion) {
    auto* panel =
        new QFileDialog(this, QString::fromStdString(request.title), QString::fromStdString(request.directory));
    panel->setOption(QFileDialog::DontUseNativeDialog);
    // The panel deletes itself when closed, so filePanel_ must be cleared in the finished handler
    // or it would dangle.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    panel->setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    panel->setFileMode(request.save ? QFileDialog::AnyFile
                                    : (multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile));
    // Types "a" and "b" become the filter "*.a *.b". When saving, the first type is also the
    // suffix added to a name typed without one. Without types, no filter is set.
    if (!request.fileTypes.empty()) {
        QStringList patterns;
        for (const auto& t : request.fileTypes) patterns << QString("*.%1").arg(QString::fromStdString(t));
        panel->setNameFilter(patterns.join(' '));
        if (request.save) panel->setDefaultSuffix(QString::fromStdString(request.fileTypes.front()));
    }
    if (!request.fileName.empty()) panel->selectFile(QString::fromStdString(request.fileName));
    filePanel_ = panel;
    auto done = std::make_shared<decltype(completion)>(std::move(completion));
    connect(panel, &QFileDialog::finished, this, [this, panel, done](int result) {
        // Cleared before completion runs, so a panel that completion opens in turn stays recorded.
        // The comparison protects a newer panel from being forgotten when an older one finishes.
        if (filePanel_ == panel) filePanel_ = nullptr;
        std::optional<std::vector<std::string>> chosen;
        if (result == QDialog::Accepted) {
            chosen.emplace();
            for (const auto& f : panel->selectedFiles()) chosen->push_back(f.toStdString());
        }
        if (*done) (*done)(chosen);
    });
    panel->open();
}

// Only the directive table has cell editors: the includes table is read-only, and the description
// reports every change as it is typed.
void CopyScriptEditorWindow::commitEditing() { directivesTable_->commitOpenEditor(); }

WindowFrame CopyScriptEditorWindow::frame() const {
    // Saved frames count from the bottom left of the screen.
    QRect g = geometry();
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    QRect sg = s ? s->availableGeometry() : QRect();
    // The y value counts from the bottom of the available area: with an area from 0 to 1000, a
    // window at 200 and 520 high is stored as 280.
    return WindowFrame{
        g.x(), sg.y() + sg.height() - (g.y() + g.height()), g.width(), g.height(), sg.x(), 0, sg.width(), sg.height()};
}

// Reverses frame(): 1000 - (280 + 520) puts the window back at 200. Without a screen both methods
// use an empty area, so the two sums still cancel out.
void CopyScriptEditorWindow::setFrame(const WindowFrame& f) {
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    QRect sg = s ? s->availableGeometry() : QRect();
    setGeometry(f.x, sg.y() + sg.height() - (f.y + f.height), f.width, f.height);
}

void CopyScriptEditorWindow::showWindow() {
    show();
    raise();
    activateWindow();
}

void CopyScriptEditorWindow::closeWindow() {
    // Stays set from here on: later close events are accepted without asking the controller, and
    // moves and resizes are no longer reported.
    closing_ = true;
    // Inside the window's own close event the event itself closes it.
    if (!inCloseEvent_) close();
}

void CopyScriptEditorWindow::closeEvent(QCloseEvent* event) {
    if (closing_) {
        event->accept();
        return;
    }
    // The close button asks the controller, which may ask about unsaved changes first.
    inCloseEvent_ = true;
    controller_.performClose();
    inCloseEvent_ = false;
    if (closing_)
        event->accept();
    else
        event->ignore();
}

void CopyScriptEditorWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // Changes made while the window is hidden, such as the constructor's resize or a frame
    // restored before showing, are not reported.
    if (isVisible() && !closing_) controller_.windowFrameDidChange();
}

void CopyScriptEditorWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (isVisible() && !closing_) controller_.windowFrameDidChange();
}
