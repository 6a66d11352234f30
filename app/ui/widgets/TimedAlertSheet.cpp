/*
 * Wraps a QDialog as the view of the countdown: texts and titles are set from outside, and the
 * answers go back through onDefaultButton and onAlternateButton. A button click does not close the
 * dialog by itself; it stays up until end() hides it.
 */
#include "app/ui/widgets/TimedAlertSheet.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

TimedAlertSheet::TimedAlertSheet(QWidget* parent) {
    dialog_ = new QDialog(parent);
    // Window modality needs a parent to block; without one the whole application is blocked
    // instead.
    dialog_->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    dialog_->setWindowTitle("Mirrorlark");
    auto* layout = new QVBoxLayout(dialog_);
    text_ = new QLabel(dialog_);
    // Keeps characters such as < and & in the message from being read as markup.
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setMinimumWidth(360);
    layout->addWidget(text_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    alternate_ = new QPushButton(dialog_);
    alternate_->hide();
    default_ = new QPushButton("OK", dialog_);
    default_->setDefault(true);
    buttons->addWidget(alternate_);
    buttons->addWidget(default_);
    layout->addLayout(buttons);
    QObject::connect(default_, &QPushButton::clicked, dialog_, [this] {
        if (onDefaultButton) onDefaultButton();
    });
    QObject::connect(alternate_, &QPushButton::clicked, dialog_, [this] {
        if (onAlternateButton) onAlternateButton();
    });
    // Escape is the default button's key, as on the alert the sheet stands for.
    QObject::connect(dialog_, &QDialog::rejected, dialog_, [this] {
        if (onDefaultButton) onDefaultButton();
    });
}

TimedAlertSheet::~TimedAlertSheet() {
    // The pointer is null if the parent window has already deleted the dialog. Otherwise deletion
    // waits for the event loop, so the dialog is not torn down while it is still emitting a
    // signal.
    if (dialog_) dialog_->deleteLater();
}

void TimedAlertSheet::setText(const std::string& text) { text_->setText(QString::fromStdString(text)); }

void TimedAlertSheet::setDefaultButtonTitle(const std::string& title) {
    default_->setText(QString::fromStdString(title));
}

void TimedAlertSheet::setAlternateButton(const std::string& title, std::optional<char> commandKey) {
    alternate_->setText(QString::fromStdString(title));
    // A second call replaces the key instead of adding one. The pointer is cleared because a call
    // without a key would otherwise leave it dangling for the next delete.
    delete alternateKey_;
    alternateKey_ = nullptr;
    if (commandKey) {
        // Qt's letter key codes are those of the capitals, so 'd' is raised to 'D' and gives
        // Ctrl+D.
        alternateKey_ =
            new QShortcut(QKeySequence(Qt::CTRL | Qt::Key(QChar(*commandKey).toUpper().unicode())), dialog_);
        QObject::connect(alternateKey_, &QShortcut::activated, alternate_, &QPushButton::click);
    }
    alternate_->show();
}

void TimedAlertSheet::begin(const void*) {
    // Shown without a loop of its own: the countdown's steps come from the main queue.
    dialog_->open();
}

void TimedAlertSheet::end() {
    // Hiding does not emit rejected, so ending the sheet from code does not count as pressing the
    // default button.
    if (dialog_) dialog_->hide();
}
