#include "platform/CodeCheck.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/Config.h"
#include "platform/Processes.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

MLError refused(const std::string& why) { return MLError("NSOSStatusErrorDomain", CodeCheck::kRequirementFailed, why); }

// The bundle around an executable: the folder ending in ".app" whose "Contents"
// holds it (at any depth: MacOS, Helpers, XPCServices, Platform/bin).
std::optional<fs::path> bundleHolding(const fs::path& exe) {
    for (fs::path p = exe.parent_path(); p.has_relative_path(); p = p.parent_path()) {
        if (p.filename() == "Contents" && p.parent_path().extension() == ".app") return p.parent_path();
    }
    return std::nullopt;
}

std::optional<fs::path> canonicalOrNone(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

}  // namespace

std::optional<fs::path> CodeCheck::applicationExecutable() {
    auto self = canonicalOrNone("/proc/self/exe");
    if (!self) return std::nullopt;
    auto bundle = bundleHolding(*self);
    if (!bundle) return std::nullopt;
    return *bundle / "Contents" / "MacOS" / "Mirrorlark";
}

std::expected<void, MLError> CodeCheck::check(pid_t pid) {
    auto exe = Processes::executablePath(pid);
    if (!exe) return std::unexpected(exe.error());
    // A replaced or deleted file keeps its old name with " (deleted)": it never matches.
    auto actual = canonicalOrNone(*exe);
    if (!actual) return std::unexpected(refused(fmt::format("executable {} of process {} is gone", exe->string(), pid)));

    if (auto app = applicationExecutable()) {
        if (auto expected = canonicalOrNone(*app); expected && *expected == *actual) {
            auto bundle = bundleHolding(*app);
            struct stat bundleStat{}, fileStat{};
            if (!bundle || ::stat(bundle->c_str(), &bundleStat) != 0 || ::stat(actual->c_str(), &fileStat) != 0)
                return std::unexpected(refused(fmt::format("cannot examine {}", actual->string())));
            if (bundleStat.st_uid == 0) {
                if (fileStat.st_uid != 0)
                    return std::unexpected(refused(fmt::format("{} in an installed bundle is not owned by root", actual->string())));
                if (fileStat.st_mode & (S_IWGRP | S_IWOTH))
                    return std::unexpected(refused(fmt::format("{} in an installed bundle is writable by others", actual->string())));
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
