/*
 * Shows the support request form and passes the user's entries to an MLSupportRequestController as
 * they are made, so Send and Cancel carry no data. SupportRequestForm owns the dialog and attaches
 * it to a window in beginSheet, which also loads and shows it; endSheet hides it again. The same
 * dialog serves later requests, so load runs before each showing.
 */
#include "app/ui/widgets/SupportRequestForm.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

SupportRequestDialog::SupportRequestDialog(MLSupportRequestController& controller) : controller_(controller) {
    setObjectName("MLSupportRequestForm");
    setWindowTitle("Send a Request to Support");
    auto* column = new QVBoxLayout(this);
    auto* intro =
        new QLabel("Describe what happened. The settings and logs of this copy are sent with your request.", this);
    intro->setWordWrap(true);
    column->addWidget(intro);

    auto* form = new QFormLayout;
    replyTo_ = new QComboBox(this);
    replyTo_->setEditable(true);
    replyTo_->setMinimumWidth(320);
    issueKind_ = new QComboBox(this);
    // The position in this list is the number given to setIssueType and read back from issueType.
    for (const auto& kind : MLSupportRequestController::issueKinds()) issueKind_->addItem(QString::fromStdString(kind));
    summary_ = new QLineEdit(this);
    message_ = new QPlainTextEdit(this);
    message_->setMinimumHeight(160);
    form->addRow("Reply to:", replyTo_);
    form->addRow("Kind of issue:", issueKind_);
    form->addRow("Summary:", summary_);
    form->addRow("Message:", message_);
    column->addLayout(form);

    auto* bottom = new QHBoxLayout;
    // Bar and label share one holder widget, so a single call shows or hides both.
    spinnerView_ = new QWidget(this);
    auto* spinnerRow = new QHBoxLayout(spinnerView_);
    spinnerRow->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(spinnerView_);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(120);
    spinnerRow->addWidget(spinner);
    spinnerRow->addWidget(new QLabel("Sending...", spinnerView_));
    spinnerView_->hide();
    bottom->addWidget(spinnerView_);
    bottom->addStretch(1);
    cancel_ = new QPushButton("Cancel", this);
    send_ = new QPushButton("Send", this);
    send_->setDefault(true);
    bottom->addWidget(cancel_);
    bottom->addWidget(send_);
    column->addLayout(bottom);

    connect(replyTo_, &QComboBox::currentTextChanged, this,
            [this](const QString& t) { controller_.setReplyToAccount(t.trimmed().toStdString()); });
    // Connected after the kinds were added: the first addItem moves the index from -1 to 0 and
    // would otherwise set the controller's issue type.
    connect(issueKind_, &QComboBox::currentIndexChanged, this, [this](int i) { controller_.setIssueType(i); });
    connect(summary_, &QLineEdit::textChanged, this,
            [this](const QString& t) { controller_.setSummary(t.toStdString()); });
    connect(message_, &QPlainTextEdit::textChanged, this, [this] {
        controller_.setMessage(message_->toPlainText().toStdString());
        // A message of blanks alone does not enable Send, nor does typing while a request is under
        // way.
        send_->setEnabled(!message_->toPlainText().trimmed().isEmpty() && !controller_.isSending());
    });
    // The dialog is not closed here. endSheet uses hide, which does not emit rejected, so the
    // handler below does not cancel again.
    connect(cancel_, &QPushButton::clicked, this, [this] { controller_.cancel(); });
    connect(send_, &QPushButton::clicked, this, [this] { controller_.send(); });
    // Closing the sheet is cancelling it.
    connect(this, &QDialog::rejected, this, [this] { controller_.cancel(); });
}

void SupportRequestDialog::load() {
    replyTo_->clear();
    for (const auto& account : controller_.emailAccounts()) replyTo_->addItem(QString::fromStdString(account));
    replyTo_->setCurrentText(QString::fromStdString(controller_.replyToAccount()));
    issueKind_->setCurrentIndex(controller_.issueType());
    summary_->setText(QString::fromStdString(controller_.summary()));
    message_->setPlainText(QString::fromStdString(controller_.message()));
    send_->setEnabled(!message_->toPlainText().trimmed().isEmpty());
    // Comes last because it works out Send from the message just loaded. It also clears what an
    // earlier sending left behind: the spinner and a disabled Cancel.
    setSpinnerVisible(false);
}

void SupportRequestDialog::setSpinnerVisible(bool visible) {
    spinnerView_->setVisible(visible);
    send_->setEnabled(!visible && !message_->toPlainText().trimmed().isEmpty());
    cancel_->setEnabled(!visible);
}

SupportRequestForm::SupportRequestForm(MLSupportRequestController& controller, QWidget* mainWindow)
    : dialog_(new SupportRequestDialog(controller)), mainWindow_(mainWindow) {}

// A parent window deletes its child dialogs, so the dialog may be gone already; deleting null does
// nothing.
SupportRequestForm::~SupportRequestForm() { delete dialog_.data(); }

// A null window means the main window. Any other value must have been made from a QWidget pointer,
// since the cast from void cannot check it.
void SupportRequestForm::beginSheet(const void* window) {
    if (!dialog_) return;
    auto* parent = window ? const_cast<QWidget*>(static_cast<const QWidget*>(window)) : mainWindow_.data();
    // The Dialog flag has to be repeated, because setParent without flags would embed the form in
    // its parent. The call also hides the widget, so it comes before show.
    if (parent && dialog_->parentWidget() != parent) dialog_->setParent(parent, Qt::Dialog);
    dialog_->setWindowModality(Qt::WindowModal);
    dialog_->load();
    dialog_->show();
    dialog_->raise();
}

// The dialog is hidden and kept for the next beginSheet; the argument has no effect.
void SupportRequestForm::endSheet(long) {
    if (dialog_) dialog_->hide();
}

void SupportRequestForm::setSpinnerVisible(bool visible) {
    if (dialog_) dialog_->setSpinnerVisible(visible);
}
