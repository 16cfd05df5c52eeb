/*
 * Pins down how StringUtf8 treats its text: lengths, positions and slices count bytes, not
 * characters, and only ASCII letters have case. Most tests run a table of inputs with the expected
 * result, including negative counts, null pointers and empty strings. Some results are easy to
 * break in a change, such as Replace searching its own output, Format cutting long text and copies
 * ending at a zero byte.
 */
#include "foundation/string_utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(StringUtf8, SlicesCountBytes) {
    const StringUtf8 link("file://notes.qbd");
    // The prefix is 7 bytes long, and a count beyond the end is cut to what remains.
    EXPECT_EQ(link.Mid(7, 1000000).str(), "notes.qbd");
    EXPECT_EQ(StringUtf8("file://").Mid(7, 1000000).str(), "");
    EXPECT_EQ(StringUtf8("lua://x").Mid(6, 1000000).str(), "x");

    const StringUtf8 two("\xc3\xa9");  // one character, two bytes
    EXPECT_EQ(two.Length(), 2);
    EXPECT_EQ(two.Left(3).str(), two.str());
    EXPECT_EQ(two.Left(-1).str(), two.str());
    // A slice may split a character: this leaves only the first byte of the two.
    EXPECT_EQ(two.Left(1).str(), "\xc3");
    EXPECT_EQ(two.Right(1).str(), "\xa9");

    const StringUtf8 text("abcdef");
    // Negative arguments differ by method. Left(-1) gives the whole text but Right(-1) gives
    // nothing. Mid(1, -1) runs to the end, and Mid(-3, 2) starts at 0 with its count unreduced,
    // giving "ab".
    struct Case {
        StringUtf8 got;
        const char* expected;
    } cases[] = {
        {text.Left(0), ""},         {text.Left(2), "ab"}, {text.Right(2), "ef"},
        {text.Right(10), "abcdef"}, {text.Right(-1), ""}, {text.Mid(2, 3), "cde"},
        {text.Mid(4, 10), "ef"},    {text.Mid(9, 2), ""}, {text.Mid(1, -1), "bcdef"},
        {text.Mid(-3, 2), "ab"},    {text.Mid(6, 1), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.str(), c.expected);
    }
}

TEST(StringUtf8, StartsAndEndsWithWithOrWithoutCase) {
    struct Case {
        const char* text;
        const char* affix;
        bool case_sensitive;
        bool starts;
        bool ends;
    } cases[] = {
        {"FILE://C:/a.qbd", "file://", false, true, false},
        {"FILE://C:/a.qbd", "file://", true, false, false},
        {"file:/", "file://", false, false, false},  // too short
        {"a.QBD", ".qbd", false, false, true},
        {"a.QBD", ".qbd", true, false, false},
        {"abc", "", true, true, true},
        {"", "a", false, false, false},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9", true, true, true},
        {"\xc3\x89t\xc3\xa9", "\xc3\xa9", false, false, true},  // only ASCII folds
    };
    for (const Case& c : cases) {
        StringUtf8 text(c.text);
        EXPECT_EQ(text.StartsWith(c.affix, c.case_sensitive), c.starts) << c.text << " " << c.affix;
        EXPECT_EQ(text.EndsWith(c.affix, c.case_sensitive), c.ends) << c.text << " " << c.affix;
    }
    // A null prefix matches, as the empty one does.
    EXPECT_TRUE(StringUtf8("abc").StartsWith(nullptr, true));
}

TEST(StringUtf8, ComparesUnsignedBytesAndAsciiCase) {
    // As unsigned bytes 0xc3 is 195 and 'z' is 122. With signed char 0xc3 would be -61 and the
    // order would flip.
    EXPECT_EQ(StringUtf8("\xc3").Compare("z"), 1);
    EXPECT_EQ(StringUtf8("z").Compare("\xc3"), -1);
    EXPECT_EQ(StringUtf8("abc").Compare("abc"), 0);
    EXPECT_EQ(StringUtf8("ab").Compare("abc"), -1);
    EXPECT_EQ(StringUtf8("abc").Compare(nullptr), 1);

    EXPECT_EQ(StringUtf8("Hello").CompareNoCase("hELLO"), 0);
    // Holds only with case folded: as plain bytes 'a' (97) sorts after 'B' (66).
    EXPECT_LT(StringUtf8("apple").CompareNoCase("Banana"), 0);
    EXPECT_GT(StringUtf8("apple!").CompareNoCase("APPLE"), 0);
    EXPECT_NE(StringUtf8("\xc3\x89").CompareNoCase("\xc3\xa9"), 0);
}

TEST(StringUtf8, FindsSubstringOrLastByteOfASet) {
    const StringUtf8 path("a/b\\c");
    // With false the first argument is a set of bytes and the last match counts: '/' is at 1 and
    // the backslash at 3, so 3. With true it is searched for as a whole substring.
    EXPECT_EQ(path.Find("/\\", false), 3);
    EXPECT_EQ(path.Find("/b", true), 1);
    EXPECT_EQ(path.Find("", true), 0);
    EXPECT_EQ(path.Find("x", true), -1);
    // An empty set matches no byte, whereas the empty substring above is found at 0.
    EXPECT_EQ(path.Find("", false), -1);
    EXPECT_EQ(path.Find("xyz", false), -1);
    EXPECT_EQ(StringUtf8().Find("a", false), -1);
    EXPECT_EQ(path.Find("a", false), 0);
}

TEST(StringUtf8, ReplaceSearchesAgainAndAlwaysEnds) {
    // Replaced text is normally searched again: "aaaa" shrinks to "aaa", "aa" and then "a". Where
    // that could go on forever, a single pass is expected. Looking for `find` inside the
    // replacement doesn't catch each such case: "bbaa" lacks "ab", but the 'a' before it in "aab"
    // forms a new one.
    struct Case {
        const char* text;
        const char* find;
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"banana", "a", "b", "bbnbnb"},
        {"aaaa", "aa", "a", "a"},  // replaced text is searched again
        {"xaabby", "ab", "", "xy"},
        {"abc", "", "x", "abc"},
        {"abc", "b", nullptr, "ac"},
        // Cases that would never end if replaced text were searched again:
        {"banana", "a", "aa", "baanaanaa"},
        {"aab", "ab", "bbaa", "abbaa"},
        {"abab", "ab", "ab", "abab"},
        {"", "a", "b", ""},
    };
    for (const Case& c : cases) {
        StringUtf8 text(c.text);
        text.Replace(c.find, c.replacement);
        EXPECT_EQ(text.str(), c.expected) << c.text << " / " << c.find;
    }
    StringUtf8 text("abc");
    text.Replace(nullptr, "x");
    EXPECT_EQ(text.str(), "abc");
}

TEST(StringUtf8, CaseChangesOnlyAsciiLetters) {
    // The '[' directly follows 'Z' in ASCII, so it catches a letter range that is one too wide.
    StringUtf8 text("Caf\xc3\xa9 \xc3\x89t\xc3\xa9 z9[");
    text.MakeUpper();
    EXPECT_EQ(text.str(), "CAF\xc3\xa9 \xc3\x89T\xc3\xa9 Z9[");
    text.MakeLower();
    EXPECT_EQ(text.str(), "caf\xc3\xa9 \xc3\x89t\xc3\xa9 z9[");
}

TEST(StringUtf8, FormatAppendAndConcatenation) {
    StringUtf8 text("old");
    text.Format("%s-%d", "id", 42);
    EXPECT_EQ(text.str(), "id-42");
    // The result is cut to 1023 bytes, however long the formatted text would be.
    text.Format("%s", std::string(5000, 'x').c_str());
    EXPECT_EQ(text.Length(), 1023);

    text.Empty();
    text.Append("ab");
    text.Append(nullptr);
    text.Append('c');
    EXPECT_EQ(text.str(), "abc");
    EXPECT_EQ((text + "def").str(), "abcdef");
    EXPECT_EQ((text + nullptr).str(), "abc");
}

TEST(StringUtf8, CopiesStopAtAZeroByte) {
    // The explicit length keeps the zero byte and what follows it; from a plain literal the string
    // would end at "ab".
    const std::string with_zero("ab\0cd", 5);
    StringUtf8 text(with_zero);
    EXPECT_EQ(text.Length(), 5);
    StringUtf8 copy(text);
    EXPECT_EQ(copy.str(), "ab");
    StringUtf8 assigned("x");
    assigned = text;
    EXPECT_EQ(assigned.str(), "ab");
    // Concatenation also drops what follows the zero byte, so "!" comes right after "ab".
    EXPECT_EQ((text + "!").str(), "ab!");
    EXPECT_EQ(StringUtf8(static_cast<const char*>(nullptr)).Length(), 0);
}

}  // namespace
