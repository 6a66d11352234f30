/*
 * Escapes text for shell words and URLs, reverses two of those escapings, and offers small helpers
 * for numbers, file dates, appending and decryption. The bare and double-quoted forms share one
 * escaping loop with different character sets, while the single-quoted form has its own rule.
 * Failures are mostly reported through the result: an absent optional, false, or the input
 * unchanged.
 */
#include "foundation/MLPathUtilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/AES128.h"
#include "foundation/MLRegex.h"
#include "foundation/Utf8.h"
#include "platform/base/Posix.h"
#include "platform/base/UniqueFd.h"

namespace MLPathUtilities {

std::string stringByEscapingCharacters(std::string_view text, std::string_view set) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        // Testing byte by byte cannot split a multi-byte UTF-8 character, because all its bytes
        // are 0x80 or above and the sets are ASCII.
        if (set.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string substringWithoutQuotes(std::string_view text, char32_t quote) {
    std::string q = Utf8::encode(quote);
    // The length test keeps a lone quote from counting as both the opening and the closing one: a
    // text of just one quote is returned unchanged, a text of two becomes empty.
    if (text.size() >= 2 * q.size() && text.starts_with(q) && text.ends_with(q))
        return std::string(text.substr(q.size(), text.size() - 2 * q.size()));
    return std::string(text);
}

std::string stringByEscapingAsUnQuotedCharacters(std::string_view text) {
    return stringByEscapingCharacters(text, kUnQuotedShellCharacters);
}

std::string stringByEscapingAsDoubleQuotedCharacters(std::string_view text) {
    // Removing an enclosing pair first keeps an already quoted text from getting escaped quotes
    // inside new ones. Quotes further in are escaped: a"b becomes "a\"b".
    std::string inner = substringWithoutQuotes(text, U'"');
    return "\"" + stringByEscapingCharacters(inner, kDoubleQuotedShellCharacters) + "\"";
}

std::string stringByEscapingAsSingleQuotedCharacters(std::string_view text) {
    // Always quotes at both ends: the word stays one word whether it stands
    // alone or next to other text, and an empty text is the empty word. Quotes
    // the text has are part of it.
    std::string out = "'";
    out.reserve(text.size() + 2);
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped
        // apostrophe added, and the quoting opened again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string stringByRemovingUnQuotedEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Drops a backslash only before a character the escaping would have marked; before any
        // other, or at the end of the text, it stays. The escaped character is skipped as well, so
        // of two backslashes the second is not taken for the start of a new escape.
        if (c == '\\' && i + 1 < text.size() && kUnQuotedShellCharacters.find(text[i + 1]) != std::string_view::npos) {
            out.push_back(text[i + 1]);
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string stringByAddingPercentEscapes(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The byte must be unsigned: as a negative char, c >> 4 would index outside kHex. A space
    // (0x20) becomes %20, and é (bytes C3 A9) becomes %C3%A9.
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '/' || c == ':';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string stringByRemovingPercentEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must exist before they are read. For "a%4", i is 1 and the size 3, so the
        // whole input is returned rather than a partly decoded text.
        if (i + 2 >= text.size()) return std::string(text);
        int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::string(text);
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
    }
    // Checked only once everything is decoded, since one character may be spread over several
    // escapes: %C3 and %A9 are valid UTF-8 only together.
    if (!Utf8::isValid(out)) return std::string(text);
    return out;
}

namespace {

// Input that is not valid UTF-8 is refused for each encoding, UTF8 included. For Latin-1 a code
// point up to 0xFF becomes the byte of the same value: é gives 0xE9, while € (U+20AC) makes the
// conversion fail.
std::optional<std::string> convert(std::string_view text, StringEncoding encoding) {
    if (!Utf8::isValid(text)) return std::nullopt;
    switch (encoding) {
        case StringEncoding::UTF8:
            return std::string(text);
        case StringEncoding::ASCII:
            for (unsigned char c : text)
                if (c >= 0x80) return std::nullopt;
            return std::string(text);
        case StringEncoding::ISOLatin1: {
            std::string out;
            for (char32_t cp : Utf8::decode(text)) {
                if (cp > 0xFF) return std::nullopt;
                out.push_back(static_cast<char>(cp));
            }
            return out;
        }
    }
    return std::nullopt;
}

}  // namespace

bool appendToFile(std::string_view text, const std::string& path, StringEncoding encoding) {
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd) {
        // Creates the file without truncating, so content that another process put there in the
        // meantime survives. The outcome is not checked here because the second open for appending
        // decides.
        platform::UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        created.reset();
        fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (!fd) return false;
    }
    std::optional<std::string> bytes = convert(text, encoding);
    return bytes && platform::writeAll(fd.get(), *bytes);
}

unsigned long unsignedLongValue(std::string_view text) {
    return static_cast<unsigned long>(unsignedLongLongValue(text));
}

unsigned long long unsignedLongLongValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    unsigned long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned d = static_cast<unsigned>(text[i] - '0');
        // Tests before multiplying, as the product could already wrap around. At
        // 1844674407370955161 a next digit 5 still fits and gives the maximum, while a 6 returns
        // the maximum as saturation.
        if (value > (~0ULL - d) / 10) return ~0ULL;  // saturates like the formatted-input conversion
        value = value * 10 + d;
    }
    return value;
}

int lengthCompare(std::string_view text, std::string_view other) {
    std::size_t a = Utf8::utf16Length(text), b = Utf8::utf16Length(other);
    return a < b ? -1 : a > b ? 1 : 0;
}

std::optional<PathTime> pathModificationDate(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so the date is that of the target, whereas fsRef identifies the
    // link itself.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // The cast is needed because the system clock's ticks may be coarser than nanoseconds; any
    // finer part is cut off.
    return PathTime(std::chrono::duration_cast<PathTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

int pathModificationDateCompare(const std::string& path, const std::string& otherPath) {
    auto a = pathModificationDate(path), b = pathModificationDate(otherPath);
    if (!a || !b) return 0;
    return *a < *b ? -1 : *a > *b ? 1 : 0;
}

bool containsString(std::string_view text, std::optional<std::string_view> other) {
    if (!other) return false;
    // An empty `other` is found at position 0 and so counts as contained, even in an empty text.
    return text.find(*other) != std::string_view::npos;
}

std::optional<FSRef> fsRef(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FSRef{st.st_dev, st.st_ino};
}

std::string stringWithFileSystemRepresentation(const char* bytes, std::size_t length) {
    // Taking the length keeps NUL bytes within the text; the overload below stops at the first NUL
    // and needs a terminated string.
    return std::string(bytes, length);
}

std::string stringWithFileSystemRepresentation(const char* bytes) { return std::string(bytes); }

std::optional<std::string> decryptedStringUsingAES128Key(std::string_view text, std::string_view hexKey,
                                                         std::optional<std::string_view> hexIV) {
    AES128::Data key = AES128::dataWithHexString(hexKey);
    std::optional<AES128::Data> iv;
    if (hexIV) iv = AES128::dataWithHexString(*hexIV);
    std::optional<AES128::Data> cipher = AES128::base64DecodeIgnoringUnknown(text);
    if (!cipher) return std::nullopt;
    std::optional<AES128::Data> plain = AES128::AES128DecryptedDataWithKey(*cipher, key, iv ? &*iv : nullptr);
    if (!plain) return std::nullopt;
    std::string s(plain->begin(), plain->end());
    // Decryption with a wrong key can happen to end in valid padding, so the bytes are checked
    // before they are returned as text.
    if (!Utf8::isValid(s)) return std::nullopt;
    return s;
}

std::optional<std::vector<std::string>> substringsCapturedByPattern(std::string_view text, std::string_view pattern,
                                                                    int options) {
    // The pattern is compiled anew on each call, and a compile error leaves here as an exception,
    // not as an absent result.
    return MLRegex(pattern, options).capturedSubstringsOfString(text);
}

}  // namespace MLPathUtilities
