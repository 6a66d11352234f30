/*
 * Holds the values of one snapshot and turns them into text. The short description is the name;
 * the long one joins the name with the date and size texts made by the two free functions below
 * and the path's URL.
 */
#include "snapshots/Snapshot.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <unicode/datefmt.h>
#include <unicode/simpletz.h>
#include <unicode/unistr.h>

namespace snapshots {

namespace {
// Process-wide and atomic, so it may be read and set from several threads.
std::atomic<bool> secureCoding{true};
}

Snapshot::Snapshot(std::string name, Date created, ServiceURL path, int64_t size)
    : name_(std::move(name)), created_(created), path_(std::move(path)), size_(size) {}

std::string Snapshot::description() const { return name_; }

std::string Snapshot::debugDescription() const {
    return "snapshot: " + name_ + ", created: " + snapshotDateText(created_) + ", size: " + fileSizeString(size_) +
           " bytes, path: " + path_.absoluteString();
}

bool Snapshot::supportsSecureCoding() { return secureCoding.load(); }
void Snapshot::setSupportsSecureCoding(bool value) { secureCoding.store(value); }

// Divides by 1000 until the value fits its unit, then rounds to that unit's number of digits.
// 1234567890 becomes 1.23456789 in GB and prints as "1.23 GB".
std::string fileSizeString(int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1 || bytes == -1) return fmt::format("{} byte", bytes);
    // Converted before the sign is dropped, since the lowest int64_t has no positive counterpart.
    double magnitude = std::fabs(static_cast<double>(bytes));
    if (magnitude < 1000) return fmt::format("{} bytes", bytes);
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static const int digits[] = {0, 1, 2, 2, 2, 2};
    int unit = 0;
    double value = magnitude / 1000.0;
    while (unit < 5 && value >= 1000.0) {
        value /= 1000.0;
        ++unit;
    }
    double scale = std::pow(10.0, digits[unit]);
    double rounded = std::round(value * scale) / scale;
    // Rounding can reach the next unit: 999600 is 999.6 KB, rounds to 1000 and so prints as "1
    // MB".
    if (rounded >= 1000.0 && unit < 5) {
        ++unit;
        rounded = std::round(rounded / 1000.0 * std::pow(10.0, digits[unit])) / std::pow(10.0, digits[unit]);
    }
    std::string text = fmt::format("{:.{}f}", rounded, digits[unit]);
    // Zeros are cut only after a decimal point, so "1.50" becomes "1.5" while "100" stays whole.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return (bytes < 0 ? "-" : "") + text + " " + units[unit];
}

std::string snapshotDateText(Snapshot::Date date) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kLong, icu::DateFormat::kFull, icu::Locale("en_US")));
    if (!formatter) return {};
    // The offset is that of the present moment, not of the date shown, so a summer date printed in
    // winter carries the winter offset.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local)) {
        long offset = local.tm_gmtoff;
        // An offset of -12600 seconds is 210 minutes, giving "GMT-03:30".
        long minutes = std::labs(offset) / 60;
        std::string id =
            offset == 0 ? "GMT" : fmt::format("GMT{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
        // The formatter takes ownership of the zone, which counts its offset in milliseconds.
        formatter->adoptTimeZone(
            new icu::SimpleTimeZone(static_cast<int32_t>(offset * 1000), icu::UnicodeString::fromUTF8(id)));
    }
    // ICU takes milliseconds since 1970 as a double; going through microseconds keeps the
    // fraction.
    double millis =
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(date.time_since_epoch()).count()) /
        1000.0;
    icu::UnicodeString out;
    formatter->format(millis, out, status);
    std::string text;
    out.toUTF8String(text);
    return text;
}

}  // namespace snapshots
