/*
 * Shows a dialog that asks whether to convert the target volume and then displays the progress.
 * The owner drives it: begin opens it and returns at once, the setters change text, bar and
 * buttons, and end hides it. The buttons only call onConvert and onCancel, if set, and leave the
 * dialog open. Whether Cancel is enabled also decides what Escape does.
 */
#include "app/ui/widgets/APFSConverterSheet.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

APFSConverterSheet::APFSConverterSheet(QWidget* parent) {
    dialog_ = new QDialog(parent);
    dialog_->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    dialog_->setWindowTitle("Mirrorlark");
    auto* layout = new QVBoxLayout(dialog_);
    title_ = new QLabel("Convert the target volume", dialog_);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    layout->addWidget(title_);
    text_ = new QLabel(dialog_);
    // Plain text keeps characters such as "<" in the message from being read as markup.
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setMinimumWidth(440);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(text_);
    progress_ = new QProgressBar(dialog_);
    progress_->setTextVisible(false);
    progress_->setRange(0, 0);
    progress_->hide();
    layout->addWidget(progress_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton("Cancel", dialog_);
    convert_ = new QPushButton("Convert", dialog_);
    convert_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(convert_);
    layout->addLayout(buttons);
    QObject::connect(convert_, &QPushButton::clicked, dialog_, [this] {
        if (onConvert) onConvert();
    });
    QObject::connect(cancel_, &QPushButton::clicked, dialog_, [this] {
        if (onCancel) onCancel();
    });
    // Escape is Cancel, and only while Cancel can be pressed: the dialog
    // itself never closes under a running conversion.
    QObject::connect(dialog_, &QDialog::rejected, dialog_, [this] {
        // The dialog is already hidden when rejected arrives, so keeping it up means opening it
        // again.
        if (cancel_->isEnabled() && onCancel)
            onCancel();
        else if (dialog_)
            dialog_->open();
    });
}

APFSConverterSheet::~APFSConverterSheet() {
    if (dialog_) dialog_->deleteLater();
}

void APFSConverterSheet::setInformativeText(const std::string& text) {
    text_->setText(QString::fromStdString(text));
    dialog_->adjustSize();
}

void APFSConverterSheet::setProgressIndicatorHidden(bool hidden) { progress_->setVisible(!hidden); }

void APFSConverterSheet::setProgressIndeterminate(bool indeterminate) {
    if (indeterminate)
        progress_->setRange(0, 0);
    else
        progress_->setRange(0, 100);
}

// Adding 0.5 before the cast rounds to the nearest whole percent: 49.6 shows as 50.
void APFSConverterSheet::setProgressValue(double percent) { progress_->setValue(static_cast<int>(percent + 0.5)); }

void APFSConverterSheet::setConvertEnabled(bool enabled) { convert_->setEnabled(enabled); }

void APFSConverterSheet::setCancelEnabled(bool enabled) { cancel_->setEnabled(enabled); }

void APFSConverterSheet::begin(const void*) { dialog_->open(); }

void APFSConverterSheet::end() {
    // Hiding does not emit rejected, so ending the sheet neither calls onCancel nor opens the
    // dialog again.
    if (dialog_) dialog_->hide();
}
