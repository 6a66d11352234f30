#include "platform/PlistBudget.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace platform::plist {

namespace {

constexpr size_t kTrailerBytes = 32;

uint64_t bigEndian(std::string_view bytes, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

bool validWidth(size_t width) { return width == 1 || width == 2 || width == 4 || width == 8; }

// Adds without wrapping: anything past the limit stays past it.
uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// One object of a binary list: what it costs itself, and the objects it refers to.
struct BinaryObject {
    uint64_t bytes = 0;
    std::vector<uint64_t> children;
};

// Follows a "bplist00" file from its top object through every reference,
// each object read once: the deepest path and the expanded size come from
// the objects' own figures, so the walk costs what the file is long.
class BinaryCheck {
public:
    BinaryCheck(std::string_view bytes, const Budget& budget) : bytes_(bytes), budget_(budget) {}

    std::optional<std::string> run() {
        if (bytes_.size() < 8 + 1 + kTrailerBytes || bytes_.substr(0, 8) != "bplist00")
            return "not a binary property list of version 00";
        size_t t = bytes_.size() - kTrailerBytes;
        offsetWidth_ = static_cast<uint8_t>(bytes_[t + 6]);
        refWidth_ = static_cast<uint8_t>(bytes_[t + 7]);
        uint64_t count = bigEndian(bytes_, t + 8, 8), top = bigEndian(bytes_, t + 16, 8);
        table_ = bigEndian(bytes_, t + 24, 8);
        if (!validWidth(offsetWidth_) || !validWidth(refWidth_)) return "malformed trailer";
        if (count == 0 || top >= count) return "malformed trailer";
        if (count > budget_.objects) return fmt::format("{} objects, more than {}", count, budget_.objects);
        if (table_ < 8 || table_ > t || (t - table_) / offsetWidth_ < count) return "malformed offset table";
        count_ = count;
        state_.assign(count, State::unseen);
        height_.assign(count, 0);
        expanded_.assign(count, 0);
        if (auto why = visit(top, 1)) return why;
        // An object reached first on a short path may lie deeper on another.
        if (height_[top] > budget_.depth) return deeper();
        return std::nullopt;
    }

private:
    enum class State : uint8_t { unseen, open, done };

    std::string deeper() const { return fmt::format("nested deeper than {}", budget_.depth); }
    std::string larger() const { return fmt::format("expands to more than {} bytes", budget_.expandedBytes); }

    std::optional<std::string> visit(uint64_t index, size_t depth) {
        if (depth > budget_.depth) return deeper();
        if (state_[index] == State::open) return "an object contains itself";
        if (state_[index] == State::done) return std::nullopt;
        state_[index] = State::open;
        BinaryObject object;
        if (auto why = read(index, object)) return why;
        uint64_t expanded = add(kBudgetBytesPerObject, object.bytes);
        size_t height = 0;
        if (expanded > budget_.expandedBytes) return larger();
        for (uint64_t child : object.children) {
            if (child >= count_) return "a reference past the last object";
            if (auto why = visit(child, depth + 1)) return why;
            height = std::max(height, height_[child]);
            expanded = add(expanded, expanded_[child]);
            if (expanded > budget_.expandedBytes) return larger();
        }
        height_[index] = height + 1;
        expanded_[index] = expanded;
        state_[index] = State::done;
        return std::nullopt;
    }

    // The object's size and references, every byte of it inside the object area.
    std::optional<std::string> read(uint64_t index, BinaryObject& o) {
        uint64_t at = bigEndian(bytes_, table_ + index * offsetWidth_, offsetWidth_);
        if (at < 8 || at >= table_) return "an offset outside the objects";
        uint8_t marker = static_cast<uint8_t>(bytes_[at]);
        uint8_t kind = marker >> 4, low = marker & 0x0F;
        uint64_t pos = at + 1, end = table_;
        auto need = [&](uint64_t n) { return n <= end - pos; };
        // The count of a data, text or container object: in the marker, or an integer after it.
        uint64_t count = low;
        bool counted = kind == 0x4 || kind == 0x5 || kind == 0x6 || kind == 0xA || kind == 0xC || kind == 0xD;
        if (counted && low == 0x0F) {
            if (!need(1)) return "an object runs past the objects";
            uint8_t intMarker = static_cast<uint8_t>(bytes_[pos++]);
            size_t width = size_t(1) << (intMarker & 0x0F);
            if ((intMarker >> 4) != 0x1 || width > 8 || !need(width)) return "a malformed object count";
            count = bigEndian(bytes_, pos, width);
            pos += width;
        }
        switch (kind) {
        case 0x0:
            if (low != 0x0 && low != 0x8 && low != 0x9 && low != 0xF) return "an unknown object type";
            return std::nullopt;
        case 0x1:
            if (low > 4 || !need(size_t(1) << low)) return "a malformed integer";
            return std::nullopt;
        case 0x2:
            if ((low != 2 && low != 3) || !need(size_t(1) << low)) return "a malformed real";
            return std::nullopt;
        case 0x3:
            if (low != 3 || !need(8)) return "a malformed date";
            return std::nullopt;
        case 0x4:
        case 0x5:
            if (!need(count)) return "an object runs past the objects";
            o.bytes = count;
            return std::nullopt;
        case 0x6:
            // UTF-16 units become up to three bytes of UTF-8 each.
            if (count > (end - pos) / 2) return "an object runs past the objects";
            o.bytes = count * 3;
            return std::nullopt;
        case 0x8:
            if (!need(size_t(low) + 1)) return "a malformed UID";
            return std::nullopt;
        case 0xA:
        case 0xC:
        case 0xD: {
            uint64_t refs = kind == 0xD ? 2 : 1;
            if (count > (end - pos) / refWidth_ / refs) return "an object runs past the objects";
            refs *= count;
            o.children.reserve(refs);
            for (uint64_t i = 0; i < refs; ++i) o.children.push_back(bigEndian(bytes_, pos + i * refWidth_, refWidth_));
            return std::nullopt;
        }
        default: return "an unknown object type";
        }
    }

    std::string_view bytes_;
    const Budget& budget_;
    size_t offsetWidth_ = 0, refWidth_ = 0;
    uint64_t table_ = 0, count_ = 0;
    std::vector<State> state_;
    std::vector<size_t> height_;
    std::vector<uint64_t> expanded_;
};

// An XML list has no shared objects: its elements and nesting are counted as
// they stand. Declarations, comments and processing instructions are taken to
// end at their first ">", the earliest any reader could end them, so nothing
// the decoder takes for an element goes uncounted; markup this walk does not
// follow (document types with declarations, CDATA sections) is refused.
std::optional<std::string> checkXML(std::string_view bytes, const Budget& budget) {
    if (bytes.size() > budget.expandedBytes) return fmt::format("longer than {} bytes", budget.expandedBytes);
    size_t elements = 0, depth = 0;
    std::vector<bool> open;   // the elements not yet closed: true for the <plist> wrapper
    size_t pos = 0;
    while ((pos = bytes.find('<', pos)) != std::string_view::npos) {
        std::string_view rest = bytes.substr(pos);
        size_t close = rest.find('>');
        if (close == std::string_view::npos) return "an unterminated tag";
        std::string_view markup = rest.substr(0, close);
        pos += close + 1;
        if (markup.starts_with("<?") || markup.starts_with("<!--")) continue;
        if (markup.starts_with("<!DOCTYPE")) {
            if (markup.find('[') != std::string_view::npos) return "a document type with declarations";
        } else if (markup.starts_with("<!")) {
            return "markup the check does not follow";
        } else if (markup.starts_with("</")) {
            if (open.empty()) return "a closing tag without an opening one";
            if (!open.back()) --depth;
            open.pop_back();
        } else {
            std::string_view tag = markup.substr(1);
            std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
            // The <plist> element wraps the value and is no value itself.
            bool wrapper = name == "plist";
            if (wrapper && !open.empty()) return "a plist element inside another";
            if (!wrapper) {
                if (++elements > budget.objects) return fmt::format("more than {} elements", budget.objects);
                if (depth + 1 > budget.depth) return fmt::format("nested deeper than {}", budget.depth);
            }
            if (!tag.ends_with("/")) {
                open.push_back(wrapper);
                if (!wrapper) ++depth;
            }
        }
    }
    if (add(elements * kBudgetBytesPerObject, bytes.size()) > budget.expandedBytes)
        return fmt::format("expands to more than {} bytes", budget.expandedBytes);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> budgetExceeded(std::string_view bytes, const Budget& budget) {
    if (bytes.substr(0, 6) == "bplist") return BinaryCheck(bytes, budget).run();
    return checkXML(bytes, budget);
}

std::expected<Value, MLError> parseWithin(std::string_view bytes, const Budget& budget) {
    if (auto why = budgetExceeded(bytes, budget))
        return std::unexpected(MLError("PlistError", 2, "property list refused: " + *why));
    return parse(bytes);
}

}  // namespace platform::plist
