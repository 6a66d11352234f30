/*
 * Recognises a snapshot name, cuts the timestamp out of it and turns that text into a moment and a
 * localized description. The name is checked when the object is made, but the timestamp is only
 * parsed when the date is first needed, by ordering or by the description. "Now" takes its own
 * branch in both.
 */
#include "foundation/MLSnapshot.h"

#include <ctime>
#include <regex>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace {
const std::regex& namePattern() {
    static const std::regex re(R"(^com\.apple\.TimeMachine\.(\d{4}-\d{2}-\d{2}-\d{6})(\.local)?$|(^Now$))");
    return re;
}

// The offset from GMT of the current time zone at this moment, in seconds.
long currentOffset() {
    // This is today's offset, daylight saving included, not the one in force on the snapshot's
    // date.
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return local.tm_gmtoff;
}

// A character other than a digit makes the whole part 0, while a text that ends early keeps the
// digits read so far.
int digits(const std::string& s, size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n && i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return 0;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}
}  // namespace

MLSnapshot::MLSnapshot() : id_("Now"), ts_("Now") {}

std::shared_ptr<MLSnapshot> MLSnapshot::make(const std::string& name) {
    std::smatch m;
    if (!std::regex_search(name, m, namePattern())) return nullptr;
    // Group 1 is the bare timestamp, such as 2023-05-14-093012; it is unmatched only for "Now",
    // where the whole match is used.
    std::string ts = m[1].matched ? m[1].str() : m[0].str();
    return std::shared_ptr<MLSnapshot>(new MLSnapshot(name, ts));
}

MLSnapshot::Date MLSnapshot::date() const {
    if (date_) return *date_;
    if (ts_ == "Now") {
        date_ = std::chrono::system_clock::now();
        return *date_;
    }
    // yyyy-MM-dd-HHmmss; a text of another shape reads as far as it goes, and
    // out-of-range parts carry over the way calendar arithmetic does.
    struct tm t {};
    t.tm_year = digits(ts_, 0, 4) - 1900;
    t.tm_mon = digits(ts_, 5, 2) - 1;
    t.tm_mday = digits(ts_, 8, 2);
    t.tm_hour = digits(ts_, 11, 2);
    t.tm_min = digits(ts_, 13, 2);
    t.tm_sec = digits(ts_, 15, 2);
    // timegm reads the fields as GMT, so the offset is subtracted: 09:30:12 at +7200 seconds
    // becomes 07:30:12 GMT.
    time_t utc = timegm(&t) - currentOffset();
    date_ = std::chrono::system_clock::from_time_t(utc);
    return *date_;
}

std::string MLSnapshot::description() const {
    if (ts_ == "Now") return "Now";
    std::unique_ptr<icu::DateFormat> f(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kFull, icu::DateFormat::kMedium, icu::Locale::getDefault()));
    if (!f) return ts_;
    double ms = std::chrono::duration<double, std::milli>(date().time_since_epoch()).count();
    icu::UnicodeString out;
    f->format(ms, out);
    std::string s;
    out.toUTF8String(s);
    return s;
}
