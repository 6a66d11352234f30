/*
 * Builds the box once in the constructor and then lets the controller drive it through the
 * AboutBoxPanelView calls: the texts go in, scrollTo moves the credits and visibleTop reads their
 * position back. Input takes the opposite way. Events of the panel itself arrive in event() and
 * those of its children in eventFilter(); both ask offerToController(), and an event the
 * controller claims goes no further. The controller is held by reference and must outlive the
 * panel, whose destructor still calls it.
 */
#include "app/ui/widgets/TBAboutBoxPanel.h"

#include "platform/Bundle.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace {

// White fading in over the credits' lower edge, so that the lines come in
// softly rather than cut.
class EdgeFade : public QWidget {
public:
    // The fade is a child of the widget it covers, and a child gets no resize event when its
    // parent grows, hence the filter. The direct call to place() covers the size the parent has
    // already.
    explicit EdgeFade(QWidget* over) : QWidget(over) {
        // Clicks fall through to the widget below, where the panel's filter picks them up.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        over->installEventFilter(this);
        place();
    }

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Resize) place();
        // The resize is only observed; true would keep it from the parent's own handling.
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, QColor(255, 255, 255, 0));
        g.setColorAt(1, QColor(255, 255, 255, 255));
        p.fillRect(rect(), g);
    }

private:
    void place() {
        // Two text lines high: with a line spacing of 17 the fade takes the lowest 34 pixels.
        const int h = 2 * fontMetrics().lineSpacing();
        QWidget* w = parentWidget();
        setGeometry(0, w->height() - h, w->width(), h);
        raise();
    }
};

}  // namespace

TBAboutBoxPanel::TBAboutBoxPanel(AboutBoxController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), controller_(controller) {
    setObjectName("About Box");
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    // The text colours are set together with the white, or a dark desktop theme would put light
    // text on it.
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::Base, Qt::white);
    white.setColor(QPalette::WindowText, QColor(0x20, 0x20, 0x20));
    white.setColor(QPalette::Text, QColor(0x20, 0x20, 0x20));
    setPalette(white);
    setAutoFillBackground(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 24, 28, 24);
    column->setSpacing(2);

    const auto& bundle = platform::Bundle::main();
    auto* icon = new QLabel(this);
    icon->setObjectName("Application Icon");
    // Without the icon file the label stays empty and the box is still built.
    if (auto path = bundle.pathForResource("mirrorlark", "svg"))
        icon->setPixmap(QIcon(QString::fromStdString(path->string())).pixmap(96, 96));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    column->addSpacing(10);

    auto* name =
        new QLabel(QString::fromStdString(bundle.infoDictionary().getString("CFBundleName", "Mirrorlark")), this);
    name->setObjectName("Application Name");
    QFont big = name->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    name->setFont(big);
    name->setAlignment(Qt::AlignCenter);
    column->addWidget(name);

    version_ = new QLabel(this);
    version_->setObjectName("Application Version");
    version_->setAlignment(Qt::AlignCenter);
    QPalette grey = version_->palette();
    grey.setColor(QPalette::WindowText, QColor(0x70, 0x70, 0x70));
    version_->setPalette(grey);
    column->addWidget(version_);
    column->addSpacing(10);

    credits_ = new QTextBrowser(this);
    credits_->setObjectName("Credits");
    credits_->setFrameShape(QFrame::NoFrame);
    // The credits move by themselves; no bar, no wheel, no selection.
    credits_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    credits_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    credits_->setTextInteractionFlags(Qt::NoTextInteraction);
    credits_->setOpenLinks(false);
    // Whole lines of the credits' text in view.
    credits_->setFixedHeight(credits_->fontMetrics().lineSpacing() * 11 + 8);
    credits_->setFocusPolicy(Qt::NoFocus);
    column->addWidget(credits_);
    // Owned by the viewport. It has to exist before the loop below, which reaches only the widgets
    // made so far.
    new EdgeFade(credits_->viewport());

    // Every key press and click inside the box is the controller's first.
    for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
    // Any state but active counts, hidden and suspended included. With the panel as context
    // object, the connection ends when the panel is destroyed.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) controller_.applicationWillResignActive();
    });
    setFixedWidth(380);
    // Comes last, as the hint needs all the widgets in the layout. Texts set later do not resize
    // the box.
    setFixedHeight(sizeHint().height());
}

TBAboutBoxPanel::~TBAboutBoxPanel() {
    // The controller may hold another panel by now, and that one must stay registered.
    if (controller_.panel() == this) controller_.setPanel(nullptr);
}

void TBAboutBoxPanel::setVersionText(const std::string& text) { version_->setText(QString::fromStdString(text)); }

void TBAboutBoxPanel::setCreditsHTML(const std::string& html) { credits_->setHtml(QString::fromStdString(html)); }

// Centres within the area that docks and task bars leave free: for an area 1920 wide starting at
// 0, a box of 380 lands at 959 - 190 = 769. Without a screen the box stays where it is.
void TBAboutBoxPanel::center() {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

// Shown first, because a hidden window cannot be activated; activation is what brings the key
// presses here.
void TBAboutBoxPanel::makeKeyAndOrderFront() {
    show();
    raise();
    activateWindow();
}

void TBAboutBoxPanel::orderOut() { hide(); }

double TBAboutBoxPanel::visibleTop() const { return credits_->verticalScrollBar()->value(); }

// The bar counts whole pixels, so 12.7 becomes 12 and visibleTop() then answers 12. A caller
// moving in smaller steps has to keep its own position.
void TBAboutBoxPanel::scrollTo(double y) {
    // Past the end the credits stay where they are.
    credits_->verticalScrollBar()->setValue(static_cast<int>(y));
    credits_->viewport()->update();
}

bool TBAboutBoxPanel::offerToController(QEvent* e) {
    switch (e->type()) {
        case QEvent::KeyPress:
            return controller_.handlesKeyDown();
        case QEvent::MouseButtonPress: {
            auto button = static_cast<QMouseEvent*>(e)->button();
            if (button == Qt::LeftButton || button == Qt::RightButton) return controller_.handlesMouseDown();
            return false;
        }
        default:
            return false;
    }
}

// A click that a child leaves unaccepted travels up to the panel, so the controller can be asked
// about the same click again here.
bool TBAboutBoxPanel::event(QEvent* e) {
    if (offerToController(e)) return true;
    if (e->type() == QEvent::WindowDeactivate) controller_.panelDidResignMain();
    return QWidget::event(e);
}

bool TBAboutBoxPanel::eventFilter(QObject* watched, QEvent* e) {
    if (offerToController(e)) return true;
    return QWidget::eventFilter(watched, e);
}

void TBAboutBoxPanel::paintEvent(QPaintEvent* e) {
    QWidget::paintEvent(e);
    // Without a window frame, a hairline keeps the white box apart from a white desktop.
    QPainter p(this);
    p.setPen(QColor(0xc8, 0xc8, 0xc8));
    // A one-pixel outline reaches one pixel past the rectangle's size, so the right and bottom
    // edges would be cut off without the -1.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}
