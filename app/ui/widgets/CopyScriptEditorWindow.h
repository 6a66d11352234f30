/*
 * Declares a main window that is also the controller's view, so the controller drives it through
 * CopyScriptEditorView while the window calls back through controller_. The window keeps no copy
 * of the document; its own state is the widgets, the open file panel and three flags that tell
 * programmatic changes from the user's.
 */
#pragma once
// The copy-script editor's window: three tabs (description, directives with
// the item browser above the directive table, includes), a File menu of its
// own (save, save as, revert, close). What it shows and what its controls do
// is the controller's.
#include "app/ui/controllers/CopyScriptEditorController.h"
#include "app/ui/controllers/CopyScriptEditorView.h"

#include <QMainWindow>

class BrowserColumnsWidget;
class QCheckBox;
class QFileDialog;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class RowTable;

class CopyScriptEditorWindow : public QMainWindow, public CopyScriptEditorView {
public:
    explicit CopyScriptEditorWindow(CopyScriptEditorController& controller);
    ~CopyScriptEditorWindow() override;

    // CopyScriptEditorView
    void setTitle(const std::string& title, bool edited) override;
    void reloadDescription() override;
    void reloadDirectives() override;
    void reloadIncludes() override;
    // Does not block. An empty optional passed to completion means the panel was cancelled.
    void beginFilePanel(const FilePanelRequest& request, bool multiple,
                        std::function<void(std::optional<std::vector<std::string>>)> completion) override;
    void commitEditing() override;
    WindowFrame frame() const override;
    void setFrame(const WindowFrame& frame) override;
    void showWindow() override;
    // Final, unlike the close button: the controller is not asked again.
    void closeWindow() override;
    // The handle is the address as a QWidget. With two base classes the address can differ by
    // type, so it has to be cast back to QWidget and nothing else.
    const void* windowHandle() const override { return static_cast<const QWidget*>(this); }

    // The parts tests look at.
    QTabWidget* tabs() const { return tabs_; }
    QCheckBox* classCheckBox() const { return classBox_; }
    QPlainTextEdit* descriptionField() const { return descriptionField_; }
    RowTable* directivesTable() const { return directivesTable_; }
    RowTable* includesTable() const { return includesTable_; }
    BrowserColumnsWidget* itemBrowser() const { return browser_; }
    QPushButton* addItemButton() const { return addItem_; }
    QPushButton* removeItemButton() const { return removeItem_; }
    QPushButton* addSetButton() const { return addSet_; }
    QPushButton* removeSetButton() const { return removeSet_; }
    QFileDialog* filePanel() const { return filePanel_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* makeDescriptionTab();
    QWidget* makeDirectivesTab();
    QWidget* makeIncludesTab();
    void buildMenu();

    // Held by reference and used by nearly every handler, so the controller must outlive the
    // window's use of it.
    CopyScriptEditorController& controller_;
    QTabWidget* tabs_ = nullptr;
    QCheckBox* classBox_ = nullptr;
    QPlainTextEdit* descriptionField_ = nullptr;
    BrowserColumnsWidget* browser_ = nullptr;
    RowTable* directivesTable_ = nullptr;
    RowTable* includesTable_ = nullptr;
    QPushButton *addItem_ = nullptr, *removeItem_ = nullptr, *addSet_ = nullptr, *removeSet_ = nullptr;
    // Null while no panel is open; the panel deletes itself on closing.
    QFileDialog* filePanel_ = nullptr;
    // True while a reload method writes to the widgets, so that their change signals are not taken
    // for edits.
    bool filling_ = false;
    bool closing_ = false;
    // True while closeEvent waits for performClose to return; closeWindow then leaves the closing
    // to that event instead of calling close() again.
    bool inCloseEvent_ = false;
};
