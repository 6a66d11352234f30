#include "app/ui/widgets/LogViewerWindow.h"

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
    const int position = bar->value();
    text_->clear();
    QTextCursor cursor(text_->document());
    const std::string& all = text.string();
    for (const auto& run : text.runs()) {
        QTextCharFormat format;
        const auto& a = run.attributes;
        if (!a.fontName.empty()) format.setFontFamilies({QString::fromStdString(a.fontName)});
        // Ten points on the desktop read smaller than where the logs were
        // designed; the sizes keep their proportions.
        if (a.fontSize > 0) format.setFontPointSize(a.fontSize + 1);
        if (a.foregroundColor)
            format.setForeground(QColor((*a.foregroundColor)[0], (*a.foregroundColor)[1], (*a.foregroundColor)[2]));
        else
            format.setForeground(palette().color(QPalette::Text));
        cursor.insertText(QString::fromUtf8(all.data() + run.start, qsizetype(run.length)), format);
    }
    bar->setValue(position);
}

void LogViewerWindow::scrollToEnd() {
    text_->moveCursor(QTextCursor::End);
    text_->ensureCursorVisible();
}
