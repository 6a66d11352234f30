/*
 * Offers to install the application when it is started from a read-only disk image, then copies it
 * with elevated rights and starts the copy. Control passes from the image check to the offer
 * sheet, to authorization, and then to a background queue for the slow steps. Each path ends by
 * calling the completion with its outcome, and after an installation attempt that happens on the
 * main queue. Callbacks and queued work hold the installer by plain pointer, so it has to outlive
 * them.
 */
#include "app/ui/controllers/SelfInstaller.h"

#include "app/session/runs/AuthTaskController.h"
#include "app/ui/controllers/ModalAlerts.h"
#include "platform/Bundle.h"
#include "platform/Config.h"
#include "platform/Dispatch.h"
#include "platform/Task.h"

#include <QProcess>
#include <QString>

#include <fmt/format.h>
#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace {

// A detached process keeps running after this one quits, which the handover to the installed copy
// depends on. The result tells only whether the process could be started.
bool startDetached(const fs::path& executable) {
    return QProcess::startDetached(QString::fromStdString(executable.string()), {});
}

void logOutput(const Log& log, const std::optional<std::string>& output) {
    if (output && !output->empty()) log.debug(*output);
}

}  // namespace

// An empty launcher selects the detached start above; passing one replaces it, so the steps can
// run without starting a real program.
SelfInstaller::SelfInstaller(AlertPresenter& presenter, Launcher launcher)
    : presenter_(presenter),
      launcher_(launcher ? std::move(launcher) : Launcher(startDetached)),
      log_(LogFactory::delegate("SelfInstall")) {}

// True only for a bundle strictly below the volumes folder and on a read-only file system. Any
// path that cannot be resolved gives false, so no offer is made in doubt.
bool SelfInstaller::runsFromDiskImage(const fs::path& bundle, const fs::path& volumesRoot) {
    std::error_code ec;
    // Both paths are resolved first because the comparison below works on text alone, and a
    // symbolic link would mislead it.
    fs::path b = fs::canonical(bundle, ec);
    if (ec) return false;
    fs::path root = fs::canonical(volumesRoot, ec);
    if (ec) return false;
    auto rel = b.lexically_relative(root);
    // Under /Volumes, /Volumes/Mirrorlark/Mirrorlark.app gives "Mirrorlark/Mirrorlark.app" and
    // passes. /opt/Mirrorlark.app gives a path starting with ".." and the folder itself gives ".";
    // both are turned down. The empty test must come first, since begin() of an empty path cannot
    // be read.
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return false;
    struct statvfs st {};
    // The mount flag tells an image from an ordinary writable volume mounted in the same folder.
    return ::statvfs(b.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
}

// With the prefix /usr this is /usr/lib/mirrorlark. The sheets show its last component as the
// folder name, and install looks for the copy inside it.
fs::path SelfInstaller::applicationsFolder(const fs::path& prefix) { return prefix / "lib" / "mirrorlark"; }

void SelfInstaller::run(const fs::path& bundle, std::function<void(Outcome)> done) {
    const auto& cfg = platform::Config::shared();
    if (!runsFromDiskImage(bundle, cfg.volumesRoot())) return done(Outcome::NotFromDiskImage);
    const std::string name = applicationsFolder(cfg.installPrefix()).filename().string();

    AlertRequest offer;
    offer.style = AlertStyle::Informational;
    offer.messageText = "Would you like to install Mirrorlark?";
    offer.informativeText =
        fmt::format("Mirrorlark was launched from its disk image.\nWould you like to copy it to your {} folder?", name);
    // No "Choose Location...": the installation goes only to the fixed prefix.
    offer.buttons = {fmt::format("Install in “{}”...", name), "Quit"};
    runModalSheetWithWindow(presenter_, offer, nullptr, [this, name, done = std::move(done)](long response) mutable {
        // Anything but the first button counts as quitting.
        if (response != kAlertFirstButtonReturn) return done(Outcome::Quit);
        // Asked before any work leaves the main thread, so a refusal is shown to the user and
        // nothing has been changed. The outcome is reported only once that sheet is closed.
        if (!AuthTaskController::sharedTask().preAuthorize()) {
            AlertRequest refused;
            refused.messageText = "Authorization required for installation";
            refused.informativeText = fmt::format("Mirrorlark needs to be authorizied to copy itself to {}", name);
            refused.buttons = {"Quit"};
            runModalSheetWithWindow(presenter_, refused, nullptr,
                                    [done = std::move(done)](long) { done(Outcome::AuthorizationRefused); });
            return;
        }
        install(std::move(done));
    });
}

void SelfInstaller::install(std::function<void(Outcome)> done) {
    // The steps run one after the other off the main thread; the outcome
    // comes back to the main queue.
    const fs::path installed = applicationsFolder(platform::Config::shared().installPrefix()) / "Mirrorlark.app";
    const fs::path tccutil = platform::Bundle::main().platformToolsPath() / "tccutil";
    platform::dispatch::Queue::global(platform::dispatch::QoS::UserInitiated)
        .async([this, installed, tccutil, done = std::move(done)] {
            auto& agent = AuthTaskController::sharedTask();
            bool copied = false;
            // The callback writes to a local variable that is read further down, so this relies on
            // the call not returning before the callback has run.
            agent.executeBashCommandWithPrivilege("install_application", {},
                                                  [&](std::optional<MLError> error, std::optional<std::string> output) {
                                                      logOutput(log_, output);
                                                      // Success needs both no error and some output value;
                                                      // an empty string still counts.
                                                      copied = !error && output.has_value();
                                                      if (error)
                                                          log_.error("Installation failed: " + error->describe());
                                                  });
            // Clears the privacy permissions recorded for the older bundle identifier. It runs
            // whether or not the copy worked, and its result is only logged.
            auto reset = platform::Task::run({tccutil.string(), "reset", "All", "com.fennik.Mirrorlark.legacy"});
            if (reset) logOutput(log_, reset->out + reset->err);
            // A failed copy starts nothing: what stands at the destination, if
            // anything, is not what the user asked for.
            Outcome outcome = Outcome::InstallFailed;
            if (copied) {
                outcome = Outcome::Installed;
                const fs::path executable = installed / "Contents" / "MacOS" / "Mirrorlark";
                // A failed start is logged but the outcome stays Installed, since the copy itself
                // is in place.
                if (!launcher_(executable)) log_.error("Unable to start " + executable.string());
            }
            agent.executeBashCommandWithPrivilege(
                "reset_tcc_daemon", {},
                [&](std::optional<MLError>, std::optional<std::string> output) { logOutput(log_, output); });
            // Posted last, so a completion that quits the application cannot cut off the steps
            // above.
            platform::dispatch::Queue::main().async([outcome, done] { done(outcome); });
        });
}
