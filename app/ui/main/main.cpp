// The application: self-installation from its disk image, then the main
// window on the default settings document, until the user quits.
#include "app/ui/controllers/APFSConverterViewController.h"
#include "app/ui/controllers/ApplicationPorts.h"
#include "app/ui/controllers/CopyScriptEditors.h"
#include "app/ui/controllers/ExceptionReport.h"
#include "app/ui/controllers/LogViewerController.h"
#include "app/ui/controllers/MLScheduleAutomaticCopyController.h"
#include "app/ui/controllers/MLScheduledJobsWindowController.h"
#include "app/ui/controllers/MLTimedAlertSheetController.h"
#include "app/ui/controllers/MainController.h"
#include "app/ui/controllers/MainQueuePump.h"
#include "app/ui/controllers/ScriptingBus.h"
#include "app/ui/controllers/SelfInstaller.h"
#include "app/ui/widgets/APFSConverterSheet.h"
#include "app/ui/widgets/CopyScriptEditorWindow.h"
#include "app/ui/widgets/LogViewerWindow.h"
#include "app/ui/widgets/MainWindow.h"
#include "app/ui/widgets/MirrorlarkApplication.h"
#include "app/ui/widgets/QtAlertPresenter.h"
#include "app/ui/widgets/ScheduleSheet.h"
#include "app/ui/widgets/ScheduledJobsWindow.h"
#include "app/ui/widgets/TimedAlertSheet.h"
#include "foundation/MLDiskManager.h"
#include "platform/Bundle.h"

#include <QIcon>

#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    MirrorlarkApplication app(argc, argv);
    const auto& bundle = platform::Bundle::main();
    if (auto icon = bundle.pathForResource("mirrorlark", "svg"))
        QApplication::setWindowIcon(QIcon(QString::fromStdString(icon->string())));
    MainQueuePump pump;
    QtAlertPresenter presenter;
    installApplicationPorts(presenter);
    int status = 0;
    try {
        // From the disk image the installation is all this run does: its
        // alerts come and go without a window, so no closed alert ends it.
        app.setQuitOnLastWindowClosed(false);
        SelfInstaller installer(presenter);
        std::optional<SelfInstaller::Outcome> installed;
        installer.run(bundle.bundlePath(), [&](SelfInstaller::Outcome outcome) {
            installed = outcome;
            if (outcome != SelfInstaller::Outcome::NotFromDiskImage) QCoreApplication::exit(0);
        });
        if (!installed) app.exec();
        if (installed != SelfInstaller::Outcome::NotFromDiskImage) {
            MLDiskManager::stopSession();
            return 0;
        }
        app.setQuitOnLastWindowClosed(true);
        std::vector<std::string> arguments(argv + 1, argv + argc);
        LaunchOptions options = LaunchOptions::fromArguments(arguments);
        options.onlyControlKeyDown = QGuiApplication::queryKeyboardModifiers() == Qt::ControlModifier;
        MainController controller(options);
        MainWindow window(controller);
        presenter.setMainWindow(&window);
        MLTimedAlertSheetController::setViewFactory([&window] { return std::make_unique<TimedAlertSheet>(&window); });
        APFSConverterViewController::setViewFactory(
            [&window] { return std::make_unique<APFSConverterSheet>(&window); });
        LogViewerController::setViewFactory([] { return std::make_unique<LogViewerWindow>(); });
        MLScheduledJobsWindowController::setViewFactory(
            [](MLScheduledJobsWindowController& c) { return std::make_unique<ScheduledJobsWindow>(c); });
        MLScheduleAutomaticCopyController::setViewFactory(
            [](MLScheduleAutomaticCopyController& c) { return std::make_unique<ScheduleSheet>(c); });
        controller.showScheduledJobs = [&controller] { controller.showScheduledJobsWindow(); };
        CopyScriptEditors::setViewFactory(
            [](CopyScriptEditorController& editor) { return std::make_unique<CopyScriptEditorWindow>(editor); });
        // The event loop ends only once the application has decided to terminate.
        controller.onTerminate = [] { QCoreApplication::exit(0); };
        ScriptingBus scripting(controller);
        // Caught before the window can appear: a quit asked for while the
        // launch still runs is answered once the event loop turns.
        app.handleQuitSignal([&controller] { controller._quit(); });
        if (!controller.launch(window)) {
            status = 1;
        } else {
            scripting.start();
            status = app.exec();
        }
        controller.applicationWillTerminate();
        LogViewerController::closeAll();
        MLTimedAlertSheetController::setViewFactory(nullptr);
        APFSConverterViewController::setViewFactory(nullptr);
        LogViewerController::setViewFactory(nullptr);
        controller.copyScriptEditors().closeAll();
        CopyScriptEditors::setViewFactory(nullptr);
        presenter.setMainWindow(nullptr);
    } catch (...) {
        reportUnhandledException(describeException(std::current_exception()));
        status = 1;
    }
    // Before static destructors: the disk session's thread and queue end now.
    MLDiskManager::stopSession();
    return status;
}
