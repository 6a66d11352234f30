#include "app/ui/tests/UiTestSupport.h"

#include "app/session/logs/Logger.h"
#include "app/ui/controllers/ApplicationPorts.h"
#include "app/ui/controllers/MainQueuePump.h"
#include "app/ui/widgets/QtAlertPresenter.h"
#include "foundation/MLDiskManager.h"
#include "platform/Bundle.h"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>

namespace mluitest {

namespace {
int gArgc = 1;
char gName[] = "mlui_tests";
char* gArgv[] = {gName, nullptr};

class ApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        platform::Bundle::setMainBundlePathForTesting(ML_BUNDLE_DIR);
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = new MirrorlarkApplication(gArgc, gArgv);
        pump_ = new MainQueuePump;
        installApplicationPorts(presenter_);
    }
    void TearDown() override {
        MLDiskManager::stopSession();
        delete pump_;
        delete app_;
    }
    MirrorlarkApplication* app_ = nullptr;
    MainQueuePump* pump_ = nullptr;
    QtAlertPresenter presenter_;
};
ApplicationEnvironment* const gEnv =
    static_cast<ApplicationEnvironment*>(::testing::AddGlobalTestEnvironment(new ApplicationEnvironment));
}  // namespace

MirrorlarkApplication& application() { return *gEnv->app_; }

void runEventLoopFor(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        runEventLoopFor(std::chrono::milliseconds(10));
    }
    return true;
}

FreshApplication::FreshApplication() {
    platform::UserDefaults::resetStandardForTesting();
    MLAppSettings::resetSharedForTesting();
    applicationState() = ApplicationState{};
}

FreshApplication::~FreshApplication() {
    platform::dispatch::drainMainQueue();
    // A log written to is closed only once saved.
    if (Logger::sharedInstance().logIsOpen()) Logger::sharedInstance().saveLog();
    Logger::sharedInstance().closeLog();
    MLAppSettings::resetSharedForTesting();
    platform::UserDefaults::resetStandardForTesting();
    applicationState() = ApplicationState{};
}

}  // namespace mluitest
