#include "app/ui/controllers/FrameAutosave.h"

#include "app/ui/controllers/MainController.h"
#include "platform/UserDefaults.h"

namespace frameautosave {

std::string keyFor(const std::string& autosaveName) { return "NSWindow Frame " + autosaveName; }

std::optional<WindowFrame> savedFrame(const std::string& autosaveName) {
    auto saved = platform::UserDefaults::standard().objectForKey(keyFor(autosaveName));
    if (!saved.isString()) return std::nullopt;
    return frameFromText(saved.asString());
}

void saveFrame(const std::string& autosaveName, const WindowFrame& frame) {
    // A frame that cannot be saved is only not restored next time.
    (void)platform::UserDefaults::standard().setObject(frameText(frame), keyFor(autosaveName));
}

}  // namespace frameautosave

namespace frameautosave {

void attach(AutosavedWindowView& view, const std::string& autosaveName, std::function<void()> willClose) {
    // Each window opens where the last one was left, without cascading.
    if (auto f = savedFrame(autosaveName)) view.setFrame(*f);
    view.onClose = std::move(willClose);
    view.onFrameChange = [&view, autosaveName] { saveFrame(autosaveName, view.frame()); };
}

}  // namespace frameautosave
