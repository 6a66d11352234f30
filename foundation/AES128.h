#pragma once
// AES with PKCS#7 padding (CBC with an IV, ECB without one) and hexadecimal
// data, through OpenSSL.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

class AES128 {
public:
    AES128() = delete;

    using Data = std::vector<std::uint8_t>;

    enum Operation : int { Encrypt = 0, Decrypt = 1 };

    // The key is used whole: 16, 24 or 32 bytes select AES-128, -192 or -256; any
    // other length fails. An IV must be 16 bytes. None on any failure of the cipher.
    static std::optional<Data> AES128Operation(int operation, const Data& data, const Data& key, const Data* iv);
    static std::optional<Data> AES128DecryptedDataWithKey(const Data& data, const Data& key, const Data* iv);

    // Two hexadecimal characters per byte, each pair read with the formatted-input
    // "%x" conversion; none for an odd length or a pair without a number.
    static std::optional<Data> optionalDataWithHexString(std::string_view hex);
    // For fixed, valid texts; an invalid text gives empty data.
    static Data dataWithHexString(std::string_view hex);

    // Base64 decoding that skips every character outside the alphabet; none when the
    // remaining characters do not form whole bytes.
    static std::optional<Data> base64DecodeIgnoringUnknown(std::string_view text);
};
