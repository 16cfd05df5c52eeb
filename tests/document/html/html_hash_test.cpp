// The HTML hash: the SHA-1 (by OpenSSL here) of a note's content rendered
// alone, as written by hand from the layout; and the passes that fill
// missing note and attachment hashes.

#include <gtest/gtest.h>

#include "foundation/progress.h"
#include "tests/document/html/html_test_support.h"

namespace {

using doctest::evp_sha1_hex;
using htmltest::tag;

// "ab" picture "\ncd" with bold over "ab" and the picture, a link over "cd",
// an anchor at the end and a background colour.
void formatted(NoteNode& note) {
    note.rich_text.SetText("ab\ncd");
    note.rich_text.pictures.Push(htmltest::picture(2, "X"));
    note.rich_text.formatting.Add(tag(1, 0));
    note.rich_text.formatting.Add(tag(2, 2));
    note.rich_text.links.Add(htmltest::link(4, "cd", "http://e/"), 0);
    note.rich_text.anchors.Add(AnchorInfo{"m", 6}, 0);
    note.use_custom_note_bkg_color = true;
    note.custom_note_bkg_color = NoteColor{0, 0x1000, 0x2000, 0x3000};
}

const std::string kRendering =
    "<DIV class=\"note_bkg\" style=\"background-color:#102030\">"
    "<b>ab<img title=\"\" src=\"data:image/png;base64,WA\"></b><BR>\n"
    "<A href=\"http://e/\">cd</A><A name=\"m\"></A></DIV>";

TEST(HtmlHash, FormattedNote) {
    install_note_html_renderer();
    NoteNode note;
    note.id = "N1";
    note.title = "The title takes no part";
    note.tags = "nor do tags";
    note.date_created = 12345;
    formatted(note);
    EXPECT_EQ(note.ToHtml(true), kRendering);
    EXPECT_EQ(note.ToHtml(false),
              "<!DOCTYPE Quillbox-File>\n<HTML>\n<HEAD>\n"
              "<meta content=\"text/html;charset=UTF-8\" http-equiv=\"Content-Type\">\n"
              "<meta name=\"generator\" content=\"Quillbox Pro 4.3.4\">\n"
              "<meta name=\"format_version\" content=\"4.1.5\">\n</HEAD>\n<BODY>\n" +
                  kRendering + "</BODY>\n</HTML>\n");

    note.UpdateHashes();
    EXPECT_EQ(note.text_hash, evp_sha1_hex("ab\ncd"));
    EXPECT_EQ(note.html_hash, evp_sha1_hex(kRendering));
}

TEST(HtmlHash, FormatFillsMissingHashesAndCodes) {
    install_note_html_renderer();
    NoteDocument doc;
    NoteNode& plain = htmltest::add_note(doc, "P", "", "P", "a\nb");
    NoteNode& rich = htmltest::add_note(doc, "R", "", "R");
    formatted(rich);
    rich.html_hash = "kept";
    NoteNode& empty = htmltest::add_note(doc, "E", "", "E");
    AttachmentInfo attachment;
    attachment.data = "hello attachment";
    attachment.size = 16;
    empty.attachments = {attachment};
    NoteNode& clone = htmltest::add_note(doc, "C", "", "C", "clone text");
    clone.clone_source_id = "P";

    FormatIO_HTML format;
    format.document = &doc;
    ASSERT_TRUE(format.UpdateHashes(true));  // stops after the first note
    EXPECT_EQ(plain.text_hash, evp_sha1_hex("a\nb"));
    EXPECT_EQ(plain.html_hash, evp_sha1_hex("a<BR>\nb"));
    EXPECT_TRUE(rich.text_hash.empty());

    ASSERT_TRUE(format.UpdateHashes(false));
    EXPECT_EQ(rich.text_hash, evp_sha1_hex("ab\ncd"));
    EXPECT_EQ(rich.html_hash, "kept");
    EXPECT_TRUE(empty.text_hash.empty());  // no content
    EXPECT_EQ(empty.attachments[0].code.size(), 22u);
    EXPECT_EQ(empty.attachments[0].hash, evp_sha1_hex("hello attachment"));
    EXPECT_TRUE(clone.text_hash.empty());  // clones have their source's
    EXPECT_FALSE(format.UpdateHashes(false));

    FormatIO_HTML none;
    EXPECT_FALSE(none.UpdateHashes(false));
}

TEST(HtmlHash, DocumentFillsMissingNoteHashes) {
    install_note_html_renderer();
    NoteDocument doc;
    NoteNode& first = htmltest::add_note(doc, "A", "", "A", "x<y");
    NoteNode& second = htmltest::add_note(doc, "B", "", "B");
    formatted(second);
    EXPECT_TRUE(doc.UpdateNoteHashes(true));
    EXPECT_EQ(first.html_hash, evp_sha1_hex("x&lt;y"));
    EXPECT_TRUE(second.html_hash.empty());
    EXPECT_TRUE(doc.UpdateNoteHashes(false));
    EXPECT_EQ(second.html_hash, evp_sha1_hex(kRendering));
    EXPECT_FALSE(doc.UpdateNoteHashes(false));
}

// A hash that cannot be computed is left for a later pass, never filled
// with the hash of nothing: here the progress abort flag stops the
// rendering of the HTML hash, while the other hashes are still filled.
TEST(HtmlHash, FailedRenderingLeavesTheHtmlHashToALaterPass) {
    install_note_html_renderer();
    NoteDocument doc;
    NoteNode& note = htmltest::add_note(doc, "A", "", "A", "x<y");
    NoteNode& known = htmltest::add_note(doc, "K", "", "K", "text");
    known.text_hash = "known";
    AttachmentInfo attachment;
    attachment.data = "data";
    attachment.size = 4;
    known.attachments = {attachment};
    FormatIO_HTML format;
    format.document = &doc;

    g_progress_abort = true;
    const bool filled = format.UpdateHashes(false);
    const bool document_filled = doc.UpdateNoteHashes(false);
    g_progress_abort = false;
    EXPECT_TRUE(filled);            // the text hash and the attachment
    EXPECT_FALSE(document_filled);  // nothing left it could compute
    EXPECT_EQ(note.text_hash, evp_sha1_hex("x<y"));
    EXPECT_TRUE(note.html_hash.empty());
    EXPECT_TRUE(known.html_hash.empty());
    EXPECT_EQ(known.attachments[0].hash, evp_sha1_hex("data"));
    EXPECT_TRUE(format.NeedsHashUpdate());

    EXPECT_TRUE(format.UpdateHashes(false));
    EXPECT_EQ(note.html_hash, evp_sha1_hex("x&lt;y"));
    EXPECT_EQ(known.html_hash, evp_sha1_hex("text"));
    EXPECT_FALSE(format.NeedsHashUpdate());
}

// A note's own hash updates follow the same rule: a rendering that fails
// leaves the HTML hash empty instead of the hash of an empty text.
TEST(HtmlHash, FailedRenderingLeavesTheNoteHtmlHashEmpty) {
    install_note_html_renderer();
    NoteNode note;
    formatted(note);
    note.html_hash = "stale";
    g_progress_abort = true;
    note.UpdateHashes();
    const std::string updated = note.html_hash;
    note.SetText("ab\ncd", nullptr, nullptr, true);
    const std::string set = note.html_hash;
    g_progress_abort = false;
    EXPECT_EQ(note.text_hash, evp_sha1_hex("ab\ncd"));
    EXPECT_EQ(updated, "");
    EXPECT_EQ(set, "");
    note.UpdateHashes();
    EXPECT_EQ(note.html_hash, evp_sha1_hex(kRendering));
}

}  // namespace
