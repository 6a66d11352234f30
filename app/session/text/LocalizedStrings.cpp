/*
 * Looks up texts in a strings table of the main bundle and fills printf-like formats from a list
 * of strings. The table is read on the first lookup and then shared under one mutex, until a reset
 * makes the next lookup read it again. A key without a string in the table is returned as its own
 * text, so a missing table still gives something to show.
 */
#include "app/session/text/LocalizedStrings.h"

#include "foundation/Log.h"
#include "platform/Bundle.h"
#include "platform/Plist.h"

#include <cctype>
#include <mutex>
#include <optional>

namespace {
std::mutex gMutex;
std::optional<platform::plist::Value> gTable;

// The caller must hold gMutex, both for the load and for as long as it uses the returned
// reference.
const platform::plist::Value& table() {
    if (!gTable) {
        // An empty table is stored before reading, so a missing or bad file is tried once and not
        // on every lookup.
        gTable = platform::plist::Value(platform::plist::Dict{});
        const auto& bundle = platform::Bundle::main();
        if (bundle.isValid()) {
            if (auto p = bundle.pathForResource(LocalizedStrings::kTableName, "plist")) {
                auto v = platform::plist::readFile(*p);
                if (v && v->isDict()) {
                    gTable = std::move(*v);
                } else {
                    static const Log l = LogFactory::utility("LocalizedStrings");
                    l.error("Unable to read the strings table " + p->string());
                }
            }
        }
    }
    return *gTable;
}
}  // namespace

void LocalizedStrings::reloadForTesting() {
    std::lock_guard lk(gMutex);
    gTable.reset();
}

std::string localizedString(std::string_view key) {
    std::lock_guard lk(gMutex);
    const auto& v = table()[key];
    if (v.isString()) return v.asString();
    return std::string(key);
}

// Arguments are used up from left to right; a conversion past the last one inserts nothing, and
// spare ones are ignored. They are already text, so d or f does no number formatting.
std::string stringWithFormat(std::string_view format, const std::vector<std::string>& args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        char d = format[i + 1];
        if (d == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        // Width and precision digits ("%3.3s") and length modifiers ("l").
        while (j < format.size() && (std::isdigit(static_cast<unsigned char>(format[j])) || format[j] == '.')) ++j;
        while (j < format.size() && (format[j] == 'l' || format[j] == 'h' || format[j] == 'z')) ++j;
        if (j < format.size() && std::string_view("@idsuxXf").find(format[j]) != std::string_view::npos) {
            std::string arg = next < args.size() ? args[next] : std::string();
            ++next;
            // A precision on %s cuts the text ("%3.3s").
            auto spec = format.substr(i + 1, j - i - 1);
            if (format[j] == 's' || format[j] == '@') {
                if (auto dot = spec.find('.'); dot != std::string_view::npos) {
                    size_t prec = 0;
                    for (char p : spec.substr(dot + 1))
                        if (std::isdigit(static_cast<unsigned char>(p))) prec = prec * 10 + size_t(p - '0');
                    // With "%3.3s", "abcdef" becomes "abc". The width adds no padding, so "ab"
                    // stays "ab".
                    if (arg.size() > prec) arg.resize(prec);
                }
            }
            out += arg;
            i = j;
            continue;
        }
        // An unknown conversion keeps its percent sign and the characters after it follow as plain
        // text, so "%q" stays "%q".
        out += c;
    }
    return out;
}
