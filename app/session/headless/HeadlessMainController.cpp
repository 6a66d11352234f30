#include "app/session/headless/HeadlessMainController.h"

#include "app/session/settings/MLSessionSettings.h"
#include "platform/Dispatch.h"
#include "platform/RunLoop.h"

#include <atomic>

namespace {
std::atomic<MainControllerServices*> gServices{nullptr};
}

MainControllerServices& MainControllerServices::shared()
{
    static HeadlessMainController headless;
    auto* s = gServices.load();
    return s ? *s : headless;
}

void MainControllerServices::setShared(MainControllerServices* services) { gServices.store(services); }

std::shared_ptr<MLSessionSettings> HeadlessMainController::document()
{
    return std::dynamic_pointer_cast<MLSessionSettings>(mainWindowController().document());
}

void HeadlessMainController::runMainLoopOnce()
{
    // Whatever is pending now, then a short wait for more, so that a caller
    // polling in a loop does not spin.
    if (platform::dispatch::drainMainQueue() == 0) platform::RunLoop::main().runFor(std::chrono::milliseconds(5));
}

void HeadlessMainController::runMainLoopFor(std::chrono::milliseconds duration)
{
    platform::RunLoop::main().runFor(duration);
}

void HeadlessMainController::wakeMainLoop() { platform::RunLoop::main().wakeUp(); }
