#pragma once
// Windows of their own whose frame is kept in the user defaults under
// "NSWindow Frame " and the window's autosave name (in the saved-frame text of
// the main window): restored when the window is made, saved as it moves or
// changes size and when it closes.
#include "app/ui/controllers/MainWindowView.h"

#include <functional>
#include <optional>
#include <string>

// What a controller asks of such a window.
class AutosavedWindowView {
public:
    virtual ~AutosavedWindowView() = default;
    virtual WindowFrame frame() const = 0;
    virtual void setFrame(const WindowFrame& frame) = 0;
    virtual void show() = 0;
    virtual void close() = 0;
    virtual const void* windowHandle() const = 0;

    // The user closes the window (windowWillClose); it moved or changed size.
    std::function<void()> onClose, onFrameChange;
};

namespace frameautosave {

std::string keyFor(const std::string& autosaveName);
std::optional<WindowFrame> savedFrame(const std::string& autosaveName);
void saveFrame(const std::string& autosaveName, const WindowFrame& frame);
// A new window: its saved frame, its frame saved as it changes, and
// `willClose` when the user closes it.
void attach(AutosavedWindowView& view, const std::string& autosaveName, std::function<void()> willClose);

}  // namespace frameautosave
