/*
 * Checks that a path names a package directly inside the given folder, and deletes it recursively
 * only if it does. The check combines tests on the spelling of the path with a look at the disk,
 * and any failure along the way counts as no.
 */
#include "app/session/unattended/ScheduledCopyPackages.h"

#include "app/session/settings/MLAppSettings.h"
#include "app/session/settings/MLSessionSettings.h"
#include "foundation/Log.h"
#include "platform/base/Posix.h"

#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;

bool ScheduledCopyPackages::isScheduledCopyPackage(const std::string& path, const std::string& scheduledCopies) {
    // Turns "/x/A.mlsp/" into "/x/A.mlsp". Besides yielding a name, this matters to lstat, which
    // would follow a link spelled with a trailing slash.
    fs::path p(path);
    while (!p.empty() && !p.has_filename() && p != p.root_path()) p = p.parent_path();  // a trailing "/"
    std::string name = p.filename().string();
    if (name.empty() || name == "." || name == ".." ||
        p.extension() != std::string(".") + MLSessionSettings::kPackageExtension)
        return false;
    for (const auto& part : fs::path(path))
        if (part == "..") return false;
    std::error_code ec;
    // Both folders are resolved through symbolic links before comparing, so different spellings of
    // the same folder match and packages in subfolders do not.
    fs::path folder = fs::canonical(scheduledCopies, ec);
    if (ec) return false;
    fs::path parent = fs::canonical(p.parent_path(), ec);
    if (ec || parent != folder) return false;
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder is refused.
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<void, MLError> ScheduledCopyPackages::removeScheduledCopyPackage(const std::string& path,
                                                                               const std::string& scheduledCopies) {
    if (!isScheduledCopyPackage(path, scheduledCopies)) {
        static const Log l = LogFactory::setting("ScheduledCopyPackages");
        l.error("Refusing to delete " + path + ": it is no settings package in " + scheduledCopies);
        return std::unexpected(MLError("ScheduledCopyPackages", 1, "not a scheduled copy's settings package"));
    }
    std::error_code ec;
    fs::remove_all(path, ec);
    // A failure may come midway, with part of the contents already removed.
    if (ec) return std::unexpected(platform::posixError(ec.value()));
    return {};
}

std::expected<void, MLError> ScheduledCopyPackages::removeScheduledCopyPackage(const std::string& path) {
    return removeScheduledCopyPackage(path, MLAppSettings::sharedSettings().pathToScheduledCopies());
}
