/*
 * Turns an uncaught exception into a name and a description, then records it with the call stack
 * in the application log, the run log and a crash report file. describeException does the first
 * step; the short reportUnhandledException captures the stack of the thread it runs on and passes
 * it to the longer overload, which does the writing. Both logs are written before the file, so a
 * failure to create the report still leaves the exception recorded.
 */
#include "app/ui/controllers/ExceptionReport.h"

#include "app/session/logs/Logger.h"
#include "app/session/settings/MLAppSettings.h"
#include "foundation/Log.h"
#include "foundation/MLException.h"
#include "platform/Folders.h"
#include "platform/base/Posix.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <typeinfo>

namespace {

const Log& log() {
    static const Log l = LogFactory::delegate("ExceptionHandler");
    return l;
}

std::string demangled(const char* name) {
    int status = 0;
    // The demangler returns a malloc'ed buffer, hence free as the deleter. A name it cannot decode
    // is returned as it came.
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// The text of an address list as the log shows lists: one per line in parentheses.
std::string addressList(const std::vector<void*>& addresses) {
    std::string out = "(\n";
    // Every address but the last is followed by a comma; an empty list gives just the two
    // parentheses on separate lines.
    for (size_t i = 0; i < addresses.size(); ++i)
        out += fmt::format("    {}{}\n", fmt::ptr(addresses[i]), i + 1 < addresses.size() ? "," : "");
    return out + ")";
}

std::string joined(const std::vector<std::string>& frames, const char* separator) {
    std::string out;
    for (size_t i = 0; i < frames.size(); ++i) out += (i ? separator : "") + frames[i];
    return out;
}

std::string crashReportName() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &tm);
    // The array is zero-filled beyond the initial text, and the call gets one byte less than its
    // size, so a host name that fills the space still ends in a terminator.
    char host[256] = "localhost";
    ::gethostname(host, sizeof host - 1);
    // The milliseconds within the current second separate reports made in the same second; they
    // are padded to three digits, so 7 becomes 007.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return fmt::format("Mirrorlark_{}-{:03}_{}.crash", stamp, ms, host);
}

}  // namespace

UnhandledException describeException(const std::exception_ptr& exception) {
    try {
        // Rethrowing lets the catch clauses sort the exception by type. The pointer must not be
        // null, as rethrowing a null exception_ptr is undefined.
        std::rethrow_exception(exception);
    } catch (const MLException& e) {
        return {e.name(), e.reason()};
    } catch (const std::exception& e) {
        // The reference is polymorphic, so typeid names the thrown class and not the base: a
        // std::runtime_error is reported under its own name.
        return {demangled(typeid(e).name()), e.what()};
    } catch (...) {
        // Something thrown that is no exception class still has a type to report: throwing 42
        // gives the name "int" and an empty description.
        auto* type = abi::__cxa_current_exception_type();
        return {type ? demangled(type->name()) : std::string("unknown exception"), ""};
    }
}

std::vector<std::string> reportedFrames(const std::vector<std::string>& frames) {
    // Four frames come back whole, whereas five lose the first four and leave one.
    if (frames.size() < 5) return frames;
    return {frames.begin() + 4, frames.end()};
}

std::optional<std::filesystem::path> reportUnhandledException(const UnhandledException& exception) {
    void* buffer[128];
    int n = ::backtrace(buffer, 128);
    std::vector<void*> addresses(buffer, buffer + n);
    std::vector<std::string> frames;
    // The strings live in the same block as the pointer array, so they are copied out and one free
    // releases everything. If this returns null, the report goes on with addresses but no frames.
    if (char** symbols = ::backtrace_symbols(buffer, n)) {
        for (int i = 0; i < n; ++i) frames.emplace_back(symbols[i]);
        std::free(symbols);
    }
    return reportUnhandledException(exception, frames, addresses);
}

std::optional<std::filesystem::path> reportUnhandledException(const UnhandledException& exception,
                                                              const std::vector<std::string>& frames,
                                                              const std::vector<void*>& addresses) {
    // These two names are dropped before anything is logged, so they leave no trace in either log
    // and no file.
    if (exception.name == "NSAccessibilityException" || exception.name == "initWithCoder") return std::nullopt;
    // An exception's description is its reason (its name when it gives none).
    const std::string description = exception.description.empty() ? exception.name : exception.description;
    // Only the frame texts are shortened; the address list below keeps every entry.
    const std::vector<std::string> taken = reportedFrames(frames);
    const std::string base = fmt::format("Executable Base Address: {}",
                                         fmt::ptr(reinterpret_cast<void*>(MLAppSettings::executableLoadAddress())));
    const std::string calls = "Call Stack Addresses: " + addressList(addresses);

    log().error("Unhandled exception " + description);
    log().error("\n\t" + joined(taken, "\n\t"));
    for (const auto& f : taken) log().error("\n\t" + f);
    log().error(base);
    log().error(calls);
    log().error(MLAppSettings::debugVersionString());

    auto& logger = Logger::sharedInstance();
    // A run log that is already open is continued, so the exception appears after the entries of
    // that run.
    if (!logger.logIsOpen()) logger.newLog();
    logger.log("Unhandled exception " + description + "\n", Logger::kError);
    // The run log gets the full frame list, unlike the application log and the crash report, which
    // get the shortened one.
    logger.log("\n\t" + joined(frames, "\n\t") + "\n", Logger::kError);
    logger.log(base + "\n", Logger::kError);
    logger.log("Call Stack Addresses: \n" + addressList(addresses) + "\n", Logger::kError);

    // The crash report: what the log got, in one file a support request can attach.
    std::string report = MLAppSettings::debugVersionString() + "\n\nUnhandled exception " + description +
                         "\nName: " + exception.name + "\n\n" + joined(taken, "\n") + "\n\n" + base + "\n" + calls +
                         "\n";
    const auto folder = platform::folders::diagnosticReports();
    // The folder has to exist before the file can be written; when either step fails, the reason
    // is logged and the caller gets no path.
    if (auto made = platform::folders::ensureFolder(folder); !made) {
        log().error("Unable to create the crash report folder: " + made.error().describe());
        return std::nullopt;
    }
    const auto file = folder / crashReportName();
    if (auto w = platform::writeFileAtomically(file, report); !w) {
        log().error("Unable to write the crash report: " + w.error().describe());
        return std::nullopt;
    }
    return file;
}
