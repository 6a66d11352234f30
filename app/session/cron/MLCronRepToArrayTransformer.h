#pragma once
// Crontab field text to and from lists of display names: the day-of-week
// field ("0" to "6", Sunday = 0) and the day-of-month field as week ranges
// ("1-7", "8-14", "15-21", "22-31"). "*" stands for the whole list.
#include <optional>
#include <string>
#include <vector>

class MLCronRepToArrayTransformer {
public:
    MLCronRepToArrayTransformer(std::vector<std::string> names, std::vector<std::string> values);
    static MLCronRepToArrayTransformer initWithNames(std::vector<std::string> names, std::vector<std::string> values) {
        return MLCronRepToArrayTransformer(std::move(names), std::move(values));
    }
    static MLCronRepToArrayTransformer transformerWithNames(std::vector<std::string> names,
                                                            std::vector<std::string> values) {
        return MLCronRepToArrayTransformer(std::move(names), std::move(values));
    }

    // Names localized by their own text as key.
    static const MLCronRepToArrayTransformer& dayOfWeekTransformer();
    static const MLCronRepToArrayTransformer& shortDayOfWeekTransformer();
    static const MLCronRepToArrayTransformer& weekOfMonthTransformer();
    static const MLCronRepToArrayTransformer& shortWeekOfMonthTransformer();
    // The names the schedule sheet registers the short ones under.
    static constexpr const char* kDayOfWeekTransformerName = "MLCronRepDayOfWeekTransformer";
    static constexpr const char* kWeekOfMonthTransformerName = "MLCronRepWeekOfMonthTransformer";

    static bool allowsReverseTransformation() { return true; }

    // Field text → names in the field's order; elements known to neither the
    // values nor the older week list ("15-23", "24-31") are skipped.
    std::optional<std::vector<std::string>> transformedValue(const std::optional<std::string>& field) const;
    // Names → field text ("*" for the whole list in list order). An empty
    // choice is a missing value, so that the schedule's validation sees it;
    // names not in the list are left out.
    std::optional<std::string> reverseTransformedValue(const std::optional<std::vector<std::string>>& names) const;

    const std::vector<std::string>& names() const { return names_; }
    const std::vector<std::string>& values() const { return values_; }

private:
    std::vector<std::string> names_;
    std::vector<std::string> values_;
};
