/*
 * Holds the process-wide pointer to the application shell, with a built-in object to answer when
 * none is installed. It also finds the current settings document through the main window
 * controller and lets callers run or wake the main loop.
 */
#include "app/session/ports/MainControllerServices.h"

#include "app/session/settings/MLSessionSettings.h"
#include "platform/Dispatch.h"
#include "platform/RunLoop.h"

#include <atomic>

namespace {
std::atomic<MainControllerServices*> gServices{nullptr};
}

MainControllerServices& MainControllerServices::shared()
{
    // Made on the first call even when another object is installed, and kept until exit.
    static MainControllerServices headless;
    auto* s = gServices.load();
    return s ? *s : headless;
}

MainControllerServices::~MainControllerServices() = default;

void MainControllerServices::setShared(MainControllerServices* services) { gServices.store(services); }

std::shared_ptr<MLSessionSettings> MainControllerServices::document()
{
    // The cast gives null for a document of another type, the same answer as for no document.
    return std::dynamic_pointer_cast<MLSessionSettings>(mainWindowController().document());
}

void MainControllerServices::runMainLoopOnce()
{
    // Whatever is pending now, then a short wait for more, so that a caller
    // polling in a loop does not spin.
    if (platform::dispatch::drainMainQueue() == 0) platform::RunLoop::main().runFor(std::chrono::milliseconds(5));
}

void MainControllerServices::runMainLoopFor(std::chrono::milliseconds duration)
{
    platform::RunLoop::main().runFor(duration);
}

void MainControllerServices::wakeMainLoop() { platform::RunLoop::main().wakeUp(); }
