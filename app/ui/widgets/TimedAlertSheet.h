#pragma once
// The countdown sheet on screen: a window-modal dialog over the main window
// with the message text, the default button and, once it has a title, the
// alternate one.
#include "app/ui/controllers/MLTimedAlertSheetController.h"

#include <QPointer>

class QDialog;
class QLabel;
class QPushButton;
class QShortcut;
class QWidget;

class TimedAlertSheet : public TimedAlertSheetView {
public:
    explicit TimedAlertSheet(QWidget* parent);
    ~TimedAlertSheet() override;

    void setText(const std::string& text) override;
    void setDefaultButtonTitle(const std::string& title) override;
    void setAlternateButton(const std::string& title, std::optional<char> commandKey) override;
    void begin(const void* window) override;
    void end() override;

private:
    QPointer<QDialog> dialog_;
    QLabel* text_ = nullptr;
    QPushButton* default_ = nullptr;
    QPushButton* alternate_ = nullptr;
    QShortcut* alternateKey_ = nullptr;
};
