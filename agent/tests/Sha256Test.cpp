// The agent's own SHA-256 against the published test vectors, across the
// lengths where the padding changes blocks.
#include "agent/Sha256.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace mlagent {
namespace {

// One row of the table below. The name becomes the last part of the test's name, so it must be
// unique and hold nothing but letters, digits or underscores.
struct Vector {
    const char* name;
    std::string input;
    const char* digest;
};
// GoogleTest calls this to print a parameter; giving the name keeps a million-byte input out of
// the test output.
void PrintTo(const Vector& v, std::ostream* os) { *os << v.name; }

class Sha256Vectors : public ::testing::TestWithParam<Vector> {};

// One hasher takes the whole input in a single call, the other one byte per call, so bytes carried
// over between updates are tested as well.
TEST_P(Sha256Vectors, MatchesInOneUpdateAndByteByByte) {
    const Vector& v = GetParam();
    Sha256 whole;
    whole.update(v.input.data(), v.input.size());
    EXPECT_EQ(whole.hexDigest(), v.digest);
    Sha256 bytes;
    for (char c : v.input) bytes.update(&c, 1);
    EXPECT_EQ(bytes.hexDigest(), v.digest);
}

// Padding adds at least nine bytes to blocks of 64: 56 + 9 = 65 spills into a second block, 112 +
// 9 = 121 still fits in two, and 1000000 is exactly 15625 blocks, so its padding fills a block of
// its own.
INSTANTIATE_TEST_SUITE_P(
    Published, Sha256Vectors,
    ::testing::Values(Vector{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                      Vector{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                      Vector{"FiftySixBytes", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                      Vector{"OneHundredTwelveBytes",
                             "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
                             "mnopqrsmnopqrstnopqrstu",
                             "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
                      Vector{"AMillionAs", std::string(1000000, 'a'),
                             "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sha256Descriptor, ReadsTheFileFromItsStartWithoutMovingTheOffset) {
    mltest::TempDir dir("mlagent-sha");
    mltest::writeFile(dir / "f", "abc");
    int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char c;
    // Moves the offset to 1, so a hash taken from the current position would cover "bc" and give
    // another digest.
    ASSERT_EQ(::read(fd, &c, 1), 1);
    EXPECT_EQ(sha256OfDescriptor(fd), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1);
    ::close(fd);
}

}  // namespace
}  // namespace mlagent
