/*
 * Fills a fresh document with fixed values and, once a test has written it and read it back,
 * compares the copy with the original field by field. A test calls build, saves the document,
 * loads the result into a second one, and passes both to expect_same_document, original first.
 * That function checks the document's own fields and the note count, then hands the notes to
 * expect_same_note in pairs by index. A failing EXPECT lets the comparison go on, while a failing
 * ASSERT leaves only the function it stands in, so one bad note does not hide the next.
 */
#pragma once

// A document with every field the HTML-based formats store, and the checks
// that a document read back from one of them is the same document. Shared by
// the round trips of the ".qbd", ".qbz" and ".qbe" formats.

#include <gtest/gtest.h>

#include <string>

#include "document/stock_icons.h"
#include "html_reader_test_support.h"
#include "html_test_support.h"

namespace roundtrip {

using doctest::encoded_picture;
using doctest::show;

// Takes full 16-bit channels as they are. The values passed below are 0 or repeat one byte, as
// 0x8080 does, so a format that stores only the high byte of a channel can still restore the whole
// number.
inline NoteColor color(uint16_t r, uint16_t g, uint16_t b) {
    return NoteColor{0, r, g, b};
}

// Builds begin and end tags alike. Both tags of a pair need the same colour, because
// expect_same_note compares the colour of end tags too.
inline FmtInfo colored(int kind, int offset, NoteColor c) {
    FmtInfo t = doctest::tag(kind, offset);
    t.color = c;
    return t;
}

// Every field the file format stores, with values that exercise its escaping
// (quotes, ampersands and angle brackets in titles, properties and names).
inline void build(NoteDocument& doc) {
    doc.title = "Round trip";
    doc.doc_id = "DOCID0000000000000000A";
    doc.read_only = true;
    doc.prop_modified = 1700000000;
    doc.last_note_index = 1;
    // The semicolon is part of the title and must not be taken for a separator. The bookmark names
    // its note by ID, so it can be added before the note exists.
    doc.bookmarks.Add("Mark; one", "NOTE00000000000000000A", -1);
    doc.custom_properties = {{"k \"1\"", "a & <b>"}, {"empty", ""}};
    // These IDs belong to no note or attachment of the document; they only have to come back as
    // lists.
    doc.deleted_note_ids = {"DEL00000000000000000001"};
    doc.deleted_attachment_ids = {"ATT00000000000000000001"};

    // Each bullet is three bytes in UTF-8 but one character, and the offsets below count
    // characters: a bullet, "one" and the line end take 6-10. A letter that follows \xA2 directly
    // must not be a hex digit, or the escape would swallow it.
    NoteNode& a = htmltest::add_note(doc, "NOTE00000000000000000A", "", "First <note>\nline 2",
                                     "intro\n\xE2\x80\xA2one\n\xE2\x80\xA2two\nbold italic x2 "
                                     "& \"q\" <tag> link ok here.");
    a.tags = ";work;home;";
    a.icon_type = 0;
    // The name comes from the icon table itself, so it stays in step with index 0 when the table
    // changes.
    a.icon_info = StockIcons::Instance().GetName(0);
    a.date_created = 1600000000;
    a.date_modified = 1600000100;
    a.finished = 1;
    a.expanded = true;
    a.read_only = true;
    a.is_template = true;
    // Both hashes are plain literals, not digests of the text above, so the test shows that the
    // stored values are carried over and not computed anew.
    a.text_hash = "0123456789012345678901234567890123456789";
    a.html_hash = "abcdefabcdefabcdefabcdefabcdefabcdefabcd";
    a.syntax_highlight = "c++ & co";
    a.custom_properties = {{"name", "v \"quoted\""}, {"n2", "x"}};
    a.use_custom_text_color = true;
    a.custom_text_color = color(0xffff, 0x8080, 0);
    a.use_custom_bkg_color = true;
    a.custom_bkg_color = color(0, 0xffff, 0x1010);
    a.use_custom_font = true;
    a.custom_font = "Serif Italic 11";
    a.use_custom_note_bkg_color = true;
    a.custom_note_bkg_color = color(0xeeee, 0xeeee, 0xeeee);
    a.title_link.url = "http://example.org/a?b=1&c=2";
    a.task.enabled = true;
    // The five dates differ from one another, so a reader that swaps two of them is noticed. The
    // same holds for priority, status and repeat.
    a.task.date_created.SetTime(1600000000);
    a.task.date_due.SetTime(1600086400);
    a.task.date_completed.SetTime(1600090000);
    a.task.date_expire.SetTime(1600172800);
    a.task.date_last_acknowledged.SetTime(1600087000);
    a.task.priority = 3;
    a.task.status = 2;
    a.task.repeat = 6;
    a.task.alarm_sound = "C:\\sounds\\bell.wav";
    a.task.script_path = "/usr/bin/remind";
    AttachmentInfo att;
    att.title = "data \"file\" & more.bin";
    // The length has to be given: the first byte is NUL, and without it the string would come out
    // empty. The size set next must agree with it.
    att.data = std::string("\0\x01\xff binary\r\n", 11);
    att.size = 11;
    att.hash = "1111111111111111111111111111111111111111";
    att.code = "CODE000000000000000001";
    a.attachments.push_back(att);
    // An attachment without data or hash, to show that an empty one is kept and stays in its place
    // after the first.
    AttachmentInfo empty;
    empty.title = "empty.txt";
    empty.code = "CODE000000000000000002";
    a.attachments.push_back(empty);
    a.has_attachments = true;

    // Characters: "intro\n" 0-5, bullet lines at 6 and 11, "bold" 16-19,
    // "italic" 21-26, "2" 29, "&" 31, "\"q\"" 33-35, "<tag>" 37-41, "link"
    // 43-46. A picture stands at 47, so " ok here." takes 48-56, and the
    // second picture ends the content at 57.
    RichText& rt = a.rich_text;
    rt.pictures.Push(htmltest::picture(47, encoded_picture(2, 2, "png"), "pic \"1\""));
    rt.pictures.Push(htmltest::picture(57, encoded_picture(2, 2, "jpeg"), "", false));
    // An end tag stands one past the last character it covers: bold runs from 16 to 20 for the
    // characters 16-19. The list is assigned as it is, so the tags must already be in order; where
    // several share an offset, ends come before begins, as at 16, where the line and the list end
    // before bold begins.
    std::vector<FmtInfo> tags = {
        doctest::tag(kFmtListBegin, 6),
        doctest::tag(kFmtLineBegin, 6),
        doctest::tag(kFmtLineEnd, 11),
        doctest::tag(kFmtLineBegin, 11),
        doctest::tag(kFmtLineEnd, 16),
        doctest::tag(kFmtListEnd, 16),
        doctest::tag(kFmtBoldBegin, 16),
        doctest::tag(kFmtBoldEnd, 20),
        doctest::tag(kFmtItalicBegin, 21),
        doctest::tag(kFmtUnderlineBegin, 21),
        doctest::tag(kFmtUnderlineEnd, 27),
        doctest::tag(kFmtItalicEnd, 27),
        doctest::tag(kFmtSuperscriptBegin, 29),
        doctest::tag(kFmtSuperscriptEnd, 30),
        colored(kFmtColorBegin, 31, color(0xffff, 0, 0)),
        colored(kFmtColorEnd, 32, color(0xffff, 0, 0)),
        colored(kFmtBkgColorBegin, 33, color(0, 0, 0xffff)),
        colored(kFmtBkgColorEnd, 36, color(0, 0, 0xffff)),
        doctest::tag(kFmtStrikeBegin, 37),
        doctest::tag(kFmtFontBegin, 37, "Sans Bold 12"),
        doctest::tag(kFmtFontEnd, 42, "Sans Bold 12"),
        doctest::tag(kFmtStrikeEnd, 42),
        doctest::tag(kFmtSubscriptBegin, 43),
        doctest::tag(kFmtSubscriptEnd, 44),
        doctest::tag(kFmtLineSpacingBegin, 48, "", 150),
        doctest::tag(kFmtLineSpacingEnd, 51, "", 150),
        doctest::tag(kFmtAlignCenterBegin, 52),
        doctest::tag(kFmtAlignCenterEnd, 56),
    };
    rt.formatting = tags;
    // The link's text must match the characters at its offset. This one has no URL and points to a
    // note by ID; the next has only a URL, with quotes and ampersands to escape. The subscript
    // tags at 43 and 44 also split this link's text after its first letter.
    rt.links.Add(htmltest::link(43, "link", "", "NOTE00000000000000000B"), 0);
    rt.links.Add(htmltest::link(52, "here", "http://example.org/?q=1&r=\"2\"&s"), 0);
    rt.anchors.Add(AnchorInfo{"anchor & one", 33}, 0);
    // Offset 58 is one past the second picture, so this anchor stands at the very end of the
    // content.
    rt.anchors.Add(AnchorInfo{"end", 58}, 0);

    // The reference to the first note is no longer used from here on. Finish each note before
    // adding the next, since add_note inserts into the container that these references point into.
    NoteNode& b = htmltest::add_note(doc, "NOTE00000000000000000B", "NOTE00000000000000000A",
                                     "Child", "child text");
    b.icon_type = kIconFile;
    b.icon_info = "/icons/child.png";
    b.date_created = 1;
    b.date_modified = 2;

    NoteNode& c = htmltest::add_note(doc, "NOTE00000000000000000C", "", "Iconic");
    c.icon_type = kIconDocumentPicture;
    // The number 1 appears three times and must agree: as text here, as the offset of the icon
    // picture, and as the value in note_icons. The next free offset is therefore 2.
    c.icon_info = "1";
    doc.icon_pictures.Push(htmltest::picture(1, encoded_picture(3, 3, "png"), "icon"));
    doc.note_icons["NOTE00000000000000000C"] = 1;
    doc.next_icon_offset = 2;

    NoteNode& d = htmltest::add_note(doc, "NOTE00000000000000000D", "", "Clone of first");
    // Only the source's ID is set; the clone gets no text or attachments of its own here.
    d.clone_source_id = "NOTE00000000000000000A";
    d.date_created = 5;
    d.date_modified = 6;
}

inline void expect_same_note(const NoteNode& x, const NoteNode& y) {
    // Adds the note's ID to each failure message below, as the checks themselves do not say which
    // note they are about.
    SCOPED_TRACE(x.id);
    EXPECT_EQ(y.id, x.id);
    EXPECT_EQ(y.parent_id, x.parent_id);
    EXPECT_EQ(y.position, x.position);
    EXPECT_EQ(y.title, x.title);
    EXPECT_EQ(y.tags, x.tags);
    EXPECT_EQ(y.icon_type, x.icon_type);
    EXPECT_EQ(y.icon_info, x.icon_info);
    EXPECT_EQ(y.date_created, x.date_created);
    EXPECT_EQ(y.date_modified, x.date_modified);
    EXPECT_EQ(y.finished, x.finished);
    EXPECT_EQ(y.expanded, x.expanded);
    EXPECT_EQ(y.read_only, x.read_only);
    EXPECT_EQ(y.is_template, x.is_template);
    EXPECT_EQ(y.text_hash, x.text_hash);
    EXPECT_EQ(y.html_hash, x.html_hash);
    EXPECT_EQ(y.syntax_highlight, x.syntax_highlight);
    EXPECT_EQ(y.custom_properties, x.custom_properties);
    EXPECT_EQ(y.clone_source_id, x.clone_source_id);
    EXPECT_EQ(y.use_custom_text_color, x.use_custom_text_color);
    EXPECT_TRUE(same_color(y.custom_text_color, x.custom_text_color));
    EXPECT_EQ(y.use_custom_bkg_color, x.use_custom_bkg_color);
    EXPECT_TRUE(same_color(y.custom_bkg_color, x.custom_bkg_color));
    EXPECT_EQ(y.use_custom_font, x.use_custom_font);
    EXPECT_EQ(y.custom_font, x.custom_font);
    if (!x.IsClone()) {
        // A clone is written with its source's attachments and background.
        EXPECT_EQ(y.use_custom_note_bkg_color, x.use_custom_note_bkg_color);
        EXPECT_TRUE(same_color(y.custom_note_bkg_color, x.custom_note_bkg_color));
    }
    EXPECT_EQ(y.title_link.url, x.title_link.url);
    EXPECT_EQ(y.title_link.note_id, x.title_link.note_id);
    EXPECT_EQ(y.task.enabled, x.task.enabled);
    // The original decides: when its task is off, only the flag is compared and the other task
    // fields may differ.
    if (x.task.enabled) {
        EXPECT_EQ(y.task.date_created.GetTime(), x.task.date_created.GetTime());
        EXPECT_EQ(y.task.date_due.GetTime(), x.task.date_due.GetTime());
        EXPECT_EQ(y.task.date_completed.GetTime(), x.task.date_completed.GetTime());
        EXPECT_EQ(y.task.date_expire.GetTime(), x.task.date_expire.GetTime());
        EXPECT_EQ(y.task.date_last_acknowledged.GetTime(), x.task.date_last_acknowledged.GetTime());
        EXPECT_EQ(y.task.priority, x.task.priority);
        EXPECT_EQ(y.task.status, x.task.status);
        EXPECT_EQ(y.task.repeat, x.task.repeat);
        EXPECT_EQ(y.task.alarm_sound, x.task.alarm_sound);
        EXPECT_EQ(y.task.script_path, x.task.script_path);
    }
    if (x.IsClone()) {
        return;  // its content is its source's
    }
    // Must be an ASSERT, because the loop indexes both lists by the original's count. Pictures and
    // links below are guarded in the same way.
    ASSERT_EQ(y.attachments.size(), x.attachments.size());
    for (size_t i = 0; i < x.attachments.size(); ++i) {
        EXPECT_EQ(y.attachments[i].title, x.attachments[i].title);
        EXPECT_EQ(y.attachments[i].data, x.attachments[i].data);
        EXPECT_EQ(y.attachments[i].size, x.attachments[i].size);
        EXPECT_EQ(y.attachments[i].hash, x.attachments[i].hash);
        EXPECT_EQ(y.attachments[i].code, x.attachments[i].code);
    }
    EXPECT_EQ(y.has_attachments, x.has_attachments);
    const RichText& rx = x.rich_text;
    const RichText& ry = y.rich_text;
    EXPECT_EQ(ry.GetText(), rx.GetText());
    EXPECT_EQ(show(ry.formatting), show(rx.formatting));
    // The comparison above is an EXPECT and does not stop on a difference, so the loop is bounded
    // by both counts.
    for (int i = 0; i < rx.formatting.GetCount() && i < ry.formatting.GetCount(); ++i) {
        EXPECT_TRUE(same_color(ry.formatting[i].color, rx.formatting[i].color)) << i;
    }
    ASSERT_EQ(ry.pictures.GetCount(), rx.pictures.GetCount());
    for (int i = 0; i < rx.pictures.GetCount(); ++i) {
        EXPECT_TRUE(ry.pictures[i] == rx.pictures[i]) << i;
        // Compared on their own as well, so that the check does not depend on what the == of a
        // picture takes into account.
        EXPECT_EQ(ry.pictures[i].bytes, rx.pictures[i].bytes) << i;
    }
    ASSERT_EQ(ry.links.GetCount(), rx.links.GetCount());
    for (int i = 0; i < rx.links.GetCount(); ++i) {
        EXPECT_TRUE(ry.links[i].IsSameLink(rx.links[i])) << ry.links[i].url;
        EXPECT_EQ(ry.links[i].offset, rx.links[i].offset);
    }
    EXPECT_FALSE(ry.anchors.Differs(rx.anchors));
}

// The argument x is the original and y the copy read back. The order matters, since
// expect_same_note chooses its branches by the original.
inline void expect_same_document(const NoteDocument& x, const NoteDocument& y) {
    EXPECT_EQ(y.title, x.title);
    EXPECT_EQ(y.doc_id, x.doc_id);
    EXPECT_EQ(y.read_only, x.read_only);
    EXPECT_EQ(y.prop_modified, x.prop_modified);
    EXPECT_EQ(y.last_note_index, x.last_note_index);
    EXPECT_TRUE(y.bookmarks == x.bookmarks);
    EXPECT_EQ(y.custom_properties, x.custom_properties);
    EXPECT_EQ(y.deleted_note_ids, x.deleted_note_ids);
    EXPECT_EQ(y.deleted_attachment_ids, x.deleted_attachment_ids);
    EXPECT_EQ(y.note_icons, x.note_icons);
    ASSERT_EQ(y.icon_pictures.GetCount(), x.icon_pictures.GetCount());
    // Index 0 needs at least one icon picture in the original; the count check only proves that
    // both have equally many.
    EXPECT_EQ(y.icon_pictures[0].bytes, x.icon_pictures[0].bytes);
    EXPECT_EQ(y.icon_pictures[0].title, x.icon_pictures[0].title);
    ASSERT_EQ(y.GetNoteCount(), x.GetNoteCount());
    for (int i = 0; i < x.GetNoteCount(); ++i) {
        expect_same_note(x.notes[i], y.notes[i]);
    }
    // Holds only for the document made by build, whose first note is the source of the fourth. The
    // expected value is a literal because build does not fill clone_ids itself; a missing key
    // makes at throw, which fails the test too.
    EXPECT_EQ(y.notes[0].clone_ids.at("NOTE00000000000000000D"), 1);
}

}  // namespace roundtrip
