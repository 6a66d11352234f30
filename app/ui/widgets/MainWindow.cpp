#include "app/ui/widgets/MainWindow.h"

#include "app/session/logs/Logger.h"
#include "app/session/settings/MLAppSettings.h"
#include "platform/Bundle.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// The maker's addresses; the paths and queries are the links' own.
const char* const kWebHost = "https://www.fennik.com";
const char* const kFeedbackAddress = "feedback@fennik.com";

void openUrl(const QString& url) { QDesktopServices::openUrl(QUrl(url)); }

}  // namespace

MainWindow::MainWindow(MainController& controller) : controller_(controller) {
    setObjectName("Main Window");
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(18, 16, 18, 12);
    column->setSpacing(10);

    auto* choices = new QGridLayout;
    choices->setHorizontalSpacing(10);
    choices->setVerticalSpacing(8);
    auto label = [&](const char* text, int row) {
        auto* l = new QLabel(text, central);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        choices->addWidget(l, row, 0);
    };
    auto popup = [&](int row, const char* placeholder) {
        auto* p = new QComboBox(central);
        p->setMinimumWidth(320);
        p->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        p->setPlaceholderText(placeholder);
        choices->addWidget(p, row, 1);
        return p;
    };
    label("Source:", 0);
    sourcePopup_ = popup(0, "Choose a source volume");
    label("Target:", 1);
    targetPopup_ = popup(1, "Choose a target volume");
    label("Copy Script:", 2);
    directiveSetPopup_ = popup(2, "Choose a copy script");
    choices->setColumnStretch(1, 1);
    column->addLayout(choices);

    auto* actions = new QHBoxLayout;
    elapsed_ = new QLabel(central);
    actions->addWidget(elapsed_);
    actions->addStretch(1);
    // Copy Now starts a run once the run's controller is there; until both
    // volumes are chosen it could not start one anyway.
    copyNow_ = new QPushButton("Copy Now", central);
    copyNow_->setEnabled(false);
    copyNow_->setDefault(true);
    copyNow_->setMinimumWidth(110);
    actions->addWidget(copyNow_);
    column->addLayout(actions);

    infoView_ = new QStackedWidget(central);
    for (const char* name : {"summary", "options", "status", "upgrade"}) {
        auto* page = new QWidget(infoView_);
        page->setObjectName(name);
        infoView_->addWidget(page);
    }
    column->addWidget(infoView_);
    setCentralWidget(central);

    connect(sourcePopup_, &QComboBox::activated, this, [this](int i) {
        if (!filling_) controller_.selectSource(i);
    });
    connect(targetPopup_, &QComboBox::activated, this, [this](int i) {
        if (!filling_) controller_.selectTarget(i);
    });
    connect(directiveSetPopup_, &QComboBox::activated, this, [this](int i) {
        if (!filling_) controller_.selectDirectiveSet(i);
    });
    buildMenus();
    resize(560, sizeHint().height());
}

QAction* MainWindow::addItem(QMenu* menu, const QString& title, std::function<void()> perform) {
    auto* a = menu->addAction(title);
    // An item without an action of its own stays disabled.
    a->setProperty("wired", bool(perform));
    a->setEnabled(bool(perform));
    if (perform) connect(a, &QAction::triggered, this, [perform] { perform(); });
    return a;
}

void MainWindow::validate(QMenu* menu) {
    for (auto* a : menu->actions())
        if (!a->isSeparator() && !a->menu())
            a->setEnabled(a->property("wired").toBool() && controller_.validateMenuItem(a->text().toStdString()));
}

void MainWindow::buildMenus() {
    const auto& bundle = platform::Bundle::main();
    auto resource = [&](const char* name, const char* type) { return bundle.pathForResource(name, type); };

    QMenu* file = menuBar()->addMenu("File");
    addItem(file, "Load Settings...", [this] {
        auto path = QFileDialog::getOpenFileName(
            this, "Load Settings", QString::fromStdString(MLAppSettings::sharedSettings().pathToSavedSettings()),
            "Settings (*.mlsp)");
        if (!path.isEmpty()) controller_.openFile(path.toStdString());
    });
    addItem(file, "Show Log", [] {
        if (auto p = Logger::sharedInstance().logFilePath())
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(*p)));
    });
    file->addSeparator();
    auto* quit = addItem(file, "Quit Mirrorlark", [] { QApplication::quit(); });
    quit->setShortcut(QKeySequence::Quit);

    QMenu* edit = menuBar()->addMenu("Edit");
    // Its mode is not offered: the item stays disabled.
    addItem(edit, "Show All Copy Scripts", {})->setCheckable(true);

    QMenu* window = menuBar()->addMenu("Window");
    addItem(window, "Scheduled Copies", {});
    addItem(window, "Preferences...", {});

    QMenu* help = menuBar()->addMenu("Help");
    auto guide = resource("User's Guide", "pdf");
    addItem(help, "Mirrorlark Help",
            guide ? std::function<void()>([g = *guide] {
                QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(g.string())));
            })
                  : std::function<void()>());
    auto readMe = resource("ReadMe", "rtf");
    addItem(help, "Read Me",
            readMe ? std::function<void()>([r = *readMe] {
                QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(r.string())));
            })
                   : std::function<void()>());
    help->addSeparator();
    addItem(help, "Check for Update...", {});
    addItem(help, "Send Feedback...",
            [] { openUrl(QString("mailto:%1?subject=Feedback%20on%20Mirrorlark...").arg(kFeedbackAddress)); });
    addItem(help, "Report a Bug...", [] { openUrl(QString("%1/fogbugz/default.php?pg=pgPublicEdit").arg(kWebHost)); });
    addItem(help, "Frequently Asked Questions",
            [] { openUrl(QString("%1/forums/forumdisplay.php?f=7").arg(kWebHost)); });
    addItem(help, "Visit the Mirrorlark Web Site", [] { openUrl(kWebHost); });
    help->addSeparator();
    addItem(help, "About Mirrorlark", {});

    for (QMenu* m : {file, edit, window, help}) connect(m, &QMenu::aboutToShow, this, [this, m] { validate(m); });
}

QAction* MainWindow::action(const QString& title) const {
    for (auto* m : menuBar()->findChildren<QMenu*>())
        for (auto* a : m->actions())
            if (a->text() == title) return a;
    return nullptr;
}

void MainWindow::fill(QComboBox* popup, const std::vector<PopupItem>& items, int selected) {
    filling_ = true;
    popup->clear();
    auto* model = qobject_cast<QStandardItemModel*>(popup->model());
    for (const auto& item : items) {
        if (item.kind == PopupItem::Kind::Separator) {
            popup->insertSeparator(popup->count());
            continue;
        }
        popup->addItem(QString::fromStdString(item.title), QString::fromStdString(item.representedPath));
        int row = popup->count() - 1;
        if (!item.toolTip.empty()) popup->setItemData(row, QString::fromStdString(item.toolTip), Qt::ToolTipRole);
        if (item.dimmed) popup->setItemData(row, QColor(Qt::darkGray), Qt::ForegroundRole);
        if (model) {
            auto* si = model->item(row);
            if (item.kind == PopupItem::Kind::Header) {
                QFont f = si->font();
                f.setBold(true);
                f.setItalic(true);
                si->setFont(f);
            }
            si->setEnabled(item.kind == PopupItem::Kind::Item && item.enabled);
        }
    }
    popup->setCurrentIndex(selected);
    filling_ = false;
}

void MainWindow::setPopupsEnabled(bool enabled) {
    for (auto* p : {sourcePopup_, targetPopup_, directiveSetPopup_}) p->setEnabled(enabled);
}
void MainWindow::setSourceItems(const std::vector<PopupItem>& items, int selected) {
    fill(sourcePopup_, items, selected);
}
void MainWindow::setTargetItems(const std::vector<PopupItem>& items, int selected) {
    fill(targetPopup_, items, selected);
}
void MainWindow::setCopyScriptItems(const std::vector<PopupItem>& items, int selected) {
    fill(directiveSetPopup_, items, selected);
}
void MainWindow::setElapsedTimeHidden(bool hidden) { elapsed_->setVisible(!hidden); }

void MainWindow::setInformationAreaHeight(int height) {
    const int w = width();
    infoView_->setFixedHeight(height);
    adjustSize();
    resize(w, sizeHint().height());
}

void MainWindow::showInformationView(int index) { infoView_->setCurrentIndex(index); }

WindowFrame MainWindow::frame() const {
    // Saved frames count from the bottom left of the screen, as they always have.
    QRect g = geometry();
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    QRect sg = s ? s->availableGeometry() : QRect(0, 0, 0, 0);
    WindowFrame f;
    f.x = g.x();
    f.width = g.width();
    f.height = g.height();
    f.y = sg.y() + sg.height() - (g.y() + g.height());
    f.screenX = sg.x();
    f.screenY = 0;
    f.screenWidth = sg.width();
    f.screenHeight = sg.height();
    return f;
}

void MainWindow::setFrame(const WindowFrame& f) {
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    QRect sg = s ? s->availableGeometry() : QRect(0, 0, 0, 0);
    int top = sg.y() + sg.height() - (f.y + f.height);
    // Only the place: the window's height follows its information area.
    move(f.x, top);
    resize(f.width, height());
}

void MainWindow::setTitle(const std::string& title) { setWindowTitle(QString::fromStdString(title)); }
void MainWindow::orderFront() {
    show();
    raise();
}
void MainWindow::makeKeyAndOrderFront() {
    orderFront();
    activateWindow();
}

void MainWindow::requestUserAttention() {
    // No time limit: the request stands until the window is activated.
    QApplication::alert(this, 0);
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    if (isVisible()) controller_.windowDidMove();
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) controller_.windowDidBecomeKey();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing the main window is a request to quit; the window never closes on its own.
    event->ignore();
    QApplication::quit();
}
