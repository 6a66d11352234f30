/*
 * Locates the application's own bundle, converts between file paths and "file:" URL texts, and
 * launches the controller. The functions keep no shared state. Decoding runs the URL check first,
 * so only complete percent escapes reach the decoder; encoding goes the other way and supplies the
 * controller's single argument.
 */
#include "scheduler/triggers/TriggerSupport.h"

#include "foundation/MLPathUtilities.h"
#include "platform/Bundle.h"
#include "platform/Task.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace triggers {

namespace fs = std::filesystem;

std::optional<fs::path> applicationBundle() {
    auto bundlePath = platform::Bundle::bundlePathForExecutable(platform::Bundle::runningExecutable());
    if (!bundlePath) return std::nullopt;
    platform::Bundle bundle(*bundlePath);
    if (!bundle.isValid() || bundle.bundleIdentifier() != kApplicationIdentifier) return std::nullopt;
    return *bundlePath;
}

namespace {
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

bool isURLText(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Blanks and control characters, NUL included, are refused first: strchr would otherwise
        // find NUL as the end of its own list.
        if (c <= 0x20 || c >= 0x7f || std::strchr("\"<>\\^`{|}", c)) return false;
        // Both digits must lie inside the text: "%20" passes (0 + 2 < 3), "a%2" fails (1 + 2 >=
        // 3).
        if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return false;
    }
    return true;
}

std::optional<std::string> pathOfFileURLText(std::string_view text) {
    if (!isURLText(text)) return std::nullopt;
    if (text.size() < 5 || strncasecmp(text.data(), "file:", 5) != 0) return std::nullopt;
    std::string_view rest = text.substr(5);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        std::string_view host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    if (!rest.starts_with('/')) return std::nullopt;
    // Query and fragment are cut before decoding, so an escaped "%3F" or "%23" stays part of the
    // path.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path = MLPathUtilities::stringByRemovingPercentEscapes(rest);
    // A percent escape that decodes to no valid UTF-8 leaves the text as it was.
    if (rest.find('%') != std::string_view::npos && path == rest) return std::nullopt;
    return path;
}

std::string fileURLText(const std::string& path, bool isDirectory) {
    std::string url = "file://" + MLPathUtilities::stringByAddingPercentEscapes(path);
    if (isDirectory && url.back() != '/') url += '/';
    return url;
}

bool isExecutableFile(const fs::path& path) {
    struct stat st {};
    // The file type is tested too because X_OK on a folder only means it can be searched.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::expected<pid_t, MLError> startController(const fs::path& program, const std::string& argument) {
    platform::Task task(program.string(), {argument});
    task.setStandardInput(platform::Task::Stream::Null);
    task.setStandardOutput(platform::Task::Stream::Inherit);
    task.setStandardError(platform::Task::Stream::Inherit);
    if (auto r = task.launch(); !r) return std::unexpected(r.error());
    // The task's own thread reaps the controller when it ends; nothing waits for it here.
    return task.processIdentifier();
}

}  // namespace triggers
