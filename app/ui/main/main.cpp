// The application: self-installation from its disk image, then the main
// window on the default settings document, until the user quits.
#include "app/session/ports/AlertPresenter.h"
#include "app/ui/controllers/ExceptionReport.h"
#include "app/ui/controllers/MainController.h"
#include "app/ui/controllers/MainQueuePump.h"
#include "app/ui/controllers/SelfInstaller.h"
#include "app/ui/widgets/MainWindow.h"
#include "app/ui/widgets/MirrorlarkApplication.h"
#include "app/ui/widgets/QtAlertPresenter.h"
#include "foundation/MLDiskManager.h"
#include "platform/Bundle.h"

#include <QIcon>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    MirrorlarkApplication app(argc, argv);
    const auto& bundle = platform::Bundle::main();
    if (auto icon = bundle.pathForResource("mirrorlark", "svg"))
        QApplication::setWindowIcon(QIcon(QString::fromStdString(icon->string())));
    MainQueuePump pump;
    QtAlertPresenter presenter;
    AlertPresenter::setShared(&presenter);
    int status = 0;
    try {
        if (SelfInstaller(presenter).run(bundle.bundlePath()) != SelfInstaller::Outcome::NotFromDiskImage) {
            AlertPresenter::setShared(nullptr);
            return 0;
        }
        std::vector<std::string> arguments(argv + 1, argv + argc);
        LaunchOptions options = LaunchOptions::fromArguments(arguments);
        options.onlyControlKeyDown = QGuiApplication::queryKeyboardModifiers() == Qt::ControlModifier;
        MainController controller(options);
        MainWindow window(controller);
        presenter.setMainWindow(&window);
        if (!controller.launch(window)) {
            status = 1;
        } else {
            app.handleQuitSignal();
            status = app.exec();
        }
        controller.applicationWillTerminate();
        presenter.setMainWindow(nullptr);
    } catch (...) {
        reportUnhandledException(describeException(std::current_exception()));
        status = 1;
    }
    // Before static destructors: the disk session's thread and queue end now.
    MLDiskManager::stopSession();
    AlertPresenter::setShared(nullptr);
    return status;
}
