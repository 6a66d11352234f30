/*
 * Compares paths component by component and not as plain text, so trailing or doubled slashes make
 * no difference and a prefix has to end at a component boundary. The tests cover the splitting
 * first, then equality and prefix under the same options.
 */
#include <gtest/gtest.h>

#include "foundation/PathComponents.h"
#include "foundation/StringCompare.h"

TEST(PathComponents, Comparisons) {
    EXPECT_EQ(pathComponents("/Volumes/A/"), (std::vector<std::string>{"/", "Volumes", "A"}));
    EXPECT_EQ(pathComponents("/"), std::vector<std::string>{"/"});
    EXPECT_EQ(pathComponents("/Volumes//A"), (std::vector<std::string>{"/", "Volumes", "A"}));
    // A path equal to the other also counts as having it as prefix. "/Volumes/AB" does not lie in
    // "/Volumes/A", because AB and A are compared as whole components. Composed and decomposed
    // letters are equal unless the search is literal.
    struct Case {
        const char* url;
        const char* other;
        unsigned options;
        bool equal, prefix;
    } cases[] = {
        {"/Volumes/A", "/Volumes/A/", 0, true, true},
        {"/Volumes/A/b", "/Volumes/A", 0, false, true},
        {"/Volumes/AB", "/Volumes/A", 0, false, false},
        {"/Volumes/A", "/Volumes/A/b", 0, false, false},
        {"/volumes/a", "/Volumes/A", CaseInsensitiveSearch, true, true},
        {"/volumes/a", "/Volumes/A", 0, false, false},
        {"/", "/", 0, true, true},
        {"/Volumes/A", "/", 0, false, true},
        {"/Volumes/\xc3\x9c", "/Volumes/U\xcc\x88", 0, true, true},  // composed and decomposed
        {"/Volumes/\xc3\x9c", "/Volumes/U\xcc\x88", LiteralSearch, false, false},
        {"/Volumes/\xc3\xbc"
         "ber/x",
         "/VOLUMES/\xc3\x9c"
         "BER",
         CaseInsensitiveSearch, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathComponentsEqual(c.url, c.other, c.options), c.equal) << c.url << " = " << c.other;
        EXPECT_EQ(hasPathComponentsPrefix(c.url, c.other, c.options), c.prefix) << c.url << " in " << c.other;
    }
}
