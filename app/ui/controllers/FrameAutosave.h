#pragma once
// A window's frame kept in the user defaults under "NSWindow Frame " and the
// window's autosave name, in the saved-frame text of the main window.
#include "app/ui/controllers/MainWindowView.h"

#include <optional>
#include <string>

namespace frameautosave {

std::string keyFor(const std::string& autosaveName);
std::optional<WindowFrame> savedFrame(const std::string& autosaveName);
void saveFrame(const std::string& autosaveName, const WindowFrame& frame);

}  // namespace frameautosave
