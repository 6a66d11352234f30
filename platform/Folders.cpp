/*
 * Works out per-user folders from environment variables and creates them on request. The naming
 * functions build on one another down to home() and only return paths, while ensureFolder() and
 * temporary() touch the disk and report failure through std::expected. temporary() also keeps
 * process-wide state, a path and the pid that made it, guarded by one mutex that its exit handler
 * takes too.
 */
#include "platform/Folders.h"

#include "platform/base/Posix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::folders {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    // A relative value is refused because its meaning would change with the working directory:
    // "data" gives nullopt, "/data" is used.
    if (!v || !*v || v[0] != '/') return std::nullopt;
    return fs::path(v);
}

// A folder that exists, is ours and is reachable by nobody else.
bool isPrivateFolderOfOurs(const fs::path& p) {
    struct stat st {};
    // lstat() judges a symbolic link itself, so a link to a folder fails S_ISDIR. Mode 0700 passes
    // the mask (0700 & 077 is 0); 0750 leaves 050 and fails.
    if (lstat(p.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

fs::path home() {
    if (auto h = absoluteEnv("HOME")) return *h;
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // getpwuid_r() returns 0 with a null result when the user has no entry, so both are tested.
    // pw_dir points into buf and must be copied into a path before returning.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
        return fs::path(result->pw_dir);
    return fs::path("/");
}

fs::path dataHome() { return absoluteEnv("XDG_DATA_HOME").value_or(home() / ".local/share"); }
fs::path configHome() { return absoluteEnv("XDG_CONFIG_HOME").value_or(home() / ".config"); }
fs::path stateHome() { return absoluteEnv("XDG_STATE_HOME").value_or(home() / ".local/state"); }

fs::path applicationSupport() { return dataHome(); }
fs::path preferences() { return configHome() / "Mirrorlark"; }
fs::path launchAgents() { return preferences() / "LaunchAgents"; }
fs::path services() { return dataHome() / "applications"; }
fs::path logs() { return stateHome() / "Mirrorlark" / "Logs"; }
fs::path diagnosticReports() { return logs() / "DiagnosticReports"; }

std::expected<void, MLError> ensureFolder(const fs::path& path, mode_t mode) {
    if (path.empty()) return std::unexpected(MLError(kPOSIXErrorDomain, ENOENT, "empty folder path"));
    struct stat st {};
    // stat() follows links, so a link to a folder counts as present. An existing folder keeps its
    // mode.
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(posixError(ENOTDIR, path.string()));
    }
    // The recursion ends at the first existing ancestor. With only /x present, /x/y/z creates
    // /x/y, then /x/y/z.
    fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        if (auto r = ensureFolder(parent, mode); !r) return r;
    }
    // EEXIST is accepted because another thread or process may create the folder after the stat()
    // above.
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(posixError(errno, path.string()));
    return {};
}

std::expected<fs::path, MLError> temporary() {
    static std::mutex m;
    static std::optional<fs::path> made;  // the mkdtemp folder of this process
    static pid_t madeBy = 0;              // the process that made it
    std::lock_guard lock(m);
    if (auto runtime = absoluteEnv("XDG_RUNTIME_DIR")) {
        struct stat st {};
        if (stat(runtime->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
            fs::path p = *runtime / "Mirrorlark";
            if (mkdir(p.c_str(), 0700) == 0 || errno == EEXIST) {
                // After EEXIST the name may be a file, a link or a folder open to others; those
                // fall through to the mkdtemp folder.
                if (isPrivateFolderOfOurs(p)) return p;
            }
        }
    }
    if (made && isPrivateFolderOfOurs(*made)) return *made;
    fs::path base = absoluteEnv("TMPDIR").value_or("/tmp");
    std::string tmpl = (base / "mirrorlark-XXXXXX").string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    // mkdtemp() overwrites the XXXXXX in place, so it needs a writable, null-terminated buffer.
    name.push_back('\0');
    if (!mkdtemp(name.data())) return std::unexpected(posixError(errno, base.string()));
    made = fs::path(name.data());
    madeBy = getpid();
    // The folder is this process's alone: it goes when the process ends, so
    // that processes without a runtime folder (cron, a root shell) leave none
    // behind. A forked child that ends first must not take it from its parent.
    static bool once = [] {
        // Registered once, yet it reads made at exit, so it removes the latest folder if an
        // earlier one had to be replaced.
        return std::atexit([] {
                   std::lock_guard l(m);
                   if (!made || getpid() != madeBy || !isPrivateFolderOfOurs(*made)) return;
                   std::error_code ec;
                   fs::remove_all(*made, ec);
               }) == 0;
    }();
    (void)once;
    return *made;
}

}  // namespace platform::folders
