// mlclonejob: the small steps of scripts/clone.sh that need the system's own
// code rather than a shell: filling a sample volume with every kind of item,
// writing a settings package for a copy between two volumes, comparing the
// copy with its source, and reading a run log as text.
//
//   mlclonejob sample MOUNT
//   mlclonejob package PACKAGE SOURCE TARGET MODE [--question]
//        MODE: erase | smart-update; --question prints the question the
//        window asks before such a copy overwrites its target
//   mlclonejob compare SOURCE TARGET
//   mlclonejob log LOGFILE
//   mlclonejob saved-settings       the folder of saved settings packages
//   mlclonejob unlock | lock        the agent as the lock button sets it;
//                                   unlock prints "unlocked" when it changed it
//
// SOURCE is the mount point of a volume; TARGET the mount point of a volume
// or the path of a disk image. Exit status 0 on success, 1 on failure (for
// compare: when the trees differ), 64 for a wrong command line.
#include "app/session/documents/Document.h"
#include "app/session/headless/DiskManagerVolumeRegistry.h"
#include "app/session/headless/HeadlessDefaults.h"
#include "app/session/logs/MLLog.h"
#include "app/session/runs/AuthTaskController.h"
#include "app/session/runs/CopyRun.h"
#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "foundation/FileURL.h"
#include "foundation/MLDiskImageFile.h"
#include "foundation/MLDiskManager.h"
#include "foundation/MLDiskVolume.h"
#include "platform/Bundle.h"
#include "platform/Plist.h"
#include "platform/UserDefaults.h"
#include "platform/base/Posix.h"
#include "tests/support/TreeBuilder.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: mlclonejob sample MOUNT\n"
                 "       mlclonejob package PACKAGE SOURCE TARGET erase|smart-update [--question]\n"
                 "       mlclonejob compare SOURCE TARGET\n"
                 "       mlclonejob log LOGFILE\n");
    return 64;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "mlclonejob: %s\n", message.c_str());
    return 1;
}

int sample(const fs::path& mount) {
    try {
        mltest::TreeBuilder sample(mount);
        sample.buildFullTree();
        // And enough ordinary files that a copy takes a moment to watch.
        sample.buildBulkTree("Documents", 5000);
    } catch (const std::exception& e) {
        return fail(std::string("cannot fill the sample volume: ") + e.what());
    }
    return 0;
}

// A volume of the registry at a mount point, registered as the window does
// when the user picks it.
MLSessionSettings::Disk volumeAt(const fs::path& mount) {
    auto v = MLDiskVolume::initWithVolumePath(FileURL::directory(mount.string()));
    if (!v || !VolumeRegistry::shared().GUIDForVolume(*v, true)) return nullptr;
    return v;
}

int package(const fs::path& path, const fs::path& source, const fs::path& target, const std::string& mode,
            bool question) {
    if (mode != "erase" && mode != "smart-update") return usage();
    // The volumes are registered where the application keeps its known
    // volumes, so that it finds them when it runs the package.
    if (!platform::UserDefaults::domainExists(MLDiskManager::kApplicationDomain)) {
        const auto file = platform::UserDefaults::fileForDomain(MLDiskManager::kApplicationDomain);
        std::error_code made;
        fs::create_directories(file.parent_path(), made);
        if (!platform::plist::writeFile(file.string(), platform::plist::Value(platform::plist::Dict{})))
            return fail("cannot write " + file.string());
    }
    installHeadlessDefaults();
    DiskManagerVolumeRegistry::install();
    auto sourceDisk = volumeAt(source);
    if (!sourceDisk) return fail("no volume is mounted at " + source.string());
    MLSessionSettings::Disk targetDisk;
    std::error_code ec;
    if (fs::is_regular_file(target, ec) || fs::is_directory(target / "image", ec))
        targetDisk = MLDiskImageFile::initWithImagePath(FileURL(target.string()));
    else
        targetDisk = volumeAt(target);
    if (!targetDisk) return fail("no volume is mounted at " + target.string());

    auto d = MLSessionSettings::initWithType(MLSessionSettings::kDocumentType);
    if (!d) return fail("cannot make a settings document");
    d->setSourceVolume(sourceDisk);
    d->setTargetVolume(targetDisk);
    d->setSourceVolumeName(sourceDisk->name());
    d->setTargetVolumeName(targetDisk->name());
    const fs::path script = platform::Bundle::main().resourcePath() / "Copy Scripts" / "Backup - all files.dset";
    if (!fs::is_regular_file(script, ec)) return fail("the bundle has no copy script " + script.string());
    d->setCopyScript(script.string());
    d->setCopyMode(mode == "erase" ? 0 : 1);
    fs::create_directories(path.parent_path(), ec);
    const bool written = d->writeToFile(path.string(), MLSessionSettings::kDocumentType);
    if (written && question) {
        // Volume to volume, or onto an existing image: the copies this job makes.
        auto q = CopyRun::overwriteQuestion(*d, 1);
        std::printf("%s\n\n%s\n", q.message.c_str(), q.informative.c_str());
    }
    d->close();
    MLDiskManager::stopSession();
    if (!written) return fail("cannot write the settings package " + path.string());
    return 0;
}

int compare(const fs::path& source, const fs::path& target) {
    mltest::CompareOptions o;
    o.compareRootMetadata = false;
    auto differences = mltest::compareTrees(source, target, o);
    for (const auto& d : differences) std::printf("%s\n", d.c_str());
    return differences.empty() ? 0 : 1;
}

int log(const fs::path& file) {
    auto data = platform::readFile(file);
    if (!data) return fail("cannot read the run log " + file.string());
    MLLog l;
    if (!l.loadDataRepresentation(*data, MLLog::kDocumentType)) return fail("not a run log: " + file.string());
    std::fputs(l.text().string().c_str(), stdout);
    return 0;
}

// Unlocked, the agent runs a copy's commands as root without asking; an
// unattended run needs that.
int unlock(bool wanted) {
    auto& agent = AuthTaskController::sharedTask();
    try {
        if (agent.isSUID() == wanted) return 0;
        if (!agent.toggleSUID()) return fail(wanted ? "cannot unlock the agent" : "cannot lock the agent");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (wanted) std::printf("unlocked\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    // The tool sits beside the build's bundle, not inside it.
    if (const char* bundle = std::getenv("MIRRORLARK_BUNDLE")) platform::Bundle::setMainBundlePathForTesting(bundle);
    if (a.size() == 2 && a[0] == "sample") return sample(a[1]);
    if ((a.size() == 5 || (a.size() == 6 && a[5] == "--question")) && a[0] == "package")
        return package(a[1], a[2], a[3], a[4], a.size() == 6);
    if (a.size() == 3 && a[0] == "compare") return compare(a[1], a[2]);
    if (a.size() == 2 && a[0] == "log") return log(a[1]);
    if (a.size() == 1 && a[0] == "saved-settings") {
        std::printf("%s\n", MLAppSettings::sharedSettings().pathToSavedSettings().c_str());
        return 0;
    }
    if (a.size() == 1 && (a[0] == "unlock" || a[0] == "lock")) return unlock(a[0] == "unlock");
    return usage();
}
