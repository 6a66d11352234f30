#include "platform/PlistBudget.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace platform::plist {

namespace {

using Kind = BudgetProblem::Kind;

constexpr size_t kHeaderBytes = 8;
constexpr size_t kTrailerBytes = 32;

uint64_t bigEndian(std::string_view bytes, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

bool validWidth(size_t width) { return width == 1 || width == 2 || width == 4 || width == 8; }

// Adds without wrapping: anything past the limit stays past it.
uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

BudgetProblem malformed(std::string why) { return {Kind::malformed, std::move(why)}; }

// One object of a binary list: what it costs itself, and where its references
// lie (a dictionary's keys, then its values).
struct BinaryObject {
    uint64_t bytes = 0;
    uint64_t firstReference = 0;
    uint64_t references = 0;
};

// Follows a binary list from its top object through every reference, each
// object read once: the deepest path and the expanded figures come from the
// objects' own, so the walk costs what the file is long.
class BinaryCheck {
public:
    BinaryCheck(std::string_view bytes, const Budget& budget) : bytes_(bytes), budget_(budget) {}

    std::optional<BudgetProblem> run() {
        if (budget_.strict && (bytes_.size() < kHeaderBytes + 1 + kTrailerBytes || bytes_.substr(0, 8) != "bplist00"))
            return malformed("not a binary property list of version 00");
        if (bytes_.size() < kHeaderBytes + kTrailerBytes) return malformed("shorter than its trailer");
        size_t t = bytes_.size() - kTrailerBytes;
        offsetWidth_ = static_cast<uint8_t>(bytes_[t + 6]);
        refWidth_ = static_cast<uint8_t>(bytes_[t + 7]);
        uint64_t count = bigEndian(bytes_, t + 8, 8), top = bigEndian(bytes_, t + 16, 8);
        table_ = bigEndian(bytes_, t + 24, 8);
        auto usableWidth = [&](size_t w) { return budget_.strict ? validWidth(w) : w >= 1 && w <= 8; };
        if (!usableWidth(offsetWidth_) || !usableWidth(refWidth_)) return malformed("malformed trailer");
        if (count == 0 || top >= count) return malformed("malformed trailer");
        if (count > budget_.objects)
            return BudgetProblem{Kind::tooMany, fmt::format("{} objects, more than {}", count, budget_.objects)};
        if (table_ < kHeaderBytes || table_ > t || (t - table_) / offsetWidth_ < count)
            return malformed("malformed offset table");
        count_ = count;
        state_.assign(count, State::unseen);
        height_.assign(count, 0);
        expanded_.assign(count, 0);
        objects_.assign(count, 0);
        if (auto why = visit(top, 1)) return why;
        // An object reached first on a short path may lie deeper on another.
        if (height_[top] > budget_.depth) return deeper();
        return std::nullopt;
    }

private:
    enum class State : uint8_t { unseen, open, done };

    BudgetProblem deeper() const { return {Kind::tooDeep, fmt::format("nested deeper than {}", budget_.depth)}; }
    BudgetProblem larger() const {
        return {Kind::tooLarge, fmt::format("expands to more than {} bytes", budget_.expandedBytes)};
    }
    BudgetProblem more() const {
        return {Kind::tooMany, fmt::format("expands to more than {} objects", budget_.expandedObjects)};
    }
    uint64_t reference(const BinaryObject& o, uint64_t i) const {
        return bigEndian(bytes_, o.firstReference + i * refWidth_, refWidth_);
    }

    std::optional<BudgetProblem> visit(uint64_t index, size_t depth) {
        if (depth > budget_.depth) return deeper();
        if (state_[index] == State::open) return malformed("an object contains itself");
        if (state_[index] == State::done) return std::nullopt;
        state_[index] = State::open;
        BinaryObject object;
        if (auto why = read(index, object)) return why;
        uint64_t expanded = add(kBudgetBytesPerObject, object.bytes), objects = 1;
        size_t height = 0;
        if (expanded > budget_.expandedBytes) return larger();
        for (uint64_t i = 0; i < object.references; ++i) {
            uint64_t child = reference(object, i);
            if (child >= count_) return malformed("a reference past the last object");
            if (auto why = visit(child, depth + 1)) return why;
            height = std::max(height, height_[child]);
            expanded = add(expanded, expanded_[child]);
            objects = add(objects, objects_[child]);
            if (expanded > budget_.expandedBytes) return larger();
            if (objects > budget_.expandedObjects) return more();
        }
        height_[index] = height + 1;
        expanded_[index] = expanded;
        objects_[index] = objects;
        state_[index] = State::done;
        return std::nullopt;
    }

    // The object's size and references, every byte of it inside the object
    // area. Outside a strict check a leaf that does not read as its type is
    // the decoder's to refuse: it costs what could be read of it.
    std::optional<BudgetProblem> read(uint64_t index, BinaryObject& o) {
        uint64_t at = bigEndian(bytes_, table_ + index * offsetWidth_, offsetWidth_);
        if (at < kHeaderBytes || at >= table_) return malformed("an offset outside the objects");
        uint8_t kind = static_cast<uint8_t>(bytes_[at]) >> 4;
        bool container = kind == 0xA || kind == 0xC || kind == 0xD || (kind == 0xB && !budget_.strict);
        auto problem = readAt(at, container, o);
        if (problem && !container && !budget_.strict) return std::nullopt;
        return problem;
    }

    std::optional<BudgetProblem> readAt(uint64_t at, bool container, BinaryObject& o) {
        uint8_t marker = static_cast<uint8_t>(bytes_[at]);
        uint8_t kind = marker >> 4, low = marker & 0x0F;
        uint64_t pos = at + 1, end = table_;
        auto need = [&](uint64_t n) { return n <= end - pos; };
        // The count of a data, text or container object: in the marker, or an integer after it.
        uint64_t count = low;
        bool counted = container || kind == 0x4 || kind == 0x5 || kind == 0x6;
        if (counted && low == 0x0F) {
            if (!need(1)) return malformed("an object runs past the objects");
            uint8_t intMarker = static_cast<uint8_t>(bytes_[pos++]);
            size_t width = size_t(1) << (intMarker & 0x0F);
            if ((intMarker >> 4) != 0x1 || width > 8 || !need(width)) return malformed("a malformed object count");
            count = bigEndian(bytes_, pos, width);
            pos += width;
        }
        if (container) {
            uint64_t refs = kind == 0xD ? 2 : 1;
            if (count > (end - pos) / refWidth_ / refs) return malformed("an object runs past the objects");
            o.firstReference = pos;
            o.references = refs * count;
            return std::nullopt;
        }
        switch (kind) {
            case 0x0:
                if (low != 0x0 && low != 0x8 && low != 0x9 && low != 0xF) return malformed("an unknown object type");
                return std::nullopt;
            case 0x1:
                if (low > 4 || !need(size_t(1) << low)) return malformed("a malformed integer");
                return std::nullopt;
            case 0x2:
                if ((low != 2 && low != 3) || !need(size_t(1) << low)) return malformed("a malformed real");
                return std::nullopt;
            case 0x3:
                if (low != 3 || !need(8)) return malformed("a malformed date");
                return std::nullopt;
            case 0x4:
            case 0x5:
                if (!need(count)) return malformed("an object runs past the objects");
                o.bytes = count;
                return std::nullopt;
            case 0x6:
                // UTF-16 units become up to three bytes of UTF-8 each.
                if (count > (end - pos) / 2) return malformed("an object runs past the objects");
                o.bytes = count * 3;
                return std::nullopt;
            case 0x8:
                if (!need(size_t(low) + 1)) return malformed("a malformed UID");
                return std::nullopt;
            default:
                return malformed("an unknown object type");
        }
    }

    std::string_view bytes_;
    const Budget& budget_;
    size_t offsetWidth_ = 0, refWidth_ = 0;
    uint64_t table_ = 0, count_ = 0;
    std::vector<State> state_;
    std::vector<size_t> height_;
    std::vector<uint64_t> expanded_;
    std::vector<uint64_t> objects_;
};

// An XML list has no shared objects: its elements and nesting are counted as
// they stand, every element one level inside its parent (the <plist> wrapper
// is no value and counts nothing).
//
// A strict check takes declarations, comments and processing instructions to
// end at their first ">", the earliest any reader could end them, so nothing
// the decoder takes for an element goes uncounted, and refuses markup it does
// not follow (document types with declarations, CDATA sections) and tags that
// do not pair. Otherwise comments, CDATA sections and declarations are skipped
// to their proper ends, and what the walk cannot read is left to the decoder.
std::optional<BudgetProblem> checkXML(std::string_view bytes, const Budget& budget) {
    const bool strict = budget.strict;
    if (bytes.size() > budget.expandedBytes)
        return BudgetProblem{Kind::tooLarge, fmt::format("longer than {} bytes", budget.expandedBytes)};
    const size_t objectLimit = std::min(budget.objects, budget.expandedObjects);
    size_t elements = 0, depth = 0;
    std::vector<bool> open;  // the elements not yet closed: true for the <plist> wrapper
    auto skipPast = [&](size_t from, std::string_view end) {
        size_t p = bytes.find(end, from);
        return p == std::string_view::npos ? bytes.size() : p + end.size();
    };
    size_t pos = 0;
    while ((pos = bytes.find('<', pos)) != std::string_view::npos) {
        std::string_view rest = bytes.substr(pos);
        if (!strict) {
            if (rest.starts_with("<!--")) {
                pos = skipPast(pos + 4, "-->");
                continue;
            }
            if (rest.starts_with("<![CDATA[")) {
                pos = skipPast(pos + 9, "]]>");
                continue;
            }
            if (rest.starts_with("<?")) {
                pos = skipPast(pos + 2, "?>");
                continue;
            }
        }
        size_t close = rest.find('>');
        if (close == std::string_view::npos) {
            if (strict) return malformed("an unterminated tag");
            break;
        }
        std::string_view markup = rest.substr(0, close);
        pos += close + 1;
        if (markup.starts_with("<?") || markup.starts_with("<!--")) continue;
        if (markup.starts_with("<!DOCTYPE")) {
            if (strict && markup.find('[') != std::string_view::npos)
                return BudgetProblem{Kind::notFollowed, "a document type with declarations"};
        } else if (markup.starts_with("<!")) {
            if (strict) return BudgetProblem{Kind::notFollowed, "markup the check does not follow"};
        } else if (markup.starts_with("</")) {
            if (open.empty()) {
                if (strict) return malformed("a closing tag without an opening one");
                continue;
            }
            if (!open.back()) --depth;
            open.pop_back();
        } else {
            std::string_view tag = markup.substr(1);
            std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
            bool wrapper = name == "plist";
            if (wrapper && !open.empty() && strict) return malformed("a plist element inside another");
            if (!wrapper) {
                if (++elements > objectLimit)
                    return BudgetProblem{Kind::tooMany, fmt::format("more than {} elements", objectLimit)};
                if (depth + 1 > budget.depth)
                    return BudgetProblem{Kind::tooDeep, fmt::format("nested deeper than {}", budget.depth)};
            }
            if (!tag.ends_with("/")) {
                open.push_back(wrapper);
                if (!wrapper) ++depth;
            }
        }
    }
    if (add(elements * kBudgetBytesPerObject, bytes.size()) > budget.expandedBytes)
        return BudgetProblem{Kind::tooLarge, fmt::format("expands to more than {} bytes", budget.expandedBytes)};
    return std::nullopt;
}

}  // namespace

std::optional<BudgetProblem> checkBudget(std::string_view bytes, const Budget& budget) {
    if (bytes.substr(0, 6) == "bplist") return BinaryCheck(bytes, budget).run();
    return checkXML(bytes, budget);
}

std::optional<std::string> budgetExceeded(std::string_view bytes, const Budget& budget) {
    auto problem = checkBudget(bytes, budget);
    if (!problem) return std::nullopt;
    return std::move(problem->why);
}

}  // namespace platform::plist
