#pragma once
// A top-level window of its own that serves a controller's view: its frame
// in saved-frame terms, shown in front, and the user's close, moves and
// resizes reported to the controller.
#include "app/ui/controllers/FrameAutosave.h"

#include <QCloseEvent>
#include <QWidget>

// The frame of a top-level widget in saved-frame terms (from the bottom left
// of its screen), and back.
WindowFrame windowFrameOf(const QWidget& window);
void setWindowFrameOf(QWidget& window, const WindowFrame& frame);

template <class View>
class AutosavedWindow : public QWidget, public View {
public:
    explicit AutosavedWindow(QWidget* parent = nullptr) : QWidget(parent, Qt::Window) {}

    WindowFrame frame() const override { return windowFrameOf(*this); }
    void setFrame(const WindowFrame& f) override { setWindowFrameOf(*this, f); }
    void show() override {
        QWidget::show();
        raise();
        activateWindow();
    }
    // Closed by the controller: it knows already.
    void close() override {
        closing_ = true;
        QWidget::close();
        closing_ = false;
    }
    const void* windowHandle() const override { return static_cast<const QWidget*>(this); }

protected:
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (!closing_ && this->onClose) this->onClose();
    }
    void moveEvent(QMoveEvent* event) override {
        QWidget::moveEvent(event);
        if (isVisible() && this->onFrameChange) this->onFrameChange();
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (isVisible() && this->onFrameChange) this->onFrameChange();
    }

private:
    bool closing_ = false;
};
