#pragma once
// The main window: the source, target and copy-script menus with Copy Now
// above, the information area below (one view at a time: summary, options,
// status, new version), the elapsed-time label, and the menu bar. What it
// shows and what its controls do is the controller's.
#include "app/ui/controllers/MainController.h"
#include "app/ui/controllers/MainWindowView.h"

#include <QMainWindow>

class QAction;
class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;

class MainWindow : public QMainWindow, public MainWindowView {
public:
    explicit MainWindow(MainController& controller);

    // MainWindowView
    void setPopupsEnabled(bool enabled) override;
    void setSourceItems(const std::vector<PopupItem>& items, int selected) override;
    void setTargetItems(const std::vector<PopupItem>& items, int selected) override;
    void setCopyScriptItems(const std::vector<PopupItem>& items, int selected) override;
    void setElapsedTimeHidden(bool hidden) override;
    void setInformationAreaHeight(int height) override;
    void showInformationView(int index) override;
    WindowFrame frame() const override;
    void setFrame(const WindowFrame& frame) override;
    void setTitle(const std::string& title) override;
    void orderFront() override;
    void makeKeyAndOrderFront() override;
    void requestUserAttention() override;
    const void* windowHandle() const override { return static_cast<const QWidget*>(this); }

    QComboBox* sourcePopup() const { return sourcePopup_; }
    QComboBox* targetPopup() const { return targetPopup_; }
    QComboBox* directiveSetPopup() const { return directiveSetPopup_; }
    QPushButton* copyNowButton() const { return copyNow_; }
    // The menu bar's actions by title (tests).
    QAction* action(const QString& title) const;

protected:
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildMenus();
    QAction* addItem(QMenu* menu, const QString& title, std::function<void()> perform);
    void validate(QMenu* menu);
    void fill(QComboBox* popup, const std::vector<PopupItem>& items, int selected);

    MainController& controller_;
    QComboBox* sourcePopup_ = nullptr;
    QComboBox* targetPopup_ = nullptr;
    QComboBox* directiveSetPopup_ = nullptr;
    QPushButton* copyNow_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QStackedWidget* infoView_ = nullptr;
    bool filling_ = false;
};
