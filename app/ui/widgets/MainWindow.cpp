/*
 * Builds the main window and passes traffic between its widgets and the controller. User choices
 * in the menus, the popups and the pages become controller calls, and the controller answers
 * through the view methods, which refill popups, switch pages or open file panels. The information
 * area is a stack of four pages, and the window's height follows the page on show. Each page
 * change tells the controller twice: before the page is measured, and once it is on screen. The
 * filling_ flag marks the time when a popup is rebuilt by code and not by the user.
 */
#include "app/ui/widgets/MainWindow.h"

#include "app/ui/widgets/AutosavedWindow.h"
#include "app/ui/widgets/DiskVolumePopUpWidget.h"
#include "app/ui/widgets/ImageSavePanelAccessoryWidget.h"
#include "app/ui/widgets/OptionsView.h"
#include "app/ui/widgets/StatusView.h"
#include "app/ui/widgets/SummaryView.h"
#include "app/ui/widgets/SupportRequestForm.h"
#include "app/ui/widgets/TBAboutBoxPanel.h"
#include "app/ui/widgets/UpgradeView.h"

#include "app/session/logs/Logger.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/ui/controllers/MakerServers.h"
#include "platform/Bundle.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace {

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
        // The width comes from the minimum contents length and not from the items, so a long
        // volume name does not widen the window.
        p->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        p->setPlaceholderText(placeholder);
        choices->addWidget(p, row, 1);
        return p;
    };
    label("Source:", 0);
    auto* source = new DiskVolumePopUpWidget(central);
    auto* target = new DiskVolumePopUpWidget(central);
    // The first argument tells the two menus apart: false is the source, true the target.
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
    // The fixed-width font takes over the label's own point size, so only the shape of the digits
    // changes.
    digits.setPointSizeF(elapsed_->font().pointSizeF());
    digits.setWeight(QFont::Normal);
    elapsed_->setFont(digits);
    actions->addWidget(elapsed_);
    actions->addStretch(1);
    column->addLayout(actions);

    infoView_ = new QStackedWidget(central);
    // The order of these names is the page index used by showInformationView(): summary 0, options
    // 1, status 2, upgrade 3. The callbacks below pass 1 and 0 to reach the options and the
    // summary, so reordering the list means changing them too.
    for (const char* name : {"summary", "options", "status", "upgrade"}) {
        QWidget* page = nullptr;
        if (std::string_view(name) == "status") {
            statusView_ = new StatusView(controller_.statusViewController(), infoView_);
            // A page may report a new height while another one is on show; only the current page
            // may resize the window.
            statusView_->heightChanged = [this](int h) {
                if (infoView_->currentWidget() == statusView_) setInformationAreaHeight(h);
            };
            page = statusView_;
        } else if (std::string_view(name) == "summary") {
            summaryView_ = new SummaryViewWidget(controller_.summaryViewController(), infoView_);
            summaryView_->heightChanged = [this](int h) {
                if (infoView_->currentWidget() == summaryView_) setInformationAreaHeight(h);
            };
            summaryView_->showOptions = [this] { controller_.displayInfoViewAtIndex(1); };
            // With Option (Alt) held, a new schedule even where one exists.
            summaryView_->schedule = [this] {
                controller_.scheduleCopy(QApplication::keyboardModifiers() & Qt::AltModifier);
            };
            // The button belongs to the summary page; the window only keeps a pointer to hand out.
            copyNow_ = summaryView_->copyNowButton();
            page = summaryView_;
        } else if (std::string_view(name) == "options") {
            optionsView_ = new OptionsViewWidget(controller_.optionsViewController(), infoView_);
            optionsView_->done = [this] { controller_.displayInfoViewAtIndex(0); };
            page = optionsView_;
        } else {
            upgradeView_ = new UpgradeView(controller_.upgradeViewController(), infoView_);
            upgradeView_->heightChanged = [this](int h) {
                if (infoView_->currentWidget() == upgradeView_) setInformationAreaHeight(h);
            };
            page = upgradeView_;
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
    // The maker's services: the support form is a sheet of this window, the
    // about box a window of its own that goes with this one.
    controller_.makeSupportRequestForm = [this](MLSupportRequestController& c) {
        return std::make_unique<SupportRequestForm>(c, this);
    };
    controller_.openURL = [](const std::string& url) { openUrl(QString::fromStdString(url)); };
    AboutBoxController::sharedInstance().setPanel(new TBAboutBoxPanel(AboutBoxController::sharedInstance(), this));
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

// The controller recognises an item by its visible title, so changing a title in buildMenus() also
// changes what is asked here. Separators and submenus are passed over.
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
    // The lookup happens once, when the menu is built, and the path is copied into the action. A
    // guide that is not found yields an empty function, which leaves the item disabled.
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
    addItem(help, "Check for Update...", [this] { controller_.checkForNewVersion(); });
    addItem(help, "Send Feedback...", [] {
        // arg() replaces the lowest-numbered marker, here %1. The %20 in the subject also reads as
        // a marker but has a higher number, so it stays as an encoded space; a second arg() call
        // would overwrite it.
        openUrl(QString("mailto:%1?subject=Feedback%20on%20Mirrorlark...")
                    .arg(QString::fromStdString(MakerServers::feedbackAddress())));
    });
    addItem(help, "Report a Bug...",
            [] { openUrl(QString::fromStdString(MakerServers::webSite() + "/fogbugz/default.php?pg=pgPublicEdit")); });
    addItem(help, "Send Request to Support...", [this] {
        // Without a log file path no request is started.
        if (auto log = Logger::sharedInstance().logFilePath()) controller_.sendRequestToSupport(*log, this);
    });
    addItem(help, "Frequently Asked Questions",
            [] { openUrl(QString::fromStdString(MakerServers::webSite() + "/forums/forumdisplay.php?f=7")); });
    addItem(help, "Visit the Mirrorlark Web Site", [] { openUrl(QString::fromStdString(MakerServers::webSite())); });
    help->addSeparator();
    addItem(help, "About Mirrorlark", [this] { controller_.orderFrontAboutBox(); });

    // Validation runs just before a menu appears, so the items show the controller's state at that
    // moment.
    for (QMenu* m : {file, edit, window, help}) connect(m, &QMenu::aboutToShow, this, [this, m] { validate(m); });
}

// Titles are compared exactly and the first match wins; an unknown title gives null.
QAction* MainWindow::action(const QString& title) const {
    for (auto* m : menuBar()->findChildren<QMenu*>())
        for (auto* a : m->actions())
            if (a->text() == title) return a;
    return nullptr;
}

// Every entry takes exactly one row, separators and headers included, so a row number is also the
// position in items. With a header, an item, a separator and an item, the last one is row 3, and
// choosing it sends 3 to the controller. The selected argument counts the same way.
void MainWindow::fill(QComboBox* popup, const std::vector<PopupItem>& items, int selected) {
    filling_ = true;
    popup->clear();
    // Single rows can be disabled or restyled only through the standard item model, which a combo
    // box uses by default. With another model the rows are still added, but without these states.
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
        // Dimming only changes the colour; whether the row can be chosen is decided separately
        // below.
        if (item.dimmed) popup->setItemData(row, QColor(Qt::darkGray), Qt::ForegroundRole);
        if (model) {
            auto* si = model->item(row);
            if (item.kind == PopupItem::Kind::Header) {
                QFont f = si->font();
                f.setBold(true);
                f.setItalic(true);
                si->setFont(f);
            }
            // A header is never selectable, whatever its enabled flag says.
            si->setEnabled(item.kind == PopupItem::Kind::Item && item.enabled);
        }
    }
    // The selection is set last because clearing and adding rows can move the current index. An
    // index of -1 selects nothing and lets the placeholder show.
    popup->setCurrentIndex(selected);
    filling_ = false;
    // Setting the index by code does not emit activated, so the button's state has to be worked
    // out here.
    updateCopyNow();
}

void MainWindow::updateCopyNow() {
    // With both volumes there (the picker's own state) and no run holding the menus.
    summaryView_->setCopyNowAllowed(sourcePopup_->isEnabled() && sourcePopup_->currentIndex() >= 0 &&
                                    targetPopup_->currentIndex() >= 0);
}

void MainWindow::setPopupsEnabled(bool enabled) {
    for (auto* p : {sourcePopup_, targetPopup_, directiveSetPopup_}) p->setEnabled(enabled);
    // This comes after the loop because it reads the source popup's enabled state.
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

// Opens the panel and returns at once; the answer arrives later through completion, which gets an
// empty optional when the user cancels or nothing is selected. As a sheet the panel belongs to
// this window and blocks only it, otherwise it has no parent and blocks the whole application.
void MainWindow::beginFilePanel(const FilePanelRequest& request,
                                std::function<void(std::optional<FilePanelResult>)> completion) {
    // The platform's own dialog cannot hold an accessory, so the panel is Qt's.
    auto* panel = new QFileDialog(request.asSheet ? this : nullptr, QString::fromStdString(request.title),
                                  QString::fromStdString(request.directory));
    panel->setOption(QFileDialog::DontUseNativeDialog);
    // The panel deletes itself when it closes, so nobody else may delete it or keep its pointer
    // past the finished signal.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(request.asSheet ? Qt::WindowModal : Qt::ApplicationModal);
    panel->setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    if (request.save)
        panel->setFileMode(QFileDialog::AnyFile);
    else
        panel->setFileMode(request.canChooseDirectories ? QFileDialog::Directory : QFileDialog::ExistingFile);
    if (!request.fileTypes.empty()) {
        QStringList patterns;
        // The types become one filter: "dmg" and "iso" give "*.dmg *.iso".
        for (const auto& t : request.fileTypes) patterns << QString("*.%1").arg(QString::fromStdString(t));
        panel->setNameFilter(patterns.join(' '));
    }
    if (!request.fileName.empty()) panel->selectFile(QString::fromStdString(request.fileName));
    // The accessory goes into a new row below the dialog's own, across all its columns. The widget
    // keeps a reference to the request's accessory, which therefore has to live as long as the
    // panel does.
    if (request.accessory)
        if (auto* grid = qobject_cast<QGridLayout*>(panel->layout()))
            grid->addWidget(new ImageSavePanelAccessoryWidget(*request.accessory, panel), grid->rowCount(), 0, 1,
                            grid->columnCount());
    filePanel_ = panel;
    // The completion has to outlast this call, so the handler holds it through a shared pointer.
    auto done = std::make_shared<std::function<void(std::optional<FilePanelResult>)>>(std::move(completion));
    connect(panel, &QFileDialog::finished, this, [this, panel, done](int result) {
        // The pointer is cleared before the completion runs, so that a completion which opens
        // another panel does not have the new pointer wiped afterwards. The comparison protects a
        // panel that was opened while this one was still up.
        if (filePanel_ == panel) filePanel_ = nullptr;
        std::optional<FilePanelResult> chosen;
        if (result == QDialog::Accepted && !panel->selectedFiles().isEmpty()) {
            // The path is split for the caller: "/Volumes/Backup/new.dmg" becomes the directory
            // "/Volumes/Backup" and the name "new.dmg".
            QFileInfo file(panel->selectedFiles().first());
            chosen = FilePanelResult{file.absolutePath().toStdString(), file.fileName().toStdString()};
        }
        if (*done) (*done)(chosen);
    });
    panel->open();
}

// The height is remembered except for the status page, as the fallback for a page that has no
// height of its own. The area is fixed first so that the window's size hint already includes it.
// adjustSize() may change the width as well, so the old width is saved before and restored after.
void MainWindow::setInformationAreaHeight(int height) {
    if (infoView_->currentWidget() != statusView_) informationAreaHeight_ = height;
    const int w = width();
    infoView_->setFixedHeight(height);
    adjustSize();
    resize(w, sizeHint().height());
}

void MainWindow::showInformationView(int index) {
    // The cross-fade's will-switch: the incoming view's controller gets ready.
    const bool switching = infoView_->currentIndex() != index;
    // The controller prepares the page before it becomes current, so the heights measured below
    // belong to the prepared contents. Showing the page that is already current skips this step
    // but still measures it and reports that it appeared.
    if (switching) controller_.informationViewWillAppear(index);
    infoView_->setCurrentIndex(index);
    // The status, summary and options views take the height they need; the others the area's own.
    if (infoView_->currentWidget() == statusView_)
        setInformationAreaHeight(statusView_->sizeHint().height());
    else if (infoView_->currentWidget() == summaryView_)
        setInformationAreaHeight(summaryView_->wantedHeight());
    else if (infoView_->currentWidget() == optionsView_)
        setInformationAreaHeight(optionsView_->sizeHint().height());
    else if (infoView_->currentWidget() == upgradeView_)
        setInformationAreaHeight(upgradeView_->wantedHeight());
    else if (informationAreaHeight_ > 0)
        setInformationAreaHeight(informationAreaHeight_);
    // Another switch can happen before the timer or the fade has ended; the index check keeps a
    // page that was replaced from being reported as on screen.
    auto appeared = [this, index] {
        if (infoView_->currentIndex() == index) controller_.informationViewDidAppear(index);
    };
    QWidget* incoming = infoView_->currentWidget();
    if (!switching || !incoming || !isVisible()) {
        // On screen once the events queued now (the layout, the paint) are done.
        QTimer::singleShot(0, this, appeared);
        return;
    }
    // The incoming view fades in; with Shift held, slowly. It counts as on
    // screen once the fade has ended.
    auto* effect = new QGraphicsOpacityEffect(incoming);
    effect->setOpacity(0.0);
    incoming->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", incoming);
    // This asks for the keys held right now and not those of the last input event, since the
    // switch need not come from a key press or a click.
    const bool slow = QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier;
    // Two seconds with Shift, a quarter of a second without.
    fade->setDuration(slow ? 2000 : 250);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    connect(fade, &QPropertyAnimation::finished, this, [incoming, appeared] {
        // The page owns the effect, and setting null deletes it, so the page is drawn directly
        // again before the controller hears that it appeared.
        incoming->setGraphicsEffect(nullptr);
        appeared();
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

int MainWindow::informationViewIndex() const { return infoView_->currentIndex(); }

WindowFrame MainWindow::frame() const {
    // Saved frames count from the bottom left of the screen, as they always have.
    return windowFrameOf(*this);
}

// The vertical position is turned round, because Qt counts from the top. With an available area
// from y 25 and 875 high, the bottom edge is 900; a frame with y 100 and height 400 then gets its
// top at 900 - 500 = 400. The saved height is used only for this sum, not for the window's size.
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
    // Moves made before the window is shown, such as placing it with setFrame(), are not reported.
    if (isVisible()) controller_.windowDidMove();
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // The event comes for gaining and for losing activation; the second test lets only the gain
    // through.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) controller_.windowDidBecomeKey();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing the main window is a request to quit; the window never closes on its own.
    event->ignore();
    // The event is already refused at this point, so the window stays open unless the controller
    // ends the application.
    controller_.windowShouldClose();
}
