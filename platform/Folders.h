#pragma once
// The standard per-user folders, on the XDG base directories:
//   "Application Support" → $XDG_DATA_HOME            (~/.local/share; settings in .../Mirrorlark/)
//   "Preferences"         → $XDG_CONFIG_HOME/Mirrorlark (one <domain>.plist each)
//   "LaunchAgents"        → $XDG_CONFIG_HOME/Mirrorlark/LaunchAgents
//   "Services"            → $XDG_DATA_HOME/applications
//   "Logs"                → $XDG_STATE_HOME/Mirrorlark/Logs (crash reports in DiagnosticReports/)
//   temporary             → a 0700 folder of this user under $XDG_RUNTIME_DIR, else from mkdtemp (removed at exit)
// A variable that is unset, empty or not an absolute path takes its default
// under the home folder. The functions only name folders; ensureFolder()
// creates one.
#include "platform/base/MLError.h"

#include <expected>
#include <filesystem>

#include <sys/types.h>

namespace platform::folders {

std::filesystem::path home();        // $HOME, else the password database
std::filesystem::path dataHome();    // $XDG_DATA_HOME or ~/.local/share
std::filesystem::path configHome();  // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path stateHome();   // $XDG_STATE_HOME or ~/.local/state

std::filesystem::path applicationSupport();  // dataHome()
std::filesystem::path preferences();         // configHome()/Mirrorlark
std::filesystem::path launchAgents();        // configHome()/Mirrorlark/LaunchAgents
std::filesystem::path services();            // dataHome()/applications
std::filesystem::path logs();                // stateHome()/Mirrorlark/Logs
std::filesystem::path diagnosticReports();   // logs()/DiagnosticReports

// The temporary folder of this user: $XDG_RUNTIME_DIR/Mirrorlark when that
// is a folder of ours (created 0700), else a fresh mkdtemp folder under
// $TMPDIR or /tmp, made once per process and removed (with its contents)
// when that process exits. Its mode is always 0700.
std::expected<std::filesystem::path, MLError> temporary();

// Creates `path` and missing parents (each new one with `mode`).
std::expected<void, MLError> ensureFolder(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace platform::folders
