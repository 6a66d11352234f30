#include "app/ui/widgets/MainWindow.h"

#include "app/ui/widgets/AutosavedWindow.h"
#include "app/ui/widgets/DiskVolumePopUpWidget.h"
#include "app/ui/widgets/ImageSavePanelAccessoryWidget.h"
#include "app/ui/widgets/StatusView.h"

#include "app/session/logs/Logger.h"
#include "app/session/settings/MLAppSettings.h"
#include "platform/Bundle.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTimer>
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
    auto popup = [&](int row, const char* placeholder, QComboBox* p) {
        p->setMinimumWidth(320);
        p->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        p->setPlaceholderText(placeholder);
        choices->addWidget(p, row, 1);
        return p;
    };
    label("Source:", 0);
    auto* source = new DiskVolumePopUpWidget(central);
    auto* target = new DiskVolumePopUpWidget(central);
    source->willOpen = [this](bool option) { controller_.volumeMenuWillOpen(false, option); };
    target->willOpen = [this](bool option) { controller_.volumeMenuWillOpen(true, option); };
    sourcePopup_ = popup(0, "Choose a source volume", source);
    label("Target:", 1);
    targetPopup_ = popup(1, "Choose a target volume", target);
    label("Copy Script:", 2);
    directiveSetPopup_ = popup(2, "Choose a copy script", new QComboBox(central));
    choices->setColumnStretch(1, 1);
    column->addLayout(choices);

    auto* actions = new QHBoxLayout;
    elapsed_ = new QLabel(central);
    elapsed_->setObjectName("Elapsed Time");
    // Digits of one width: the time does not jitter as it counts.
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(elapsed_->font().pointSizeF());
    digits.setWeight(QFont::Normal);
    elapsed_->setFont(digits);
    actions->addWidget(elapsed_);
    actions->addStretch(1);
    auto* schedule = new QPushButton("Schedule...", central);
    schedule->setObjectName("Schedule");
    schedule->setMinimumWidth(110);
    actions->addWidget(schedule);
    // With Option (Alt) held, a new schedule even where one exists.
    connect(schedule, &QPushButton::clicked, this,
            [this] { controller_.scheduleCopy(QApplication::keyboardModifiers() & Qt::AltModifier); });
    copyNow_ = new QPushButton("Copy Now", central);
    copyNow_->setEnabled(false);
    copyNow_->setDefault(true);
    copyNow_->setMinimumWidth(110);
    actions->addWidget(copyNow_);
    column->addLayout(actions);

    infoView_ = new QStackedWidget(central);
    for (const char* name : {"summary", "options", "status", "upgrade"}) {
        QWidget* page = nullptr;
        if (std::string_view(name) == "status") {
            statusView_ = new StatusView(controller_.statusViewController(), infoView_);
            statusView_->heightChanged = [this](int h) {
                if (infoView_->currentWidget() == statusView_) setInformationAreaHeight(h);
            };
            page = statusView_;
        } else {
            page = new QWidget(infoView_);
            page->setObjectName(name);
        }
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
    connect(copyNow_, &QPushButton::clicked, this, [this] { controller_.start(); });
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
    addItem(file, "Open Copy Script...", [this] { controller_.openDocument(); });
    addItem(file, "Load Settings...", [this] { controller_.loadSettings(); });
    addItem(file, "Show Log", [this] { controller_.showLogViewer(); });
    file->addSeparator();
    auto* quit = addItem(file, "Quit Mirrorlark", [this] { controller_._quit(); });
    quit->setShortcut(QKeySequence::Quit);

    QMenu* edit = menuBar()->addMenu("Edit");
    // Its mode is not offered: the item stays disabled.
    addItem(edit, "Show All Copy Scripts", {})->setCheckable(true);

    QMenu* window = menuBar()->addMenu("Window");
    addItem(window, "Scheduled Copies", [this] { controller_.showScheduledJobsWindow(); });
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
        if (!item.icon.empty()) popup->setItemIcon(row, QIcon::fromTheme(QString::fromStdString(item.icon)));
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
    updateCopyNow();
}

void MainWindow::updateCopyNow() {
    copyNow_->setEnabled(sourcePopup_->isEnabled() && sourcePopup_->currentIndex() >= 0 &&
                         targetPopup_->currentIndex() >= 0);
}

void MainWindow::setPopupsEnabled(bool enabled) {
    for (auto* p : {sourcePopup_, targetPopup_, directiveSetPopup_}) p->setEnabled(enabled);
    updateCopyNow();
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
void MainWindow::setElapsedTimeText(const std::string& text) { elapsed_->setText(QString::fromStdString(text)); }

void MainWindow::setSourceToolTip(const std::string& t) { sourcePopup_->setToolTip(QString::fromStdString(t)); }
void MainWindow::setTargetToolTip(const std::string& t) { targetPopup_->setToolTip(QString::fromStdString(t)); }
void MainWindow::setVolumeMenusEnabled(bool enabled) {
    sourcePopup_->setEnabled(enabled);
    targetPopup_->setEnabled(enabled);
}
bool MainWindow::volumeMenusEnabled() const { return sourcePopup_->isEnabled(); }
void MainWindow::setCopyScriptMenuEnabled(bool enabled) { directiveSetPopup_->setEnabled(enabled); }

void MainWindow::beginFilePanel(const FilePanelRequest& request,
                                std::function<void(std::optional<FilePanelResult>)> completion) {
    // The platform's own dialog cannot hold an accessory, so the panel is Qt's.
    auto* panel = new QFileDialog(request.asSheet ? this : nullptr, QString::fromStdString(request.title),
                                  QString::fromStdString(request.directory));
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(request.asSheet ? Qt::WindowModal : Qt::ApplicationModal);
    panel->setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    if (request.save)
        panel->setFileMode(QFileDialog::AnyFile);
    else
        panel->setFileMode(request.canChooseDirectories ? QFileDialog::Directory : QFileDialog::ExistingFile);
    if (!request.fileTypes.empty()) {
        QStringList patterns;
        for (const auto& t : request.fileTypes) patterns << QString("*.%1").arg(QString::fromStdString(t));
        panel->setNameFilter(patterns.join(' '));
    }
    if (!request.fileName.empty()) panel->selectFile(QString::fromStdString(request.fileName));
    if (request.accessory)
        if (auto* grid = qobject_cast<QGridLayout*>(panel->layout()))
            grid->addWidget(new ImageSavePanelAccessoryWidget(*request.accessory, panel), grid->rowCount(), 0, 1,
                            grid->columnCount());
    filePanel_ = panel;
    auto done = std::make_shared<std::function<void(std::optional<FilePanelResult>)>>(std::move(completion));
    connect(panel, &QFileDialog::finished, this, [this, panel, done](int result) {
        if (filePanel_ == panel) filePanel_ = nullptr;
        std::optional<FilePanelResult> chosen;
        if (result == QDialog::Accepted && !panel->selectedFiles().isEmpty()) {
            QFileInfo file(panel->selectedFiles().first());
            chosen = FilePanelResult{file.absolutePath().toStdString(), file.fileName().toStdString()};
        }
        if (*done) (*done)(chosen);
    });
    panel->open();
}

void MainWindow::setInformationAreaHeight(int height) {
    if (infoView_->currentWidget() != statusView_) informationAreaHeight_ = height;
    const int w = width();
    infoView_->setFixedHeight(height);
    adjustSize();
    resize(w, sizeHint().height());
}

void MainWindow::showInformationView(int index) {
    infoView_->setCurrentIndex(index);
    // The status view takes the height its rows need; the others the area's own.
    if (infoView_->currentWidget() == statusView_)
        setInformationAreaHeight(statusView_->sizeHint().height());
    else if (informationAreaHeight_ > 0)
        setInformationAreaHeight(informationAreaHeight_);
    // On screen once the events queued now (the layout, the paint) are done.
    QTimer::singleShot(0, this, [this, index] {
        if (infoView_->currentIndex() == index) controller_.informationViewDidAppear(index);
    });
}

int MainWindow::informationViewIndex() const { return infoView_->currentIndex(); }

WindowFrame MainWindow::frame() const {
    // Saved frames count from the bottom left of the screen, as they always have.
    return windowFrameOf(*this);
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
    controller_.windowShouldClose();
}
