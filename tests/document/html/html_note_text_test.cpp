// A note's content as HTML markup: where pictures, links, tags and anchors
// go, escaping and line ends, the export differences, and the markup of
// every formatting tag. Expected texts are written by hand from the layout.

#include <gtest/gtest.h>

#include <functional>

#include "document/html/html_markup.h"
#include "tests/document/html/html_test_support.h"

namespace {

using htmltest::link;
using htmltest::picture;
using htmltest::render;
using htmltest::tag;

// One row of the table below. build receives an empty note and its document, so that a row can
// also set export options, and name identifies the row when it fails.
struct TextCase {
    const char* name;
    std::function<void(NoteNode&, NoteDocument&)> build;
    const char* expected;
    bool export_mode = false;
};

// The base64 of "PNGDATA" and of "X" (no padding).
constexpr const char kPic[] = "<img title=\"\" src=\"data:image/png;base64,UE5HREFUQQ\">";
constexpr const char kPicX[] = "<img title=\"\" src=\"data:image/png;base64,WA\">";

TEST(HtmlNoteText, PlacesMarkupByPosition) {
    // Positions count characters, not bytes, and a picture takes one position like a character.
    // Rows without a final true are rendered outside export mode.
    const TextCase cases[] = {
        {"picture alone",
         [](NoteNode& n, NoteDocument&) { n.rich_text.pictures.Push(picture(0, "PNGDATA", "p")); },
         "<img title=\"p\" src=\"data:image/png;base64,UE5HREFUQQ\">"},
        {"line ends", [](NoteNode& n, NoteDocument&) { n.rich_text.SetText("a\nb\r\nc\rd"); },
         "a<BR>\nb<BR>\nc\rd"},
        {"escaping", [](NoteNode& n, NoteDocument&) { n.rich_text.SetText("q\"a&b<c>d 'e"); },
         "q&quot;a&amp;b&lt;c&gt;d 'e"},
        {"bullet line",
         [](NoteNode& n, NoteDocument&) {
             n.rich_text.SetText(
                 "\xE2\x80\xA2"
                 "ab\n");
             // The text is four characters long, the bullet being one of them, so both end tags at
             // 4 stand after the line break. The bullet itself and the break are left out, because
             // LI and its own line end replace them.
             for (const FmtInfo& t : {tag(11, 0), tag(13, 0), tag(14, 4), tag(12, 4)}) {
                 n.rich_text.formatting.Add(t);
             }
         },
         "<UL>\n<LI>ab</LI>\n</UL>\n"},
        {"bold from a picture's position",
         [](NoteNode& n, NoteDocument&) {
             n.rich_text.SetText("ab");
             n.rich_text.pictures.Push(picture(1, "X"));
             // The picture is at 1 and b at 2. Bold also starts at 1, yet it opens after the
             // image: at a shared position the picture is written first.
             n.rich_text.formatting.Add(tag(1, 1));
             n.rich_text.formatting.Add(tag(2, 3));
         },
         "a<img title=\"\" src=\"data:image/png;base64,WA\"><b>b</b>"},
        {"anchor at a picture",
         [](NoteNode& n, NoteDocument&) {
             n.rich_text.SetText("ab");
             n.rich_text.pictures.Push(picture(1, "X"));
             // The same order holds for anchors: the picture at this position comes before the
             // anchor.
             n.rich_text.anchors.Add(AnchorInfo{"n", 1}, 0);
         },
         "a<img title=\"\" src=\"data:image/png;base64,WA\"><A name=\"n\"></A>b"},
        {"link over text",
         [](NoteNode& n, NoteDocument&) {
             n.rich_text.SetText("abxyzc");
             // A link stores its start and its text, not its end. From 2 with the three characters
             // of "xyz" it closes at 5, just before c.
             n.rich_text.links.Add(link(2, "xyz", "http://x/"), 0);
         },
         "ab<A href=\"http://x/\">xyz</A>c"},
        {"link on the last picture",
         [](NoteNode& n, NoteDocument&) {
             n.rich_text.SetText("ab");
             n.rich_text.pictures.Push(picture(2, "X"));
             // An empty link text means that the link covers the picture at its position, here the
             // one at the very end of the note.
             n.rich_text.links.Add(link(2, "", "u"), 0);
         },
         "ab<A href=\"u\"><img title=\"\" src=\"data:image/png;base64,WA\"></A>"},
        {"link to a note of another document",
         [](NoteNode& n, NoteDocument&) {
             n.rich_text.SetText("go");
             // When a link has both an address and a note id, the id is appended as the fragment.
             n.rich_text.links.Add(link(0, "go", "file:///d/x.qbd", "ID2"), 0);
         },
         "<A href=\"file:///d/x.qbd#ID2\">go</A>"},
        {"tags at one position keep their order; the end comes after the link's end",
         [](NoteNode& n, NoteDocument&) {
             n.rich_text.SetText("ab");
             n.rich_text.links.Add(link(0, "ab", "u"), 0);
             // Tags at one position are written in the order in which they were added, so 4 has to
             // come before 2 here for the italics to close inside the bold.
             for (const FmtInfo& t : {tag(1, 0), tag(3, 0), tag(4, 2), tag(2, 2)}) {
                 n.rich_text.formatting.Add(t);
             }
         },
         "<A href=\"u\"><b><i>ab</A></i></b>"},
        {"tag inside text, picture and anchor beyond the end",
         [](NoteNode& n, NoteDocument&) {
             n.rich_text.SetText("abc");
             n.rich_text.formatting.Add(tag(5, 1));
             n.rich_text.formatting.Add(tag(6, 2));
             // The text ends at 3, so 9 and 40 are past the end. Pictures and anchors out there
             // are added after the last character rather than lost.
             n.rich_text.pictures.Push(picture(9, "X"));
             n.rich_text.anchors.Add(AnchorInfo{"e", 40}, 0);
         },
         "a<u>b</u>c<img title=\"\" src=\"data:image/png;base64,WA\"><A name=\"e\"></A>"},
        {"text colour",
         [](NoteNode& n, NoteDocument&) {
             n.rich_text.SetText("x");
             // Colour channels have 16 bits and the markup uses the high byte of each: 65535 gives
             // ff, 32768 gives 80 and 0 gives 00.
             n.rich_text.formatting.Add(doctest::color_tag(7, 0, 65535, 32768, 0));
             n.rich_text.formatting.Add(tag(8, 1));
         },
         "<span style=\"color:#ff8000\">x</span>"},
        {"font, natively",
         [](NoteNode& n, NoteDocument&) {
             n.rich_text.SetText("x");
             // Outside export mode the description goes into the style unchanged, apart from the
             // blank at its end. The export row further down splits the same kind of description
             // into separate properties.
             n.rich_text.formatting.Add(doctest::tag(17, 0, "Sans Bold Italic 12 "));
             n.rich_text.formatting.Add(tag(18, 1));
         },
         "<span style=\"font: Sans Bold Italic 12\">x</span>"},
        {"text indent writes nothing",
         [](NoteNode& n, NoteDocument&) {
             n.rich_text.SetText("x");
             n.rich_text.formatting.Add(tag(33, 0));
             n.rich_text.formatting.Add(tag(34, 1));
         },
         "x"},
        {"quotes in names and titles cannot end the attribute",
         [](NoteNode& n, NoteDocument&) {
             n.rich_text.SetText("ab");
             n.rich_text.anchors.Add(AnchorInfo{"x\"><b", 1}, 0);
             // The ampersand is escaped even where the address already looks escaped, so "&amp;"
             // becomes "&amp;amp;" and a browser gets back exactly the stored address.
             n.rich_text.links.Add(link(0, "a", "http://h/?q=\"&amp;"), 0);
             n.rich_text.pictures.Push(picture(2, "X", "t\"t"));
         },
         "<A href=\"http://h/?q=&quot;&amp;amp;\">a</A><A name=\"x&quot;><b\"></A>b"
         "<img title=\"t&quot;t\" src=\"data:image/png;base64,WA\">"},
        {"export: blanks at line starts, tabs",
         [](NoteNode& n, NoteDocument&) { n.rich_text.SetText("  \tword\n  x"); },
         "&nbsp;&nbsp;&nbsp;&nbsp;word<BR>\n&nbsp;&nbsp;x", true},
        {"export: a line break right after a paragraph end",
         [](NoteNode& n, NoteDocument&) {
             n.rich_text.SetText("ab\ncd");
             n.rich_text.formatting.Add(tag(19, 0));
             // The paragraph ends at 2, right where the line break stands. The closing p already
             // starts a new line, so the break is written without a BR, which would add an empty
             // line.
             n.rich_text.formatting.Add(tag(20, 2));
         },
         "<p>ab</p>\ncd", true},
        {"export: image link",
         [](NoteNode& n, NoteDocument& doc) {
             doc.export_options.image_links = true;
             n.rich_text.SetText("see pic!");
             // The ending is matched without regard to case, so ".PNG" counts as an image. The
             // image replaces the link and its text, and the anchor at 5, inside the replaced
             // text, is written after the image.
             n.rich_text.links.Add(link(4, "pic", "http://h/a.PNG"), 0);
             n.rich_text.anchors.Add(AnchorInfo{"m", 5}, 0);
         },
         "see <img alt=\"\" src=\"http://h/a.PNG\"><A name=\"m\"></A>!", true},
        {"export: fonts",
         [](NoteNode& n, NoteDocument&) {
             n.rich_text.SetText("xy");
             // Sizes are divided by 16: 12 gives 0.75em, and 10 gives 0.625, written as 0.62em.
             // Weight and style appear only when the description names them, and a family with
             // blanks in it is quoted.
             n.rich_text.formatting.Add(doctest::tag(17, 0, "Sans Bold Italic 12"));
             n.rich_text.formatting.Add(tag(18, 1));
             n.rich_text.formatting.Add(doctest::tag(17, 1, "Times New Roman 10"));
             n.rich_text.formatting.Add(tag(18, 2));
         },
         "<span style=\"font-family:Sans; font-size:0.75em; font-weight:bold; "
         "font-style:italic;\">x</span><span style=\"font-family:'Times New Roman'; "
         "font-size:0.62em;\">y</span>",
         true},
    };
    for (const TextCase& c : cases) {
        NoteDocument doc;
        NoteNode note;
        note.id = "N1";
        c.build(note, doc);
        htmltest::TestWriter writer;
        // Each tab becomes this text in export mode, so the two blanks and the tab before "word"
        // give four entities.
        writer.tab_text_ = "&nbsp;&nbsp;";
        // The mode is set on the writer and also passed to render, so that both agree for the row.
        writer.export_mode = c.export_mode;
        EXPECT_EQ(render(writer, doc, note, c.export_mode), c.expected) << c.name;
    }
}

TEST(HtmlNoteText, EveryFormattingTag) {
    struct Markup {
        // Begin types are the odd numbers and the matching end type is one higher, so a row needs
        // to name only the first.
        int begin;
        const char* open;
        const char* close;
    };
    const Markup table[] = {
        {1, "<b>", "</b>"},
        {3, "<i>", "</i>"},
        {5, "<u>", "</u>"},
        {7, "<span style=\"color:#123456\">", "</span>"},
        {9, "<s>", "</s>"},
        {11, "<UL>\n", "</UL>\n"},
        {13, "<LI>", "</LI>\n"},
        {15, "<span style=\"background-color:#123456\">", "</span>"},
        {17, "<span style=\"font: Serif 9\">", "</span>"},
        {19, "<p>", "</p>"},
        {21, "<p align=\"right\">", "</p>"},
        {23, "<p align=\"center\">", "</p>"},
        {25, "<sup>", "</sup>"},
        {27, "<sub>", "</sub>"},
        {29, "<p align=\"justify\">", "</p>"},
        {31, "<span style=\"line-height: 150%\">", "</span>"},
        {33, "", ""},
    };
    for (const Markup& m : table) {
        NoteDocument doc;
        NoteNode note;
        note.rich_text.SetText("x");
        // The tag carries a colour, a font and a value at once, and the renderer picks the field
        // that its type needs. One tag can therefore serve every row: 0x1200, 0x3400 and 0x5600
        // give #123456, and 150 gives the line height.
        FmtInfo begin = doctest::color_tag(m.begin, 0, 0x1200, 0x3400, 0x5600);
        begin.font = "Serif 9";
        begin.value = 150;
        note.rich_text.formatting.Add(begin);
        note.rich_text.formatting.Add(tag(m.begin + 1, 1));
        FormatIO_HTML writer;
        EXPECT_EQ(render(writer, doc, note), std::string(m.open) + "x" + m.close) << m.begin;
    }
}

TEST(HtmlNoteText, FontDescriptionIsTrimmedInTheDocument) {
    NoteDocument doc;
    NoteNode note;
    note.rich_text.SetText("x");
    note.rich_text.formatting.Add(doctest::tag(17, 0, "  Sans 12  "));
    note.rich_text.formatting.Add(tag(18, 1));
    FormatIO_HTML writer;
    // The returned markup is ignored on purpose. Rendering writes the trimmed font description
    // back into the note, and that side effect is what is checked.
    render(writer, doc, note);
    EXPECT_EQ(note.rich_text.formatting[0].font, "Sans 12");
}

TEST(HtmlNoteText, LinkBeyondTheTextIsLoggedAndLeftOut) {
    // The capture has to exist before the rendering, since the message is logged while the note is
    // being rendered.
    doctest::LogCapture log(2);
    NoteDocument doc;
    NoteNode note;
    note.rich_text.SetText("abc");
    // Offset 5 lies past the three characters. Unlike a picture or an anchor, such a link has no
    // text to enclose, so it is dropped and "zz" does not appear in the output.
    note.rich_text.links.Add(link(5, "zz", "http://x/", "T"), 0);
    FormatIO_HTML writer;
    EXPECT_EQ(render(writer, doc, note), "abc");
    EXPECT_NE(log.Text().find("Hyperlink not inserted, incorrect position (offset: 5, total: 3, "
                              "URI: [http://x/], ID: [T])"),
              std::string::npos);
}

TEST(HtmlNoteText, FontFamilyAndSize) {
    struct Font {
        const char* description;
        const char* family;
        const char* em;
    };
    // Style words, a comma and the size at the end are taken off to leave the family. A 0 is not
    // accepted as a size, so it stays in "Courier 0", while -8 is accepted and gives -0.50.
    // Without a size the result is 0.00.
    const Font fonts[] = {
        {"Sans Bold Italic 12", "Sans", "0.75"},
        {"Times New Roman 10", "Times New Roman", "0.62"},
        {"DejaVu Sans, Oblique 16", "DejaVu Sans", "1.00"},
        {"Monospace", "Monospace", "0.00"},
        {"Courier 0", "Courier 0", "0.00"},
        {"Sans -8", "Sans", "-0.50"},
    };
    for (const Font& f : fonts) {
        EXPECT_EQ(font_description_family(f.description), f.family) << f.description;
        EXPECT_EQ(font_size_to_em(f.description), f.em) << f.description;
    }
}

// Many tags over a long text: the passes stay linear (a quadratic walk
// would take minutes here), and the output is the same as for a short note
// repeated.
TEST(HtmlNoteText, ManyTagsOnALongText) {
    NoteDocument doc;
    NoteNode note;
    const int n = 200000;
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += "ab";
    }
    note.rich_text.SetText(text);
    for (int i = 0; i < n; ++i) {
        // Pair i surrounds the "a" at position 2i and leaves the "b" after it plain. That puts a
        // tag at each of the 400000 characters, so a search from the start for each tag would show
        // in the running time.
        note.rich_text.formatting.Add(tag(1, 2 * i));
        note.rich_text.formatting.Add(tag(2, 2 * i + 1));
    }
    FormatIO_HTML writer;
    const std::string html = render(writer, doc, note);
    std::string expected;
    for (int i = 0; i < n; ++i) {
        expected += "<b>a</b>b";
    }
    EXPECT_EQ(html, expected);
}

}  // namespace
