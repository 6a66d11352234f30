/*
 * Runs AES over whole buffers through OpenSSL and turns hexadecimal or Base64 text into bytes. The
 * length of the key picks the cipher and the presence of an IV picks the mode, so callers name
 * neither. Bad input comes back as an empty optional, except in dataWithHexString, which gives
 * empty data instead.
 */
#include "foundation/AES128.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// Returns nullptr for a key length AES does not have, which the caller turns into no result.
const EVP_CIPHER* cipherFor(std::size_t keyLength, bool cbc) {
    switch (keyLength) {
        case 16:
            return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        case 24:
            return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        case 32:
            return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
        default:
            return nullptr;
    }
}

}  // namespace

std::optional<AES128::Data> AES128::AES128Operation(int operation, const Data& data, const Data& key, const Data* iv) {
    if (operation != Encrypt && operation != Decrypt) return std::nullopt;
    // OpenSSL takes the IV as a bare pointer and reads one 16-byte block from it, so the size has
    // to be checked here.
    if (iv && iv->size() != 16) return std::nullopt;
    const EVP_CIPHER* cipher = cipherFor(key.size(), iv != nullptr);
    if (!cipher) return std::nullopt;
    // OpenSSL counts in int. The margin of 32 keeps both the cast below and the sum n1 + n2 within
    // range.
    if (data.size() > static_cast<std::size_t>(INT32_MAX) - 32) return std::nullopt;

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv ? iv->data() : nullptr,
                          operation == Encrypt ? 1 : 0) != 1)
        return std::nullopt;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 1);

    // Padding can add up to a full block: 16 bytes of plain text encrypt to 32.
    Data out(data.size() + 16);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, data.data(), static_cast<int>(data.size())) != 1)
        return std::nullopt;
    // The last block is written after the n1 bytes already produced. When decrypting, this is
    // where bad padding or a partial block makes the call fail.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

std::optional<AES128::Data> AES128::AES128DecryptedDataWithKey(const Data& data, const Data& key, const Data* iv) {
    return AES128Operation(Decrypt, data, key, iv);
}

std::optional<AES128::Data> AES128::optionalDataWithHexString(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Data out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        unsigned int value = 0;
        if (std::sscanf(pair, "%x", &value) != 1) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    return out;
}

AES128::Data AES128::dataWithHexString(std::string_view hex) { return optionalDataWithHexString(hex).value_or(Data{}); }

std::optional<AES128::Data> AES128::base64DecodeIgnoringUnknown(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    Data out;
    std::uint32_t acc = 0;
    int bits = 0, count = 0;
    // Each character adds six bits, and a byte is taken off the top once eight are waiting. "TWE="
    // gives 19, 22 and 4: after two characters 12 bits hold 77 with 4 left over, after the third
    // 10 bits hold 97 with 2 left over, and "=" ends the loop.
    for (char c : text) {
        if (c == '=') break;
        int v = value(c);
        if (v < 0) continue;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        ++count;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xFF));
        }
    }
    if (count % 4 == 1) return std::nullopt;  // six bits cannot make a byte
    return out;
}
