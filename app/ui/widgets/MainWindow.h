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
class QFileDialog;
class QLabel;
class QMenu;
class QPushButton;
class QStackedWidget;
class QTimer;
class OptionsViewWidget;
class UpgradeView;
class StatusView;
class SummaryViewWidget;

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
    void setSourceToolTip(const std::string& toolTip) override;
    void setTargetToolTip(const std::string& toolTip) override;
    void setVolumeMenusEnabled(bool enabled) override;
    bool volumeMenusEnabled() const override;
    void setCopyScriptMenuEnabled(bool enabled) override;
    void beginFilePanel(const FilePanelRequest& request,
                        std::function<void(std::optional<FilePanelResult>)> completion) override;
    void setElapsedTimeText(const std::string& text) override;

    // The panel on screen, while one is (tests answer it).
    QFileDialog* filePanel() const { return filePanel_; }
    QLabel* elapsedTimeLabel() const { return elapsed_; }
    QComboBox* sourcePopup() const { return sourcePopup_; }
    QComboBox* targetPopup() const { return targetPopup_; }
    QComboBox* directiveSetPopup() const { return directiveSetPopup_; }
    QPushButton* copyNowButton() const { return copyNow_; }
    StatusView* statusView() const { return statusView_; }
    SummaryViewWidget* summaryView() const { return summaryView_; }
    OptionsViewWidget* optionsView() const { return optionsView_; }
    UpgradeView* upgradeView() const { return upgradeView_; }
    int informationViewIndex() const;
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
    // Copy Now can start a run once a source and a target are chosen and no run goes.
    void updateCopyNow();

    MainController& controller_;
    QComboBox* sourcePopup_ = nullptr;
    QComboBox* targetPopup_ = nullptr;
    QComboBox* directiveSetPopup_ = nullptr;
    QPushButton* copyNow_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QStackedWidget* infoView_ = nullptr;
    StatusView* statusView_ = nullptr;
    SummaryViewWidget* summaryView_ = nullptr;
    OptionsViewWidget* optionsView_ = nullptr;
    UpgradeView* upgradeView_ = nullptr;
    int informationAreaHeight_ = 0;
    bool filling_ = false;
    QFileDialog* filePanel_ = nullptr;
};
