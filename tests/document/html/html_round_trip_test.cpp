// Documents written by the writer and read back by the reader: every note
// and document field comes back as it was, through a file and through a
// text, and a second write gives the same bytes as the first.

#include <gtest/gtest.h>

#include <sstream>

#include "tests/document/html/html_test_support.h"

namespace {

using htmltest::add_note;
using htmltest::tag;
using htmltest::walk_all;

// Multiplying by 257 repeats the byte in both halves: 0x12 becomes 0x1212 and 0xff becomes 0xffff,
// the largest value that fits. Shifting right by 8, as dump does, gives the byte back.
NoteColor color(uint8_t r, uint8_t g, uint8_t b) {
    // The formats keep the high byte of each channel.
    return NoteColor{0, static_cast<uint16_t>(r * 257), static_cast<uint16_t>(g * 257),
                     static_cast<uint16_t>(b * 257)};
}

// Fills a fresh document with five notes: one with nearly every field set, its child, a clone of
// that child, a note with an empty title and a picture as its icon, and one whose ID is full of
// markup characters. It returns void because the ASSERT inside needs that; if it fails, only this
// function ends and the calling test goes on.
void fill_everything(NoteDocument& doc) {
    doc.doc_id = "DOCID0000000000000000A";
    doc.title = "Round <trip> & \"co\"";
    doc.prop_modified = 1700000123;
    doc.last_note_index = 1;
    // The bookmarks name notes that are added further down, and in the reverse of the notes'
    // order, so dump also shows whether the list keeps its own order.
    doc.bookmarks.Add("First mark", "N2", -1);
    doc.bookmarks.Add("Second", "N1", -1);
    doc.custom_properties = {{"owner", "a \"b\" & <c>"}, {"empty", ""}};
    doc.deleted_note_ids = {"DEL1", "DEL2"};
    doc.deleted_attachment_ids = {"ATT9"};

    NoteNode& n1 = add_note(doc, "N1", "", "Title <1> & 'q' \"x\"");
    n1.date_created = 1600000000;
    n1.date_modified = 1600000500;
    n1.tags = "work;home & garden";
    n1.icon_type = kIconFile;
    n1.icon_info = "/usr/share/icons/x.png";
    n1.finished = 1;
    n1.expanded = true;
    n1.read_only = true;
    n1.is_template = true;
    n1.syntax_highlight = "cpp";
    n1.text_hash = "0123456789abcdef0123456789abcdef01234567";
    n1.html_hash = "89abcdef0123456789abcdef0123456789abcdef";
    n1.use_custom_text_color = true;
    n1.custom_text_color = color(0xff, 0x10, 0x00);
    n1.use_custom_bkg_color = true;
    n1.custom_bkg_color = color(0x00, 0x80, 0xff);
    n1.use_custom_font = true;
    n1.custom_font = "Serif Bold 11";
    n1.use_custom_note_bkg_color = true;
    n1.custom_note_bkg_color = color(0xfe, 0xfd, 0xfc);
    n1.title_link.url = "http://example.com/?a=1&b=2";
    n1.custom_properties = {{"k&", "v \"1\""}, {"k2", "<>"}};
    n1.task.enabled = true;
    // One second apart, so that two swapped dates show up in dump.
    n1.task.date_created.SetTime(1600000001);
    n1.task.date_due.SetTime(1600000002);
    n1.task.date_completed.SetTime(1600000003);
    n1.task.date_expire.SetTime(1600000004);
    n1.task.date_last_acknowledged.SetTime(1600000005);
    n1.task.priority = 3;
    n1.task.status = 2;
    n1.task.repeat = kRepeatWeekly;
    n1.task.alarm_sound = "/snd/a.wav";
    n1.task.script_path = "/bin/true";

    // Text with every kind of formatting, a picture, links and anchors. (An
    // anchor inside a link, or a link that begins where a bulleted line
    // ends, does not read back: the reader ends a link at the next A tag and
    // reads the line end before the link as a line break. Nor does a URL
    // that ends with a quote, or holds %-escapes: the reader drops a last
    // quote and decodes them.)
    // Positions: "Bold it und" 0-10, LF 11, "colours" 12-18, LF 19, the
    // picture 20, "x<y & z" 21-27, LF 28, bullet line 29-33, "end" 34-36.
    n1.rich_text.SetText("Bold it und\ncolours\nx<y & z\n\xE2\x80\xA2 li\nend");
    // The picture takes a position of its own although SetText was given no character for it: "x"
    // is character 20 of the string but stands at 21 in the content. All offsets from here on
    // count it.
    n1.rich_text.pictures.Push(
        htmltest::picture(20, doctest::encoded_picture(3, 2, "png"), "pic \"1\""));
    FmtInfoList& f = n1.rich_text.formatting;
    // Begin and end tags in pairs, each end one past its last character: 0 to 4 covers "Bold", 5
    // to 7 "it" and 8 to 11 "und".
    for (const FmtInfo& t : {tag(1, 0), tag(2, 4), tag(3, 5), tag(4, 7), tag(5, 8), tag(6, 11)}) {
        f.Add(t);
    }
    // Three spans that touch inside "colours": the first colour on 12-13, the second on 14-15 and
    // the font on 16-18. At 14 and 16 one span ends where the next begins. The end tags repeat the
    // colour because dump prints it for them as well.
    FmtInfo fg = tag(7, 12);
    fg.color = color(0x12, 0x34, 0x56);
    FmtInfo fg_end = tag(8, 14);
    fg_end.color = fg.color;
    FmtInfo bg = tag(15, 14);
    bg.color = color(0xab, 0xcd, 0xef);
    FmtInfo bg_end = tag(16, 16);
    bg_end.color = bg.color;
    FmtInfo font = tag(17, 16);
    font.font = "Sans 12";
    FmtInfo font_end = tag(18, 19);
    font_end.font = font.font;
    for (const FmtInfo& t : {fg, fg_end, bg, bg_end, font, font_end}) {
        f.Add(t);
    }
    // Single characters at 21, 23 and 24 are formatted, while the "<" at 22 stays plain. The last
    // four tags are nested around the bulleted line: 13 and 14 lie inside 11 and 12.
    for (const FmtInfo& t : {tag(9, 21), tag(10, 22), tag(25, 23), tag(26, 24), tag(27, 24),
                             tag(28, 25), tag(11, 29), tag(13, 29), tag(14, 34), tag(12, 34)}) {
        f.Add(t);
    }
    FmtInfo spacing = tag(31, 34);
    spacing.value = 150;
    FmtInfo spacing_end = tag(32, 37);
    spacing_end.value = 150;
    f.Add(spacing);
    f.Add(spacing_end);
    // The offsets were added in ascending order, so Sort can only affect tags that share one, such
    // as the three at 34. Their order matters, since dump prints the tags in list order.
    f.Sort();
    // The quotes stand inside the URL and not at its end, within the limits described above.
    n1.rich_text.links.Add(htmltest::link(0, "Bold", "http://example.com/x?y=\"1\"&z=2"), 0);
    // Covers 12-14 and so runs across the colour change at 14, which splits the link's text.
    n1.rich_text.links.Add(htmltest::link(12, "col", "", "N2"), 0);
    // Has both a URL and a note ID. It begins at 35 and not at 34, because the bulleted line ends
    // at 34 and a link there would not read back.
    n1.rich_text.links.Add(htmltest::link(35, "nd", "file:///docs/other.qbd", "FAR"), 0);
    // Both anchors stand outside the links, which cover 0-3, 12-14 and 35-36.
    n1.rich_text.anchors.Add(AnchorInfo{"start", 5}, 0);
    n1.rich_text.anchors.Add(AnchorInfo{"middle", 21}, 0);

    AttachmentInfo a;
    a.title = "report \"final\" <1>.pdf";
    for (int i = 0; i < 300; ++i) {
        // The cast keeps the low byte, so i = 37 gives 259 and thus 3. As 7 is odd, the first 256
        // steps produce every byte value once, NUL and line ends included.
        a.data += static_cast<char>(i * 7);
    }
    a.size = 300;
    // Not a real digest: dump prints this text next to a SHA-1 it computes from the data, so the
    // stored hash and the data are checked separately.
    a.hash = "attachment-hash";
    a.code = "CODE-1";
    n1.attachments = {a};
    n1.has_attachments = true;

    NoteNode& n2 = add_note(doc, "N2", "N1", "Child\nwith a line end");
    n2.date_created = n2.date_modified = 1000;
    n2.icon_type = 0;  // a built-in icon; the reader knows it by its name
    n2.icon_info = "star";
    n2.rich_text.SetText("plain child text\nwith a line");
    // The clone gets no content here, but dump prints the content of clones like that of other
    // notes, so both documents must agree on it.
    NoteNode& n3 = add_note(doc, "N3", "N1", "Clone");
    n3.date_created = n3.date_modified = 2000;
    n3.clone_source_id = "N2";
    NoteNode& n4 = add_note(doc, "N4", "", "");
    n4.date_created = n4.date_modified = 3000;
    // A picture of the document as the note's icon, encoded as the writer
    // encodes a decoded picture, so that writing it again gives its bytes.
    PixInfo icon;
    std::string png = doctest::encoded_picture(5, 5, "png");
    // The pixbuf is owned here and released below, after it has been encoded.
    GdkPixbuf* pixbuf = PixInfo::LoadFromBuffer(png.data(), png.size(), -1, -1);
    icon.pixbuf = pixbuf;
    char* buffer = nullptr;
    size_t size = 0;
    ASSERT_TRUE(icon.SaveToBuffer(&buffer, &size, nullptr));
    // Cleared before the reference is dropped, so that the icon, which is pushed into the document
    // below, does not keep a pointer to a released pixbuf.
    icon.pixbuf = nullptr;
    g_object_unref(pixbuf);
    // Copies the encoded bytes before the buffer is freed. The size is passed because picture data
    // can contain NUL bytes.
    icon.bytes.assign(buffer, size);
    g_free(buffer);
    // Takes the next free offset and moves the counter on. The same number then links note and
    // picture twice: in note_icons, and as text in icon_info.
    icon.offset = doc.next_icon_offset++;
    icon.title = "icon";
    doc.icon_pictures.Push(icon);
    doc.note_icons["N4"] = icon.offset;
    n4.icon_type = kIconDocumentPicture;
    n4.icon_info = std::to_string(icon.offset);
    // The note has no text, so the picture at 0 is its whole content.
    n4.rich_text.pictures.Push(
        htmltest::picture(0, doctest::encoded_picture(4, 4, "jpeg"), "", false));
    // Quotes and reference-like text in IDs, codes and hashes read back as
    // they were, and cannot end their attribute.
    NoteNode& n5 = add_note(doc, "Q\"><b>&amp;", "", "quoted ID", "to itself");
    n5.date_created = n5.date_modified = 4000;
    // The target must equal the note's own ID character for character. The ID contains "&amp;"
    // literally, so a reader that decodes it once too often would yield a bare "&" and show up in
    // dump.
    n5.rich_text.links.Add(htmltest::link(3, "itself", "", "Q\"><b>&amp;"), 0);
    AttachmentInfo b;
    b.title = "b";
    b.data = "data";
    b.size = 4;
    b.hash = "h\"&lt;";
    b.code = "c\">";
    n5.attachments = {b};
    n5.has_attachments = true;
    // Comes last, when the clone and the source it names by ID are both in the document.
    doc.CheckClones();
}

// Every field the formats keep, as text, so that a difference shows where.
std::string dump(const NoteDocument& doc) {
    std::ostringstream out;
    // Prints the high byte of each channel as two digits, so 0x1212, 0x3434, 0x5656 becomes
    // 123456. Low bytes are not compared.
    auto hex = [](const NoteColor& c) {
        char b[16];
        snprintf(b, sizeof b, "%02x%02x%02x", c.red >> 8, c.green >> 8, c.blue >> 8);
        return std::string(b);
    };
    out << "doc " << doc.doc_id << " [" << doc.title << "] " << doc.prop_modified << " last "
        << doc.last_note_index << " ro " << doc.read_only << "\n";
    for (const Bookmark& b : doc.bookmarks) {
        out << "bookmark " << b.note_id << " [" << b.title << "]\n";
    }
    for (const auto& [name, value] : doc.custom_properties) {
        out << "prop [" << name << "]=[" << value << "]\n";
    }
    for (const std::string& id : doc.deleted_note_ids) {
        out << "deleted " << id << "\n";
    }
    for (const std::string& id : doc.deleted_attachment_ids) {
        out << "deleted att " << id << "\n";
    }
    for (const NoteNode& n : doc.notes) {
        // The cast makes finished print as a number even if its type is a character type. The four
        // flags follow one another without spaces, 1111 for the first note.
        out << "note " << n.id << " parent " << n.parent_id << " pos " << n.position << " ["
            << n.title << "] clone " << n.clone_source_id << " tags [" << n.tags << "] icon "
            << n.icon_type << " [" << n.icon_info << "] dates " << n.date_created << " "
            << n.date_modified << " flags " << int(n.finished) << n.expanded << n.read_only
            << n.is_template << " syntax " << n.syntax_highlight << " hashes " << n.text_hash << " "
            << n.html_hash << "\n";
        // Each flag stands directly before its value. The first note gives 1ff100010080ff1[Serif
        // Bold 11] 1fefdfc: text colour, background, font and note background, each with a leading
        // 1.
        out << "  colours " << n.use_custom_text_color << hex(n.custom_text_color)
            << n.use_custom_bkg_color << hex(n.custom_bkg_color) << n.use_custom_font << "["
            << n.custom_font << "] " << n.use_custom_note_bkg_color << hex(n.custom_note_bkg_color)
            << " link [" << n.title_link.url << "#" << n.title_link.note_id << "]\n";
        out << "  text [" << n.rich_text.GetText() << "]\n";
        for (const FmtInfo& t : n.rich_text.formatting) {
            out << "  tag " << t.kind << "@" << t.offset;
            // Extra values are printed only for the kinds that carry them. Colours and spacing
            // appear for begin and end tags, the font only for kind 17, so a different font in an
            // end tag would not show here.
            if (t.kind == 7 || t.kind == 8 || t.kind == 15 || t.kind == 16) {
                out << " " << hex(t.color);
            }
            if (t.kind == 17) {
                out << " [" << t.font << "]";
            }
            if (t.kind == 31 || t.kind == 32) {
                out << " " << t.value;
            }
            out << "\n";
        }
        // Binary data appears as its length and SHA-1, which keeps the text readable and still
        // reveals a changed byte. Attachments below are treated the same way.
        for (const PixInfo& p : n.rich_text.pictures) {
            out << "  picture @" << p.offset << " [" << p.title << "] png " << p.png << " bytes "
                << p.bytes.size() << " " << doctest::evp_sha1_hex(p.bytes) << "\n";
        }
        for (const LinkInfo& l : n.rich_text.links) {
            out << "  link @" << l.offset << " [" << l.text << "] [" << l.url << "] #" << l.note_id
                << "\n";
        }
        for (const AnchorInfo& a : n.rich_text.anchors) {
            out << "  anchor " << a.name << "@" << a.offset << "\n";
        }
        for (const AttachmentInfo& a : n.attachments) {
            out << "  attachment [" << a.title << "] " << a.size << " "
                << doctest::evp_sha1_hex(a.data) << " " << a.hash << " " << a.code << "\n";
        }
        // Printed even when the task is off, so the unused fields of such a task have to agree as
        // well.
        const Task& t = n.task;
        out << "  task " << t.enabled << " " << t.date_created.GetTime() << " "
            << t.date_due.GetTime() << " " << t.date_completed.GetTime() << " "
            << t.date_expire.GetTime() << " " << t.date_last_acknowledged.GetTime() << " "
            << t.priority << " " << t.status << " " << t.repeat << " [" << t.alarm_sound << "] ["
            << t.script_path << "]\n";
        for (const auto& [name, value] : n.custom_properties) {
            out << "  prop [" << name << "]=[" << value << "]\n";
        }
        if (n.icon_type == kIconDocumentPicture) {
            // Goes from the note's ID to an offset and from there to a picture. A break at either
            // step prints "none" instead of failing, and the difference then shows in the
            // comparison.
            const auto icon = doc.note_icons.find(n.id);
            const int found =
                icon == doc.note_icons.end() ? -1 : doc.icon_pictures.FindByOffset(icon->second);
            out << "  icon picture " << (found >= 0 ? doc.icon_pictures[found].title : "none")
                << "\n";
        }
    }
    return out.str();
}

// Saves, loads into an empty document and compares the dumps. Each save and load uses its own
// FormatIO_HTML object, so nothing can pass from one to the next except through the file.
TEST(HtmlRoundTrip, EveryFieldThroughAFile) {
    qbtest::TempDir dir;
    NoteDocument doc;
    fill_everything(doc);
    const std::string path = dir.File("all.qbd");
    FormatIO_HTML writer;
    ASSERT_EQ(writer.Save(path, walk_all(doc)), kSaveOk);

    NoteDocument back;
    FormatIO_HTML reader;
    ASSERT_EQ(reader.Load(path, &back, -1), kLoadOk);
    EXPECT_EQ(dump(back), dump(doc));

    // The document read back writes the same bytes.
    const std::string again = dir.File("again.qbd");
    FormatIO_HTML second;
    ASSERT_EQ(second.Save(again, walk_all(back)), kSaveOk);
    // Reaches further than dump: a field that dump leaves out still shows here if the writer puts
    // it into the file.
    EXPECT_EQ(qbtest::read_file(again), qbtest::read_file(path));
}

// Sends the whole document through memory, not only the text of its notes, and expects the same
// dump as the file route. There is no second write here.
TEST(HtmlRoundTrip, NoteTextThroughAString) {
    NoteDocument doc;
    fill_everything(doc);
    std::string text;
    FormatIO_HTML writer;
    ASSERT_EQ(writer.SaveToString(text, &doc, walk_all(doc)), kSaveOk);
    NoteDocument back;
    FormatIO_HTML reader;
    ASSERT_EQ(reader.LoadFromString(text, &back), kLoadOk);
    EXPECT_EQ(dump(back), dump(doc));
}

}  // namespace
