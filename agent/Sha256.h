#pragma once
// SHA-256 of a file's content, for the agent's check that a file is the
// bundle's own agent. Kept here rather than taken from a crypto library: the
// agent runs setuid root and links as little as it can.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mlagent {

class Sha256 {
public:
    Sha256();
    void update(const void* data, std::size_t size);
    // The digest as 64 lower-case hexadecimal digits; the object is spent.
    std::string hexDigest();

private:
    void block(const std::uint8_t* p);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t held_ = 0;
    std::uint64_t length_ = 0;
};

// The digest of what `fd` reads from its start (pread: the offset stays);
// nothing when a read fails.
std::optional<std::string> sha256OfDescriptor(int fd);

}  // namespace mlagent
