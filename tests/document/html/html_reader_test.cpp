// The HTML reader over hand-written documents: the note tree, IDs, the
// property comments, links, anchors, attachments and pictures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document/document_iterator.h"
#include "document/pix_memory_manager.h"
#include "foundation/file64.h"
#include "foundation/progress.h"
#include "html_reader_test_support.h"
#include "tests/document/document_test_support.h"
#include "tests/document/tree_test_support.h"

using doctest::encoded_picture;
using doctest::LogCapture;
using htmltest::base64;
using htmltest::note;
using htmltest::qbd;
using htmltest::read_file;
using htmltest::read_text;

// Notes are numbered in the order the file opens them, while position counts siblings. The list
// inside A1's DD makes A2 and A4 its children at positions 0 and 1; once that list ends, A3
// continues the outer count at 1 and the note without anchor follows at 2. The line breaks the
// markup puts after DD and before its end do not belong to the text, so A1's text is exactly
// "first" although its DD also holds a list.
TEST(HtmlReader, BuildsTheTreeFromNestedListsWithIdsTitlesAndTexts) {
    qbtest::TempDir dir;
    NoteDocument doc;
    const std::string body =
        "<!--LastNote:2-->\n<!--property:UID=DOCID-->\n"
        "<DL>\n<DT><A name=\"A1\"></A>One</DT>\n<DD>\nfirst<DL>\n"
        "<DT><A name=\"A2\"></A>Two</DT>\n<DD>\nsecond\n</DD>\n"
        "<DT><A name=\"A4\"></A>Two b</DT>\n</DL>\n</DD>\n"
        "<DT><A name=\"A3\"></A>Three &amp; more</DT>\n"
        "<DT>No anchor</DT>\n</DL>\n";
    ASSERT_EQ(read_file(doc, dir, qbd(body)), 0);
    ASSERT_EQ(doc.GetNoteCount(), 5);
    struct Expect {
        const char* id;
        const char* parent;
        int position;
        const char* title;
        const char* text;
    };
    const Expect expected[] = {
        {"A1", "", 0, "One", "first"},     {"A2", "A1", 0, "Two", "second"},
        {"A4", "A1", 1, "Two b", ""},      {"A3", "", 1, "Three & more", ""},
        {nullptr, "", 2, "No anchor", ""},
    };
    for (int i = 0; i < 5; ++i) {
        const NoteNode& n = doc.notes[i];
        if (expected[i].id) {
            EXPECT_EQ(n.id, expected[i].id);
        } else {
            EXPECT_EQ(n.id.size(), 22u) << "a note without anchor keeps its generated ID";
        }
        EXPECT_EQ(n.parent_id, expected[i].parent) << i;
        EXPECT_EQ(n.position, expected[i].position) << i;
        EXPECT_EQ(n.title, expected[i].title) << i;
        EXPECT_EQ(n.rich_text.GetText(), expected[i].text) << i;
        // The lookup from ID to index has to agree with the note array for generated IDs too,
        // since parents, clones and links refer to notes by ID.
        EXPECT_EQ(doc.GetIdxFromID(n.id), i);
    }
    EXPECT_EQ(doc.doc_id, "DOCID");
    EXPECT_EQ(doc.last_note_index, 2);
    // The depth-first maps are complete after the read.
    std::vector<int> order;
    doc.CollectTreeOrder(order);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    DocumentIterator it(doc);
    // The file lists its notes depth first and the reader appends them as it meets them, so here
    // index and depth-first rank are the same number.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(it.GetRecursiveIdx(i), i);
    }
    EXPECT_EQ(doc.ChildCount("A1"), 2);
}

// A note takes the ID its file gives it when it is made: no ID is drawn for
// it and replaced (a database document would be told of both). Notes whose
// file gives no usable ID draw one, as before.
TEST(HtmlReader, NotesAreMadeWithTheFilesIdsDrawingNoneForThem) {
    const std::string body =
        "<DL>\n<DT><A name=\"A1\"></A>One</DT>\n<DD>\n<DL>\n"
        "<DT><A name=\"A2\"></A>Two</DT>\n</DL>\n</DD>\n"
        "<DT>No anchor</DT>\n"
        "<DT><A name=\"A1\"></A>Twice</DT>\n"
        "<DT><span style=\"color:#ff0000\"><A name=\"A3\"></A>Red</span></DT>\n</DL>\n";
    NoteDocument doc;
    // The recorder has to be attached before the read, because the counts below are of the calls
    // the document makes while its notes are being inserted.
    treetest::RecordingFormat* format = treetest::attach_recorder(doc);
    ASSERT_EQ(read_text(doc, qbd(body)), 0);
    ASSERT_EQ(doc.GetNoteCount(), 5);
    const std::vector<std::string> titles = {"One", "Two", "No anchor", "Twice", "Red"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(doc.notes[i].title, titles[i]);
    }
    EXPECT_EQ(doc.notes[0].id, "A1");
    EXPECT_EQ(doc.notes[1].id, "A2");
    EXPECT_EQ(doc.notes[1].parent_id, "A1");
    EXPECT_EQ(doc.notes[2].id.size(), 22u);
    EXPECT_EQ(doc.notes[3].id.size(), 22u) << "the ID was taken: a drawn one";
    EXPECT_EQ(doc.notes[4].id, "A3");
    EXPECT_TRUE(doc.notes[4].use_custom_text_color);

    // Each note told to the database once, under its final ID, except the
    // red one, whose title colour needed the note before its anchor came.
    for (const char* id : {"A1", "A2"}) {
        EXPECT_EQ(format->Count(std::string("ins:") + id + ":"), 1) << id;
    }
    EXPECT_EQ(format->Count("ins:"), 5);
    // The three draws belong to notes 2, 3 and 4. Notes 2 and 3 keep the drawn ID; note 4 gives
    // its own up when the anchor inside the coloured span is reached, which is the one "id:" call
    // and the one that ends in A3. A count of 5 here would mean that A1 and A2 had drawn IDs as
    // well.
    EXPECT_EQ(format->Count("has:"), 3) << "IDs drawn: no anchor, taken, and the red note's";
    EXPECT_EQ(format->Count("id:"), 1) << format->Calls();
    EXPECT_NE(format->Calls().find(">A3"), std::string::npos) << format->Calls();
}

TEST(HtmlReader, InsertsUnderTheGivenNote) {
    qbtest::TempDir dir;
    NoteDocument doc;
    // The host is the first note of the document, so the note read from the file lands at index 1.
    // The last argument of Load is the index of the note that receives the file's top level notes;
    // the other tests pass -1, which leaves them without a parent.
    const int host = doc.InsertNote("", -1);
    qbtest::write_file(dir.File("d.qbd"), qbd(note("N1", "in", "x")));
    FormatIO_HTML reader;
    ASSERT_EQ(reader.Load(dir.File("d.qbd"), &doc, host), 0);
    ASSERT_EQ(doc.GetNoteCount(), 2);
    EXPECT_EQ(doc.notes[1].parent_id, doc.notes[host].id);
}

// The same body is read twice because the two ways in treat a duplicate ID differently. In both,
// the first note keeps X. A file load then takes later references to X to mean the second note,
// while reading a text leaves them pointing at X.
TEST(HtmlReader, DuplicateIdsGetNewIdsAndFileLoadsRepointReferences) {
    const std::string body =
        "<DL>\n<DT><A name=\"X\"></A>First</DT>\n"
        "<DT><A name=\"X\"></A>Second</DT>\n"
        "<DT><A name=\"C1\"></A>Clone</DT>\n<!--property:clone_source=X-->\n"
        "<DT><A name=\"L1\"></A>Linker</DT>\n<DD>\n<A href=\"#X\">go</A> "
        "<A href=\"file:///a.qbd#X\">other</A>\n</DD>\n</DL>\n";
    {
        // The capture has to exist before the read, as the message about the duplicate is logged
        // while the notes are being made.
        LogCapture log(4);
        qbtest::TempDir dir;
        NoteDocument doc;
        ASSERT_EQ(read_file(doc, dir, qbd(body)), 0);
        const NoteNode& second = doc.notes[1];
        EXPECT_EQ(doc.notes[0].id, "X");
        EXPECT_NE(second.id, "X");
        EXPECT_TRUE(log.Contains("Two notes with same ID (X): [First][]. New one changed to: (" +
                                 second.id + ")."));
        // Repointing has to move both ends of the clone relation: the clone names the second note
        // as its source, and the entry for C1 sits in the second note's clone_ids and is gone from
        // the first note's. Changing one end alone would leave a source that does not know its
        // clone.
        EXPECT_EQ(doc.notes[2].clone_source_id, second.id);
        EXPECT_EQ(second.clone_ids.count("C1"), 1u);
        EXPECT_EQ(second.clone_ids.at("C1"), 1);
        EXPECT_TRUE(doc.notes[0].clone_ids.empty()) << "the clone left the note that kept X";
        const LinkInfoList& links = doc.notes[3].rich_text.links;
        ASSERT_EQ(links.GetCount(), 2);
        // Both links end in #X, but the first has no document part and so means this document;
        // that one follows the renamed note. The second names a.qbd, where X is a different note,
        // and must not be touched.
        EXPECT_EQ(links[0].note_id, second.id);
        EXPECT_EQ(links[1].note_id, "X") << "a link into another document keeps its target";
    }
    {
        NoteDocument doc;
        ASSERT_EQ(read_text(doc, qbd(body)), 0);
        EXPECT_EQ(doc.notes[2].clone_source_id, "X") << "note texts keep references";
        EXPECT_EQ(doc.notes[0].clone_ids.count("C1"), 1u);
    }
}

TEST(HtmlReader, ReadsDocumentAndNoteProperties) {
    // Where a comment stands decides whom it belongs to: those before the first DT describe the
    // document, later ones the note opened last. That is why read_only appears twice and is
    // checked on both the document and the first note. The bookmark without a semicolon has no
    // title to split off and is dropped, and note_count=2 does not stop the third note from being
    // read.
    const std::string body =
        "<!--property:read_only-->\n<!--property:prop_modified=1700000000-->\n"
        "<!--property:note_count=2-->\n<!--property:bookmark:B1;My title-->\n"
        "<!--property:bookmark:NoSemicolon-->\n"
        "<!--custom-property name=\"dk\" value=\"a &quot;q&quot; &amp; b\"-->\n"
        "<!--property:note_deleted=DEL1-->\n<!--property:att_deleted=ATT1-->\n"
        "<!--property:is_template-->\n"
        "<DL>\n<DT><A name=\"B1\"></A>Note</DT>\n"
        "<!--property:icon_internal=no_such_icon-->\n"
        "<!--property:keywords=;;a;;b;-->\n"
        "<!--property:syntax_highlight=c&amp;pp-->\n"
        "<!--property:read_only-->\n<!--property:is_template-->\n"
        "<!--property:date_created=100-->\n<!--property:date_modified=99999999999-->\n"
        "<!--property:finished=7-->\n<!--property:expanded-->\n"
        "<!--property:hash=0123456789012345678901234567890123456789-->\n"
        "<!--property:hash_html=abcdefabcdefabcdefabcdefabcdefabcdefabcd-->\n"
        "<!--task:date_created=10-->\n<!--task:date_due=20-->\n"
        "<!--task:date_completed=30-->\n<!--task:date_expire=40-->\n"
        "<!--task:date_last_acknowledged=50-->\n<!--task:priority=3-->\n"
        "<!--task:status=-2-->\n<!--task:repeating=9-->\n"
        "<!--task:sound_file=C:\\bell.wav-->\n<!--task:script_path=/bin/x-->\n"
        "<!--custom-property name=\"k\" value=\"1\"-->\n"
        "<!--custom-property name=\"k\" value=\"2\"-->\n"
        "<!--custom-property name=\"other\" value=\"\"-->\n"
        "<!--unknown comment-->\n"
        "<DT><A name=\"B2\"></A>Clone</DT>\n<!--property:clone_source=B1-->\n"
        "<!--property:keywords=c-->\n<!--property:icon_file=C:\\icons\\x.ico-->\n"
        "<DT><A name=\"B3\"></A>Third</DT>\n<!--property:keywords=;-->\n"
        "</DL>\n";
    NoteDocument doc;
    ASSERT_EQ(read_text(doc, qbd(body)), 0);
    ASSERT_EQ(doc.GetNoteCount(), 3);
    EXPECT_TRUE(doc.read_only);
    EXPECT_EQ(doc.prop_modified, 1700000000);
    // Written unsigned: times past 2038 read back whole.
    for (const auto& [text, time] : {std::pair<std::string, int64_t>{"4294967295", 4294967295},
                                     {"2147483648", 2147483648},
                                     {"-5", 0}}) {
        // A new document for every value, so that a time left from the previous read cannot pass
        // for the one being tested.
        NoteDocument later;
        ASSERT_EQ(read_text(later, qbd("<!--property:prop_modified=" + text + "-->\n")), 0);
        EXPECT_EQ(later.prop_modified, time) << text;
    }
    ASSERT_EQ(doc.bookmarks.GetCount(), 1);
    EXPECT_EQ(doc.bookmarks[0].title, "My title");
    EXPECT_EQ(doc.bookmarks[0].note_id, "B1");
    ASSERT_EQ(doc.custom_properties.size(), 1u);
    EXPECT_EQ(doc.custom_properties[0].second, "a \"q\" & b");
    EXPECT_EQ(doc.deleted_note_ids, (std::set<std::string>{"DEL1"}));
    EXPECT_EQ(doc.deleted_attachment_ids, (std::set<std::string>{"ATT1"}));

    const NoteNode& n = doc.notes[0];
    EXPECT_TRUE(n.is_template);
    EXPECT_EQ(n.icon_type, kIconNone) << "an unknown built-in icon is ignored";
    // Empty entries are dropped and the rest is stored with a semicolon on both sides of every
    // tag: ";;a;;b;" becomes ";a;b;".
    EXPECT_EQ(n.tags, ";a;b;");
    EXPECT_EQ(doc.tag_counts["a"], 1);
    EXPECT_EQ(doc.tag_counts["b"], 1);
    // Looked up with count() because operator[] would itself create an entry for "c".
    EXPECT_EQ(doc.tag_counts.count("c"), 0u) << "a clone's keywords are ignored";
    EXPECT_EQ(n.syntax_highlight, "c&pp");
    EXPECT_TRUE(n.read_only);
    EXPECT_EQ(n.date_created, 100);
    // A note's date stops at the largest signed 32-bit number, whereas the document's
    // prop_modified above reads values up to 4294967295 unchanged.
    EXPECT_EQ(n.date_modified, 2147483647) << "numbers saturate at the 32-bit range";
    // The field is a flag: the 7 in the file is stored as 1.
    EXPECT_EQ(n.finished, 1);
    EXPECT_TRUE(n.expanded);
    EXPECT_EQ(n.text_hash, "0123456789012345678901234567890123456789");
    EXPECT_EQ(n.html_hash, "abcdefabcdefabcdefabcdefabcdefabcdefabcd");
    EXPECT_TRUE(n.task.enabled);
    EXPECT_EQ(n.task.date_created.GetTime(), 10);
    EXPECT_EQ(n.task.date_due.GetTime(), 20);
    EXPECT_EQ(n.task.date_completed.GetTime(), 30);
    EXPECT_EQ(n.task.date_expire.GetTime(), 40);
    EXPECT_EQ(n.task.date_last_acknowledged.GetTime(), 50);
    EXPECT_EQ(n.task.priority, 3);
    EXPECT_EQ(n.task.status, -2);
    EXPECT_EQ(n.task.repeat, 9);
    EXPECT_EQ(n.task.alarm_sound, "C:\\bell.wav");
    EXPECT_EQ(n.task.script_path, "/bin/x");
    // The name is the key within a note: the second "k" overwrites the value of the first and
    // keeps its place, so three comments give two entries. A property with an empty value is still
    // an entry.
    ASSERT_EQ(n.custom_properties.size(), 2u);
    EXPECT_EQ(n.custom_properties[0], (std::pair<std::string, std::string>{"k", "2"}));
    EXPECT_EQ(n.custom_properties[1], (std::pair<std::string, std::string>{"other", ""}));
    // The document's counter goes up for both comments that name "k", although the note ends up
    // with one entry for it.
    EXPECT_EQ(doc.custom_prop_counts["k"], 2);
    EXPECT_EQ(doc.custom_prop_counts["dk"], 1);

    const NoteNode& clone = doc.notes[1];
    EXPECT_EQ(clone.clone_source_id, "B1");
    EXPECT_EQ(clone.tags, "");
    // Being a clone shuts out the keywords but not the icon: the clone has one of its own, and its
    // path is stored as written.
    EXPECT_EQ(clone.icon_type, kIconFile);
    EXPECT_EQ(clone.icon_info, "C:\\icons\\x.ico");
    EXPECT_EQ(doc.notes[0].clone_ids.at("B2"), 1);
    EXPECT_EQ(doc.notes[2].tags, "") << "the keywords value ';' alone adds nothing";
}

TEST(HtmlReader, ReadsLinkTargetsAsTheyWereWritten) {
    struct Case {
        const char* href;
        const char* url;
        const char* note_id;
    };
    const Case cases[] = {
        {"#ID9", "", "ID9"},
        {"file:///C:/docs/x.qbd#ID9", "file:///C:/docs/x.qbd", "ID9"},
        {"LUA://x.qbz#N", "LUA://x.qbz", "N"},
        {"file:///C:/docs/page.html#ID9", "file:///C:/docs/page.html#ID9", ""},
        {"http://example.org/page#frag", "http://example.org/page#frag", ""},
        {"file://ftp://host/x", "ftp://host/x", ""},
        {"FILE://http://host/x", "http://host/x", ""},
        {"mailto:a@b.c", "mailto:a@b.c", ""},
        {"/abs/a.png", "file:///abs/a.png", ""},
        {"images/a%20b.png", "file:///images/a b.png", ""},
        {"javascript:open_window('http://x.org/a.html')", "http://x.org/a.html", ""},
    };
    for (const Case& c : cases) {
        NoteDocument doc;
        const std::string text = std::string("ab<A href=\"") + c.href + "\">xyz</A>c";
        ASSERT_EQ(read_text(doc, qbd(note("N1", "T", text))), 0);
        const RichText& rt = doc.notes[0].rich_text;
        ASSERT_EQ(rt.links.GetCount(), 1) << c.href;
        EXPECT_EQ(rt.links[0].url, c.url) << c.href;
        EXPECT_EQ(rt.links[0].note_id, c.note_id) << c.href;
        EXPECT_EQ(rt.links[0].text, "xyz");
        // Offset and length count characters of the plain text, not of the markup: "ab" comes
        // before the link, so it starts at 2 and covers the three characters of "xyz".
        EXPECT_EQ(rt.links[0].offset, 2);
        EXPECT_EQ(rt.links[0].length, 3);
        EXPECT_EQ(rt.GetText(), "abxyzc");
    }
}

TEST(HtmlReader, RelativeLinksOfAFileStartAtItsFolder) {
    qbtest::TempDir dir;
    NoteDocument doc;
    // The backslash becomes a slash and the folder of the file is put in front. Read from a
    // string, with no folder known, the relative path in the test above starts at the root
    // instead.
    ASSERT_EQ(read_file(doc, dir, qbd(note("N1", "T", "<A href=\"images\\a.png\">p</A>"))), 0);
    EXPECT_EQ(doc.notes[0].rich_text.links[0].url, "file://" + dir.path() + "/images/a.png");
}

TEST(HtmlReader, TitleLinkAndAnchors) {
    NoteDocument doc;
    // The same tag plays three parts, told apart by place and attributes: a name in the DT is the
    // note's ID, an href there is the note's own link, and an empty named tag in the DD marks a
    // spot in the text.
    const std::string html =
        "<DL>\n<DT><A name=\"N1\"></A><A href=\"http://x.org/\">Title</A></DT>\n<DD>\n"
        "x<A name=\"an1\"></A>y<A name=\"an2\">z</A>w<A name=\"a&amp;b\"></A>\n</DD>\n</DL>\n";
    ASSERT_EQ(read_text(doc, qbd(html)), 0);
    const NoteNode& n = doc.notes[0];
    EXPECT_EQ(n.title, "Title");
    EXPECT_EQ(n.title_link.url, "http://x.org/");
    EXPECT_EQ(n.title_link.text, "Title");
    EXPECT_EQ(n.title_link.length, 5);
    const AnchorList& anchors = n.rich_text.anchors;
    ASSERT_EQ(anchors.GetCount(), 2) << "an anchor enclosing text is none";
    EXPECT_EQ(anchors[0].name, "an1");
    EXPECT_EQ(anchors[0].offset, 1);
    EXPECT_EQ(anchors[1].name, "a&amp;b") << "anchor names are taken as written";
    // The anchor stands after all four characters of "xyzw", so its offset equals the text length;
    // an offset at the very end is valid.
    EXPECT_EQ(anchors[1].offset, 4);
    EXPECT_EQ(doc.anchors["an1"], "N1");
    EXPECT_EQ(n.rich_text.GetText(), "xyzw");
}

TEST(HtmlReader, ReadsAttachmentsFromDataLinks) {
    NoteDocument doc;
    // The length is passed because the data holds a zero byte, at which a plain literal would end
    // after "hello". The 13 bytes are 5 + 1 + 5 + 2, and the size and data checked below show that
    // neither the zero nor the line break is lost.
    const std::string data = std::string("hello\0world\r\n", 13);
    const std::string html =
        "<DL>\n<DT><A name=\"N1\"></A>T</DT>\n"
        "<A hash=\"h1\" code=\"c1\" title=\"f &amp; g.txt\" "
        "href=\"data:application/octet-stream;base64," +
        base64(data) +
        "\"></A>\n"
        "<A code=\"c2\" title=\"empty\" href=\"data:application/octet-stream;base64,\"></A>\n"
        "</DL>\n";
    ASSERT_EQ(read_text(doc, qbd(html)), 0);
    const NoteNode& n = doc.notes[0];
    ASSERT_EQ(n.attachments.size(), 2u);
    EXPECT_TRUE(n.has_attachments);
    EXPECT_EQ(n.attachments[0].title, "f & g.txt");
    EXPECT_EQ(n.attachments[0].data, data);
    EXPECT_EQ(n.attachments[0].size, 13);
    EXPECT_EQ(n.attachments[0].hash, "h1");
    EXPECT_EQ(n.attachments[0].code, "c1");
    EXPECT_EQ(n.attachments[1].title, "empty");
    EXPECT_EQ(n.attachments[1].size, 0) << "an empty attachment stays one";
    EXPECT_EQ(n.attachments[1].code, "c2");
    EXPECT_FALSE(n.title_link.HasTarget()) << "no data link becomes the note's own link";
}

TEST(HtmlReader, ReadsPicturesAsIconsAndInText) {
    LogCapture log(4);
    NoteDocument doc;
    const std::string png = encoded_picture(3, 2, "png");
    const std::string jpeg = encoded_picture(3, 2, "jpeg");
    const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
    const std::string html =
        "<DL>\n<DT><A name=\"N1\"></A><img title=\"ic\" src=\"data:image/png;base64," +
        base64(png) + "\">T</DT>\n<DD>\nab<img title=\"p1\" src=\"data:image/png;base64," +
        base64(png) + "\">c<img src=\"data:image/jpeg;base64," + base64(jpeg) +
        "\"><img src=\"pic.png\"><b>d</b>\n</DD>\n"
        "<DT><A name=\"N2\"></A><img src=\"data:image/png;base64," +
        base64(gif) +
        "\">U</DT>\n"
        "<DT><A name=\"N3\"></A><img src=\"data:image/png;base64,AAAA\">V</DT>\n</DL>\n";
    ASSERT_EQ(read_text(doc, qbd(html)), 0);
    const NoteNode& n = doc.notes[0];
    EXPECT_EQ(n.icon_type, kIconDocumentPicture);
    // The icon is held as the picture's offset in the document's icon list, written as text. The
    // first picture gets 1, and next_icon_offset moves on to 2 so that the next one cannot share
    // it.
    EXPECT_EQ(n.icon_info, "1");
    EXPECT_EQ(doc.note_icons["N1"], 1);
    ASSERT_EQ(doc.icon_pictures.GetCount(), 1);
    EXPECT_EQ(doc.icon_pictures[0].offset, 1);
    EXPECT_EQ(doc.icon_pictures[0].title, "ic");
    EXPECT_EQ(doc.icon_pictures[0].bytes, png);
    EXPECT_EQ(doc.next_icon_offset, 2);
    const RichText& rt = n.rich_text;
    // A picture takes up one position although GetText() leaves it out. The positions are a=0,
    // b=1, picture=2, c=3, picture=4, d=5, so the bold part runs from 5 to 6 while the text is
    // four characters long. The ignored pic.png takes no position; if it did, the bold part would
    // start at 6.
    EXPECT_EQ(rt.GetText(), "abcd");
    ASSERT_EQ(rt.pictures.GetCount(), 2) << "a picture with a file source is ignored";
    EXPECT_EQ(rt.pictures[0].offset, 2);
    EXPECT_EQ(rt.pictures[0].title, "p1");
    EXPECT_TRUE(rt.pictures[0].png);
    EXPECT_EQ(rt.pictures[0].bytes, png);
    EXPECT_EQ(rt.pictures[1].offset, 4);
    EXPECT_FALSE(rt.pictures[1].png);
    EXPECT_EQ(doctest::show(rt.formatting), "1@5 2@6") << "positions count the pictures";
    // Only PNG and JPEG become icons; undecodable data is dropped and logged.
    EXPECT_EQ(doc.notes[1].icon_type, kIconNone);
    EXPECT_EQ(doc.notes[2].icon_type, kIconNone);
    // The length in the message is that of the base64 text: "AAAA" has 4 characters but decodes to
    // 3 bytes.
    EXPECT_TRUE(
        log.Contains("Failed to decode the image data (len=4, title=''), document offset:"));
}

TEST(HtmlReader, PlainModeReadsAPageIntoOneNote) {
    qbtest::TempDir dir;
    NoteDocument doc;
    const std::string page =
        "<html><head><title>Page title</title></head><body>\n"
        "<p>Hello\n  world</p><DL><DT>not a note</DT><DD>x</DD></DL>\n</body></html>";
    // The last argument selects plain mode, in which DL, DT and DD make no notes and their
    // contents run on as text.
    ASSERT_EQ(read_file(doc, dir, page, "page.html", true), 0);
    ASSERT_EQ(doc.GetNoteCount(), 1);
    EXPECT_EQ(doc.notes[0].title, "page");
    EXPECT_EQ(doc.title, "Page title");
    // The line break and the spaces after Hello collapse into one space, the end of the paragraph
    // gives two line breaks, and DT and DD add no separator, hence "notex". The space at the end
    // is the line break before the body's end tag. The page's title goes to the document and stays
    // out of the text.
    EXPECT_EQ(doc.notes[0].rich_text.GetText(), "Hello world\n\nnot a notex ");

    NoteDocument from_text;
    ASSERT_EQ(read_text(from_text, "<p>x</p>", true), 0);
    EXPECT_EQ(from_text.notes[0].title, "New note") << "no path: the host's default title";
}

TEST(HtmlReader, EmptyOrTaglessInputGivesNoNotes) {
    qbtest::TempDir dir;
    NoteDocument doc;
    // Text outside any note has nowhere to go and is dropped; the read still counts as a success.
    EXPECT_EQ(read_file(doc, dir, "just some text"), 0);
    EXPECT_EQ(doc.GetNoteCount(), 0);
    EXPECT_EQ(read_text(doc, ""), 0);
    EXPECT_EQ(doc.GetNoteCount(), 0);
}

TEST(HtmlReader, LoadResultsForMissingFilesAndAbort) {
    qbtest::TempDir dir;
    NoteDocument doc;
    FormatIO_HTML reader;
    // Load tells its failures apart by number: 2 for a file that does not exist, 7 for one that
    // cannot be opened, 1 for a read the user stopped. Success is 0.
    EXPECT_EQ(reader.Load(dir.File("missing.qbd"), &doc, -1), 2);
    EXPECT_EQ(reader.Load(dir.path(), &doc, -1), 7) << "a folder cannot be opened";
    qbtest::write_file(dir.File("a.qbd"), qbd(note("N1", "T", "x")));
    // The flag is global, so it has to be cleared again or later loads in this process would stop
    // as well. The check in between is an EXPECT, which carries on after a failure and so reaches
    // the reset.
    g_progress_abort = true;
    EXPECT_EQ(reader.Load(dir.File("a.qbd"), &doc, -1), 1);
    g_progress_abort = false;
    EXPECT_EQ(reader.GetKeptFile(), nullptr);
}

TEST(HtmlReader, KeepsTheFileLockedAndAnswersReadOnly) {
    qbtest::TempDir dir;
    const std::string path = dir.File("k.qbd");
    qbtest::write_file(path, qbd(note("N1", "T", "x")));
    NoteDocument first_doc;
    FormatIO_HTML first;
    ASSERT_EQ(first.Load(path, &first_doc, -1), 0);
    ASSERT_NE(first.GetKeptFile(), nullptr);
    EXPECT_FALSE(first.IsReadOnly());

    // The first reader's lock keeps others from writing: a second reader
    // still reads the file, but keeps nothing and is read-only.
    NoteDocument second_doc;
    // The second load has to happen while the first reader still holds its file. A lock held
    // elsewhere is no error: the load returns 0 and the document is filled.
    FormatIO_HTML second;
    ASSERT_EQ(second.Load(path, &second_doc, -1), 0);
    EXPECT_EQ(second_doc.GetNoteCount(), 1);
    EXPECT_EQ(second.GetKeptFile(), nullptr);
    EXPECT_TRUE(second.IsReadOnly());

    // Reading a text releases the file.
    NoteDocument third;
    // Even an empty text makes the reader let go of the file it kept. With no file kept it answers
    // read-only, as the second reader did.
    first.LoadFromString("", &third);
    EXPECT_EQ(first.GetKeptFile(), nullptr);
    EXPECT_TRUE(first.IsReadOnly());
}

TEST(HtmlReader, NeedsHashUpdateWhenAHashOrCodeIsMissing) {
    const std::string hashes =
        "<!--property:hash=0123456789012345678901234567890123456789-->\n"
        "<!--property:hash_html=0123456789012345678901234567890123456789-->\n";
    struct Case {
        std::string comments;
        std::string attachment;
        std::string text;
        bool needs;
    };
    // A hash is missed only where there is something to hash. A note without hashes needs the
    // update if it has text, but not if it is empty. An attachment needs both code and hash if it
    // has data ("eA" is one byte), while an empty one may lack its hash.
    const Case cases[] = {
        {hashes, "", "x", false},
        {"", "", "x", true},
        {"", "", "", false},
        {hashes, "<A code=\"c\" hash=\"h\" href=\"data:a;base64,eA\"></A>\n", "x", false},
        {hashes, "<A hash=\"h\" href=\"data:a;base64,eA\"></A>\n", "x", true},
        {hashes, "<A code=\"c\" href=\"data:a;base64,eA\"></A>\n", "x", true},
        {hashes, "<A code=\"c\" href=\"data:a;base64,\"></A>\n", "x", false},
    };
    for (const Case& c : cases) {
        NoteDocument doc;
        FormatIO_HTML reader;
        const std::string html = "<DL>\n<DT><A name=\"N\"></A>T</DT>\n" + c.comments +
                                 c.attachment + "<DD>\n" + c.text + "\n</DD>\n</DL>\n";
        ASSERT_EQ(reader.LoadFromString(qbd(html), &doc), 0);
        EXPECT_EQ(reader.NeedsHashUpdate(), c.needs) << html;
    }
}

TEST(HtmlReader, ReadsTheGeneratorAndFormatVersion) {
    NoteDocument doc;
    FormatIO_HTML reader;
    // The body is empty, so the three values come from what qbd() puts around it. The version of
    // the generator and that of the format are separate numbers and must not be mixed up.
    ASSERT_EQ(reader.LoadFromString(qbd(""), &doc), 0);
    EXPECT_EQ(reader.generator_name, "Quillbox Pro");
    EXPECT_EQ(reader.generator_version, "4.3.4");
    EXPECT_EQ(reader.format_version, "4.1.5");
}
