#pragma once
// The about box on screen: a borderless white window with the icon, the
// name, the version and the self-scrolling credits. Every key press and
// mouse click goes to the controller first and is used up when it says so;
// losing the focus hides the box.
#include "app/ui/controllers/AboutBoxController.h"

#include <QWidget>

class QLabel;
class QTextBrowser;

class TBAboutBoxPanel : public QWidget, public AboutBoxPanelView {
public:
    explicit TBAboutBoxPanel(AboutBoxController& controller, QWidget* parent = nullptr);
    ~TBAboutBoxPanel() override;

    // AboutBoxPanelView
    void setVersionText(const std::string& text) override;
    void setCreditsHTML(const std::string& html) override;
    void center() override;
    void makeKeyAndOrderFront() override;
    void orderOut() override;
    double visibleTop() const override;
    void scrollTo(double y) override;

    QLabel* versionLabel() const { return version_; }
    QTextBrowser* credits() const { return credits_; }

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    // A key press or a click: the controller's first (true: used up).
    bool offerToController(QEvent* e);
    AboutBoxController& controller_;
    QLabel* version_ = nullptr;
    QTextBrowser* credits_ = nullptr;
};
