#pragma once
// Writes a binary property list ("bplist00") object by object, so that tests
// can make what no encoder makes: objects shared by many containers, cycles,
// references past the end, lying trailers.
//   BplistBuilder b;  auto s = b.add(BplistBuilder::string("x"));
//   auto top = b.add(BplistBuilder::array({s, s}));  std::string bytes = b.build(top);
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mltest {

class BplistBuilder {
public:
    static constexpr int kRefSize = 2;     // bytes of an object reference
    static constexpr int kOffsetSize = 4;  // bytes of an offset-table entry

    // The index of the object whose encoding is `bytes`.
    size_t add(std::string bytes) {
        objects_.push_back(std::move(bytes));
        return objects_.size() - 1;
    }
    // Replaces an object, e.g. to point a container at itself.
    void set(size_t index, std::string bytes) { objects_.at(index) = std::move(bytes); }

    static std::string string(const std::string& ascii) { return header(0x50, ascii.size()) + ascii; }
    static std::string data(const std::string& bytes) { return header(0x40, bytes.size()) + bytes; }
    static std::string integer(uint8_t value) { return std::string{'\x10', static_cast<char>(value)}; }
    static std::string array(const std::vector<size_t>& refs) { return header(0xA0, refs.size()) + references(refs); }
    static std::string dict(const std::vector<size_t>& keys, const std::vector<size_t>& values) {
        return header(0xD0, keys.size()) + references(keys) + references(values);
    }
    // A marker with its count: in the low nibble below 15, else as an integer object after it.
    static std::string header(uint8_t marker, size_t count) {
        if (count < 15) return std::string(1, static_cast<char>(marker | count));
        std::string h(1, static_cast<char>(marker | 0x0F));
        if (count < 0x100) return h + '\x10' + big(count, 1);
        if (count < 0x10000) return h + '\x11' + big(count, 2);
        return h + '\x12' + big(count, 4);
    }
    static std::string big(uint64_t v, int bytes) {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    }

    // The whole file with `top` as its top object.
    std::string build(size_t top) const {
        std::string out = "bplist00";
        std::vector<size_t> offsets;
        for (const auto& o : objects_) {
            offsets.push_back(out.size());
            out += o;
        }
        size_t table = out.size();
        for (size_t off : offsets) out += big(off, kOffsetSize);
        out += std::string(6, '\0');
        out += static_cast<char>(kOffsetSize);
        out += static_cast<char>(kRefSize);
        out += big(objects_.size(), 8) + big(top, 8) + big(table, 8);
        return out;
    }

private:
    static std::string references(const std::vector<size_t>& refs) {
        std::string out;
        for (size_t r : refs) out += big(r, kRefSize);
        return out;
    }
    std::vector<std::string> objects_;
};

}  // namespace mltest
