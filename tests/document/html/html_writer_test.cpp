// The HTML document layout as the writer produces it. Every expected text is
// written by hand from the layout: the head lines, the document and note
// comments, the nested lists, titles, attachments (base64 with CR LF after
// 72 characters, no padding) and clones.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "document/io/io_layer_redirect.h"
#include "document/io/io_layer_zlib.h"
#include "document/io/io_process.h"
#include "foundation/base64.h"
#include "tests/document/html/html_reader_test_support.h"
#include "tests/document/html/html_test_support.h"

namespace {

using htmltest::add_note;
using htmltest::head;
using htmltest::walk_all;
using htmltest::walk_of;
using htmltest::write;

// The comments of a note with no properties but its (zero) dates.
const std::string kBareComments =
    "<!--property:date_created=0-->\n<!--property:date_modified=0-->\n"
    "<!--property:hash=-->\n<!--property:hash_html=-->\n";
const std::string kTail = "</BODY>\n</HTML>\n";

// The two lines that follow the head when a whole document is written. The modification time is a
// constant, so a test can compare the complete output. The number is that of the document's notes,
// even if the walk starts later and passes over some.
std::string counts(int notes) {
    return "<!--property:prop_modified=1700000000-->\n<!--property:note_count=" +
           std::to_string(notes) + "-->\n";
}

// Adds a note whose title is its id, so the expected anchor and title are the same word unless a
// test sets another title. The callers finish with the returned reference before they add the next
// note.
NoteNode& bare_note(NoteDocument& doc, const std::string& id, const std::string& parent,
                    const std::string& text) {
    NoteNode& note = add_note(doc, id, parent, id, text);
    // Zero dates match kBareComments and keep the clock out of the expected text.
    note.date_created = note.date_modified = 0;
    return note;
}

// A{A1, A2}, B with texts, A2 without.
void build_tree(NoteDocument& doc) {
    // A2 has no text, so it is written as a title without a DD. B then follows on the top level,
    // so A's inner list and DD have to be closed before it.
    htmltest::prepare(doc);
    bare_note(doc, "A", "", "ta");
    bare_note(doc, "A1", "A", "t1");
    bare_note(doc, "A2", "A", "");
    bare_note(doc, "B", "", "tb");
}

TEST(HtmlWriter, EmptyDocument) {
    NoteDocument doc;
    htmltest::prepare(doc);
    // With no notes the count line is still there, but no list is opened.
    EXPECT_EQ(write(doc, walk_all(doc)), head() + counts(0) + kTail);
}

TEST(HtmlWriter, OneNote) {
    NoteDocument doc;
    htmltest::prepare(doc);
    NoteNode& note = bare_note(doc, "N1", "", "Hello");
    note.title = "First";
    EXPECT_EQ(write(doc, walk_all(doc)), head() + counts(1) +
                                             "<DL>\n<DT><A name=\"N1\"></A>First</DT>\n" +
                                             kBareComments + "<DD>\nHello\n</DD>\n</DL>\n" + kTail);
}

// One property of each document-level kind is set, which fixes both their order in the output and
// their escaping.
TEST(HtmlWriter, TreeWithDocumentComments) {
    NoteDocument doc;
    build_tree(doc);
    doc.title = "My <Notes> & co";
    doc.last_note_index = 2;
    doc.read_only = true;
    // The comment names the note first and the bookmark second, so this gives "A1;Mark". The -1
    // does not appear in the output.
    doc.bookmarks.Add("Mark", "A1", -1);
    doc.custom_properties.push_back({"k\"", "v<&"});
    // Added as D2, D1 but expected as D1, D2: the ids come out sorted, so the text does not depend
    // on the order of deletion.
    doc.deleted_note_ids = {"D2", "D1"};
    doc.deleted_attachment_ids = {"X"};
    // A parent's inner list follows its text directly, as in "ta<DL>", while a text without
    // children is followed by a line end and the closing DD.
    const std::string expected =
        "<!DOCTYPE Quillbox-File>\n<!--LastNote:2-->\n<HTML>\n<HEAD>\n"
        "<meta content=\"text/html;charset=UTF-8\" http-equiv=\"Content-Type\">\n"
        "<meta name=\"generator\" content=\"Quillbox Pro 4.3.4\">\n"
        "<meta name=\"format_version\" content=\"4.1.5\">\n"
        "<TITLE>My &lt;Notes&gt; &amp; co</TITLE>\n</HEAD>\n<BODY>\n"
        "<!--property:UID=DOCID0000000000000000A-->\n"
        "<!--property:read_only-->\n" +
        counts(4) +
        "<!--property:bookmark:A1;Mark-->\n"
        "<!--custom-property name=\"k&quot;\" value=\"v&lt;&amp;\"-->\n"
        "<!--property:note_deleted=D1-->\n<!--property:note_deleted=D2-->\n"
        "<!--property:att_deleted=X-->\n"
        "<DL>\n<DT><A name=\"A\"></A>A</DT>\n" +
        kBareComments + "<DD>\nta<DL>\n<DT><A name=\"A1\"></A>A1</DT>\n" + kBareComments +
        "<DD>\nt1\n</DD>\n<DT><A name=\"A2\"></A>A2</DT>\n" + kBareComments +
        "</DL>\n</DD>\n<DT><A name=\"B\"></A>B</DT>\n" + kBareComments +
        "<DD>\ntb\n</DD>\n</DL>\n" + kTail;
    EXPECT_EQ(write(doc, walk_all(doc)), expected);

    doc.export_options.write_bookmarks = false;
    EXPECT_EQ(write(doc, walk_all(doc)).find("bookmark"), std::string::npos);
}

// A note that ends several lists at once, and a whole-document walk that
// starts at a later note: every list opened is closed where its last
// descendant ends.
TEST(HtmlWriter, ListsCloseWhereTheirLastDescendantEnds) {
    NoteDocument doc;
    htmltest::prepare(doc);
    bare_note(doc, "A", "", "ta");
    bare_note(doc, "A1", "A", "t1");
    // This note has no text but does have a child, so unlike other empty notes it gets a DD, which
    // holds just the list.
    bare_note(doc, "A1a", "A1", "");
    bare_note(doc, "A1a1", "A1a", "t");
    bare_note(doc, "B", "", "tb");
    auto title = [](const std::string& id) {
        return "<DT><A name=\"" + id + "\"></A>" + id + "</DT>\n" + kBareComments;
    };
    // After A1a1 three lists end in a row, those of A1a, A1 and A, each followed by the DD around
    // it. Only then comes B, in the outermost list.
    const std::string from_a1 = "<DL>\n" + title("A1") + "<DD>\nt1<DL>\n" + title("A1a") +
                                "<DD>\n<DL>\n" + title("A1a1") + "<DD>\nt\n</DD>\n" +
                                "</DL>\n</DD>\n</DL>\n</DD>\n</DL>\n</DD>\n" + title("B") +
                                "<DD>\ntb\n</DD>\n</DL>\n";
    EXPECT_EQ(write(doc, walk_all(doc)),
              head() + counts(5) + "<DL>\n" + title("A") + "<DD>\nta" + from_a1 + kTail);
    // The walk leaves A out, yet the count stays 5, because it is taken from the document and not
    // from the notes visited.
    EXPECT_EQ(write(doc, walk_of(doc, kWalkAll, "A1")), head() + counts(5) + from_a1 + kTail);
}

TEST(HtmlWriter, NodeAndBranchWalksLeaveTheirListsOpen) {
    NoteDocument doc;
    build_tree(doc);
    // A walk of one note or one branch writes neither the modification time nor the note count, so
    // counts() is missing from both expected texts. The text of A is also not followed by a line
    // end or a closing DD, although its child list is not written.
    EXPECT_EQ(write(doc, walk_of(doc, kWalkNode, "A")),
              head() + "<DL>\n<DT><A name=\"A\"></A>A</DT>\n" + kBareComments + "<DD>\nta" + kTail);
    // The branch: A2 closes A's list, but not A's DD (relative depth 1).
    EXPECT_EQ(write(doc, walk_of(doc, kWalkBranch, "A")),
              head() + "<DL>\n<DT><A name=\"A\"></A>A</DT>\n" + kBareComments +
                  "<DD>\nta<DL>\n<DT><A name=\"A1\"></A>A1</DT>\n" + kBareComments +
                  "<DD>\nt1\n</DD>\n<DT><A name=\"A2\"></A>A2</DT>\n" + kBareComments + "</DL>\n" +
                  kTail);
}

TEST(HtmlWriter, TitleLine) {
    NoteDocument doc;
    htmltest::prepare(doc);
    NoteNode& note = bare_note(doc, "N1", "", "x");
    // Holds both kinds of line end: CR LF and a lone CR each become one <BR> with a line end after
    // it.
    note.title = "a<b\r\nc\rd";
    note.use_custom_text_color = true;
    note.custom_text_color = NoteColor{0, 65535, 0, 0};
    note.use_custom_bkg_color = true;
    note.custom_bkg_color = NoteColor{0, 0, 0, 65535};
    note.use_custom_font = true;
    note.custom_font = "Sans 10";
    note.title_link.url = "http://x/";
    // The link's address is the url, a '#' and the note id. The quote in the id is escaped, as it
    // would otherwise end the attribute.
    note.title_link.note_id = "T\"";
    note.use_custom_note_bkg_color = true;
    // Each 16-bit channel is cut to its high byte, not rounded: 0x8000 and 0x80ff both give 80,
    // and 0x0100 gives 01.
    note.custom_note_bkg_color = NoteColor{0, 0x8000, 0x80ff, 0x0100};
    // The spans nest as text colour, background and font, from the outside in. The anchor with the
    // note's name stands before the link, and each closing span is followed by a line end.
    EXPECT_EQ(write(doc, walk_all(doc)),
              head() + counts(1) +
                  "<DL>\n<DT><span style=\"color:#ff0000\"><span "
                  "style=\"background-color:#0000ff\"><span style=\"font:Sans 10\"><A "
                  "name=\"N1\"></A><A href=\"http://x/#T&quot;\">a&lt;b<BR>\nc<BR>\nd</A></span>\n"
                  "</span>\n</span>\n</DT>\n" +
                  kBareComments +
                  "<DD>\n<DIV class=\"note_bkg\" style=\"background-color:#808001\">x</DIV>\n"
                  "</DD>\n</DL>\n" +
                  kTail);
}

TEST(HtmlWriter, NoteComments) {
    NoteDocument doc;
    htmltest::prepare(doc);
    // The document's path matters for the icon files below: an icon under the document's directory
    // is written relative to it.
    doc.path = "/docs/Set/file.qbd";
    NoteNode& a = bare_note(doc, "N1", "", "");
    a.icon_type = kIconFile;
    // Differs from the directory in case and uses a backslash, but still counts as lying inside
    // it. The result is icons/x.png, with a forward slash.
    a.icon_info = "/DOCS/set/icons\\x.png";
    a.tags = "a;b\"c";
    a.syntax_highlight = "c<pp";
    a.read_only = true;
    a.is_template = true;
    a.date_created = 1700000000;
    // 5000000000 less 4294967296 leaves 705032704, the value expected in the output.
    a.date_modified = 5000000000;  // the low 32 bits: 705032704
    a.finished = 1;
    a.expanded = true;
    a.text_hash = "th";
    a.html_hash = "hh";
    a.task.enabled = true;
    a.task.date_created.SetTime(100);
    a.task.date_due.SetTime(200);
    // Times that are not set get no comment at all, so the expected text goes from the expiry
    // straight to the priority.
    a.task.date_expire.SetTime(300);  // completed and acknowledged unset
    a.task.priority = 3;
    a.task.status = 2;
    a.task.alarm_sound = "s.wav";
    a.task.script_path = "run.sh";
    a.task.repeat = 2;
    // The second property has an empty value and is still written, with value="".
    a.custom_properties = {{"n&", "v\""}, {"z", ""}};
    NoteNode& b = bare_note(doc, "N2", "", "");
    // With this icon type the info is taken as an icon's name and goes into an icon_internal
    // comment instead of icon_file.
    b.icon_type = 3;
    b.icon_info = "star";
    NoteNode& c = bare_note(doc, "N3", "", "");
    c.icon_type = kIconFile;
    // Lies outside the document's directory, so the path is kept in full.
    c.icon_info = "/elsewhere/i.png";
    const std::string expected =
        head() + counts(3) + "<DL>\n<DT><A name=\"N1\"></A>N1</DT>\n" +
        "<!--property:icon_file=icons/x.png-->\n"
        "<!--property:keywords=a;b&quot;c-->\n"
        "<!--property:syntax_highlight=c&lt;pp-->\n"
        "<!--property:read_only-->\n"
        "<!--property:is_template-->\n"
        "<!--property:date_created=1700000000-->\n"
        "<!--property:date_modified=705032704-->\n"
        "<!--property:finished=1-->\n"
        "<!--property:expanded-->\n"
        "<!--property:hash=th-->\n"
        "<!--property:hash_html=hh-->\n"
        "<!--task:date_created=100-->\n"
        "<!--task:date_due=200-->\n"
        "<!--task:date_expire=300-->\n"
        "<!--task:priority=3-->\n"
        "<!--task:status=2-->\n"
        "<!--task:sound_file=s.wav-->\n"
        "<!--task:script_path=run.sh-->\n"
        "<!--task:repeating=2-->\n"
        "<!--custom-property name=\"n&amp;\" value=\"v&quot;\"-->\n"
        "<!--custom-property name=\"z\" value=\"\"-->\n"
        "<DT><A name=\"N2\"></A>N2</DT>\n"
        "<!--property:icon_internal=star-->\n" +
        kBareComments +
        "<DT><A name=\"N3\"></A>N3</DT>\n<!--property:icon_file=/elsewhere/i.png-->\n" +
        kBareComments + "</DL>\n" + kTail;
    EXPECT_EQ(write(doc, walk_all(doc)), expected);
}

// The attachment lines stand after the note's comments. With no text and no children there is no
// DD, so the list closes right after them.
TEST(HtmlWriter, Attachments) {
    NoteDocument doc;
    htmltest::prepare(doc);
    NoteNode& note = bare_note(doc, "N1", "", "");
    AttachmentInfo first;
    first.title = "a\"b";
    first.hash = "h1";
    first.code = "c1";
    // 60 bytes make 80 base64 characters: the first 54 bytes fill the line of 72, then come CR LF
    // and the last 8 characters. The data begins with a zero byte, so the length cannot be found
    // by searching for a terminator.
    for (int i = 0; i < 60; ++i) {
        first.data += static_cast<char>(i);
    }
    first.size = 60;
    // No hash or code is set, and the line then leaves those attributes out instead of writing
    // them empty. The 16 bytes give 22 characters, where padding would have made it 24.
    AttachmentInfo second;
    second.title = "t";
    second.data = "hello attachment";
    second.size = 16;
    note.attachments = {first, second};
    note.has_attachments = true;
    const std::string lines =
        "<A hash=\"h1\" code=\"c1\" title=\"a&quot;b\" "
        "href=\"data:application/octet-stream;base64,"
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1\r\n"
        "Njc4OTo7\"></A>\n"
        "<A title=\"t\" href=\"data:application/octet-stream;base64,aGVsbG8gYXR0YWNobWVudA\">"
        "</A>\n";
    EXPECT_EQ(write(doc, walk_all(doc)), head() + counts(1) +
                                             "<DL>\n<DT><A name=\"N1\"></A>N1</DT>\n" +
                                             kBareComments + lines + "</DL>\n" + kTail);

    doc.export_options.no_attachments = true;
    EXPECT_EQ(write(doc, walk_all(doc)).find("<A hash"), std::string::npos);
}

// The size field is what a client or an older file claimed: a value below
// (or above) the data's length neither cuts nor pads what is written, in the
// document layout and in an export alike.
TEST(HtmlWriter, AttachmentsAreWrittenWholeWhateverTheirSizeSays) {
    std::string data;
    // 13 is odd, so the values run through all 256 bytes before they repeat, and 1000 bytes span
    // many base64 lines.
    for (int i = 0; i < 1000; ++i) {
        data += static_cast<char>(i * 13 + 5);
    }
    std::string encoded;
    // The encoder itself supplies the expected text here, because the exact base64 form is already
    // pinned by hand in the test above.
    CBase64().Encode(data.data(), static_cast<int>(data.size()), false, encoded);
    // Covers zero, a negative size, one byte less and more than the data, the true length, and the
    // largest int, which would run far past the buffer if it were used as a length.
    for (const int size : {1, 0, -1, 999, 1000, 1001, INT32_MAX}) {
        SCOPED_TRACE(size);
        NoteDocument doc;
        htmltest::prepare(doc);
        NoteNode& note = bare_note(doc, "N1", "", "");
        AttachmentInfo attachment;
        attachment.title = "a.bin";
        attachment.data = data;
        attachment.size = size;
        note.attachments = {attachment};
        note.has_attachments = true;

        const std::string written = write(doc, walk_all(doc));
        // Looking for the closing quote and tag right behind the encoded data proves that nothing
        // was added. The prefix before it proves that nothing was lost at the front.
        EXPECT_NE(written.find("base64," + encoded + "\"></A>"), std::string::npos);
        NoteDocument again;
        ASSERT_EQ(htmltest::read_text(again, written), 0);
        ASSERT_EQ(again.notes.at(0).attachments.size(), 1u);
        EXPECT_EQ(again.notes[0].attachments[0].data, data);
        // The wrong size does not survive a round trip: the reader sets it from the data it
        // decoded.
        EXPECT_EQ(again.notes[0].attachments[0].size, 1000);

        // An export takes another path through the writer, so the same data is checked there too.
        // Only the end of the opening tag is compared, not what follows it.
        FormatIO_HTML exporter;
        exporter.export_mode = true;
        exporter.report_progress = false;
        std::string page;
        ASSERT_EQ(exporter.SaveToString(page, &doc, walk_all(doc)), 0);
        EXPECT_NE(page.find("base64," + encoded + "\">"), std::string::npos);
    }
}

TEST(HtmlWriter, CloneInTheWholeDocument) {
    NoteDocument doc;
    htmltest::prepare(doc);
    NoteNode& source = bare_note(doc, "S", "", "src");
    AttachmentInfo attachment;
    attachment.title = "f";
    attachment.data = "hello attachment";
    attachment.size = 16;
    source.attachments = {attachment};
    source.use_custom_note_bkg_color = true;
    source.custom_note_bkg_color = NoteColor{0, 0x0100, 0x0200, 0x0300};
    NoteNode& clone = bare_note(doc, "C", "", "");
    clone.clone_source_id = "S";
    // Has to run once the source id is set and the source is complete, since the output below
    // gives the clone the source's attachment and background.
    doc.CheckClones();
    const std::string attachment_line =
        "<A title=\"f\" href=\"data:application/octet-stream;base64,aGVsbG8gYXR0YWNobWVudA\">"
        "</A>\n";
    const std::string bkg = "<DIV class=\"note_bkg\" style=\"background-color:#010203\">";
    // The clone repeats the attachment and the background of S but not its text, so its division
    // is empty and has no DD around it. The clone_source comment comes before the dates.
    EXPECT_EQ(write(doc, walk_all(doc)),
              head() + counts(2) + "<DL>\n<DT><A name=\"S\"></A>S</DT>\n" + kBareComments +
                  attachment_line + "<DD>\n" + bkg + "src</DIV>\n</DD>\n" +
                  "<DT><A name=\"C\"></A>C</DT>\n<!--property:clone_source=S-->\n" + kBareComments +
                  attachment_line + bkg + "</DIV></DL>\n" + kTail);
}

// A controller that answers the clone question and counts it.
class CloneAnswer : public GuiControllerBase {
  public:
    // The answers used here are -1 to cancel, 1 to make the first clone the original, and 2 to
    // make each clone an original.
    explicit CloneAnswer(int answer) : answer_(answer) {}
    // Gives the same answer each time. The counter is what lets a test tell one question for the
    // whole write from one for each clone.
    int AskConvertClone(const std::string&) override {
        ++asked;
        return answer_;
    }
    int asked = 0;

  private:
    int answer_;
};

// The steps share one document and build on each other: the cancelled write must leave it
// unchanged, and the mode stored by answer 1 is later replaced by hand.
TEST(HtmlWriter, ClonesWhoseSourceIsNotWritten) {
    NoteDocument doc;
    htmltest::prepare(doc);
    bare_note(doc, "S", "", "src");
    bare_note(doc, "C1", "", "").clone_source_id = "S";
    bare_note(doc, "C2", "", "").clone_source_id = "S";
    doc.CheckClones();
    DocumentWalk clones;
    const std::vector<std::string> ids = {"C1", "C2"};
    // The walk lists the two clones and leaves out S, which is what raises the question of how to
    // write them.
    clones.Init(&doc, &ids, kWalkList, 0, false);

    // The host cancels: no text comes back.
    CloneAnswer cancel(-1);
    doc.controller = &cancel;
    EXPECT_EQ(write(doc, clones), "<failed 1>");
    // Asked once although there are two clones, because cancelling ends the write at the first.
    EXPECT_EQ(cancel.asked, 1);

    // Written unchanged without asking while the document keeps clones.
    doc.keep_clones = true;
    std::string kept = write(doc, clones);
    EXPECT_EQ(cancel.asked, 1);
    EXPECT_NE(kept.find("C1</DT>\n<!--property:clone_source=S-->\n"), std::string::npos);
    // The source's text must not slip in, as the clones are written as mere references to S.
    EXPECT_EQ(kept.find("src"), std::string::npos);
    doc.keep_clones = false;

    // Answer 1: the first clone becomes the original, the second its clone.
    CloneAnswer first(1);
    doc.controller = &first;
    std::string converted = write(doc, clones);
    // One answer serves both clones. That the question comes at all shows that the earlier cancel
    // was not remembered as an answer.
    EXPECT_EQ(first.asked, 1);
    EXPECT_EQ(doc.clone_mode, 1);
    EXPECT_NE(converted.find("C1</DT>\n<!--property:date_created"), std::string::npos);
    // C1 now carries the text of S, and C2 names C1 as its source in place of S.
    EXPECT_NE(converted.find("<DD>\nsrc\n</DD>\n<DT><A name=\"C2\"></A>C2</DT>\n"
                             "<!--property:clone_source=C1-->\n"),
              std::string::npos);

    // Answer 2: every such clone is an original.
    doc.clone_mode = 2;
    // The controller still in place would answer 1, which would leave C2 with a clone_source
    // comment. None is found, so the mode already stored decides.
    std::string originals = write(doc, clones);
    EXPECT_EQ(originals.find("clone_source"), std::string::npos);
    // The document is declared before the controllers and so is destroyed after them. Without this
    // line it would end up pointing to a controller that no longer exists.
    doc.controller = GuiControllerBase::Default();
}

TEST(HtmlWriter, PlainModeWritesTheContentAlone) {
    NoteDocument doc;
    htmltest::prepare(doc);
    // The title and the tag below are set to show that plain mode drops them, along with the
    // note's title line and comments. The background division stays.
    doc.title = "T";
    NoteNode& note = bare_note(doc, "N1", "", "x<y");
    note.use_custom_note_bkg_color = true;
    note.custom_note_bkg_color = NoteColor{0, 0x0100, 0x0200, 0x0300};
    note.tags = "tag";
    const std::string plain = write(doc, walk_all(doc), true);
    EXPECT_EQ(plain,
              "<!DOCTYPE Quillbox-File>\n<HTML>\n<HEAD>\n"
              "<meta content=\"text/html;charset=UTF-8\" http-equiv=\"Content-Type\">\n"
              "<meta name=\"generator\" content=\"Quillbox Pro 4.3.4\">\n"
              "<meta name=\"format_version\" content=\"4.1.5\">\n</HEAD>\n<BODY>\n"
              "<DIV class=\"note_bkg\" style=\"background-color:#010203\">x&lt;y</DIV>" +
                  kTail);
    // Leaves out the head and the closing lines as well, so the result can be placed inside
    // another page.
    doc.export_options.body_only = true;
    EXPECT_EQ(write(doc, walk_all(doc), true),
              "<DIV class=\"note_bkg\" style=\"background-color:#010203\">x&lt;y</DIV>");
}

TEST(HtmlWriter, StyleSheetAddsTitleAndContentDivisions) {
    NoteDocument doc;
    htmltest::prepare(doc);
    // The heading is the file name without its directory and extension, here "My Notes".
    doc.path = "/d/My Notes.qbd";
    doc.export_options.css_path = "style.css";
    bare_note(doc, "N1", "", "");
    // The content division opens before the outermost list and closes after it, just ahead of the
    // closing lines.
    EXPECT_EQ(write(doc, walk_all(doc)),
              head() + counts(1) + "\n<div class=\"qb_title\"><h1>My Notes</h1></div>\n" +
                  "<div class=\"qb_content\">\n<DL>\n<DT><A name=\"N1\"></A>N1</DT>\n" +
                  kBareComments + "</DL>\n</div>\n" + kTail);
}

TEST(HtmlWriter, TabWidthBelowOneBecomesFour) {
    NoteDocument doc;
    doc.export_options.tab_width = 0;
    // The returned text is of no interest; the call is made because writing corrects the option in
    // the document itself.
    write(doc, walk_all(doc));
    EXPECT_EQ(doc.export_options.tab_width, 4);
}

TEST(HtmlWriter, SaveWritesTheFileAndKeepsItLocked) {
    qbtest::TempDir dir;
    NoteDocument doc;
    build_tree(doc);
    const std::string path = dir.File("notes.qbd");

    // Held by pointer so that the test can destroy the writer midway and see the file released.
    auto writer = std::make_unique<FormatIO_HTML>();
    writer->report_progress = false;
    ASSERT_EQ(writer->Save(path, walk_all(doc)), kSaveOk);
    // The file must hold byte for byte what the same walk gives in memory.
    EXPECT_EQ(qbtest::read_file(path), write(doc, walk_all(doc)));
    ASSERT_NE(writer->GetKeptFile(), nullptr);
    EXPECT_TRUE(writer->GetKeptFile()->IsLocked());
    File64 other;
    ASSERT_TRUE(other.Open(path, kFileRead | kFileShareRead | kFileOpenExisting));
    // A second reader can take a shared lock next to the writer's own, so the kept lock has to be
    // a shared one.
    EXPECT_TRUE(other.Lock(false));  // shared with readers
    other.Close();
    EXPECT_FALSE(other.Open(path, kFileWrite | kFileOpenExisting));  // no writer

    // Saving again, after the document shrank, leaves exactly the new text.
    doc.DeleteNode("A");
    // The same writer saves again over the file it keeps open. The new text is shorter, so without
    // cutting the file the end of the old text would remain behind it.
    ASSERT_EQ(writer->Save(path, walk_all(doc)), kSaveOk);
    EXPECT_EQ(qbtest::read_file(path), write(doc, walk_all(doc)));
    writer.reset();
    EXPECT_TRUE(other.Open(path, kFileWrite | kFileOpenExisting));  // released

    FormatIO_HTML cannot;
    // The directory does not exist. The save reports that it cannot open the file, and leaves
    // nothing at that path.
    EXPECT_EQ(cannot.Save(dir.File("missing/x.qbd"), walk_all(doc)), kSaveCannotOpen);
    EXPECT_FALSE(File64::Exists(dir.File("missing/x.qbd")));
}

// A write error (the file size limit, in a child process) answers 10 and
// leaves no output behind.
TEST(HtmlWriter, WriteErrorRemovesTheOutput) {
    qbtest::TempDir dir;
    const std::string path = dir.File("big.qbd");
    // The limit set below covers a whole process, and without privileges a lowered hard limit
    // cannot be raised again. A child process keeps it away from the other tests.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal ends the process. When it is ignored, the write beyond the limit
        // fails with an error that the writer can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {8192, 8192};
        setrlimit(RLIMIT_FSIZE, &limit);
        NoteDocument doc;
        htmltest::prepare(doc);
        // 50 notes of 1000 characters are at least 50000 bytes, far over the limit of 8192, so the
        // failure comes in the middle of the output.
        for (int i = 0; i < 50; ++i) {
            bare_note(doc, "N" + std::to_string(i), "", std::string(1000, 'x'));
        }
        FormatIO_HTML writer;
        writer.report_progress = false;
        const int result = writer.Save(path, walk_all(doc));
        // Ends the child without running destructors or exit handlers, so the temporary directory
        // and the test framework stay with the parent. The code is 0 only if the result is right
        // and the file is gone; otherwise 100 plus the result tells which answer came.
        _exit(result == kSaveWriteError && !File64::Exists(path) ? 0 : 100 + result);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The exit code has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// In a chain of several stages the first one buffers; a failure further down
// still ends the write with 10.
TEST(HtmlWriter, FailureDeepInTheChainIsAWriteError) {
    NoteDocument doc;
    htmltest::prepare(doc);
    // A fixed seed makes each run use the same text. The 200000 letters look random and compress
    // poorly, so the compressor cannot hold them back and has to pass data on while the notes are
    // written.
    uint32_t seed = 1;
    for (int i = 0; i < 100; ++i) {
        std::string text;
        for (int k = 0; k < 2000; ++k) {
            // The product is meant to wrap at 32 bits, which is well defined for unsigned numbers.
            // The letter comes from the upper bits, as the low ones of such a generator repeat
            // quickly.
            seed = seed * 1103515245u + 12345u;
            text += static_cast<char>('a' + (seed >> 16) % 26);
        }
        bare_note(doc, "N" + std::to_string(i), "", text);
    }
    IOProcess io(IOProcess::kModeWrite);
    // The compressor is pushed first and takes the writer's data; the stage after it refuses
    // whatever it gets. The writer therefore learns of the failure only through the compressor.
    io.Push(std::make_unique<IOLayerZlib>(true));
    io.Push(
        std::make_unique<IOLayerRedirect>([](const char*, int, void*) { return false; }, nullptr));
    FormatIO_HTML writer;
    // WriteContents is called directly on the chain, so the document is set by hand. The failure
    // shows twice, in the return value and in the result code.
    writer.document = &doc;
    writer.report_progress = false;
    EXPECT_FALSE(writer.WriteContents(io, walk_all(doc)));
    EXPECT_EQ(writer.GetResult(), kSaveWriteError);
}

}  // namespace
