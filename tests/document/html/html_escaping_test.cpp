// The tokenizer's static helpers: entities, escaping, URIs, attribute and
// style values.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "document/html/html_parser.h"
#include "tests/support/test_support.h"

namespace {

// Takes its text by value because UnescapeText rewrites the string in place; the copy lets table
// literals be passed straight in and the result compared.
std::string unescape(std::string text) {
    HTMLParser::UnescapeText(text);
    return text;
}

// EscapeText one byte at a time, as its result is defined.
std::string escape_bytewise(const std::string& text, bool keep_blanks, bool escape_apostrophe) {
    // Builds a fresh string and reads each input byte once, so the "&" of an entity just written
    // is never escaped again: "<" gives "&lt;", not "&amp;lt;".
    std::string out;
    for (char c : text) {
        if (c == '"') {
            out += "&quot;";
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == ' ' && !keep_blanks) {
            // Only the space byte 0x20 counts as a blank here, and each one of a run is replaced;
            // tabs and line ends fall through to the last branch unchanged.
            out += "&nbsp;";
        } else if (c == '\'' && escape_apostrophe) {
            out += "&apos;";
        } else {
            // Bytes from 0x80 up and NUL are copied as they are, so UTF-8 sequences, even broken
            // ones, must survive escaping.
            out += c;
        }
    }
    return out;
}

}  // namespace

TEST(HTMLParserEntities, UnescapeText) {
    // Has to exist before the loop runs, since the check after it looks for a line logged while
    // the table was being unescaped.
    qbtest::LogCapture log(4);
    // Some rows pin down the spelling, not just the number: "&#13;" gives a line feed but "&#013;"
    // a carriage return, and "&#0;" stays as text while "&#x0;" becomes U+FFFD. "&amp;lt;" ends as
    // "&lt;" because decoded output is not scanned a second time. In "&#65 and more;" the digits
    // stop at the blank and the rest up to the semicolon is dropped.
    struct {
        const char* in;
        const char* out;
    } table[] = {
        {"&#13;", "\n"},
        {"&#013;", "\r"},
        {"&#65;&#x41;", "AA"},
        {"&#X41;", "&#X41;"},
        {"&nbsp;", " "},
        {"&apos;&quot;&lt;&gt;", "'\"<>"},
        {"&amp;lt;", "&lt;"},
        {"&euro;&hearts;&thetasym;&Omega;", "\xe2\x82\xac\xe2\x99\xa5\xcf\x91\xce\xa9"},
        {"a & b", "a & b"},
        {"&;", "&;"},
        {"x&#;y", "xy"},
        {"x&#x;y", "xy"},
        {"&#xg1;", "&#xg1;"},
        {"&#0;", "&#0;"},
        {"&#abc;", "&#abc;"},
        {"&# 65;", "A"},
        {"&#65 and more;", "A"},
        {"&#x1F600;", "\xf0\x9f\x98\x80"},
        // Not Unicode scalar values: U+FFFD instead of NUL bytes or invalid UTF-8.
        {"&#x0;", "\xef\xbf\xbd"},
        {"&#xD800;", "\xef\xbf\xbd"},
        {"&#55296;", "\xef\xbf\xbd"},
        {"&#x110000;", "\xef\xbf\xbd"},
        {"&#99999999999999999999;", "\xef\xbf\xbd"},
        {"&#xffffffffffffffffffff;", "\xef\xbf\xbd"},
        {"&#-65;", "\xef\xbf\xbd"},
        // A removed reference makes the search skip the byte after it.
        {"&#;&amp;", "&amp;"},
        {"&unknown;&amp;", "&unknown;&"},
        {"&foo&amp;", "&foo&"},
        {"&divide;", "&divide;"},
        {"&NBSP;", "&NBSP;"},
    };
    for (const auto& row : table) {
        // Compared as hex so that a failure shows control bytes and the exact UTF-8 bytes
        // readably.
        EXPECT_EQ(qbtest::to_hex(unescape(row.in)), qbtest::to_hex(row.out)) << row.in;
    }
    EXPECT_TRUE(log.Contains("ERROR: Bad or unsupported HTML escape sequence: [unknown]"));
}

TEST(HTMLParserEntities, TableHas184NamesWithTheirCodePoints) {
    // The result is the ordinary space, 32, not the no-break space, 160; that is what lets blanks
    // escaped as "&nbsp;" come back as blanks.
    EXPECT_EQ(HTMLParser::LookupEntity("nbsp"), 32);
    EXPECT_EQ(HTMLParser::LookupEntity("apos"), 39);
    EXPECT_EQ(HTMLParser::LookupEntity("iexcl"), 161);
    EXPECT_EQ(HTMLParser::LookupEntity("yuml"), 255);
    EXPECT_EQ(HTMLParser::LookupEntity("OElig"), 338);
    EXPECT_EQ(HTMLParser::LookupEntity("fnof"), 402);
    EXPECT_EQ(HTMLParser::LookupEntity("sigmaf"), 962);
    EXPECT_EQ(HTMLParser::LookupEntity("euro"), 8364);
    EXPECT_EQ(HTMLParser::LookupEntity("diams"), 9830);
    EXPECT_EQ(HTMLParser::LookupEntity("divide"), -1);  // not in this table
    // Lookup is case-sensitive, and -1 marks a name that is not found.
    EXPECT_EQ(HTMLParser::LookupEntity("Amp"), -1);
}

TEST(HTMLParserEntities, UnknownEntityLinesAreBounded) {
    qbtest::LogCapture log(4);
    // One ";" after many "&": every "&" starts an unknown entity.
    std::string text(100000, '&');
    text += ";";
    // UnescapeText changes its argument, so the expected text must be kept beforehand.
    const std::string copy = text;
    HTMLParser::UnescapeText(text);
    EXPECT_EQ(text, copy);
    const std::string lines = log.Text();
    size_t count = 0;
    // Each search starts one past the previous match; starting at the match itself would find it
    // again forever.
    for (size_t at = lines.find("Bad or unsupported"); at != std::string::npos;
         at = lines.find("Bad or unsupported", at + 1)) {
        ++count;
    }
    // At least one line is required too, so the upper bound cannot be met by logging nothing.
    EXPECT_GT(count, 0u);
    EXPECT_LE(count, 8u);
}

TEST(HTMLParserEscaping, EscapeText) {
    std::string text = "a \"b\" & <c> 'd' \xc3\xa9\xff";
    std::string kept = text;
    HTMLParser::EscapeText(kept, true, false);
    EXPECT_EQ(kept, "a &quot;b&quot; &amp; &lt;c&gt; 'd' \xc3\xa9\xff");
    std::string all = text;
    HTMLParser::EscapeText(all, false, true);
    EXPECT_EQ(
        all, "a&nbsp;&quot;b&quot;&nbsp;&amp;&nbsp;&lt;c&gt;&nbsp;&apos;d&apos;&nbsp;\xc3\xa9\xff");
    // Escaping and unescaping are inverse for what the writer escapes.
    std::string back = kept;
    // Starts from the variant that kept blanks and apostrophes; the lone 0xff at the end must also
    // survive the round trip.
    HTMLParser::UnescapeText(back);
    EXPECT_EQ(back, text);
}

// The search tests several bytes at once: a special byte at every offset of
// such a group, beside bytes that differ from a special one only in the top
// bit or the lowest bits, in texts of every length around a group's size.
TEST(HTMLParserEscaping, EscapeTextMatchesByteWiseEscaping) {
    // For example, 0xa2 is the quote 0x22 with its top bit set, and "=" (0x3d) is one above "<"
    // (0x3c). The NUL is appended separately because a string built from a literal ends at the
    // first NUL.
    const std::string alphabet =
        std::string("\"&<> 'a\xa2\xa6\xbc\xbe\xa0\xa7!%=?\x7f\x80\xff") + std::string(1, '\0');
    // The fixed seed makes every run produce the same texts, so a reported round can be
    // reproduced.
    std::mt19937 random(24);
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 39, so the empty text is covered as well.
        const size_t length = random() % 40;
        // Mostly plain bytes, so that whole groups pass without a special one.
        std::string text(length, 'x');
        for (char& c : text) {
            if (random() % 4 == 0) {
                c = alphabet[random() % alphabet.size()];
            }
        }
        for (const bool keep_blanks : {true, false}) {
            for (const bool apostrophe : {true, false}) {
                std::string escaped = text;
                HTMLParser::EscapeText(escaped, keep_blanks, apostrophe);
                // An assertion, not an expectation: the first mismatch ends the test instead of
                // flooding the output over thousands of combinations.
                ASSERT_EQ(escaped, escape_bytewise(text, keep_blanks, apostrophe))
                    << "round " << round << " keep_blanks " << keep_blanks << " apostrophe "
                    << apostrophe;
            }
        }
    }
    // With a single special byte per text, a miss at one offset cannot be masked by a hit
    // elsewhere.
    for (size_t at = 0; at < 24; ++at) {
        std::string text(24, 'y');
        text[at] = '<';
        std::string escaped = text;
        HTMLParser::EscapeText(escaped, true, false);
        EXPECT_EQ(escaped, escape_bytewise(text, true, false)) << "at " << at;
    }
}

TEST(HTMLParserEscaping, Uris) {
    std::string uri = "a%20b%C3%A9";
    HTMLParser::UnescapeUri(uri);
    EXPECT_EQ(uri, "a b\xc3\xa9");
    // One bad escape leaves the whole string untouched. "%00" is well-formed hex but is refused
    // too, as it would put a NUL into the text.
    for (const char* bad : {"x%zz", "%", "nul%00byte"}) {
        std::string text = bad;
        HTMLParser::UnescapeUri(text);
        EXPECT_EQ(text, bad);
    }
    std::string plain = "a b/\xc3\xa9";
    HTMLParser::EscapeUri(plain);
    // The slash is escaped as well, so this suits a single piece of a URI, not a whole path; each
    // byte of a UTF-8 character gets its own escape.
    EXPECT_EQ(plain, "a%20b%2F%C3%A9");
}

TEST(HTMLParserAttributes, GetAttribute) {
    // An unquoted value such as title=x counts as not found, yet "a=" with nothing after it is
    // found and empty. A name matches only as a whole, so "ref" does not match inside "href". A
    // missing closing quote lets the value run to the end.
    struct {
        const char* attributes;
        const char* name;
        bool found;
        const char* value;
    } table[] = {
        {"href='a.html' title=x", "href", true, "a.html"},
        {"href='a.html' title=x", "title", false, ""},
        {"href='a.html' title=x", "ref", false, ""},
        {"xhref=\"no\" href = \"yes\"", "href", true, "yes"},
        {"title=\"it's &amp; &lt;b&gt;\"", "title", true, "it's & <b>"},
        {"a='1';b='2'", "b", true, "2"},
        {"a=\"open", "a", true, "open"},
        {"a=", "a", true, ""},
        {"a=  ", "a", true, ""},
        {"a", "a", false, ""},
        {"Href='x'", "href", false, ""},
        {"title=\"  two  \n  lines  \"", "title", true, "two\nlines"},
        {"id=\"x\"", "", false, ""},
    };
    for (const auto& row : table) {
        // The old content proves that a failed lookup empties the value rather than leaving it
        // alone.
        std::string value = "stale";
        EXPECT_EQ(HTMLParser::GetAttribute(row.attributes, row.name, value), row.found)
            << row.attributes << " / " << row.name;
        EXPECT_EQ(value, row.value) << row.attributes << " / " << row.name;
    }
}

TEST(HTMLParserAttributes, GetStyleValue) {
    // Unlike an attribute's equals sign, the colon must follow the name directly: "font-size
    // :12pt" is not found. Blanks after the colon are dropped, and "color" does not match the tail
    // of "background-color".
    struct {
        const char* style;
        const char* name;
        bool found;
        const char* value;
    } table[] = {
        {"color:red; font-size: 12pt", "font-size", true, "12pt"},
        {"color:red; font-size: 12pt", "color", true, "red"},
        {"background-color:blue", "color", false, ""},
        {"font-size :12pt", "font-size", false, ""},
        {"x;margin:", "margin", true, ""},
        {"a:&amp;", "a", true, "&amp"},  // to the next ";", not decoded
    };
    for (const auto& row : table) {
        std::string value = "stale";
        EXPECT_EQ(HTMLParser::GetStyleValue(row.style, row.name, value), row.found) << row.style;
        EXPECT_EQ(value, row.value) << row.style;
    }
    // Letters count from 10 in either case, so "c" is 10 + 2; -1 means the character is no hex
    // digit.
    EXPECT_EQ(hex_digit_value('7'), 7);
    EXPECT_EQ(hex_digit_value('c'), 12);
    EXPECT_EQ(hex_digit_value('F'), 15);
    EXPECT_EQ(hex_digit_value('g'), -1);
}
