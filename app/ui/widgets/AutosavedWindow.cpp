/*
 * Converts between Qt geometry, which counts y downwards from the top, and saved frames, which
 * count from the bottom edge of the screen's available area.
 */
#include "app/ui/widgets/AutosavedWindow.h"

#include <QGuiApplication>
#include <QScreen>

WindowFrame windowFrameOf(const QWidget& w) {
    QRect g = w.geometry();
    QScreen* s = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
    QRect sg = s ? s->availableGeometry() : QRect(0, 0, 0, 0);
    WindowFrame f;
    f.x = g.x();
    f.width = g.width();
    f.height = g.height();
    // With an available area from 0 to 1000, a window at y 100 and 300 high gives 1000 - 400 =
    // 600; the same sum in setWindowFrameOf turns 600 back into 100.
    f.y = sg.y() + sg.height() - (g.y() + g.height());
    f.screenX = sg.x();
    f.screenWidth = sg.width();
    f.screenHeight = sg.height();
    return f;
}

void setWindowFrameOf(QWidget& w, const WindowFrame& f) {
    if (f.width <= 0 || f.height <= 0) return;
    QScreen* s = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
    QRect sg = s ? s->availableGeometry() : QRect(0, 0, 0, 0);
    w.setGeometry(f.x, sg.y() + sg.height() - (f.y + f.height), f.width, f.height);
}
