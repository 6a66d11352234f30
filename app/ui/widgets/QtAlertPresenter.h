#pragma once
// Alerts on screen: each alert is a message box, window-modal on the window
// it belongs to (a sheet), or application-modal when it belongs to none.
// Buttons keep their order: the first answers 1000, the second 1001, the
// third 1002. An alert without buttons is a "please wait" sheet that only
// its owner ends.
#include "app/session/ports/AlertPresenter.h"

#include <QPointer>
#include <QWidget>

class QtAlertPresenter : public AlertPresenter {
public:
    // `mainWindow`: where alerts without a window of their own go.
    explicit QtAlertPresenter(QWidget* mainWindow = nullptr) : mainWindow_(mainWindow) {}
    void setMainWindow(QWidget* w) { mainWindow_ = w; }

    std::shared_ptr<AlertSheet> beginSheet(const AlertRequest& request, std::function<void(long)> completion) override;

private:
    QWidget* parentFor(const AlertRequest& request) const;
    QPointer<QWidget> mainWindow_;
};
