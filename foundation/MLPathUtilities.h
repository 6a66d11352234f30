#pragma once
// The rules by which text is escaped for the shell and un-escaped again, percent
// escaping of file URLs, and small string and file helpers. Texts are UTF-8.
// Nothing here keeps state; every function may run on any thread.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace MLPathUtilities {

// Characters that get a backslash in a bare shell word: the shell's
// metacharacters, quotes, blanks, and also the glob and expansion characters
// * ? [ ] { } ~ so that a name never expands to other names.
inline constexpr std::string_view kUnQuotedShellCharacters = "%!|&;<>()$`'\"\t\n \\#*?[]{}~";
// Characters that get a backslash inside double quotes.
inline constexpr std::string_view kDoubleQuotedShellCharacters = "$`\"\\";
// Characters escaped in URLs beyond those RFC 2396 does not allow.
inline constexpr std::string_view kExtraURLEscapeCharacters = "$+!'?;&@=#%><{}[]\"~`^\\|*,()";

// A backslash before every byte of `set` (the sets are plain ASCII).
std::string stringByEscapingCharacters(std::string_view text, std::string_view set);
// The text without one enclosing pair of `quote`, or unchanged.
std::string substringWithoutQuotes(std::string_view text, char32_t quote);
// The text as one bare shell word.
std::string stringByEscapingAsUnQuotedCharacters(std::string_view text);
// The text as one double-quoted shell word (an enclosing pair is replaced).
std::string stringByEscapingAsDoubleQuotedCharacters(std::string_view text);
// The text as one single-quoted shell word: the text between single quotes,
// each apostrophe in it written '\'' ; an empty text gives ''. Enclosing
// apostrophes the text has are kept as text.
std::string stringByEscapingAsSingleQuotedCharacters(std::string_view text);
// The inverse of stringByEscapingAsUnQuotedCharacters.
std::string stringByRemovingUnQuotedEscapes(std::string_view text);
// Every byte but letters, digits and - _ . / : as %XX (upper-case hex).
std::string stringByAddingPercentEscapes(std::string_view text);
// Decodes every %XX; the text unchanged when an escape is broken or the result
// is not UTF-8.
std::string stringByRemovingPercentEscapes(std::string_view text);

enum class StringEncoding { UTF8, ASCII, ISOLatin1 };
// Appends the text, converted, to the file at `path` (created when missing).
// false on any failure; nothing is written when the conversion fails.
bool appendToFile(std::string_view text, const std::string& path, StringEncoding encoding);

// The unsigned decimal number at the start of the text (leading white space
// skipped); 0 when the text does not begin with one.
unsigned long unsignedLongValue(std::string_view text);
unsigned long long unsignedLongLongValue(std::string_view text);

// Ordering by length in UTF-16 units: -1 shorter, 0 equally long, 1 longer.
int lengthCompare(std::string_view text, std::string_view other);

using PathTime = std::chrono::system_clock::time_point;
// The modification date of the item at the path; none when it cannot be read.
std::optional<PathTime> pathModificationDate(const std::string& path);
// The two items' modification dates compared, earlier first: -1 when the item at
// `path` is older. An item whose date cannot be read orders as the same.
int pathModificationDateCompare(const std::string& path, const std::string& otherPath);

// true when `other` occurs in the text (literal, case-sensitive); false for none.
bool containsString(std::string_view text, std::optional<std::string_view> other);

// The reference of a file-system item: its device and inode, read without
// following a final symbolic link. Absent when the item cannot be read.
struct FSRef {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FSRef&) const = default;
};
std::optional<FSRef> fsRef(const std::string& path);

// File-system names are bytes on this system: the text is the bytes.
std::string stringWithFileSystemRepresentation(const char* bytes, std::size_t length);
std::string stringWithFileSystemRepresentation(const char* bytes);

// The receiver is Base64 (characters outside the alphabet ignored), decrypted
// with AES (PKCS#7) under the hexadecimal key and IV (CBC) or no IV (ECB), read
// as UTF-8. None when decoding or decryption fails or the result is not UTF-8.
std::optional<std::string> decryptedStringUsingAES128Key(std::string_view text, std::string_view hexKey,
                                                         std::optional<std::string_view> hexIV);

// The captured texts of the first match of a POSIX extended expression (see
// MLRegex). Throws MLException "MLRegexException" for a pattern that does not
// compile.
std::optional<std::vector<std::string>> substringsCapturedByPattern(std::string_view text, std::string_view pattern,
                                                                    int options = 0);

}  // namespace MLPathUtilities
