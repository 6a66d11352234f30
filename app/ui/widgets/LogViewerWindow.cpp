#include "app/ui/widgets/LogViewerWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

WindowFrame windowFrameOf(const QWidget& w) {
    QRect g = w.geometry();
    QScreen* s = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
    QRect sg = s ? s->availableGeometry() : QRect(0, 0, 0, 0);
    WindowFrame f;
    f.x = g.x();
    f.width = g.width();
    f.height = g.height();
    f.y = sg.y() + sg.height() - (g.y() + g.height());
    f.screenX = sg.x();
    f.screenWidth = sg.width();
    f.screenHeight = sg.height();
    return f;
}

void setWindowFrameOf(QWidget& w, const WindowFrame& f) {
    QScreen* s = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
    QRect sg = s ? s->availableGeometry() : QRect(0, 0, 0, 0);
    if (f.width <= 0 || f.height <= 0) return;
    w.setGeometry(f.x, sg.y() + sg.height() - (f.y + f.height), f.width, f.height);
}

LogViewerWindow::LogViewerWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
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

WindowFrame LogViewerWindow::frame() const { return windowFrameOf(*this); }
void LogViewerWindow::setFrame(const WindowFrame& f) { setWindowFrameOf(*this, f); }

void LogViewerWindow::show() {
    QWidget::show();
    raise();
    activateWindow();
}

void LogViewerWindow::close() {
    closing_ = true;
    QWidget::close();
}

void LogViewerWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (!closing_ && onClose) onClose();
}

void LogViewerWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (isVisible() && onFrameChange) onFrameChange();
}

void LogViewerWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (isVisible() && onFrameChange) onFrameChange();
}
