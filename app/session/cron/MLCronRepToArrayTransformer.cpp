/*
 * Translates a comma-separated crontab field into display names and back by position: entry i of
 * the name list belongs to entry i of the value list. The four shared tables are function-local
 * statics, so their names are localized once, on first use, and stay in that language. Reading
 * also accepts older week ranges, while writing uses the table's own values, so an old week field
 * comes out with the current ranges after a pass in both directions.
 */
#include "app/session/cron/MLCronRepToArrayTransformer.h"
#include "app/session/text/StringSplit.h"

#include "app/session/text/LocalizedStrings.h"

#include <algorithm>

namespace {
// Matched to the names by position, like the values: "15-23" is at index 2 and reads as the third
// week's name. The first two ranges keep the later ones at their indexes; in the week tables they
// are already found among the values.
const std::vector<std::string> kOlderWeeks{"1-7", "8-14", "15-23", "24-31"};

std::vector<std::string> localized(std::initializer_list<const char*> keys) {
    std::vector<std::string> out;
    for (const char* k : keys) out.push_back(localizedString(k));
    return out;
}

}  // namespace

MLCronRepToArrayTransformer::MLCronRepToArrayTransformer(std::vector<std::string> names,
                                                         std::vector<std::string> values)
    : names_(std::move(names)), values_(std::move(values)) {}

const MLCronRepToArrayTransformer& MLCronRepToArrayTransformer::dayOfWeekTransformer() {
    static const MLCronRepToArrayTransformer t(
        localized({"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}),
        {"0", "1", "2", "3", "4", "5", "6"});
    return t;
}

const MLCronRepToArrayTransformer& MLCronRepToArrayTransformer::shortDayOfWeekTransformer() {
    static const MLCronRepToArrayTransformer t(localized({"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}),
                                               {"0", "1", "2", "3", "4", "5", "6"});
    return t;
}

const MLCronRepToArrayTransformer& MLCronRepToArrayTransformer::weekOfMonthTransformer() {
    static const MLCronRepToArrayTransformer t(localized({"first", "second", "third", "fourth"}),
                                               {"1-7", "8-14", "15-21", "22-31"});
    return t;
}

const MLCronRepToArrayTransformer& MLCronRepToArrayTransformer::shortWeekOfMonthTransformer() {
    static const MLCronRepToArrayTransformer t(localized({"1st", "2nd", "3rd", "4th"}),
                                               {"1-7", "8-14", "15-21", "22-31"});
    return t;
}

std::optional<std::vector<std::string>> MLCronRepToArrayTransformer::transformedValue(
    const std::optional<std::string>& field) const {
    if (!field) return std::nullopt;
    if (*field == "*") return names_;
    std::vector<std::string> out;
    for (const auto& e : splitString(*field, ',')) {
        auto it = std::find(values_.begin(), values_.end(), e);
        if (it != values_.end()) {
            size_t i = static_cast<size_t>(it - values_.begin());
            // The constructor does not check that both lists have the same length, so a value
            // without a name at its index is dropped instead of being read past the end.
            if (i < names_.size()) out.push_back(names_[i]);
            continue;
        }
        auto old = std::find(kOlderWeeks.begin(), kOlderWeeks.end(), e);
        if (old != kOlderWeeks.end()) {
            size_t i = static_cast<size_t>(old - kOlderWeeks.begin());
            if (i < names_.size()) out.push_back(names_[i]);
        }
    }
    return out;
}

std::optional<std::string> MLCronRepToArrayTransformer::reverseTransformedValue(
    const std::optional<std::vector<std::string>>& names) const {
    if (!names) return std::nullopt;
    // The comparison depends on order: all four weeks in list order give "*", while the same four
    // in another order are written out as ranges.
    if (*names == names_) return std::string("*");
    std::string out;
    for (const auto& n : *names) {
        auto it = std::find(names_.begin(), names_.end(), n);
        if (it == names_.end()) continue;
        size_t i = static_cast<size_t>(it - names_.begin());
        if (i >= values_.size()) continue;
        // The test is on the text built so far, not on the loop position, so a skipped name leaves
        // no stray comma: an unknown name, then the second and fourth weeks, give "8-14,22-31".
        if (!out.empty()) out += ",";
        out += values_[i];
    }
    if (out.empty()) return std::nullopt;
    return out;
}
