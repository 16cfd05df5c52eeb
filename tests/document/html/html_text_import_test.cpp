// The HTML reader's text and formatting import: every formatting tag, line
// ends, entities, foreign HTML and the repairs of unbalanced markup.

#include <gtest/gtest.h>

#include <string>

#include "html_reader_test_support.h"
#include "tests/document/document_test_support.h"

using doctest::LogCapture;
using doctest::show;
using htmltest::note;
using htmltest::qbd;
using htmltest::read_text;

namespace {

// What one import yields. `text` is the note's plain text; `tags` lists the formatting as
// number@offset, with the tag's value in brackets where it has one. Thus "1@1 2@2" is a tag 1
// before the second character and its end tag 2 before the third.
struct Imported {
    std::string text;
    std::string tags;
};

// The note text and tags that `markup` gives inside a note's DD of a file
// of this system (native), or as the body of a page from elsewhere read in
// plain mode (foreign).
Imported import(const std::string& markup, bool foreign = false) {
    // A fresh document per call keeps the cases independent, since the reader carries some state
    // from one note to the next within a file.
    NoteDocument doc;
    if (foreign) {
        EXPECT_EQ(read_text(doc, "<html><body>" + markup + "</body></html>", true), 0);
    } else {
        EXPECT_EQ(read_text(doc, qbd(note("N1", "T", markup))), 0);
    }
    // A wrong note count is returned as text, such as "<0 notes>". The caller's comparison then
    // fails with a readable message, and notes[0] is not touched when there is no note.
    if (doc.GetNoteCount() != 1) {
        return {"<" + std::to_string(doc.GetNoteCount()) + " notes>", ""};
    }
    const RichText& rt = doc.notes[0].rich_text;
    return {rt.GetText(), show(rt.formatting)};
}

}  // namespace

// Offsets count characters, not bytes: the two characters in the UTF-8 case take five bytes, yet
// their end tag stands at 2. In the list case each line is bullet, letter and line end, so the
// second line begins at 3 and the list ends at 6.
TEST(HtmlTextImport, EveryFormattingTagOfTheWriter) {
    struct Case {
        const char* markup;
        const char* text;
        const char* tags;
    };
    // Several rows pin what yields no tag: a line height of 100%, a P without alignment, an empty
    // B pair, a styled span holding only blanks, and a font size without a family. With a family,
    // 1.5em becomes 24 (1.5 times 16), while 12pt is dropped. A span with two styles ends them in
    // the order they began, 8 before 2. Numeric entities beyond Unicode's range, such as 1114112
    // (0x110000), or in the surrogate range become the replacement character, but &#0; stays as
    // written.
    const Case cases[] = {
        {"a<b>x</b>c", "axc", "1@1 2@2"},
        {"<i>x</i>", "x", "3@0 4@1"},
        {"<u>x</u>", "x", "5@0 6@1"},
        {"<s>x</s>", "x", "9@0 10@1"},
        {"<strong>x</strong><em>y</em>", "xy", "1@0 2@1 3@1 4@2"},
        {"<sup>x</sup><sub>y</sub>", "xy", "25@0 26@1 27@1 28@2"},
        {"<span style=\"color:#ff8000\">x</span>", "x", "7@0 8@1"},
        {"<span style=\"background-color:#00ff00\">x</span>", "x", "15@0 16@1"},
        {"<span style=\"font: Sans Bold 12\">x</span>", "x",
         "17@0[Sans Bold 12] 18@1[Sans Bold 12]"},
        {"<span style=\"line-height: 150%\">x</span>", "x", "31@0[150] 32@1[150]"},
        {"<span style=\"line-height: 100%\">x</span>", "x", ""},
        {"<p align=\"center\">x</p>", "x", "23@0 24@1"},
        {"<p align=\"right\">x</p>", "x", "21@0 22@1"},
        {"<p align=\"justify\">x</p>", "x", "29@0 30@1"},
        {"<p>x</p>", "x", ""},
        {"<UL>\n<LI>x</LI>\n<LI>y</LI>\n</UL>\n", "\xE2\x80\xA2x\n\xE2\x80\xA2y\n",
         "11@0 13@0 14@3 13@3 14@6 12@6"},
        {"a<BR>\nb<BR>\n<BR>\nc", "a\nb\n\nc", ""},
        {"a&amp;b &lt;c&gt; &quot;d&quot; e&nbsp;f &#65;&#x42; &euro;",
         "a&b <c> \"d\" e f AB \xE2\x82\xAC", ""},
        {"a&#13;b", "a\nb", ""},
        {"&#xD800;&#1114112;&#0;", "\xEF\xBF\xBD\xEF\xBF\xBD&#0;", ""},
        {"<b>\xC3\xBC\xE2\x9C\x93</b>x", "\xC3\xBC\xE2\x9C\x93x", "1@0 2@2"},
        {"  two  blanks  ", "  two  blanks  ", ""},
        {"<b></b><b>y</b>", "y", "1@0 2@1"},
        {"<h1>x</h1>y<hr>z", "x\ny\nz", ""},
        {"<span style=\"color:red\">  </span>x", "  x", ""},
        {"<span style=\"color:red; font-weight:bold\">x</span>", "x", "7@0 1@0 8@1 2@1"},
        {"<span style=\"font-family:'Times New Roman', serif; font-size:1.5em\">x</span>", "x",
         "17@0[Times New Roman, 24] 18@1[Times New Roman, 24]"},
        {"<span style=\"font-family:Arial; font-size:12pt\">x</span>", "x",
         "17@0[Arial] 18@1[Arial]"},
        {"<span style=\"font-size:12pt\">x</span>", "x", ""},
        {"<UL><LI>a<LI>b</UL>",
         "\xE2\x80\xA2"
         "a\n\xE2\x80\xA2"
         "b\n",
         "11@0 13@0 14@3 13@3 14@6 12@6"},
    };
    for (const Case& c : cases) {
        const Imported got = import(c.markup);
        EXPECT_EQ(got.text, c.text) << c.markup;
        EXPECT_EQ(got.tags, c.tags) << c.markup;
    }
}

// The same markup can give other results than in a note of the native layout: a centred P yields
// no alignment tags here, and a P ends with an empty line. Runs of blanks and line ends shrink to
// one space, except inside PRE. A lone LI gets its line tags 13 and 14 without the list tags 11
// and 12; its begin is at 5 because "text" and the added line end come first.
TEST(HtmlTextImport, ForeignHtmlFollowsPageRules) {
    struct Case {
        const char* markup;
        const char* text;
        const char* tags;
    };
    const Case cases[] = {
        {"<P>a\nb</P><P>c</P>", "a b\n\nc\n\n", ""},
        {"x   y &nbsp;z", "x y z", ""},
        {"<table><tr><td>a</td><td>b</td></tr></table>", "a\tb\t\n", ""},
        {"<pre>a\n  b</pre>", "a\n  b", ""},
        {"text<LI>x</LI>", "text\n\xE2\x80\xA2x\n", "13@5 14@8"},
        {"<div>a</div>b", "\na\nb", ""},
        {"<p align=\"center\">x</p>", "x\n\n", ""},
    };
    for (const Case& c : cases) {
        const Imported got = import(c.markup, true);
        EXPECT_EQ(got.text, c.text) << c.markup;
        EXPECT_EQ(got.tags, c.tags) << c.markup;
    }
}

TEST(HtmlTextImport, ColoursKeepTheirChannels) {
    // The capture has to exist before the read, because the message checked at the end is logged
    // while the markup is parsed.
    LogCapture log(4);
    NoteDocument doc;
    const std::string markup =
        "<font color=\"red\">x</font><span style=\"color: rgb(255, 0, 0)\">y</span>"
        "<span style=\"background:#123\">z</span>";
    ASSERT_EQ(read_text(doc, qbd(note("N1", "T", markup))), 0);
    const FmtInfoList& tags = doc.notes[0].rich_text.formatting;
    // This must stop the test on a mismatch, since the lines below pick tags by position: 0 and 1
    // are the font's pair, 2 begins the rgb() span and 4 begins the background.
    ASSERT_EQ(show(tags), "7@0 8@1 7@1 8@2 15@2 16@3");
    EXPECT_EQ(tags[0].color.red, 65535);
    EXPECT_EQ(tags[1].color.red, 65535) << "the end tag carries the colour";
    // 255 times 255 is 65025, whereas the named colour red reaches the full 65535.
    EXPECT_EQ(tags[2].color.red, 65025) << "rgb() channels are taken times 255";
    // In a three-digit colour each digit is doubled, so #123 is read as #112233, and a byte 0x11
    // widens to 0x1111.
    EXPECT_EQ(tags[4].color.red, 0x1111);
    EXPECT_EQ(tags[4].color.blue, 0x3333);
    EXPECT_TRUE(log.Contains("Close unterminated color span (font tag opened)"));
}

// Spans around the title's anchor set properties of the note, and the note_bkg division sets its
// background. Neither may leave a tag in the note's text, which is why the list is expected to be
// empty at the end.
TEST(HtmlTextImport, TitleStylesAndNoteBackground) {
    NoteDocument doc;
    const std::string html =
        "<DL>\n<DT><span style=\"color:#ff0000\"><span style=\"background-color:#00ff00\">"
        "<span style=\"font:Serif 10\"><A name=\"N1\"></A>T</span></span></span></DT>\n"
        "<DD>\n<DIV class=\"note_bkg\" style=\"background-color:#0000ff\">x</DIV>\n</DD>\n</DL>\n";
    ASSERT_EQ(read_text(doc, qbd(html)), 0);
    const NoteNode& n = doc.notes[0];
    EXPECT_TRUE(n.use_custom_text_color);
    EXPECT_EQ(n.custom_text_color.red, 65535);
    EXPECT_TRUE(n.use_custom_bkg_color);
    EXPECT_EQ(n.custom_bkg_color.green, 65535);
    EXPECT_TRUE(n.use_custom_font);
    EXPECT_EQ(n.custom_font, "Serif 10");
    EXPECT_TRUE(n.use_custom_note_bkg_color);
    EXPECT_EQ(n.custom_note_bkg_color.blue, 65535);
    EXPECT_EQ(n.title, "T");
    EXPECT_EQ(n.rich_text.GetText(), "x");
    EXPECT_TRUE(n.rich_text.formatting.IsEmpty());
}

TEST(HtmlTextImport, RepairsUnbalancedMarkup) {
    LogCapture log(4);
    NoteDocument doc;
    // An unclosed B at the end of one note: the next note's B adds nothing
    // until an end tag was read; unclosed tags go after the read.
    const std::string html =
        "<DL>\n<DT><A name=\"N1\"></A>A</DT>\n<DD>\n<b>x\n</DD>\n"
        "<DT><A name=\"N2\"></A>B</DT>\n<DD>\n<b>y</b><b>z</b></i><UL><LI>q</UL></LI>\n</DD>\n"
        "</DL>\n";
    // Unbalanced markup is not a failure: the read still answers 0, and the repairs show only in
    // the tags and the log.
    ASSERT_EQ(read_text(doc, qbd(html)), 0);
    EXPECT_EQ(show(doc.notes[0].rich_text.formatting), "") << "AutoFix dropped the open B";
    // The closing UL ends the open line first, which adds the line end after q. The text is then
    // five characters long, so 14 and 12 both stand at 5.
    EXPECT_EQ(doc.notes[1].rich_text.GetText(), "yz\xE2\x80\xA2q\n");
    // The carried-over B adds no begin tag, so its end stands alone.
    EXPECT_EQ(show(doc.notes[1].rich_text.formatting), "2@1 1@1 2@2 11@2 13@2 14@5 12@5");
    EXPECT_TRUE(log.Contains("Detected italic close tag with no opening tag before"));
    EXPECT_TRUE(log.Contains("Detected unclosed bulleted line - fixing"));
    // The LI end tag after the UL comes too late, because the repair has already closed that line.
    // It is logged and adds no tag.
    EXPECT_TRUE(log.Contains("Invalid bullet line closing tag - no matching opening tag"));
}
