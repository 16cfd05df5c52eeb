// The HTML reader under hostile input: stored documents come from uploads.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "foundation/file64.h"
#include "html_reader_test_support.h"
#include "tests/document/document_test_support.h"
#include "tests/document/html/html_test_support.h"
#include "tests/support/test_support.h"

using doctest::encoded_picture;
using doctest::LogCapture;
using htmltest::base64;
using htmltest::qbd;
using htmltest::read_file;
using htmltest::read_text;

TEST(HtmlReaderHostile, DeepNestingNeedsNoRecursion) {
    constexpr int kDepth = 50000;
    std::string body;
    for (int i = 0; i < kDepth; ++i) {
        body += "<DL><DT>x<DD>";
    }
    NoteDocument doc;
    ASSERT_EQ(read_text(doc, qbd(body)), 0);
    ASSERT_EQ(doc.GetNoteCount(), kDepth);
    EXPECT_EQ(doc.notes[kDepth - 1].parent_id, doc.notes[kDepth - 2].id);
    EXPECT_EQ(doc.GetNodeDepth(kDepth - 1), kDepth - 1);

    // What was read is written again, as a file and as an exported page with
    // a table of contents as deep as the tree, without recursion either; the
    // file reads back to the same tree.
    const std::string written = htmltest::write(doc, htmltest::walk_all(doc));
    NoteDocument again;
    ASSERT_EQ(read_text(again, written), 0);
    ASSERT_EQ(again.GetNoteCount(), kDepth);
    EXPECT_EQ(again.notes[kDepth - 1].parent_id, again.notes[kDepth - 2].id);
    EXPECT_EQ(htmltest::write(again, htmltest::walk_all(again)), written);

    qbtest::TempDir dir;
    doc.export_options.toc_depth = kDepth;
    FormatIO_HTML exporter;
    exporter.export_mode = true;
    exporter.report_progress = false;
    ASSERT_EQ(exporter.Save(dir.File("deep.html"), htmltest::walk_all(doc)), kSaveOk);
    const std::string page = qbtest::read_file(dir.File("deep.html"));
    EXPECT_NE(page.find(doc.notes[kDepth - 1].id), std::string::npos);
}

TEST(HtmlReaderHostile, NoteCountReservesOnlyWhatTheInputCanHold) {
    const size_t fresh = NoteDocument().notes.capacity();
    NoteDocument doc;
    std::string html = qbd("<!--property:note_count=2147483647-->\n");
    html += std::string(20000, ' ');
    ASSERT_EQ(read_text(doc, html), 0);
    EXPECT_LE(doc.notes.capacity(), std::max(fresh, html.size() / 100));
    EXPECT_GE(doc.notes.capacity(), std::min<size_t>(200, html.size() / 100))
        << "what the input can hold is still reserved";

    NoteDocument negative;
    ASSERT_EQ(read_text(negative, qbd("<!--property:note_count=-5-->\n")), 0);
    EXPECT_EQ(negative.notes.capacity(), fresh);
}

TEST(HtmlReaderHostile, BadPicturesAreDroppedWithoutDecodingOtherTypes) {
    LogCapture log(4);
    // A PNG header that declares a picture far beyond the size limit, a BMP
    // and plain garbage: none becomes an icon.
    std::string huge = encoded_picture(1, 1, "png");
    huge[16] = huge[17] = huge[20] = huge[21] = 0x7f;  // width and height of IHDR
    const std::string bmp = encoded_picture(2, 2, "bmp");
    std::string body = "<DL>\n";
    int id = 0;
    for (const std::string& bytes : {huge, bmp, std::string("\x89PNG\r\n\x1a\n garbage")}) {
        body += "<DT><A name=\"N" + std::to_string(id++) +
                "\"></A><img title=\"t\" src=\"data:image/png;base64," + base64(bytes) +
                "\">T</DT>\n";
        body += "<DT><A name=\"N" + std::to_string(id++) +
                "\"></A><img title=\"t\" src=\"data:image/jpeg;base64," + base64(bytes) +
                "\">T</DT>\n";
    }
    body += "<DT><A name=\"U\"></A><img src=\"data:image/png;base64,&amp;%%%\">T</DT>\n</DL>\n";
    NoteDocument doc;
    ASSERT_EQ(read_text(doc, qbd(body)), 0);
    for (const NoteNode& n : doc.notes) {
        EXPECT_EQ(n.icon_type, kIconNone) << n.id;
    }
    EXPECT_EQ(doc.icon_pictures.GetCount(), 0);
    EXPECT_TRUE(log.Contains("Failed to decode the image data"));
}

TEST(HtmlReaderHostile, IconPathsAreLookedForOnlyInsideTheDocumentFolder) {
    qbtest::TempDir dir;
    std::filesystem::create_directories(dir.File("docs/icons"));
    qbtest::write_file(dir.File("secret.png"), "x");
    qbtest::write_file(dir.File("docs/icons/i.png"), "x");
    struct Case {
        std::string value;
        std::string icon;
    };
    const Case cases[] = {
        {"icons/i.png", dir.File("docs/icons/i.png")},
        {"icons\\i.png", dir.File("docs/icons/i.png")},
        {"../secret.png", "../secret.png"},
        {"icons/../../secret.png", "icons/../../secret.png"},
        {"..\\secret.png", "..\\secret.png"},
        {"missing.png", "missing.png"},
        {"/etc/passwd", "/etc/passwd"},
    };
    for (const Case& c : cases) {
        NoteDocument doc;
        doc.path = dir.File("docs/doc.qbd");
        const std::string body =
            "<DL>\n<DT><A name=\"N\"></A>T</DT>\n<!--property:icon_file=" + c.value +
            "-->\n</DL>\n";
        ASSERT_EQ(read_file(doc, dir, qbd(body), "docs/doc.qbd"), 0);
        EXPECT_EQ(doc.notes[0].icon_type, kIconFile);
        EXPECT_EQ(doc.notes[0].icon_info, c.icon) << c.value;
    }
    // Without a document path nothing is looked up (not the working folder).
    NoteDocument doc;
    const std::string body =
        "<DL>\n<DT><A name=\"N\"></A>T</DT>\n<!--property:icon_file=secret.png-->\n</DL>\n";
    ASSERT_EQ(read_text(doc, qbd(body)), 0);
    EXPECT_EQ(doc.notes[0].icon_info, "secret.png");
}

TEST(HtmlReaderHostile, OddBytesAndReferencesStayInsideTheText) {
    NoteDocument doc;
    const std::string text = std::string("a\0b&#xD800;&#x110000;&#99999999999;c", 37);
    ASSERT_EQ(read_text(doc, qbd(htmltest::note("N", "T\0U", text))), 0);
    const NoteNode& n = doc.notes[0];
    EXPECT_EQ(n.rich_text.GetText(),
              "ab\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
              "c");
    EXPECT_EQ(n.rich_text.GetTextLength(), 6);
}

TEST(HtmlReaderHostile, UnterminatedConstructsEndTheReadCleanly) {
    const char* inputs[] = {
        "<DL><DT><A name=\"N\"",
        "<DL><DT>T<DD><!-- never closed",
        "<DL><DT>T<DD><A href=\"x",
        "<DL><DT>T<DD><![CDATA[ open",
        "<DL><DT>T<DD><b><i><u><s><span style=\"color:red\"><UL><LI>x",
        "</DL></DL></DD></DT></A></b></span></p></UL></LI></font>",
        "<DL><DT><A name=\"\"></A><A name=\"\"></A>T</DT><DD><A></A><IMG><A name=\"",
    };
    for (const char* input : inputs) {
        NoteDocument doc;
        EXPECT_EQ(read_text(doc, qbd(input)), 0) << input;
        for (const NoteNode& n : doc.notes) {
            const FmtInfoList& tags = n.rich_text.formatting;
            for (int i = 0; i < tags.GetCount(); ++i) {
                if (fmt_is_begin(tags[i].kind)) {
                    EXPECT_GE(tags.FindMatchingEnd(i), 0) << input;
                }
            }
        }
    }
}

TEST(HtmlReaderHostile, ManyFormattingTagsStayLinear) {
    // Half a million tags in one note: every rule looks only at the end of
    // the note's tag list.
    std::string text;
    for (int i = 0; i < 50000; ++i) {
        text += "<b>x</b><i>y</i><span style=\"color:#123\">z</span> ";
    }
    NoteDocument doc;
    const double start = qbtest::thread_cpu_seconds();
    ASSERT_EQ(read_text(doc, qbd(htmltest::note("N", "T", text))), 0);
    const double cpu_seconds = qbtest::thread_cpu_seconds() - start;
    EXPECT_EQ(doc.notes[0].rich_text.formatting.GetCount(), 300000);
    EXPECT_LT(cpu_seconds, 60.0);
}

TEST(HtmlReaderHostile, NestedListsStayLinear) {
    // Lists nested 100,000 deep in one note, none of them closed: each new
    // list closes the line before it, which must not walk the note's text or
    // tags from their start. The CPU time bound only catches a square law
    // (it took minutes); the rest is a read, a write and a read back.
    constexpr int kDepth = 100000;
    std::string text;
    for (int i = 0; i < kDepth; ++i) {
        text += "<UL><LI>";
    }
    NoteDocument doc;
    const double start = qbtest::thread_cpu_seconds();
    ASSERT_EQ(read_text(doc, qbd(htmltest::note("N", "T", text + "x"))), 0);
    const std::string written = htmltest::write(doc, htmltest::walk_all(doc));
    NoteDocument again;
    ASSERT_EQ(read_text(again, written), 0);
    const double cpu_seconds = qbtest::thread_cpu_seconds() - start;
    // Every level is a list of one line: list and line begin and end.
    EXPECT_EQ(doc.notes[0].rich_text.formatting.GetCount(), 4 * kDepth);
    EXPECT_EQ(again.notes[0].rich_text.formatting.GetCount(), 4 * kDepth);
    EXPECT_TRUE(htmltest::write(again, htmltest::walk_all(again)) == written)
        << "what was written reads back to the same note";
    EXPECT_LT(cpu_seconds, 60.0);
}
