// Queries, summary hashes, tags and pictures of a document.

#include <gtest/gtest.h>

#include <string>

#include "document/note_document.h"
#include "document_test_support.h"
#include "tree_test_support.h"

using treetest::build;
using treetest::idx;

namespace {

// C under B under A, and D beside A.
void build_path(NoteDocument& doc) {
    // The number in each entry is the place among siblings: B2 is A's second child and holds C,
    // which makes C's outline number 1.2.1.
    build(doc, {{"A", "", 0}, {"B", "A", 0}, {"B2", "A", 1}, {"C", "B2", 0}, {"D", "", 1}});
}

}  // namespace

TEST(DocumentQueries, DepthAndOutlineNumbers) {
    NoteDocument doc;
    build_path(doc);
    EXPECT_EQ(doc.GetNodeDepth(idx(doc, "A")), 0);
    EXPECT_EQ(doc.GetNodeDepth(idx(doc, "C")), 2);
    EXPECT_EQ(doc.GetNodeDepth(-1), -1);
    // Five notes take positions 0 to 4, so 5 is just past the end and is answered like -1.
    EXPECT_EQ(doc.GetNodeDepth(5), -1);

    // With a stop of 0 the part for A is left out: C gives 2.1. instead of 1.2.1., and the call
    // returns 0 instead of -1.
    struct Case {
        std::string id;
        int stop;
        std::string number;
        int result;
    } cases[] = {
        {"A", -1, "1.", -1}, {"B2", -1, "1.2.", -1}, {"C", -1, "1.2.1.", -1},
        {"D", -1, "2.", -1}, {"B2", 0, "2.", 0},     {"C", 0, "2.1.", 0},
    };
    for (const auto& c : cases) {
        // Starting from junk shows that the number replaces what the string held and is not
        // appended to it.
        std::string number = "junk";
        EXPECT_EQ(doc.GetOutlineNumber(idx(doc, c.id), number, c.stop), c.result) << c.id;
        EXPECT_EQ(number, c.number) << c.id;
    }
}

TEST(DocumentQueries, TitlePath) {
    NoteDocument doc;
    build_path(doc);
    // A line break inside a title has to come out as a blank, so that the path stays on one line.
    doc.notes[idx(doc, "B2")].title = "two\nlines";
    std::string path;
    EXPECT_EQ(doc.GetNoteTitlePath(path, idx(doc, "C"), false, ""), "A > two lines > C");
    // The flag leaves out the note itself, so the path ends at its parent.
    EXPECT_EQ(doc.GetNoteTitlePath(path, idx(doc, "C"), true, ""), "A > two lines");
    // Naming an ancestor starts the path just below it: A is dropped and B2's title comes first.
    EXPECT_EQ(doc.GetNoteTitlePath(path, idx(doc, "C"), false, "A"), "two lines > C");
    EXPECT_EQ(doc.GetNoteTitlePath(path, -1, false, ""), "");
}

// The hashes travel to clients, which compute them the same way: check them
// against the formula worked out by hand.
TEST(DocumentQueries, BookmarkAndPropertyHashes) {
    NoteDocument doc;
    EXPECT_EQ(doc.CalcBookmarksHash(), 0u);
    EXPECT_EQ(doc.CalcCustomPropsHash(), 0u);

    doc.custom_properties.push_back({"a", "b"});
    // Each byte multiplies the hash by 53 and is then added, starting from 0: 'a' is 97 and 'b' is
    // 98, so 97 * 53 + 98 = 5239.
    EXPECT_EQ(doc.CalcCustomPropsHash(), 97u * 53 + 98);  // 5239
    doc.custom_properties.push_back({"c", ""});
    // The empty value adds no step and nothing separates the fields, so only 'c' (99) is mixed in.
    EXPECT_EQ(doc.CalcCustomPropsHash(), 5239u * 53 + 99);

    doc.bookmarks.Add("t", "N", -1);
    const uint64_t one = uint64_t{'t'} * 53 + 'N';
    EXPECT_EQ(doc.CalcBookmarksHash(), one);
    doc.bookmarks.Add("u", "M", -1);
    // The second bookmark carries on from the first one's hash, which is why swapping the two
    // changes the result.
    const uint64_t two = (one * 53 + 'u') * 53 + 'M';
    EXPECT_EQ(doc.CalcBookmarksHash(), two);
    doc.bookmarks.Swap(0, 1);
    EXPECT_NE(doc.CalcBookmarksHash(), two);
    doc.bookmarks.Swap(0, 1);
    doc.bookmarks.SetTitle(0, "T");
    EXPECT_NE(doc.CalcBookmarksHash(), two);

    // Long texts wrap at 64 bits like the client's unsigned arithmetic.
    NoteDocument big;
    // Bytes must count as unsigned: 0xfe adds 254, where a signed char would add -2. With 32 bytes
    // in all, the product passes 64 bits well before the end.
    const std::string title(30, '\xfe');
    big.bookmarks.Add(title, "id", -1);
    uint64_t h = 0;
    for (unsigned char b : title + "id") {
        h = h * 53u + b;
    }
    EXPECT_EQ(big.CalcBookmarksHash(), h);
}

TEST(DocumentQueries, NotesLinkingTo) {
    NoteDocument doc;
    build(doc, {{"T", "", 0}, {"L", "", 1}, {"M", "", 2}, {"K", "", 3}, {"X", "", 4}});
    LinkInfo link;
    link.note_id = "T";
    link.offset = 0;
    doc.notes[idx(doc, "L")].rich_text.links.Add(link, 0);
    doc.notes[idx(doc, "L")].rich_text.links.Add(link, 3);  // twice: listed once
    doc.notes[idx(doc, "M")].title_link.note_id = "T";
    doc.notes[idx(doc, "K")].clone_source_id = "L";  // listed under its own ID
    // The stale entry shows that the list is cleared before it is filled.
    std::vector<std::string> ids{"stale"};
    EXPECT_TRUE(doc.GetNotesLinkingTo("T", ids));
    EXPECT_EQ(ids, (std::vector<std::string>{"L", "M", "K"}));

    // Once a format is attached its answer counts, even though the links in memory are unchanged.
    // The recorder first answers false and leaves the list empty.
    auto* format = treetest::attach_recorder(doc);
    EXPECT_FALSE(doc.GetNotesLinkingTo("T", ids));  // the format's answer
    EXPECT_TRUE(ids.empty());
    format->answer_reverse_links = true;
    format->reverse_links = {"Q"};
    EXPECT_TRUE(doc.GetNotesLinkingTo("T", ids));
    EXPECT_EQ(ids, std::vector<std::string>{"Q"});
}

TEST(DocumentQueries, StatisticsLinksAndColours) {
    NoteDocument doc;
    build(doc, {{"A", "", 0}, {"B", "", 1}});
    doc.notes[0].title = "ab";
    doc.notes[0].rich_text.SetText("hello");
    AttachmentInfo att;
    att.size = 10;
    doc.notes[1].attachments.push_back(att);
    LinkInfo link;
    link.url = "http://x";
    doc.notes[1].rich_text.links.Add(link, 0);
    doc.notes[0].rich_text.formatting.Add(doctest::color_tag(kFmtColorBegin, 0, 0xffff, 0, 0x10));
    doc.notes[0].rich_text.formatting.Add(doctest::color_tag(kFmtColorEnd, 1, 0, 0, 0));
    doc.notes[1].rich_text.formatting.Add(
        doctest::color_tag(kFmtBkgColorBegin, 0, 0xffff, 0, 0x10));

    // The picture count starts at -1 so that the 0 expected below proves it was written.
    int64_t total = 0, pictures = 0, attachments = 0;
    int picture_count = -1, attachment_count = -1;
    doc.GetStatistics(total, pictures, attachments, picture_count, attachment_count);
    // By term: A's title "ab" is 2, its text "hello" 5, B's one-letter title 1 and the attachment
    // 10. The link's URL adds nothing.
    EXPECT_EQ(total, 2 + 5 + 1 + 10);  // titles, text, attachment size
    EXPECT_EQ(attachments, 10);
    EXPECT_EQ(attachment_count, 1);
    EXPECT_EQ(picture_count, 0);
    EXPECT_EQ(doc.GetTotalLinkCount(), 1);

    std::map<std::string, int> colors;
    doc.GetUsedColors(colors);
    // The key has four hexadecimal digits per channel: 0xffff, 0 and 0x10. Text and background
    // colour share one entry, and only the begin tags count, so the end tag's black is missing.
    EXPECT_EQ(colors, (std::map<std::string, int>{{"#ffff00000010", 2}}));
}

TEST(DocumentTags, CountingTags) {
    NoteDocument doc;
    build(doc, {{"A", "", 0}});
    NoteNode& note = doc.notes[0];
    note.tags = "a;b;";
    doc.RegisterNoteTags(note, true);
    doc.RegisterNoteTags(note, true);
    // The note is registered twice on purpose: the counter goes up per call and does not check
    // whether the note was counted before.
    EXPECT_EQ(doc.tag_counts, (std::map<std::string, int>{{"a", 2}, {"b", 2}}));
    doc.RegisterNoteTags(note, false);
    EXPECT_EQ(doc.tag_counts, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
    auto* format = treetest::attach_recorder(doc);
    doc.RegisterNoteTags(note, false);
    // A count that falls to zero removes its entry, and only then is the format told to delete the
    // tag.
    EXPECT_TRUE(doc.tag_counts.empty());
    EXPECT_EQ(format->Calls(), "fetch:A:0x20 tagdel:a tagdel:b");
    // The empty pieces between semicolons are no tags, so x alone is counted.
    note.tags = ";;x;";
    doc.RegisterNoteTags(note, true);
    EXPECT_EQ(doc.tag_counts, (std::map<std::string, int>{{"x", 1}}));
}

TEST(DocumentTags, RenamingATag) {
    NoteDocument doc;
    build(doc, {{"A", "", 0}, {"B", "", 1}, {"C", "", 2}});
    doc.notes[0].tags = "a;b";
    doc.notes[1].tags = "N;a";
    doc.notes[2].tags = "b";
    for (NoteNode& note : doc.notes) {
        doc.RegisterNoteTags(note, true);
    }
    // Cleared here so that the check after the rename proves that the rename itself set it.
    doc.SetModified(false);

    // A count moves with each note changed: a loses both its notes and vanishes, N goes from 1 to
    // 2, and b stays at 2. The ID that names no note is passed over.
    doc.RenameTag("a", "N", {"A", "B", "C", "missing"});
    EXPECT_EQ(doc.notes[0].tags, ";b;N;");
    EXPECT_EQ(doc.notes[1].tags, ";N;");  // has N already: loses a only
    EXPECT_EQ(doc.notes[2].tags, "b");    // untouched
    EXPECT_EQ(doc.tag_counts, (std::map<std::string, int>{{"N", 2}, {"b", 2}}));
    EXPECT_GT(doc.notes[0].date_modified, 0);
    EXPECT_TRUE(doc.modified);

    const std::string before = doc.notes[0].tags;
    // A rename to the same name and one without an old name both leave the note alone.
    doc.RenameTag("b", "b", {"A"});
    doc.RenameTag(nullptr, "x", {"A"});
    EXPECT_EQ(doc.notes[0].tags, before);
}

TEST(DocumentTags, RenamingTellsADatabaseFormat) {
    NoteDocument doc;
    build(doc, {{"A", "", 0}});
    auto* format = treetest::attach_recorder(doc);
    // The note's tags come from the format here, so the rename has to fetch them before it can
    // find a. The calls then follow in order: drop a, add z, and delete a once no note uses it.
    format->fetched_tags = "a";
    doc.RenameTag("a", "z", {"A"});
    EXPECT_EQ(format->Calls(), "fetch:A:0x20 tag-:A:a tag+:A:z tagdel:a");
    EXPECT_EQ(doc.notes[0].tags, ";z;");
}

TEST(DocumentPictures, AddNotePicture) {
    NoteDocument doc;
    build(doc, {{"A", "", 0}});
    ASSERT_TRUE(doc.AddNotePicture(doc.notes[0], 3, "pic", "bytes", true));
    const PixInfo& kept = doc.notes[0].rich_text.pictures[0];
    EXPECT_EQ(kept.offset, 3);
    EXPECT_EQ(kept.title, "pic");
    EXPECT_EQ(kept.bytes, "bytes");
    // Adding a picture keeps its encoded bytes and does not decode them.
    EXPECT_EQ(kept.pixbuf, nullptr);

    auto* format = treetest::attach_recorder(doc);
    ASSERT_TRUE(doc.AddNotePicture(doc.notes[0], 4, "db", "12345", false));
    const PixInfo& stored = doc.notes[0].rich_text.pictures[1];
    EXPECT_TRUE(stored.bytes.empty());  // the format keeps the bytes
    // The recorder hands out 77 as the image ID, and the note keeps that in place of the bytes;
    // the 5 in the recorded call is the length of "12345".
    EXPECT_EQ(stored.image_id, 77);
    EXPECT_FALSE(stored.png);
    EXPECT_EQ(format->Calls(), "pix:A:5");
}
