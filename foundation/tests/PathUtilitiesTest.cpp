/*
 * Exercises text helpers for shell words, percent escapes, files, numbers, regular expressions and
 * AES. The shell forms are checked twice, against fixed expected texts and by handing the words to
 * a real bash. Encoders are paired with their decoders in round trips, and the cipher is compared
 * with published answers. Bad input is part of most groups, and its result differs: some functions
 * return nothing, some the text unchanged, and a bad pattern throws.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "foundation/AES128.h"
#include "foundation/MLAppleScriptAdditions.h"
#include "foundation/MLException.h"
#include "foundation/MLPathUtilities.h"
#include "foundation/MLRegex.h"
#include "tests/support/TestSupport.h"

using namespace MLPathUtilities;

namespace {

// Every character that the bare-word escape treats specially.
const std::string kSpecials(kUnQuotedShellCharacters);

// What a real bash makes of `word` as one argument of printf, run in `dir`
// (which holds files that a stray glob, brace or tilde expansion would find).
std::string throughBash(const std::string& word, const mltest::fs::path& dir) {
    // The word goes into the command as it is, so bash parses it. printf repeats its format for
    // further arguments, so a word that falls apart loses its blanks: a bare "x y" would come back
    // as "xy" and fail the comparison.
    auto r = mltest::run({"/bin/bash", "-c", "cd " + dir.string() + " && printf '%s' " + word});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The files give expansions something to find. With a1, a2 and ab in the folder, an unescaped a*
// would print "a1a2ab" where bash otherwise leaves a pattern without matches as it stands.
struct GlobDir {
    mltest::TempDir dir{"mlpathutil"};
    GlobDir() {
        for (const char* n : {"a1", "a2", "ab", "b", "~", "x y"}) mltest::writeFile(dir / n, "");
    }
};

}  // namespace

TEST(PathUtilities, UnQuotedSetHoldsShellAndGlobCharacters) {
    // The size and the loop belong together: 25 different characters are looked up, so the set
    // holds exactly these and none twice.
    EXPECT_EQ(kSpecials.size(), 25u);
    for (char c : std::string("%!|&;<>()$`'\"\t\n \\#*?[]{}~")) EXPECT_NE(kSpecials.find(c), std::string::npos) << c;
}

TEST(PathUtilities, BareWordEscapeOfEverySpecialCharacterRoundTrips) {
    for (char c : kSpecials) {
        // The character stands alone, between letters and doubled at the start. For an asterisk
        // the second text a*b must become a\*b, and the third, **z, must become \*\*z.
        for (std::string text : {std::string(1, c), "a" + std::string(1, c) + "b", std::string(2, c) + "z"}) {
            std::string escaped = stringByEscapingAsUnQuotedCharacters(text);
            std::string expected;
            for (char t : text) {
                if (t == c) expected += '\\';
                expected += t;
            }
            EXPECT_EQ(escaped, expected) << "char " << int(c);
            EXPECT_EQ(stringByRemovingUnQuotedEscapes(escaped), text) << "char " << int(c);
        }
    }
}

TEST(PathUtilities, BareWordEscapeExamples) {
    EXPECT_EQ(stringByEscapingAsUnQuotedCharacters("My Disk (2)"), "My\\ Disk\\ \\(2\\)");
    EXPECT_EQ(stringByEscapingAsUnQuotedCharacters("#1"), "\\#1");
    // Glob characters are escaped too, so a name never expands to other names.
    EXPECT_EQ(stringByEscapingAsUnQuotedCharacters("*.log"), "\\*.log");
    // Bytes of non-ASCII characters are not escaped.
    EXPECT_EQ(stringByEscapingAsUnQuotedCharacters("Übersicht-é"), "Übersicht-é");
    // An empty text stays empty, and a bare empty word is no argument at all in a shell. The
    // quoted forms below give a pair of quotes instead.
    EXPECT_EQ(stringByEscapingAsUnQuotedCharacters(""), "");
}

TEST(PathUtilities, RemovingBareWordEscapes) {
    // A backslash is removed only before a character of the special set. Reading goes from left to
    // right and a removed pair is not looked at again: three backslashes and a blank give one
    // backslash and a blank.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\\a", "\\a"},      // a backslash before a letter stays, with the letter
        {"end\\", "end\\"},  // a backslash at the end stays
        {"\\\\", "\\"},
        {"\\\\\\ x", "\\ x"},
        {"a\\ b\\(c\\)", "a b(c)"},
        {"\\\xc3\x9c", "\\\xc3\x9c"},  // a backslash before a non-ASCII byte stays
        {"\\*\\?\\[\\]\\{\\}\\~", "*?[]{}~"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(stringByRemovingUnQuotedEscapes(c.in), c.out) << c.in;
}

TEST(PathUtilities, BareWordEscapeIsOneLiteralWordInBash) {
    GlobDir g;
    // A line feed cannot travel in a bare word (backslash-newline is a line
    // continuation); texts with control characters are refused before they reach
    // a shell, so they are left out here.
    std::string all;
    for (char c : kSpecials)
        if (c != '\n') all += c;
    // Texts that bash would otherwise expand or split: patterns, braces, tilde, variables, command
    // substitution, quotes and tabs.
    for (std::string text :
         {all, std::string("a*"), std::string("a?"), std::string("[ab]*"), std::string("{a1,b}"), std::string("~"),
          std::string("~/x"), std::string("x y"), std::string("$HOME"), std::string("$(echo hi)"), std::string("`id`"),
          std::string("Ü é"), std::string("it's"), std::string("a\tb")}) {
        EXPECT_EQ(throughBash(stringByEscapingAsUnQuotedCharacters(text), g.dir.path()), text) << text;
    }
}

// Inside single quotes nothing can be escaped, so each apostrophe ends the quoting, adds an
// escaped apostrophe and opens the quotes again.
TEST(PathUtilities, SingleQuotedForm) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"it's", "'it'\\''s'"},
        {"'quoted'", "''\\''quoted'\\'''"},  // quotes the text has are text
        {"'", "''\\'''"},                    // a lone apostrophe
        {"", "''"},                          // the empty word, never nothing
        {"''", "''\\'''\\'''"},
        {"a''b", "'a'\\'''\\''b'"},
        {"'a", "''\\''a'"},
        {"My Disk", "'My Disk'"},
    };
    for (const auto& c : cases) EXPECT_EQ(stringByEscapingAsSingleQuotedCharacters(c.in), c.out) << c.in;
    // Four characters become nine: three stay, the apostrophe takes four and the outer quotes two.
    EXPECT_EQ(std::string("'it'\\''s'").size(), 9u);
}

// The word is the text, one word, whether it stands alone or touches other
// text (and only there: between quotes of its own it would be bare).
TEST(PathUtilities, SingleQuotedWordIsOneWordInEveryPlace) {
    GlobDir g;
    for (std::string text : {std::string(""), std::string("'"), std::string("''"), std::string("'quoted'"),
                             std::string("it's"), std::string("$(touch x)"), std::string("`touch x`"),
                             std::string("line\nfeed"), std::string("\\(target.name)"), std::string("-rf *")}) {
        std::string w = stringByEscapingAsSingleQuotedCharacters(text);
        // Here the brackets show the word boundaries. For it's the output must be <it's><xit'sy>,
        // and a word that split would give more brackets.
        auto r =
            mltest::run({"/bin/bash", "-c", "cd " + g.dir.path().string() + " && printf '<%s>' " + w + " x" + w + "y"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "<" + text + "><x" + text + "y>") << w;
    }
    // Two of the texts would create the file x if their command substitution ran.
    EXPECT_FALSE(mltest::fs::exists(g.dir.path() / "x"));
}

// Inside double quotes the quote, dollar sign, backtick and backslash get a backslash.
TEST(PathUtilities, DoubleQuotedForm) {
    EXPECT_EQ(stringByEscapingAsDoubleQuotedCharacters("a\"b$c"), "\"a\\\"b\\$c\"");
    // A pair of double quotes already around the text is taken as its quoting, not as content, so
    // it is neither escaped nor doubled. The single-quoted form treats such a pair of its own as
    // text.
    EXPECT_EQ(stringByEscapingAsDoubleQuotedCharacters("\"x y\""), "\"x y\"");
    EXPECT_EQ(stringByEscapingAsDoubleQuotedCharacters("`\\"), "\"\\`\\\\\"");
    EXPECT_EQ(stringByEscapingAsDoubleQuotedCharacters(""), "\"\"");
}

TEST(PathUtilities, QuotedFormsAreOneLiteralWordInBash) {
    GlobDir g;
    // Unlike the bare form, both quoted forms can carry a line feed, so the whole special set is
    // used here. The exclamation mark survives because bash -c does no history expansion.
    std::string all = kSpecials + "Ü\x01";
    for (std::string text : {all, std::string("it's"), std::string("'"), std::string("a*"), std::string("~"),
                             std::string("$(id)"), std::string("line\nfeed"), std::string("x y")}) {
        EXPECT_EQ(throughBash(stringByEscapingAsSingleQuotedCharacters(text), g.dir.path()), text) << text;
        EXPECT_EQ(throughBash(stringByEscapingAsDoubleQuotedCharacters(text), g.dir.path()), text) << text;
    }
}

// One pair is removed, and only if the given character stands at both ends. A lone quote is not a
// pair, and an opening guillemet does not match a closing one.
TEST(PathUtilities, SubstringWithoutQuotes) {
    EXPECT_EQ(substringWithoutQuotes("\"a\"", U'"'), "a");
    EXPECT_EQ(substringWithoutQuotes("\"\"a\"\"", U'"'), "\"a\"");  // once
    EXPECT_EQ(substringWithoutQuotes("\"", U'"'), "\"");
    EXPECT_EQ(substringWithoutQuotes("\"a", U'"'), "\"a");
    EXPECT_EQ(substringWithoutQuotes("«a»", U'«'), "«a»");
    EXPECT_EQ(substringWithoutQuotes("«a«", U'«'), "a");
}

TEST(PathUtilities, PercentEscapes) {
    // Non-ASCII characters are escaped byte by byte in UTF-8, so the one letter Ü becomes %C3%9C.
    EXPECT_EQ(stringByAddingPercentEscapes("/Volumes/My \xc3\x9c"), "/Volumes/My%20%C3%9C");
    EXPECT_EQ(stringByRemovingPercentEscapes("/Volumes/My%20%C3%9C"), "/Volumes/My \xc3\x9c");
    EXPECT_EQ(stringByAddingPercentEscapes("aZ09-_./:"), "aZ09-_./:");
    // Every character of the extra set and every other byte is escaped.
    for (char c : kExtraURLEscapeCharacters) {
        std::string e = stringByAddingPercentEscapes(std::string(1, c));
        // A percent sign and two hex digits for a single byte. The assertion is fatal because e[0]
        // is read next.
        ASSERT_EQ(e.size(), 3u) << c;
        EXPECT_EQ(e[0], '%');
        EXPECT_EQ(stringByRemovingPercentEscapes(e), std::string(1, c));
    }
    std::string every;
    // Covers the ASCII characters except NUL. The line after adds characters of three and four
    // bytes, to show that split sequences are put together again.
    for (int b = 1; b < 128; ++b) every += static_cast<char>(b);
    every += "\xe2\x80\x9c\xf0\x9f\x98\x80";
    EXPECT_EQ(stringByRemovingPercentEscapes(stringByAddingPercentEscapes(every)), every);
}

// Decoding is all or nothing. A cut-off or non-hex escape, or bytes that are not valid UTF-8 such
// as %FF%FE, returns the whole text undecoded.
TEST(PathUtilities, BrokenPercentEscapesGiveTheTextBack) {
    for (const char* t : {"50%", "a%2", "%zz", "%C3", "%FF%FE", "100%%"})
        EXPECT_EQ(stringByRemovingPercentEscapes(t), t);
    EXPECT_EQ(stringByRemovingPercentEscapes("%e2%80%9c"), "\xe2\x80\x9c");  // lower-case hex decodes
}

TEST(PathUtilities, AppendToFile) {
    mltest::TempDir d("mlappend");
    auto p = (d / "log.txt").string();
    EXPECT_TRUE(appendToFile("one\n", p, StringEncoding::UTF8));  // created when missing
    EXPECT_TRUE(appendToFile("zwei \xc3\xbc\n", p, StringEncoding::UTF8));
    EXPECT_EQ(mltest::readFile(p), "one\nzwei \xc3\xbc\n");
    // A text that the encoding cannot carry writes nothing.
    EXPECT_FALSE(appendToFile("\xc3\xbc", p, StringEncoding::ASCII));
    // In Latin-1 the same letter is the single byte FC. The file's earlier UTF-8 content is not
    // converted, and the read below also shows that the failed ASCII call added nothing.
    EXPECT_TRUE(appendToFile("\xc3\xbc", p, StringEncoding::ISOLatin1));
    EXPECT_EQ(mltest::readFile(p), "one\nzwei \xc3\xbc\n\xfc");
    // A missing file is created but a missing parent folder is not.
    EXPECT_FALSE(appendToFile("x", (d / "missing" / "f").string(), StringEncoding::UTF8));
    EXPECT_FALSE(appendToFile("x", d.path().string(), StringEncoding::UTF8));  // a folder
}

TEST(PathUtilities, NumbersLengthsAndContains) {
    // Leading white space is skipped and reading stops at the first character that is no digit. A
    // text without leading digits gives 0, which can't be told from a real zero.
    EXPECT_EQ(unsignedLongValue("  42abc"), 42ul);
    // The largest 64-bit value, which would not fit a signed conversion.
    EXPECT_EQ(unsignedLongLongValue("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(unsignedLongLongValue("\t7"), 7ull);
    EXPECT_EQ(unsignedLongLongValue("x7"), 0ull);
    // Lengths are compared in characters, not bytes, and the result is -1, 0 or 1. The contents
    // play no part: "abc" and "xyz" are equal here.
    EXPECT_EQ(lengthCompare("abc", "xyz"), 0);
    EXPECT_EQ(lengthCompare("ab", "xyz"), -1);
    EXPECT_EQ(lengthCompare("\xc3\x9c\xc3\x9c", "abc"), -1);  // two characters, four bytes
    EXPECT_EQ(lengthCompare("abcd", "xyz"), 1);
    // With nothing to search for, the answer is no.
    EXPECT_FALSE(containsString("Volumes", std::nullopt));
    EXPECT_TRUE(containsString("Volumes", "lum"));
    EXPECT_FALSE(containsString("Volumes", "LUM"));
}

TEST(PathUtilities, ModificationDates) {
    mltest::TempDir d("mlmdate");
    auto older = (d / "older").string(), newer = (d / "newer").string();
    mltest::writeFile(older, "");
    mltest::writeFile(newer, "");
    // The first entry is the access time, left alone by UTIME_OMIT, and the second sets the
    // modification time. The fixed time lies well before the one the other file just got, so the
    // order needs no waiting.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, older.c_str(), times, 0), 0);
    auto date = pathModificationDate(older);
    ASSERT_TRUE(date);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(date->time_since_epoch()).count(), 1000000000);
    EXPECT_FALSE(pathModificationDate((d / "none").string()));
    EXPECT_EQ(pathModificationDateCompare(older, newer), -1);
    EXPECT_EQ(pathModificationDateCompare(newer, older), 1);
    EXPECT_EQ(pathModificationDateCompare(older, older), 0);
}

TEST(PathUtilities, FileSystemReferences) {
    mltest::TempDir d("mlfsref");
    mltest::writeFile(d / "f", "");
    // Two spellings of one path must give equal references, so a reference stands for the file and
    // not for the text of its path.
    auto a = fsRef((d / "f").string()), b = fsRef((d / "." / "f").string());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *fsRef(d.path().string()));
    EXPECT_FALSE(fsRef((d / "none").string()));
    // The length is passed explicitly and the bytes include one that is invalid in UTF-8. They
    // must come back unchanged, as file names on Linux need not be valid text.
    std::string raw("name\xff\x01", 6);
    EXPECT_EQ(stringWithFileSystemRepresentation(raw.data(), raw.size()), raw);
}

TEST(PathUtilities, IndexOfCaseInsensitiveString) {
    EXPECT_EQ(indexOfCaseInsensitiveString({"disk", "Volume"}, "VOLUME"), 1);
    // With two matches the first index wins.
    EXPECT_EQ(indexOfCaseInsensitiveString({"disk", "Volume", "volume"}, "volume"), 1);
    EXPECT_EQ(indexOfCaseInsensitiveString({"disk"}, "volume"), MLNotFound);
    EXPECT_EQ(indexOfCaseInsensitiveString({}, "x"), MLNotFound);
    EXPECT_EQ(indexOfCaseInsensitiveString({"x",
                                            "\xc3\x9c"
                                            "BER"},
                                           "\xc3\xbc"
                                           "ber"),
              1);  // beyond ASCII
    EXPECT_EQ(MLNotFound, 9223372036854775807LL);
}

TEST(Regex, CapturesOfTheFirstMatch) {
    struct Case {
        const char* pattern;
        const char* subject;
        // No match at all is nullopt. A match lists the whole match first and then the groups, and
        // a group that took no part is an empty string, like one that matched nothing: (a)|(b) on
        // "b" gives "b", "", "b".
        std::optional<std::vector<std::string>> captures;
    } cases[] = {
        {"(a)|(b)", "b", std::vector<std::string>{"b", "", "b"}},
        {"(a)|(b)", "xyz", std::nullopt},
        {"^disk([0-9]+)s([0-9]+)$", "disk12s3", std::vector<std::string>{"disk12s3", "12", "3"}},
        {"([0-9]+)", "a1b22", std::vector<std::string>{"1", "1"}},
        {"x", "xx", std::vector<std::string>{"x"}},
        {"Name: (.*)",
         "Name: \xc3\x9c"
         "ber",
         std::vector<std::string>{"Name: \xc3\x9c"
                                  "ber",
                                  "\xc3\x9c"
                                  "ber"}},
        {"(a*)(b)", "b", std::vector<std::string>{"b", "", "b"}},
    };
    for (const auto& c : cases) {
        // The class and the free function must agree on each case.
        EXPECT_EQ(MLRegex(c.pattern).capturedSubstringsOfString(c.subject), c.captures) << c.pattern;
        EXPECT_EQ(substringsCapturedByPattern(c.subject, c.pattern), c.captures) << c.pattern;
    }
}

TEST(Regex, OptionsAddToExtendedSyntax) {
    // The options given are added to the extended syntax and don't replace it. REG_NEWLINE lets ^
    // and $ match at line ends, so b is found on the second line.
    EXPECT_FALSE(MLRegex("^VOLUME$").capturedSubstringsOfString("volume"));
    EXPECT_EQ(MLRegex("^VOLUME$", REG_ICASE).capturedSubstringsOfString("volume"), std::vector<std::string>{"volume"});
    EXPECT_EQ(substringsCapturedByPattern("a\nb", "^b$", REG_NEWLINE), std::vector<std::string>{"b"});
    // Extended syntax: + and unescaped groups work without backslashes.
    EXPECT_EQ(MLRegex::regexWithPattern("a+")->capturedSubstringsOfString("caaat"), std::vector<std::string>{"aaa"});
}

TEST(Regex, BadPatternRaisesNamedException) {
    try {
        MLRegex r("(unclosed");
        FAIL() << "compiled";
    } catch (const MLException& e) {
        EXPECT_EQ(e.name(), "MLRegexException");
        EXPECT_TRUE(e.reason().starts_with("Could not compile regex \u201c(unclosed\u201d: ")) << e.reason();
        // The regex library's own message follows the prefix. Its wording varies between systems,
        // so only its presence is checked.
        EXPECT_GT(e.reason().size(), std::string("Could not compile regex \u201c(unclosed\u201d: ").size());
    }
    EXPECT_THROW(substringsCapturedByPattern("x", "[z"), MLException);
}

// Odd length or a character that is no hex digit fails as a whole, and the valid first byte of
// "00g0" is not kept. The optional form tells this apart from empty input, while
// dataWithHexString() gives empty data for both.
TEST(Hex, OptionalDataWithHexString) {
    EXPECT_EQ(AES128::optionalDataWithHexString("0aFF"), (AES128::Data{0x0A, 0xFF}));
    EXPECT_FALSE(AES128::optionalDataWithHexString("0aF"));
    EXPECT_EQ(AES128::optionalDataWithHexString(""), AES128::Data{});
    EXPECT_FALSE(AES128::optionalDataWithHexString("zz"));
    EXPECT_FALSE(AES128::optionalDataWithHexString("00g0"));
    EXPECT_EQ(AES128::dataWithHexString("00g0"), AES128::Data{});
    EXPECT_EQ(AES128::dataWithHexString("deadBEEF"), (AES128::Data{0xDE, 0xAD, 0xBE, 0xEF}));
}

namespace {
AES128::Data hex(const char* h) { return AES128::dataWithHexString(h); }
}  // namespace

// Known answers from the published AES test vectors (FIPS-197 and SP 800-38A);
// the last block is the PKCS#7 padding block, checked by decrypting it back.
TEST(AES, KnownAnswers) {
    // The key length selects the cipher: the last case has 32 bytes and so uses AES-256, the
    // others have 16.
    struct Case {
        const char* key;
        const char* iv;  // nullptr: ECB
        const char* plain;
        const char* cipherPrefix;  // the cipher text of the whole blocks
    } cases[] = {
        {"009e604a6e419cd6a010ed980eea3d8a", nullptr, "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"2b7e151628aed2a6abf7158809cf4f3c", nullptr, "6bc1bee22e409f96e93d7e117393172a",
         "3ad77bb40d7a3660a89ecaf32466ef97"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "009e604a6e419cd6a010ed980eea3d8a",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
        {"009e604a6e419cd6a010ed980eea3d8a101112131415161718191a1b1c1d1e1f", nullptr,
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& c : cases) {
        AES128::Data key = hex(c.key), plain = hex(c.plain), ivData;
        // A null pointer, not an empty IV, selects ECB, so the data is handed over only when the
        // case has one.
        if (c.iv) ivData = hex(c.iv);
        const AES128::Data* iv = c.iv ? &ivData : nullptr;
        auto enc = AES128::AES128Operation(AES128::Encrypt, plain, key, iv);
        ASSERT_TRUE(enc) << c.key;
        // Both plain texts fill their blocks exactly, yet padding is always added: 16 bytes become
        // 32 and 32 become 48.
        ASSERT_EQ(enc->size(), plain.size() + 16);  // one whole block of padding
        // Cuts off the padding block, for which the table holds no expected value.
        AES128::Data prefix(enc->begin(), enc->begin() + static_cast<long>(plain.size()));
        EXPECT_EQ(prefix, hex(c.cipherPrefix)) << c.key;
        EXPECT_EQ(AES128::AES128DecryptedDataWithKey(*enc, key, iv), plain);
    }
}

TEST(AES, PaddingAndFailures) {
    AES128::Data key = hex("2b7e151628aed2a6abf7158809cf4f3c"), iv = hex("009e604a6e419cd6a010ed980eea3d8a");
    // PKCS#7 in ECB: "hello" encrypts as the block "hello" followed by eleven 0x0b,
    // and a whole block gains a block of sixteen 0x10.
    AES128::Data text = {'h', 'e', 'l', 'l', 'o'};
    AES128::Data padded = text;
    // Five bytes of text leave eleven to fill, and the padding byte is that count, 0x0b.
    padded.resize(16, 0x0b);
    auto enc = AES128::AES128Operation(AES128::Encrypt, text, key, nullptr);
    auto encPadded = AES128::AES128Operation(AES128::Encrypt, padded, key, nullptr);
    ASSERT_TRUE(enc && encPadded);
    ASSERT_EQ(enc->size(), 16u);
    // Compares the first block only, since the text padded by hand has gained a second one.
    EXPECT_TRUE(std::equal(enc->begin(), enc->end(), encPadded->begin()));
    auto encFull = AES128::AES128Operation(AES128::Encrypt, AES128::Data(16, 0x10), key, nullptr);
    ASSERT_TRUE(encFull);
    // ECB encrypts equal blocks equally, so the added padding block must look like the first block
    // of a text made of sixteen 0x10 bytes.
    EXPECT_TRUE(std::equal(encPadded->begin() + 16, encPadded->end(), encFull->begin()));

    auto cbc = AES128::AES128Operation(AES128::Encrypt, text, key, &iv);
    ASSERT_TRUE(cbc);
    EXPECT_EQ(AES128::AES128DecryptedDataWithKey(*cbc, key, &iv), text);
    EXPECT_NE(*cbc, *enc);
    // Truncated cipher text, bad key or IV length, unknown operation: nothing.
    EXPECT_FALSE(AES128::AES128DecryptedDataWithKey(AES128::Data(cbc->begin(), cbc->begin() + 15), key, &iv));
    EXPECT_FALSE(AES128::AES128Operation(AES128::Encrypt, text, hex("0011"), nullptr));
    AES128::Data shortIV = hex("0001");
    EXPECT_FALSE(AES128::AES128Operation(AES128::Encrypt, text, key, &shortIV));
    EXPECT_FALSE(AES128::AES128Operation(7, text, key, nullptr));
    // Even an empty text encrypts to one block of padding, so empty cipher text can't be valid.
    EXPECT_FALSE(AES128::AES128DecryptedDataWithKey({}, key, nullptr));
}

TEST(AES, DecryptedStringFromBase64) {
    // "hello" encrypted under the SP 800-38A key and IV, as openssl(1) makes it.
    auto r = mltest::run({"openssl", "enc", "-aes-128-cbc", "-K", "2b7e151628aed2a6abf7158809cf4f3c", "-iv",
                          "009e604a6e419cd6a010ed980eea3d8a", "-base64", "-A"},
                         std::string("token \xc3\x9c"));
    // Without a working openssl tool there is nothing to decrypt, so the test is skipped and does
    // not fail.
    if (r.status != 0) GTEST_SKIP() << "openssl tool not available";
    std::string b64 = r.out;
    // Characters outside the alphabet (line breaks, blanks) are ignored.
    std::string broken = b64.substr(0, 4) + "\n " + b64.substr(4);
    EXPECT_EQ(
        decryptedStringUsingAES128Key(broken, "2b7e151628aed2a6abf7158809cf4f3c", "009e604a6e419cd6a010ed980eea3d8a"),
        "token \xc3\x9c");
    // A different key gives no result instead of garbage text. Key, IV and text are fixed, so the
    // outcome is the same on each run.
    EXPECT_FALSE(
        decryptedStringUsingAES128Key(b64, "009e604a6e419cd6a010ed980eea3d8a", "009e604a6e419cd6a010ed980eea3d8a"));
    EXPECT_FALSE(decryptedStringUsingAES128Key(b64, "not hex", std::nullopt));
}

TEST(AES, Base64Decoding) {
    EXPECT_EQ(AES128::base64DecodeIgnoringUnknown("aGVsbG8="), (AES128::Data{'h', 'e', 'l', 'l', 'o'}));
    // Missing padding at the end is accepted: bG8 alone still yields two bytes.
    EXPECT_EQ(AES128::base64DecodeIgnoringUnknown("aGVs\r\nbG8"), (AES128::Data{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(AES128::base64DecodeIgnoringUnknown(""), AES128::Data{});
    // One character is left over after the first four. It carries six bits, too few for a byte, so
    // the whole text is refused.
    EXPECT_FALSE(AES128::base64DecodeIgnoringUnknown("aGVsb"));
}
