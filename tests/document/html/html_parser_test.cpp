// The tokenizer: events for a table of inputs, the same events whatever the
// chunking, offsets, raw PRE mode and charset conversion.

#include "document/html/html_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Writes every event as one line: "B name|attributes|/", "E name",
// "C text", "T text".
class EventLog : public HTMLParser {
  public:
    // Attributes arrive as one unparsed string, and the log keeps them as they are, so a change in
    // blanks or quotes shows up as a different event.
    void OnTagBegin(const std::string& name, const std::string& attributes,
                    bool self_closing) override {
        events.push_back("B " + name + "|" + attributes + (self_closing ? "|/" : ""));
        offsets.push_back(GetOffset());
    }
    void OnTagEnd(const std::string& name) override {
        events.push_back("E " + name);
        offsets.push_back(GetOffset());
    }
    void OnComment(std::string& text) override {
        events.push_back("C " + text);
        offsets.push_back(GetOffset());
    }
    void OnText(std::string& text) override {
        events.push_back("T " + text);
        offsets.push_back(GetOffset());
    }
    std::vector<std::string> events;
    // Filled in step with events: the offset at index i is the parser's position when event i was
    // reported.
    std::vector<int64_t> offsets;
};

// Input and the exact events expected from it. An empty list means that the input must give no
// event.
struct Case {
    const char* input;
    std::vector<std::string> events;
};

const std::vector<Case>& cases() {
    // A > inside quotes does not end a tag, and a < followed by a blank or by > yields no tag
    // event. Script content is tokenized like the rest, so the </b> in a script string is reported
    // as an end tag.
    static const std::vector<Case> kTable = {
        {"<b>x</b>", {"B b|", "T x", "E b"}},
        {"<A title=\"a > b\" href='x'>link</A>", {"B A|title=\"a > b\" href='x'", "T link", "E A"}},
        {"<br/><br /><br\n/>", {"B br||/", "B br||/", "B br||/"}},
        {"<p\nclass=x\r>a\tb", {"B p|class=x\r", "T a\tb"}},
        {"<td\tx>", {"B td\tx|"}},
        {"<!-- it's a comment -->", {"C  it's a comment "}},
        {"<!----><!--->", {"C ", "C "}},
        {"<!-- a > b -->z", {"B !--|a ", "T  b -->z"}},
        {"<![CDATA[a<b]]>", {"T a<b"}},
        {"<![CDATA[x>y]]>after", {"T x>y", "T after"}},
        {"<![CDATA[]]>", {}},
        {"<>x< a>y", {"T x", "T y"}},
        {"</b >", {"E b "}},
        {"</>t", {"T t"}},
        {"text at the end", {"T text at the end"}},
        {"a &amp; b<i>&lt;</i>", {"T a &amp; b", "B i|", "T &lt;", "E i"}},
        {"<p title='it\"s'>\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80</p>",
         {"B p|title='it\"s'", "T \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "E p"}},
        {"<script>if (a < b && c > d) x = '</b>';</script>",
         {"B script|", "T if (a ", "T  d) x = '", "E b", "T ';", "E script"}},
        {"<a href=\"x>y\nz\">q", {"B a|href=\"x>y\nz\"", "T q"}},
        {"<unclosed attr='never", {}},
        {"<!DOCTYPE html><HTML>", {"B !DOCTYPE|html", "B HTML|"}},
        {"<pre><b>x</b></pre>", {"B pre|", "B b|", "T x", "E b", "E pre"}},
    };
    return kTable;
}

// Feeds the input in pieces that end at the given offsets, which must be in ascending order. Equal
// offsets, or one at 0 or at the end, produce empty pieces, which the parser has to accept too.
std::vector<std::string> parse_chunked(const std::string& input, const std::vector<size_t>& cuts,
                                       bool raw_pre = false) {
    EventLog log;
    log.SetRawPreMode(raw_pre);
    size_t at = 0;
    for (size_t cut : cuts) {
        log.Parse(input.data() + at, static_cast<int>(cut - at));
        at = cut;
    }
    log.Parse(input.data() + at, static_cast<int>(input.size() - at));
    // Text is held back until something ends it, so without this call an input such as "text at
    // the end" would give no event.
    log.Flush();
    return log.events;
}

// The brackets keep the borders between events visible: two text events in a row cannot be
// mistaken for one longer text.
std::string show(const std::vector<std::string>& events) {
    std::string out;
    for (const auto& e : events) {
        out += "[" + e + "]";
    }
    return out;
}

}  // namespace

TEST(HTMLParser, EventsOfEachInput) {
    for (const Case& c : cases()) {
        EXPECT_EQ(show(parse_chunked(c.input, {})), show(c.events)) << c.input;
    }
}

TEST(HTMLParser, EveryChunkingGivesTheSameEvents) {
    std::mt19937 random(1);
    for (const Case& c : cases()) {
        const std::string input = c.input;
        // The reference comes from the same parser, so this test shows only that cuts make no
        // difference. Whether the events are right is checked by the test above.
        const std::string whole = show(parse_chunked(input, {}));
        // Every single cut, every pair of cuts, byte by byte, random cuts.
        for (size_t i = 0; i <= input.size(); ++i) {
            EXPECT_EQ(show(parse_chunked(input, {i})), whole) << input << " cut " << i;
            // Starting j at i includes an empty middle piece. The assertion stops at the first
            // failure, as the number of pairs grows with the square of the input length.
            for (size_t j = i; j <= input.size(); ++j) {
                ASSERT_EQ(show(parse_chunked(input, {i, j})), whole)
                    << input << " " << i << "," << j;
            }
        }
        std::vector<size_t> bytes;
        for (size_t i = 1; i < input.size(); ++i) {
            bytes.push_back(i);
        }
        EXPECT_EQ(show(parse_chunked(input, bytes)), whole) << input;
        // Raw mode gives other events inside PRE, so it needs a reference of its own.
        EXPECT_EQ(show(parse_chunked(input, bytes, true)), show(parse_chunked(input, {}, true)))
            << input;
    }
}

TEST(HTMLParser, OffsetsPointAtTheClosingByte) {
    const std::string input = "ab<b>cd</b>e";
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        EventLog log;
        log.Parse(input.data(), static_cast<int>(cut));
        log.Parse(input.data() + cut, static_cast<int>(input.size() - cut));
        // The offset counts bytes over all calls, so after both pieces it is 12 wherever the cut
        // was.
        EXPECT_EQ(log.GetOffset(), static_cast<int64_t>(input.size()));
        log.Flush();
        // "ab" ends at "<" (2), <b> at ">" (4), "cd" at "<" (7), </b> at ">"
        // (10), "e" by Flush at the end (12).
        EXPECT_EQ(log.offsets, (std::vector<int64_t>{2, 4, 7, 10, 12})) << cut;
    }
}

TEST(HTMLParser, RawPreModePassesTagsInsidePreAsText) {
    // Inside PRE, tags arrive as text with their brackets. The closing tag is found in either
    // case, and the <i> after it is a tag again.
    EXPECT_EQ(show(parse_chunked("<PRE>a<b>c</b></pre><i>", {}, true)),
              "[B PRE|][T a][T <b>][T c][T </b>][E pre][B i|]");
    EventLog log;
    log.SetRawPreMode(true);
    log.Parse("<pre>", 5);
    EXPECT_TRUE(log.IsInsidePre());
    // A comment inside PRE is still reported as a comment, not as text.
    log.Parse("<!--c--></PRE>", 14);
    EXPECT_FALSE(log.IsInsidePre());
    EXPECT_EQ(show(log.events), "[B pre|][C c][E PRE]");
}

TEST(HTMLParser, FlushResetAndCharset) {
    EventLog log;
    log.Parse("<b>tail", 7);
    // "tail" is not reported yet, because more of the same text could follow in the next call.
    EXPECT_EQ(show(log.events), "[B b|]");
    log.Flush();
    EXPECT_EQ(show(log.events), "[B b|][T tail]");

    // An unfinished tag is dropped by Flush; Reset leaves a quoted stretch.
    EventLog cut;
    cut.Parse("<a title='x", 11);
    // Without this call the open quote would take in "<i>y" as part of the attribute, and neither
    // event would come.
    cut.Reset();
    cut.Parse("<i>y", 4);
    cut.Flush();
    EXPECT_EQ(show(cut.events), "[B i|][T y]");

    EventLog latin;
    // The conversion covers texts and comments alike: the single byte E9 becomes C3 A9 in both.
    latin.SetCharset("ISO-8859-1");
    latin.Parse("<p>caf\xe9<!--\xe9-->", 15);
    latin.Flush();
    EXPECT_EQ(show(latin.events), "[B p|][T caf\xc3\xa9][C \xc3\xa9]");
    EventLog bogus;
    // With an unknown charset name the bytes are passed on unconverted instead of being lost.
    bogus.SetCharset("no-such-charset");
    bogus.Parse("x\xe9", 2);
    bogus.Flush();
    EXPECT_EQ(show(bogus.events), "[T x\xe9]");
}
