/*
 * Decides whether a process runs the application's own executable. check() resolves the process's
 * file and the expected path to canonical form; on a match it goes on to compare device and inode
 * and, in a root-owned bundle, owner and mode. Only when the application's path does not match are
 * the configured trusted parents compared. A refusal carries its reason in an MLError.
 */
#include "platform/CodeCheck.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/Bundle.h"
#include "platform/Config.h"
#include "platform/Processes.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

MLError refused(const std::string& why) { return MLError("NSOSStatusErrorDomain", CodeCheck::kRequirementFailed, why); }

// canonical() needs the file to exist, so a missing path gives nothing and cannot match.
std::optional<fs::path> canonicalOrNone(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

}  // namespace

std::optional<fs::path> CodeCheck::applicationExecutable() {
    // The bundle the program really sits in, whatever a test names as the main bundle.
    auto bundle = Bundle::bundlePathForExecutable(Bundle::runningExecutable());
    if (!bundle) return std::nullopt;
    return *bundle / "Contents" / "MacOS" / "Mirrorlark";
}

std::expected<void, MLError> CodeCheck::check(pid_t pid) {
    auto exe = Processes::executablePath(pid);
    if (!exe) return std::unexpected(exe.error());
    // A replaced or deleted file keeps its old name with " (deleted)": it never matches.
    auto actual = canonicalOrNone(*exe);
    if (!actual)
        return std::unexpected(refused(fmt::format("executable {} of process {} is gone", exe->string(), pid)));

    if (auto app = applicationExecutable()) {
        if (auto expected = canonicalOrNone(*app); expected && *expected == *actual) {
            auto bundle = app->parent_path().parent_path().parent_path();
            struct stat bundleStat {
            }, fileStat{};
            if (::stat(bundle.c_str(), &bundleStat) != 0 || ::stat(actual->c_str(), &fileStat) != 0)
                return std::unexpected(refused(fmt::format("cannot examine {}", actual->string())));
            // The very file the process runs, not merely one of the same name now.
            struct stat running {};
            // stat follows the /proc link to the file being run, so device and inode tell it from
            // a newer file at the same path.
            if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &running) != 0 || running.st_dev != fileStat.st_dev ||
                running.st_ino != fileStat.st_ino)
                return std::unexpected(refused(fmt::format("process {} does not run {}", pid, actual->string())));
            // A bundle owned by another user, such as a build tree, skips the owner and mode
            // tests.
            if (bundleStat.st_uid == 0) {
                if (fileStat.st_uid != 0)
                    return std::unexpected(
                        refused(fmt::format("{} in an installed bundle is not owned by root", actual->string())));
                // Mode 0775 is refused and 0755 passes; the owner's write bit is not tested, as
                // the owner is root here.
                if (fileStat.st_mode & (S_IWGRP | S_IWOTH))
                    return std::unexpected(
                        refused(fmt::format("{} in an installed bundle is writable by others", actual->string())));
            }
            return {};
        }
    }
    for (const auto& trusted : Config::shared().trustedParents()) {
        if (auto t = canonicalOrNone(trusted); t && *t == *actual) return {};
    }
    return std::unexpected(refused(fmt::format("process {} runs {}, not the application", pid, actual->string())));
}

}  // namespace platform
