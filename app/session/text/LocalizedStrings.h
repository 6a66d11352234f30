#pragma once
// The application's localized texts: one strings table in the bundle
// (Resources/Localizable.plist, a dictionary of key → text). A key the table
// does not hold is its own text, so a missing entry shows the key rather than
// nothing.
//
//   std::string t = localizedString("MLcopyModeAll");
//   std::string s = stringWithFormat(localizedString("ReadOnlyImage"), {name});
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

class LocalizedStrings {
public:
    LocalizedStrings() = delete;

    static constexpr const char* kTableName = "Localizable";
    // Reads the table again (tests that change the bundle).
    static void reloadForTesting();
};

std::string localizedString(std::string_view key);

// Fills a format of the platform's kind: each "%@" (also "%i", "%d", "%li",
// "%ld", "%s", "%u") takes the next argument as text, "%%" is a percent sign.
// Arguments missing for a directive leave it empty; extra ones are ignored.
std::string stringWithFormat(std::string_view format, const std::vector<std::string>& args);
