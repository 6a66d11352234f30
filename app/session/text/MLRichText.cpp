/*
 * Text is held as UTF-8 bytes plus a list of attribute runs, and converted to and from RTF. The
 * runs lie in order, without gaps, and cover the whole text; append and the setters also keep
 * neighbouring runs different, which equality relies on. Writing goes over the runs twice, first
 * to collect the font and colour tables and then to write text that refers to them by number.
 * Reading goes character by character through a stack of group states and rebuilds the runs with
 * append, so equal neighbours join by themselves.
 */
#include "app/session/text/MLRichText.h"

#include "foundation/Utf8.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

// The ranges are half open: with runs of 0 to 4 and 4 to 10, index 4 belongs to the second.
std::optional<TextAttributes> AttributedString::attributesAt(std::size_t index) const {
    for (const auto& r : runs_)
        if (index >= r.start && index < r.start + r.length) return r.attributes;
    return std::nullopt;
}

void AttributedString::append(const std::string& text, const TextAttributes& attributes) {
    // An empty text would otherwise leave a run of length zero.
    if (text.empty()) return;
    // Both branches use the old size of the text as the start of what is added, so the text itself
    // grows last.
    if (!runs_.empty() && runs_.back().attributes == attributes)
        runs_.back().length += text.size();
    else
        runs_.push_back({text_.size(), text.size(), attributes});
    text_ += text;
}

// Makes index a run boundary without changing how the text looks. A run of 0 to 10 split at 4
// becomes 0 to 4 and 4 to 10. An index already on a boundary, or at the end of the text, changes
// nothing.
void AttributedString::splitAt(std::size_t index) {
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        Run& r = runs_[i];
        if (index > r.start && index < r.start + r.length) {
            // The tail is measured from the old length, so it must be built before the run is
            // shortened.
            Run tail{index, r.start + r.length - index, r.attributes};
            r.length = index - r.start;
            // Inserting may move the vector's storage, so r is invalid from here on. At most one
            // run contains the index, hence the immediate return.
            runs_.insert(runs_.begin() + static_cast<long>(i) + 1, tail);
            return;
        }
    }
}

// Restores the rule that neighbours differ after a setter has split or recoloured runs. Extending
// a length is enough to join two runs because they lie without gaps.
void AttributedString::merge() {
    std::vector<Run> merged;
    for (const auto& r : runs_) {
        if (r.length == 0) continue;
        if (!merged.empty() && merged.back().attributes == r.attributes)
            merged.back().length += r.length;
        else
            merged.push_back(r);
    }
    runs_ = std::move(merged);
}

void AttributedString::setAttributes(std::size_t start, std::size_t length, const TextAttributes& attributes) {
    // A range reaching past the text is cut: with 10 bytes, start 8 and length 5 cover bytes 8 and
    // 9. An empty range, or one starting at or past the end, is ignored.
    std::size_t end = std::min(text_.size(), start + length);
    if (start >= end) return;
    splitAt(start);
    splitAt(end);
    // After the two splits no run crosses either end of the range, so testing for whole runs
    // reaches exactly the requested bytes.
    for (auto& r : runs_)
        if (r.start >= start && r.start + r.length <= end) r.attributes = attributes;
    merge();
}

// Works like setAttributes but leaves font name and size as each run has them, so several runs may
// remain in the range. An empty optional removes the colour.
void AttributedString::setForegroundColor(std::size_t start, std::size_t length,
                                          std::optional<std::array<uint8_t, 3>> color) {
    std::size_t end = std::min(text_.size(), start + length);
    if (start >= end) return;
    splitAt(start);
    splitAt(end);
    for (auto& r : runs_)
        if (r.start >= start && r.start + r.length <= end) r.attributes.foregroundColor = color;
    merge();
}

bool AttributedString::operator==(const AttributedString& o) const {
    // Comparing run by run is enough because equal neighbours are already joined: the same look
    // cannot be split in two different ways.
    if (text_ != o.text_ || runs_.size() != o.runs_.size()) return false;
    for (std::size_t i = 0; i < runs_.size(); ++i)
        if (runs_[i].start != o.runs_[i].start || runs_[i].length != o.runs_[i].length ||
            !(runs_[i].attributes == o.runs_[i].attributes))
            return false;
    return true;
}

// --- Writing ---

std::string AttributedString::RTFRepresentation() const {
    // Tables in order of first use; a position in them is the number the runs refer to later.
    // Linear search keeps that order and suits short tables.
    std::vector<std::string> fonts;
    std::vector<std::array<uint8_t, 3>> colors;
    for (const auto& r : runs_) {
        const auto& a = r.attributes;
        if (!a.fontName.empty() && std::find(fonts.begin(), fonts.end(), a.fontName) == fonts.end())
            fonts.push_back(a.fontName);
        if (a.foregroundColor && std::find(colors.begin(), colors.end(), *a.foregroundColor) == colors.end())
            colors.push_back(*a.foregroundColor);
    }
    std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0\n{\\fonttbl";
    for (std::size_t i = 0; i < fonts.size(); ++i) {
        out += fmt::format("\\f{}\\fnil\\fcharset0 ", i);
        // These characters end a table entry or have a meaning in RTF, so they are dropped from
        // the name. A name containing one reads back without it.
        for (char c : fonts[i])
            if (c != ';' && c != '{' && c != '}' && c != '\\') out += c;
        out += ";";
    }
    // The lone semicolon is entry 0, which stands for no colour. Real colours therefore start at
    // 1, and the first one collected is written as \cf1.
    out += "}\n{\\colortbl;";
    for (const auto& c : colors) out += fmt::format("\\red{}\\green{}\\blue{};", c[0], c[1], c[2]);
    out += "}\n";
    for (const auto& r : runs_) {
        const auto& a = r.attributes;
        long font = a.fontName.empty() ? -1 : std::find(fonts.begin(), fonts.end(), a.fontName) - fonts.begin();
        long color =
            a.foregroundColor ? 1 + (std::find(colors.begin(), colors.end(), *a.foregroundColor) - colors.begin()) : 0;
        // Every run states all three, so a run never inherits from the one before.
        out += fmt::format("\\plain\\f{}\\fs{}\\cf{} ", font < 0 ? 9999 : font, static_cast<long>(a.fontSize * 2 + 0.5),
                           color);
        // Run bounds are byte offsets and each run is decoded separately, so callers should place
        // them between whole UTF-8 characters.
        for (char32_t cp : Utf8::decode(std::string_view(text_).substr(r.start, r.length))) {
            if (cp == '\n')
                out += "\\par\n";
            else if (cp == '\t')
                out += "\\tab ";
            else if (cp == '\\' || cp == '{' || cp == '}') {
                out += '\\';
                out += static_cast<char>(cp);
            } else if (cp >= 0x20 && cp < 0x7f)
                out += static_cast<char>(cp);
            else if (cp < 0x10000)
                out += fmt::format("\\u{}?", static_cast<int16_t>(static_cast<uint16_t>(cp)));
            else {
                char32_t v = cp - 0x10000;
                out += fmt::format("\\u{}?\\u{}?", static_cast<int16_t>(static_cast<uint16_t>(0xD800 + (v >> 10))),
                                   static_cast<int16_t>(static_cast<uint16_t>(0xDC00 + (v & 0x3FF))));
            }
        }
    }
    out += "}\n";
    return out;
}

// --- Reading ---

namespace {

// A single-use parser over a text it only refers to, so the string must outlive it. parse splits
// the input into characters and control words, control changes the state of the innermost group,
// and emit sends a character to the font table, the colour table or the result, depending on that
// state.
struct Reader {
    const std::string& s;
    std::size_t i = 0;

    // The state that an opening brace copies and a closing brace discards, so changes inside a
    // group end with it.
    struct Group {
        TextAttributes attributes;
        long font = -1;
        int skip = 0;  // 0 text, 1 ignored destination, 2 font table, 3 colour table
        int uc = 1;
    };

    std::map<long, std::string> fonts;
    std::vector<std::optional<std::array<uint8_t, 3>>> colors;
    std::optional<std::array<uint8_t, 3>> pendingColor;
    bool colorTouched = false;
    std::string fontName;
    long fontIndex = -1;
    AttributedString result;
    // The first half of a surrogate pair waiting for its second; 0 means none is waiting.
    char16_t highSurrogate = 0;

    void emit(const Group& g, char32_t cp) {
        if (g.skip == 2) {
            if (cp == ';') {
                fonts[fontIndex] = fontName;
                fontName.clear();
            } else {
                fontName += Utf8::encode(cp);
            }
            return;
        }
        if (g.skip == 3) {
            if (cp == ';') {
                // An entry without any colour number is stored as no colour, which keeps entry 0
                // in place so that \cf1 finds the first real colour.
                colors.push_back(colorTouched ? pendingColor : std::nullopt);
                pendingColor = std::array<uint8_t, 3>{0, 0, 0};
                colorTouched = false;
            }
            return;
        }
        if (g.skip) return;
        TextAttributes a = g.attributes;
        // The font number is looked up for each character, so the table must come before the text
        // that uses it. An unknown number gives an empty name.
        auto f = fonts.find(g.font);
        a.fontName = f == fonts.end() ? std::string() : f->second;
        result.append(Utf8::encode(cp), a);
    }

    static char32_t latin1(unsigned char c) { return c; }

    std::optional<AttributedString> parse() {
        if (s.compare(0, 5, "{\\rtf") != 0) return std::nullopt;
        // control writes through this optional without testing it, so it needs a value before the
        // first colour arrives.
        pendingColor = std::array<uint8_t, 3>{0, 0, 0};
        std::vector<Group> stack{Group{}};
        int ucSkip = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '{') {
                stack.push_back(stack.back());
                ++i;
                continue;
            }
            if (c == '}') {
                // The bottom state is kept even when there are too many closing braces, so
                // stack.back() stays valid.
                if (stack.size() > 1) {
                    // The last font may lack its semicolon; its name is stored when the group
                    // closes.
                    if (stack.back().skip == 2 && !fontName.empty()) {
                        fonts[fontIndex] = fontName;
                        fontName.clear();
                    }
                    stack.pop_back();
                }
                ++i;
                continue;
            }
            // Raw line breaks are mere layout in RTF and do not count as substitute characters.
            // Line ends in the text come from \par, \line or an escaped break.
            if (c == '\r' || c == '\n') {
                ++i;
                continue;
            }
            Group& g = stack.back();
            if (c != '\\') {
                ++i;
                if (ucSkip > 0) {
                    --ucSkip;
                    continue;
                }
                unsigned char uc = static_cast<unsigned char>(c);
                if (uc < 0x80)
                    emit(g, uc);
                else {
                    // Raw bytes: UTF-8 when they form it, else the code page's Latin-1 subset.
                    int32_t next = static_cast<int32_t>(i - 1);
                    UChar32 cp;
                    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), next, static_cast<int32_t>(s.size()), cp);
                    if (cp >= 0) {
                        emit(g, static_cast<char32_t>(cp));
                        i = static_cast<std::size_t>(next);
                    } else {
                        emit(g, latin1(uc));
                    }
                }
                continue;
            }
            // A control symbol or word.
            ++i;
            if (i >= s.size()) break;
            char n = s[i];
            if (n == '\\' || n == '{' || n == '}') {
                ++i;
                if (ucSkip > 0) {
                    --ucSkip;
                    continue;
                }
                emit(g, static_cast<unsigned char>(n));
                continue;
            }
            if (n == '\n' || n == '\r') {
                ++i;
                emit(g, '\n');
                continue;
            }
            if (n == '*') {
                ++i;
                // An enclosing table or ignored group keeps its own mode.
                g.skip = g.skip ? g.skip : 1;
                continue;
            }
            if (n == '\'') {
                ++i;
                if (i + 2 <= s.size()) {
                    int v = static_cast<int>(std::strtol(s.substr(i, 2).c_str(), nullptr, 16));
                    i += 2;
                    if (ucSkip > 0) {
                        --ucSkip;
                        continue;
                    }
                    emit(g, latin1(static_cast<unsigned char>(v)));
                }
                continue;
            }
            if (!std::isalpha(static_cast<unsigned char>(n))) {
                ++i;
                if (n == '~') emit(g, 0xA0);
                continue;
            }
            std::string word;
            while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) word += s[i++];
            std::optional<long> param;
            if (i < s.size() && (s[i] == '-' || std::isdigit(static_cast<unsigned char>(s[i])))) {
                std::size_t start = i;
                ++i;
                while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
                param = std::strtol(s.substr(start, i - start).c_str(), nullptr, 10);
            }
            // One space belongs to the control word and is swallowed; a second one is text. This
            // lets a run written after \cf0 begin with a space of its own.
            if (i < s.size() && s[i] == ' ') ++i;
            control(stack, word, param, ucSkip);
        }
        return result;
    }

    void control(std::vector<Group>& stack, const std::string& w, std::optional<long> p, int& ucSkip) {
        Group& g = stack.back();
        // These words are tested before the group's mode, so they can change it from any mode. The
        // formatting words further down are reached in mode 0 alone.
        if (w == "fonttbl")
            g.skip = 2;
        else if (w == "colortbl")
            g.skip = 3;
        else if (w == "info" || w == "stylesheet" || w == "pict" || w == "header" || w == "footer")
            g.skip = 1;
        else if (g.skip == 2) {
            if (w == "f" && p) fontIndex = *p;
        } else if (g.skip == 3) {
            if (!p) return;
            colorTouched = true;
            if (w == "red")
                (*pendingColor)[0] = static_cast<uint8_t>(*p);
            else if (w == "green")
                (*pendingColor)[1] = static_cast<uint8_t>(*p);
            else if (w == "blue")
                (*pendingColor)[2] = static_cast<uint8_t>(*p);
        } else if (g.skip) {
            return;
        } else if (w == "plain") {
            g.attributes = TextAttributes{};
            g.font = -1;
        } else if (w == "f")
            g.font = p.value_or(0);
        else if (w == "fs")
            g.attributes.fontSize = static_cast<double>(p.value_or(24)) / 2.0;
        else if (w == "cf") {
            // Entry 0 and numbers outside the table mean no colour.
            long idx = p.value_or(0);
            g.attributes.foregroundColor = idx > 0 && static_cast<std::size_t>(idx) < colors.size()
                                               ? colors[static_cast<std::size_t>(idx)]
                                               : std::nullopt;
        } else if (w == "par" || w == "line")
            emit(g, '\n');
        else if (w == "tab")
            emit(g, '\t');
        else if (w == "uc")
            g.uc = static_cast<int>(p.value_or(1));
        else if (w == "u" && p) {
            // Undoes the signed form: -10179 becomes 55357, which is 0xD83D. A first half is held
            // back and emitted together with the second as one character.
            long v = *p < 0 ? *p + 65536 : *p;
            char16_t unit = static_cast<char16_t>(v);
            if (unit >= 0xD800 && unit < 0xDC00)
                highSurrogate = unit;
            else if (unit >= 0xDC00 && unit < 0xE000 && highSurrogate) {
                emit(g, 0x10000 + ((static_cast<char32_t>(highSurrogate) - 0xD800) << 10) + (unit - 0xDC00));
                highSurrogate = 0;
            } else
                emit(g, unit);
            // Set for a held first half too, since each half carries its own substitute.
            ucSkip = g.uc;
        }
    }
};

}  // namespace

std::optional<AttributedString> AttributedString::fromRTF(const std::string& rtf) {
    Reader r{rtf};
    return r.parse();
}
