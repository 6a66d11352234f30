/*
 * Builds the run's log as attributed text and turns it into RTF for the file. log() appends a
 * stamped entry, colours errors and raises the change counter; writeToFile then replaces the file
 * in one step. The existence of that file decides whether the document may close. displayName
 * reads the date back from a file name in the form that fileNameDate makes.
 */
#include "app/session/logs/MLLog.h"

#include "app/session/settings/MLAppSettings.h"
#include "platform/base/Posix.h"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>

namespace {

std::string formatLocal(std::chrono::system_clock::time_point t, const char* format) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buffer[128];
    // strftime returns 0 when the text does not fit the buffer, which gives an empty string here.
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

}  // namespace

MLLog::MLLog() : Document(kDocumentType), clock_([] { return std::chrono::system_clock::now(); }) {
    docAttributes_.set("DocumentType", "NSRTF");
}

TextAttributes MLLog::defaultTextAttributes() { return TextAttributes{kFontName, kFontSize, std::nullopt}; }

std::string MLLog::fileNameDate(std::chrono::system_clock::time_point t) {
    return formatLocal(t, "%Y-%m-%d %H:%M:%S %z");
}
std::string MLLog::longDate(std::chrono::system_clock::time_point t) {
    return formatLocal(t, "%a, %b %-d, %Y at %-I:%M %p");
}
std::string MLLog::entryTime(std::chrono::system_clock::time_point t) { return formatLocal(t, "%I:%M:%S %p"); }

void MLLog::log(const std::string& text, int type) {
    // Start of the new entry, taken before the append so that the colouring below begins at this
    // entry.
    const std::size_t before = log_.length();
    // No line end is added here; the caller's text has to bring it.
    std::string entry = fmt::format("| {} | {} | {}", entryTime(clock_()), type == 2 ? "Error" : "Info", text);
    // A later entry takes the attributes of the text before it.
    TextAttributes attrs =
        before == 0 ? defaultTextAttributes() : log_.attributesAt(before - 1).value_or(defaultTextAttributes());
    attrs.foregroundColor.reset();
    log_.append(entry, attrs);
    if (before == 0) log_.setAttributes(0, log_.length(), defaultTextAttributes());
    // "| 02:03:22 PM | Error | x" with its line end is 26 bytes long, so 25 is passed as the
    // length to colour.
    if (type == 2 && entry.size() > 1) {
        // Red up to, not including, the line end, so the next entry starts uncoloured.
        log_.setForegroundColor(before, entry.size() - 1, std::array<uint8_t, 3>{255, 0, 0});
    }
    changes_.set(changes_.get() + 1);
}

std::optional<std::string> MLLog::dataRepresentationOfType(const std::string&) { return log_.RTFRepresentation(); }

bool MLLog::writeToFile(const std::string& path, const std::string& type) {
    auto data = dataRepresentationOfType(type.empty() ? fileType() : type);
    return data && platform::writeFileAtomically(path, *data).has_value();
}

bool MLLog::loadDataRepresentation(const std::string& data, const std::string&) {
    auto t = AttributedString::fromRTF(data);
    log_ = t ? std::move(*t) : AttributedString();
    changes_.set(changes_.get() + 1);
    return true;
}

bool MLLog::isActivelyLogging() const {
    // Without a file name there can be no file, so the log counts as active; a failed existence
    // test has the same result.
    if (!fileName()) return true;
    std::error_code ec;
    return !std::filesystem::exists(*fileName(), ec);
}

void MLLog::canCloseDocumentWithDelegate(CloseCallback callback) {
    if (callback) callback(*this, !isActivelyLogging());
}

std::string MLLog::displayName() const {
    if (!fileName()) return Document::displayName();
    std::filesystem::path file(*fileName());
    std::string stem = file.stem().string();
    std::tm tm{};
    std::string dateText = stem;
    // Only a stem that matches to its last character is taken as a date; another name is shown as
    // it stands.
    if (const char* end = ::strptime(stem.c_str(), "%Y-%m-%d %H:%M:%S %z", &tm); end && *end == '\0') {
        // Read before timegm, which may overwrite the field.
        long offset = tm.tm_gmtoff;
        tm.tm_isdst = 0;
        // timegm takes the fields as UTC, so the offset is subtracted: 14:03:22 +0100 less 3600
        // seconds is 13:03:22 UTC.
        std::time_t utc = ::timegm(&tm) - offset;
        dateText = longDate(std::chrono::system_clock::from_time_t(utc));
    }
    // The package lies two levels above the log: "Daily.x/Logs/name.mllog" gives "Daily".
    std::string package = file.parent_path().parent_path().stem().string();
    std::string defaultName =
        std::filesystem::path(MLAppSettings::sharedSettings().pathToDefaultSettings()).stem().string();
    if (package == defaultName) return dateText;
    return fmt::format("{} - {}", package, dateText);
}
