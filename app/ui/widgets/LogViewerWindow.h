#pragma once
// The run log's window: the log's rich text in a read-only text view without
// spell checking, its title the log's display name.
#include "app/ui/controllers/LogViewerController.h"

#include <QWidget>

class QTextEdit;

class LogViewerWindow : public QWidget, public LogViewerView {
public:
    explicit LogViewerWindow(QWidget* parent = nullptr);

    void setTitle(const std::string& title) override;
    void setText(const AttributedString& text) override;
    void scrollToEnd() override;
    WindowFrame frame() const override;
    void setFrame(const WindowFrame& frame) override;
    void show() override;
    void close() override;
    const void* windowHandle() const override { return static_cast<const QWidget*>(this); }

    QTextEdit* textView() const { return text_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QTextEdit* text_ = nullptr;
    bool closing_ = false;
};

// The frame of a top-level widget in saved-frame terms (from the bottom left
// of its screen), and back.
WindowFrame windowFrameOf(const QWidget& window);
void setWindowFrameOf(QWidget& window, const WindowFrame& frame);
