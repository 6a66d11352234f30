/*
 * Derives the current document and its copy setup from the main window controller.
 */
#include "app/session/headless/HeadlessMainController.h"

#include "app/session/settings/MLSessionSettings.h"

std::shared_ptr<MLSessionSettings> HeadlessMainController::document() {
    return std::dynamic_pointer_cast<MLSessionSettings>(mainWindowController().document());
}

std::optional<CurrentCopySetup> HeadlessMainController::currentCopySetup() {
    auto doc = document();
    if (!doc) return std::nullopt;
    // Source and target are read now, the copy mode at each call; the captured pointer keeps the
    // document alive until then.
    return CurrentCopySetup{doc->sourceVolume(), doc->targetVolume(), [doc] { return doc->copyMode(); }};
}
