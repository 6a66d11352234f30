#pragma once
// The main controller of a program without a display: a main window
// controller of its own, and no update or conversion knowledge. Command-line
// programs and tests start from it (HeadlessDefaults).
#include "app/session/documents/Document.h"
#include "app/session/ports/MainControllerServices.h"

class HeadlessMainController : public MainControllerServices {
public:
    DocumentWindowController& mainWindowController() override { return mainWindowController_; }
    std::shared_ptr<MLSessionSettings> document() override;
    std::optional<CurrentCopySetup> currentCopySetup() override;
    std::optional<std::string> downloadURL() const override { return std::nullopt; }
    bool volumeRequiresConversion(const MLDisk& /*target*/, const MLDisk& /*source*/) const override { return false; }

private:
    DocumentWindowController mainWindowController_;
};
