#pragma once
// Attributed text and the small subset of RTF that the run logs are kept in:
// one font table, one colour table, runs of font, size and foreground colour,
// line ends, tabs and any Unicode text. What the writer writes the reader
// reads back exactly; other RTF (from elsewhere) reads as its plain text with
// the fonts, sizes and colours of this subset, everything else ignored.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TextAttributes {
    std::string fontName;                                   // "" for none
    double fontSize = 0;                                    // points; 0 for none
    std::optional<std::array<uint8_t, 3>> foregroundColor;  // red, green, blue
    bool operator==(const TextAttributes&) const = default;
};

class AttributedString {
public:
    struct Run {
        std::size_t start = 0, length = 0;
        TextAttributes attributes;
    };

    const std::string& string() const { return text_; }
    std::size_t length() const { return text_.size(); }
    const std::vector<Run>& runs() const { return runs_; }
    // The attributes at byte `index` (none past the end).
    std::optional<TextAttributes> attributesAt(std::size_t index) const;

    void append(const std::string& text, const TextAttributes& attributes);
    // Every byte in [start, start + length) gets the attributes.
    void setAttributes(std::size_t start, std::size_t length, const TextAttributes& attributes);
    void setForegroundColor(std::size_t start, std::size_t length, std::optional<std::array<uint8_t, 3>> color);

    // RTF of the whole text.
    std::string RTFRepresentation() const;
    // None when the data is not RTF.
    static std::optional<AttributedString> fromRTF(const std::string& rtf);

    bool operator==(const AttributedString&) const;

private:
    void splitAt(std::size_t index);
    void merge();
    std::string text_;
    std::vector<Run> runs_;
};
