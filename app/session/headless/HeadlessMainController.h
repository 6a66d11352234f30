#pragma once
// The main controller of a program without a display: a main window
// controller of its own, the main run loop pumped directly, and no update or
// conversion knowledge. Command-line programs and tests start from it; it is
// what MainControllerServices::shared() answers until a controller is installed.
#include "app/session/documents/MLDocument.h"
#include "app/session/ports/MainControllerServices.h"

class HeadlessMainController : public MainControllerServices {
public:
    MLWindowController& mainWindowController() override { return mainWindowController_; }
    std::shared_ptr<MLSessionSettings> document() override;
    void runMainLoopOnce() override;
    void runMainLoopFor(std::chrono::milliseconds duration) override;
    void wakeMainLoop() override;
    std::optional<std::string> downloadURL() const override { return std::nullopt; }
    bool volumeRequiresConversion(const MLDisk& /*target*/, const MLDisk& /*source*/) const override { return false; }

private:
    MLWindowController mainWindowController_;
};
