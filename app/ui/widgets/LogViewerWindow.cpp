/*
 * Shows rich text in a read-only view inside a window whose size starts at 720 by 480 and replaces
 * the whole text on each update.
 */
#include "app/ui/widgets/LogViewerWindow.h"

#include "app/ui/widgets/RichText.h"

#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

LogViewerWindow::LogViewerWindow(QWidget* parent) : AutosavedWindow(parent) {
    setObjectName("MLLogViewer");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    text_ = new QTextEdit(this);
    text_->setReadOnly(true);
    text_->setLineWrapMode(QTextEdit::WidgetWidth);
    text_->setAcceptRichText(false);
    text_->document()->setDocumentMargin(8);
    column->addWidget(text_);
    resize(720, 480);
}

void LogViewerWindow::setTitle(const std::string& title) { setWindowTitle(QString::fromStdString(title)); }

void LogViewerWindow::setText(const AttributedString& text) {
    auto* bar = text_->verticalScrollBar();
    // Clearing the view resets its scroll bar, so the position is read first and put back after
    // the refill; the bar clamps it when the new text is shorter.
    const int position = bar->value();
    text_->clear();
    insertAttributedString(*text_, text);
    bar->setValue(position);
}

void LogViewerWindow::scrollToEnd() {
    text_->moveCursor(QTextCursor::End);
    text_->ensureCursorVisible();
}
