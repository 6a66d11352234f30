#pragma once
// Self-installation: when the application runs from its read-only disk image
// (a file system mounted read-only under the platform's VolumesRoot), it
// offers to install itself, and with the user's yes and administrator rights
// the privileged shim copies the bundle into <InstallPrefix>/lib/mirrorlark,
// the installed copy is started and this one ends.
//
// The destination is the configuration's fixed, root-owned prefix: the user
// is never asked for a folder, and the shim refuses a prefix that anyone but
// root could change.
#include "app/session/ports/AlertPresenter.h"
#include "foundation/Log.h"

#include <filesystem>
#include <functional>

class SelfInstaller {
public:
    enum class Outcome {
        NotFromDiskImage,      // nothing was offered; start-up goes on
        Quit,                  // the user chose not to install
        AuthorizationRefused,  // told so, then quit
        Installed,             // copied and the installed copy started
        InstallFailed,         // the copy failed (logged); nothing was started
    };

    // Starts the installed application (by default as a process of its own).
    using Launcher = std::function<bool(const std::filesystem::path& executable)>;

    explicit SelfInstaller(AlertPresenter& presenter, Launcher launcher = {});

    // True when `bundle` lies on a read-only file system whose mount is under `volumesRoot`.
    static bool runsFromDiskImage(const std::filesystem::path& bundle, const std::filesystem::path& volumesRoot);
    // The folder the bundle is installed in.
    static std::filesystem::path applicationsFolder(const std::filesystem::path& prefix);

    // The whole installation for the running bundle; `done` gets its outcome
    // on the main thread (NotFromDiskImage before run returns). Every outcome
    // but NotFromDiskImage ends the application. The installer must outlive
    // the call of `done`.
    void run(const std::filesystem::path& bundle, std::function<void(Outcome)> done);

private:
    void install(std::function<void(Outcome)> done);

    AlertPresenter& presenter_;
    Launcher launcher_;
    Log log_;
};
