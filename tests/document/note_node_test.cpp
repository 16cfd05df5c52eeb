/*
 * These tests cover a single NoteNode: what its copy operations carry over, how its text and HTML
 * hashes are computed, and how edits keep pictures, tags, links and anchors aligned with the text.
 * Offsets count characters and pictures together, so a picture takes up one position although it
 * is absent from the text string. A recording format and a recording observer note which pictures
 * a node reports as removed. HTML hashes depend on a renderer installed for the whole process, so
 * tests that hash formatted text install it first.
 */
#include "document/note_node.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "document/html/format_io_html.h"
#include "document/note_hashes.h"
#include "document/pix_memory_manager.h"
#include "document_test_support.h"

using doctest::encoded_picture;
using doctest::evp_sha1_hex;
using doctest::LogCapture;
using doctest::show;
using doctest::tag;

namespace {

// Builds a 2 by 2 picture with both encoded bytes and decoded pixels. The pixbuf still carries its
// creator's reference, which goes when the last counted holder releases it, so callers push the
// picture into a list and never unref it themselves.
PixInfo picture(int offset) {
    PixInfo pic;
    pic.offset = offset;
    pic.bytes = encoded_picture(2, 2, "png");
    pic.pixbuf = PixInfo::LoadFromBuffer(pic.bytes.data(), pic.bytes.size(), -1, -1);
    return pic;
}

// A database-like format that records the pictures it is told about.
class RecordingFormat : public NoteFormatHooks {
  public:
    explicit RecordingFormat(bool dynamic) : dynamic_(dynamic) {}
    bool IsDynamic() const override { return dynamic_; }
    // Reads the offset through the index, so the node must call this while the picture is still in
    // its list. Calling it after the removal would record the wrong picture or read past the end.
    void OnNodePixDeleted(NoteNode& note, int pix_index) override {
        deleted.push_back({pix_index, note.rich_text.pictures[pix_index].offset});
    }
    std::vector<std::pair<int, int>> deleted;  // index, offset

  private:
    bool dynamic_;
};

class RecordingObserver : public PictureObserver {
  public:
    // The offset is copied out because the reference need not outlive the call.
    void OnPictureRemoved(const PixInfo& picture) override { offsets.push_back(picture.offset); }
    std::vector<int> offsets;
};

// Joins the offsets with spaces, so pictures at 1 and 6 give "1 6" and no pictures give an empty
// string.
std::string pic_offsets(const NoteNode& note) {
    std::string out;
    for (const PixInfo& pic : note.rich_text.pictures) {
        out += (out.empty() ? "" : " ") + std::to_string(pic.offset);
    }
    return out;
}

}  // namespace

TEST(NoteNode, NewNoteDefaults) {
    NoteNode note;
    EXPECT_EQ(note.position, -1);
    EXPECT_EQ(note.icon_type, -2);
    EXPECT_EQ(note.task.priority, 1);
    EXPECT_FALSE(note.task.enabled);
    // An empty hash means that none was computed; hashing an empty text gives a real 40-digit
    // digest instead.
    EXPECT_TRUE(note.text_hash.empty());
    EXPECT_TRUE(note.html_hash.empty());
    EXPECT_FALSE(note.expanded || note.marked || note.read_only || note.is_template ||
                 note.has_attachments || note.use_custom_font);
    EXPECT_EQ(note.finished, 0);
    EXPECT_FALSE(note.IsClone());
    EXPECT_TRUE(note.IsEmpty(false));
    // A null title is accepted and stored as an empty string.
    note.SetTitle(nullptr);
    EXPECT_EQ(note.title, "");
}

// Three degrees of copying are compared. CopyContent leaves the target's id, title, dates and
// expanded and marked flags alone; CopyData takes title, dates and flags as well but keeps the id;
// the copy constructor also takes the id, parent and position.
TEST(NoteNode, CopyingKeepsOrTakesTheIdentityAsAsked) {
    NoteNode source;
    source.id = "SOURCE";
    source.parent_id = "PARENT";
    source.position = 3;
    source.title = "Title ü";
    source.date_created = 100;
    source.date_modified = 200;
    source.expanded = true;
    source.marked = true;
    source.tags = "a;b";
    source.icon_type = 5;
    source.clone_ids["X"] = 2;
    source.custom_text_color = NoteColor{0, 1, 2, 3};
    source.use_custom_text_color = true;
    source.task.enabled = true;
    source.SetViewValueC(9);
    source.rich_text.SetText("text");
    source.rich_text.pictures.Push(picture(4));
    AttachmentInfo att;
    att.title = "a.txt";
    att.data = "bytes";
    source.attachments.push_back(att);

    NoteNode target;
    target.id = "TARGET";
    target.title = "Mine";
    target.CopyContent(source);
    EXPECT_EQ(target.id, "TARGET");
    EXPECT_EQ(target.title, "Mine");
    EXPECT_EQ(target.date_created, 0);
    EXPECT_FALSE(target.expanded || target.marked);
    EXPECT_EQ(target.tags, "a;b");
    EXPECT_EQ(target.icon_type, 5);
    EXPECT_EQ(target.clone_ids.at("X"), 2);
    EXPECT_EQ(target.custom_text_color.blue, 3);
    EXPECT_TRUE(target.task.enabled);
    EXPECT_EQ(target.GetViewValueC(), 9);
    EXPECT_EQ(target.attachments[0].data, "bytes");
    GdkPixbuf* shared = source.rich_text.pictures[0].pixbuf;
    // Source and target share one pixbuf, counted once for each list. The PixInfo that was pushed
    // is a plain value and adds nothing.
    EXPECT_EQ(PixMemoryManager::GetRefCount(shared), 2);

    // Replaces a list that already holds the same pixbuf, so the count is still 2 afterwards and
    // the copy below brings it to 3.
    target.CopyData(source);
    EXPECT_EQ(target.id, "TARGET");
    EXPECT_EQ(target.title, "Title ü");
    EXPECT_EQ(target.date_modified, 200);
    EXPECT_TRUE(target.expanded && target.marked);

    NoteNode copy(source);
    EXPECT_EQ(copy.id, "SOURCE");
    EXPECT_EQ(copy.parent_id, "PARENT");
    EXPECT_EQ(copy.position, 3);
    EXPECT_EQ(PixMemoryManager::GetRefCount(shared), 3);
    // Self-assignment must not clear the contents before copying from them.
    copy = copy;
    EXPECT_EQ(copy.rich_text.GetText(), "text");

    copy.ClearContents(true);
    EXPECT_EQ(copy.rich_text.GetLength(), 0);
    EXPECT_TRUE(copy.attachments.empty());
    // With true the view value survives; the call with false below resets it as well.
    EXPECT_EQ(copy.GetViewValueC(), 9);
    EXPECT_EQ(copy.title, "Title ü");  // title, task and icon stay
    EXPECT_TRUE(copy.task.enabled);
    copy.ClearContents(false);
    EXPECT_EQ(copy.GetViewValueC(), 0);
    // The copy no longer holds the picture, which leaves the source and the target.
    EXPECT_EQ(PixMemoryManager::GetRefCount(shared), 2);
}

TEST(NoteNode, EmptinessAndTheTask) {
    NoteNode note;
    note.task.enabled = true;
    EXPECT_FALSE(note.IsEmpty(false));
    // The argument leaves the task out of the test but nothing else: attachments and custom
    // properties still make the note non-empty.
    EXPECT_TRUE(note.IsEmpty(true));
    note.has_attachments = true;  // attachments not loaded yet still count
    EXPECT_FALSE(note.IsEmpty(true));
    note.has_attachments = false;
    note.custom_properties.push_back({"k", "v"});
    EXPECT_FALSE(note.IsEmpty(true));
}

TEST(AttachmentInfo, EqualityByCodeOrByEveryField) {
    AttachmentInfo a;
    a.title = "a.txt";
    a.size = 10;
    a.hash = "h";
    a.code = "CODE";
    AttachmentInfo b;
    b.title = "other.bin";
    b.size = 99;
    b.code = "CODE";
    // When both codes are set they alone decide, so the different titles and sizes do not matter.
    EXPECT_TRUE(a == b);
    b.code = "OTHER";
    EXPECT_TRUE(a != b);
    AttachmentInfo c = a;
    c.code.clear();
    EXPECT_FALSE(a == c);  // one code missing: all fields must agree, which they cannot
    AttachmentInfo d = c;
    d.data = "different data";
    d.created = 5;
    // With both codes empty the fields are compared, but data and the creation time are not among
    // them, so these two differences go unnoticed.
    EXPECT_TRUE(c == d);
    d = d;
    EXPECT_EQ(d.data, "different data");
}

TEST(NoteNode, Sha1HexMatchesOpenSsl) {
    std::string out;
    calc_sha1_hex("", out);
    EXPECT_EQ(out, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 random(11);
    // SHA-1 works on 64-byte blocks and appends one marker byte and an 8-byte length. A message of
    // 55 bytes just fits one block (55 + 1 + 8 = 64), 56 spills into a second, and 64 fills a
    // block before any padding.
    for (size_t length : {1u, 55u, 56u, 64u, 1000u, 70000u}) {
        std::string data(length, '\0');
        for (char& c : data) {
            c = static_cast<char>(random());
        }
        calc_sha1_hex(data, out);
        EXPECT_EQ(out, evp_sha1_hex(data)) << length;
    }
}

TEST(NoteNode, HashesOfPlainAndFormattedText) {
    install_note_html_renderer();
    NoteNode note;
    note.rich_text.SetText("Grüße");
    note.rich_text.anchors.Add(AnchorInfo{"here", 2}, 0);  // anchors keep the text plain
    note.UpdateHashes();
    EXPECT_EQ(note.text_hash, evp_sha1_hex("Grüße"));
    // For plain text the HTML hash is simply the text hash, so no rendering is needed.
    EXPECT_EQ(note.html_hash, note.text_hash);

    NoteNode empty;
    empty.UpdateHashes();
    EXPECT_EQ(empty.html_hash, "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    // Formatted text: the digest of the note's HTML rendering (the note alone,
    // its content only).
    note.rich_text.formatting.Add(tag(kFmtBoldBegin, 0));
    note.rich_text.formatting.Add(tag(kFmtBoldEnd, 2));
    note.UpdateHashes();
    EXPECT_EQ(note.text_hash, evp_sha1_hex("Grüße"));
    EXPECT_EQ(note.html_hash, evp_sha1_hex("<b>Gr</b><A name=\"here\"></A>üße"));
}

TEST(NoteNode, SetTextTakesGivenHashesOrComputesMissingOnes) {
    install_note_html_renderer();
    NoteNode note;
    note.SetText("one", "given-text-hash", "given-html-hash", true);
    EXPECT_EQ(note.rich_text.GetText(), "one");
    EXPECT_EQ(note.text_hash, "given-text-hash");  // taken unchecked
    EXPECT_EQ(note.html_hash, "given-html-hash");

    // With false as the last argument, missing hashes are not computed, so the old ones stay and
    // no longer describe the text. A caller that passes false has to update them itself.
    note.SetText("two", "", nullptr, false);
    EXPECT_EQ(note.rich_text.GetText(), "two");
    EXPECT_EQ(note.text_hash, "given-text-hash");  // left as they were
    EXPECT_EQ(note.html_hash, "given-html-hash");

    // Null text counts as empty, and a null hash counts as missing just like an empty one.
    note.SetText(nullptr, nullptr, nullptr, true);
    EXPECT_EQ(note.rich_text.GetText(), "");
    EXPECT_EQ(note.text_hash, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(note.html_hash, "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    // Computed from the rendering, without the plain-text shortcut: a line
    // end is "<BR>\n" there.
    note.SetText("a\nb", nullptr, "", true);
    EXPECT_EQ(note.text_hash, evp_sha1_hex("a\nb"));
    EXPECT_EQ(note.html_hash, evp_sha1_hex("a<BR>\nb"));
}

// The core renders notes only through the renderer installed for it.
TEST(NoteNode, HtmlHashComesFromTheInstalledRenderer) {
    NoteNode note;
    note.id = "N";
    note.rich_text.SetText("text");
    note.rich_text.formatting.Add(tag(kFmtBoldBegin, 0));
    note.rich_text.formatting.Add(tag(kFmtBoldEnd, 2));

    // Stands in for the real renderer and returns text that shows which form was asked for.
    // ToHtml(false) wants a page, while UpdateHashes wants the fragment.
    set_note_html_renderer([](const NoteNode& n, bool fragment, std::string& html) {
        html = (fragment ? "fragment of " : "page of ") + n.rich_text.GetText();
        return true;
    });
    EXPECT_EQ(note.ToHtml(false), "page of text");
    note.UpdateHashes();
    EXPECT_EQ(note.html_hash, evp_sha1_hex("fragment of text"));

    // Without a renderer nothing is rendered, and no hash of nothing is
    // taken for the note's.
    set_note_html_renderer(nullptr);
    LogCapture log;
    EXPECT_EQ(note.ToHtml(true), "");
    // The text hash needs no renderer and is still computed. The HTML hash is emptied, because the
    // one from the earlier rendering would otherwise pass for a current one.
    note.UpdateHashes();
    EXPECT_EQ(note.text_hash, evp_sha1_hex("text"));
    EXPECT_EQ(note.html_hash, "");
    note.SetText("other", nullptr, nullptr, true);
    EXPECT_EQ(note.text_hash, evp_sha1_hex("other"));
    EXPECT_EQ(note.html_hash, "");
    EXPECT_TRUE(log.Contains("No HTML renderer installed: note N not rendered"));
    // The renderer is shared by the process, so it is put back for tests that run later.
    install_note_html_renderer();
}

TEST(NoteNode, AutoFixRemovesBrokenPicturesAndTags) {
    LogCapture log(3);
    NoteNode note;
    note.rich_text.SetText("0123456789");
    // The text's 10 characters and 3 pictures make 13 positions. Offsets must rise strictly, so
    // the second 3 goes, and then the 2, which is smaller than the remaining 3.
    for (int offset : {3, 3, 2}) {
        note.rich_text.pictures.Push(picture(offset));
    }
    note.rich_text.formatting.Add(tag(kFmtLineSpacingBegin, 0, "", 100));
    note.rich_text.formatting.Add(tag(kFmtBoldBegin, 1));  // no end
    note.rich_text.formatting.Add(tag(kFmtLineSpacingBegin, 2, "", 150));
    note.rich_text.formatting.Add(tag(kFmtItalicBegin, 4));
    note.rich_text.formatting.Add(tag(kFmtItalicEnd, 9));
    note.rich_text.formatting.Add(tag(kFmtLineSpacingEnd, 11, "", 150));
    note.rich_text.formatting.Add(tag(kFmtLineSpacingEnd, 12, "", 100));
    note.rich_text.links.Add(LinkInfo{"56", "u", "", true, 5, 2}, 0);

    RecordingFormat format(true);
    note.AutoFix(&format);
    EXPECT_EQ(pic_offsets(note), "3");
    EXPECT_TRUE(
        log.Contains("AutoFix - remove pix #2 with same or smaller offset than preceeding image "
                     "(3, 3, total=13)"));
    EXPECT_TRUE(
        log.Contains("AutoFix - remove pix #2 with same or smaller offset than preceeding image "
                     "(2, 3, total=12)"));
    ASSERT_EQ(format.deleted.size(), 2u);
    // Both removals report index 1, because the third picture slid into that place after the first
    // removal.
    EXPECT_EQ(format.deleted[0], std::make_pair(1, 3));
    EXPECT_EQ(format.deleted[1], std::make_pair(1, 2));
    // Each removed picture's position left the tags and links.
    EXPECT_EQ(show(note.rich_text.formatting), "3@2 31@2[150] 4@7 32@9[150]");
    EXPECT_EQ(note.rich_text.links[0].offset, 3);

    NoteNode edge;
    edge.rich_text.SetText("ab");
    // Two characters and three pictures give positions 0 to 4. Once the picture at -1 is removed,
    // 4 positions remain, so offset 4 is now one past the last and goes too.
    for (int offset : {-1, 0, 4}) {
        edge.rich_text.pictures.Push(picture(offset));
    }
    RecordingFormat plain(false);
    edge.AutoFix(&plain);
    EXPECT_EQ(pic_offsets(edge), "0");
    EXPECT_TRUE(log.Contains("AutoFix - remove pix #1 having invalid offset (-1/5)"));
    EXPECT_TRUE(log.Contains("AutoFix - remove pix #2 having invalid offset (4/4)"));
    EXPECT_TRUE(plain.deleted.empty());  // only a dynamic format is told
}

TEST(NoteNode, DeleteTextTellsObserverAndFormatThenUpdatesHashes) {
    NoteNode note;
    note.rich_text.SetText("αβγδ");
    for (int offset : {1, 3, 5}) {
        note.rich_text.pictures.Push(picture(offset));
    }
    // α [p] β [p] γ [p] δ
    RecordingFormat format(true);
    RecordingObserver observer;
    // Removes positions 1 to 3, which hold a picture, β and another picture. The picture at 5
    // moves back by three to 2.
    note.DeleteText(1, 3, &format, &observer);
    EXPECT_EQ(note.rich_text.GetText(), "αγδ");
    EXPECT_EQ(pic_offsets(note), "2");
    EXPECT_EQ(observer.offsets, (std::vector<int>{1, 3}));
    ASSERT_EQ(format.deleted.size(), 2u);
    EXPECT_EQ(format.deleted[0].first, 0);  // indexes before the deletion
    EXPECT_EQ(format.deleted[1].first, 1);
    EXPECT_EQ(note.text_hash, evp_sha1_hex("αγδ"));

    RecordingObserver rest;
    // What is left is α, γ, a picture at 2 and δ, so this takes everything behind α. A null format
    // is accepted.
    note.DeleteText(1, 0, nullptr, &rest);  // 0: to the end
    EXPECT_EQ(note.rich_text.GetText(), "α");
    EXPECT_EQ(rest.offsets, (std::vector<int>{2}));
    EXPECT_EQ(note.rich_text.pictures.GetCount(), 0);
}

TEST(NoteNode, HostEditsMoveLinksPicturesTagsAndAnchors) {
    // Deleted by the host with count 0: every picture from start on goes.
    NoteNode deleted;
    deleted.rich_text.SetText("abcdef");
    for (int offset : {1, 4, 7}) {
        deleted.rich_text.pictures.Push(picture(offset));
    }
    deleted.rich_text.formatting.Add(tag(kFmtBoldBegin, 5));
    deleted.rich_text.formatting.Add(tag(kFmtBoldEnd, 8));
    RecordingObserver observer;
    deleted.OnTextDeleted(3, 0, 0, nullptr, &observer);
    EXPECT_EQ(pic_offsets(deleted), "1");
    EXPECT_EQ(observer.offsets, (std::vector<int>{4, 7}));
    // The bold start had one removed picture before it (5 to 4), the end had two (8 to 6). Text
    // characters do not shift them here.
    EXPECT_EQ(show(deleted.rich_text.formatting), "1@4 2@6");  // still over "de"
    EXPECT_EQ(deleted.rich_text.GetText(), "abcdef");          // the text is the host's

    // Replaced: a picture exactly at the end of the range goes.
    NoteNode replaced;
    replaced.rich_text.SetText("abcdefgh");
    for (int offset : {1, 5, 8}) {
        replaced.rich_text.pictures.Push(picture(offset));
    }
    RecordingFormat format(true);
    replaced.OnTextReplaced(2, 5, "ñ", &format);
    // The picture at 8 moves back by two: the three positions from 2 up to 5 give way to "ñ",
    // which counts as one character though it takes two bytes in UTF-8.
    EXPECT_EQ(pic_offsets(replaced), "1 6");
    ASSERT_EQ(format.deleted.size(), 1u);
    EXPECT_EQ(format.deleted[0], std::make_pair(1, 5));

    // Inserted behind two pictures: two characters earlier in the text.
    NoteNode inserted;
    inserted.rich_text.SetText("abcd");
    for (int offset : {0, 2}) {
        inserted.rich_text.pictures.Push(picture(offset));
    }
    inserted.rich_text.anchors.Add(AnchorInfo{"x", 4}, 0);
    inserted.rich_text.formatting.Add(tag(kFmtLineEnd, 4));
    // [p] a [p] b c d: position 4 is "c"
    inserted.OnTextInserted(4, 2, "żź", true, true);
    EXPECT_EQ(inserted.rich_text.GetText(), "abżźcd");
    // The anchor sat exactly at the insertion point and moves behind the two new characters, while
    // the line end tag at the same offset stays at 4.
    EXPECT_EQ(inserted.rich_text.anchors[0].offset, 6);
    EXPECT_EQ(show(inserted.rich_text.formatting), "14@4");  // list ends kept as asked
    inserted.OnTextInserted(0, 1, "!", false, false);
    EXPECT_EQ(inserted.rich_text.GetText(), "abżźcd");
    // With both flags false the text is untouched but the offsets still move by the given count,
    // including that of the picture right at the insertion point.
    EXPECT_EQ(pic_offsets(inserted), "1 3");
}
