#pragma once
// The support request form on screen: a window-modal sheet with the reply
// address (typed, or one of the user's mail accounts), the kind of issue, a
// one-line summary and the message, a busy indicator and the buttons Cancel
// and Send. Its fields write straight to the controller; Send stays off
// while the message is empty.
#include "app/ui/controllers/MLSupportRequestController.h"

#include <QDialog>
#include <QPointer>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

class SupportRequestDialog : public QDialog {
public:
    explicit SupportRequestDialog(MLSupportRequestController& controller);
    // Fills the fields from the controller.
    void load();
    void setSpinnerVisible(bool visible);

    QComboBox* replyTo() const { return replyTo_; }
    QComboBox* issueKind() const { return issueKind_; }
    QLineEdit* summary() const { return summary_; }
    QPlainTextEdit* message() const { return message_; }
    QPushButton* sendButton() const { return send_; }
    QWidget* spinnerView() const { return spinnerView_; }

private:
    MLSupportRequestController& controller_;
    QComboBox* replyTo_ = nullptr;
    QComboBox* issueKind_ = nullptr;
    QLineEdit* summary_ = nullptr;
    QPlainTextEdit* message_ = nullptr;
    QPushButton* send_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QWidget* spinnerView_ = nullptr;
};

// The controller's view of the dialog; the dialog goes with it (or with the
// window it is a sheet of, whichever goes first).
class SupportRequestForm : public SupportRequestFormView {
public:
    SupportRequestForm(MLSupportRequestController& controller, QWidget* mainWindow);
    ~SupportRequestForm() override;
    void beginSheet(const void* window) override;
    void endSheet(long returnCode) override;
    void setSpinnerVisible(bool visible) override;
    const void* window() const override { return static_cast<const QWidget*>(dialog_.data()); }
    SupportRequestDialog* dialog() const { return dialog_; }

private:
    QPointer<SupportRequestDialog> dialog_;
    QPointer<QWidget> mainWindow_;
};
