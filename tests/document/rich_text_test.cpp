/*
 * Exercises the edits of RichText, whose content is one UTF-8 text plus lists of pictures, links,
 * anchors and formatting tags placed by offset. Offsets count characters, not bytes, and each
 * picture occupies a position of its own, so "α", a picture and "β" have length 3 and text length
 * 2. The fixed cases build small contents, run an edit and compare the text with the shifted
 * offsets. The last two tests use extreme offsets and long seeded runs of random edits, checking
 * general rules instead of exact results. Within a test, later steps often work on what earlier
 * ones left, so their order matters.
 */
#include "document/rich_text.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include <string>

#include "document/pix_memory_manager.h"
#include "document_test_support.h"

using doctest::encoded_picture;
using doctest::LogCapture;
using doctest::show;
using doctest::tag;

namespace {

// A picture with a decoded pixbuf, as a reader would make it.
PixInfo picture(int offset) {
    PixInfo pic;
    pic.offset = offset;
    pic.bytes = encoded_picture(2, 2, "png");
    pic.pixbuf = PixInfo::LoadFromBuffer(pic.bytes.data(), pic.bytes.size(), -1, -1);
    return pic;
}

LinkInfo link(int offset, const std::string& text) {
    LinkInfo l;
    l.text = text;
    l.url = "https://example.org/";
    l.offset = offset;
    // The length is set from the text, which must therefore be assigned first.
    l.UpdateLength(true);
    return l;
}

AnchorInfo anchor(int offset, const std::string& name) {
    AnchorInfo a;
    a.offset = offset;
    a.name = name;
    return a;
}

// Joins the offsets in list order with spaces, so one string comparison checks the number of
// pictures, their order and their places together.
std::string pic_offsets(const RichText& rt) {
    std::string out;
    for (const PixInfo& pic : rt.pictures) {
        out += (out.empty() ? "" : " ") + std::to_string(pic.offset);
    }
    return out;
}

}  // namespace

TEST(RichText, LengthsCountCharactersAndPictures) {
    RichText rt;
    EXPECT_EQ(rt.GetLength(), 0);
    rt.AppendText("äöü", 3);
    EXPECT_EQ(rt.GetTextLength(), 3);
    rt.AppendText("€x", -1);  // counted again when asked
    EXPECT_EQ(rt.GetTextLength(), 5);
    // Null and empty text add nothing even with a count of 4, so the count argument must not reach
    // the text length by itself.
    rt.AppendText(nullptr, 4);
    rt.AppendText("", 4);
    EXPECT_EQ(rt.GetTextLength(), 5);

    rt.SetText("αβ");
    // The content is now α at 0, the picture at 1 and β at 2. Ranges are measured in these
    // positions, so (1, 2) spans the picture and β but yields only "β".
    rt.pictures.Push(picture(1));
    EXPECT_EQ(rt.GetTextLength(), 2);
    EXPECT_EQ(rt.GetLength(), 3);
    EXPECT_EQ(rt.GetTextRange(0, 3), "αβ");
    EXPECT_EQ(rt.GetTextRange(1, 2), "β");
    // A negative start gives an empty string and is not moved up to 0, while a count beyond the
    // end is cut to what remains.
    EXPECT_EQ(rt.GetTextRange(-1, 2), "");
    EXPECT_EQ(rt.GetTextRange(1, 0), "");
    EXPECT_EQ(rt.GetTextRange(2, 100), "β");
    EXPECT_FALSE(rt.IsPlainText());
    EXPECT_FALSE(rt.IsSinglePicture());
    // Replacing the text leaves the picture list alone. What remains is a single picture, which
    // counts as content: IsTextEmpty is false until Clear removes the picture as well.
    rt.SetText("");
    EXPECT_TRUE(rt.IsSinglePicture());
    EXPECT_FALSE(rt.IsTextEmpty());
    rt.Clear();
    EXPECT_TRUE(rt.IsTextEmpty());
    EXPECT_TRUE(rt.IsPlainText());
    EXPECT_EQ(rt.GetLength(), 0);
}

TEST(RichText, LineRangeCountsPicturesBeforeTheLine) {
    RichText rt;
    rt.SetText("ab\ncd");
    int start = 0;
    int end = 0;
    // The end is exclusive and leaves out the line feed: "ab" is 0 to 2, and the feed itself is
    // position 2.
    ASSERT_TRUE(rt.GetLineRange(1, start, end));
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 2);
    ASSERT_TRUE(rt.GetLineRange(2, start, end));  // the line feed opens the next line
    EXPECT_EQ(start, 3);
    EXPECT_EQ(end, 5);
    EXPECT_FALSE(rt.GetLineRange(6, start, end));
    EXPECT_EQ(start, -1);
    EXPECT_FALSE(rt.GetLineRange(-1, start, end));

    // Pictures 0, 1, 2 before "ä\nü": the second line is position 5 alone.
    RichText pics;
    pics.SetText("ä\nü");
    for (int offset : {0, 1, 2}) {
        pics.pictures.Push(picture(offset));
    }
    ASSERT_TRUE(pics.GetLineRange(5, start, end));
    EXPECT_EQ(start, 5);
    EXPECT_EQ(end, 6);
    // Position 3 is "ä". Its line starts at 0 because the three pictures belong to it, and it ends
    // at 4, where the line feed stands.
    ASSERT_TRUE(pics.GetLineRange(3, start, end));
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 4);
}

TEST(RichText, FormattingRunsSplitAtTagsPicturesAndLineFeeds) {
    RichText lines;
    lines.SetText("ab\ncd");
    int position = 0;
    std::string text;
    GdkPixbuf* pic = nullptr;
    FmtState state;
    bool line_break = false;
    // The position is both input and output: each call returns one run and moves it to the start
    // of the next. The line feed at 2 ends the run and is stepped over, giving 3; after the last
    // run the position is -1, and a call with that returns false.
    ASSERT_TRUE(lines.GetFormattingAt(position, text, pic, state, line_break, true));
    EXPECT_EQ(text, "ab");
    EXPECT_TRUE(line_break);
    EXPECT_EQ(position, 3);
    ASSERT_TRUE(lines.GetFormattingAt(position, text, pic, state, line_break, true));
    EXPECT_EQ(text, "cd");
    EXPECT_EQ(position, -1);
    EXPECT_FALSE(lines.GetFormattingAt(position, text, pic, state, line_break, true));

    // "αβ" + picture + "γδ" with bold over [1, 3].
    RichText rt;
    rt.SetText("αβγδ");
    rt.pictures.Push(picture(2));
    rt.formatting.Add(tag(kFmtBoldBegin, 1));
    rt.formatting.Add(tag(kFmtBoldEnd, 3));
    // Expected runs in order. Bold opening at 1 ends the first run, the picture at 2 ends the
    // second, and the picture takes one position, so the last run starts at 3, where bold closes.
    struct Run {
        std::string text;
        bool picture, bold;
        int next;
    } runs[] = {{"α", false, false, 1},
                {"β", false, true, 2},
                {"", true, true, 3},
                {"γδ", false, false, -1}};
    position = 0;
    for (const Run& run : runs) {
        ASSERT_TRUE(rt.GetFormattingAt(position, text, pic, state, line_break, false));
        EXPECT_EQ(pic != nullptr, run.picture);
        // Picture runs are checked only by their pixbuf and the next position; the text and bold
        // values in their row are not compared.
        if (!run.picture) {
            EXPECT_EQ(text, run.text);
            EXPECT_EQ(state.bold, run.bold);
        }
        EXPECT_EQ(position, run.next);
    }
}

TEST(RichText, DeleteRangeTakesPicturesAndKeepsListsInStep) {
    RichText rt;
    rt.SetText("abcdéf");
    PixInfo pic = picture(5);
    rt.pictures.Push(pic);  // a b c d é [pic] f
    rt.formatting.Add(tag(kFmtBoldBegin, 1));
    rt.formatting.Add(tag(kFmtBoldEnd, 6));
    rt.links.Add(link(4, "é"), 0);
    rt.anchors.Add(anchor(3, "inside"), 0);
    rt.anchors.Add(anchor(6, "after"), 0);
    // Removes "c" and "d". Everything behind the cut moves back by two: the picture from 5 to 3,
    // the bold end from 6 to 4, the link from 4 to 2. The anchor at 3 lay in the cut and goes,
    // while the bold begin at 1 stays.
    rt.DeleteRange(2, 2, -1);
    EXPECT_EQ(rt.GetText(), "abéf");
    EXPECT_EQ(pic_offsets(rt), "3");
    EXPECT_EQ(show(rt.formatting), "1@1 2@4");
    EXPECT_EQ(rt.links[0].offset, 2);
    ASSERT_EQ(rt.anchors.GetCount(), 1);
    EXPECT_EQ(rt.anchors[0].offset, 4);
    EXPECT_EQ(rt.GetTextLength(), 4);

    // The local pic still exists during the deletion, so the expected drop is one reference, the
    // one held by the list.
    const int refs = PixMemoryManager::GetCount();
    rt.DeleteRange(3, 1, -1);  // the picture goes, and its reference with it
    EXPECT_EQ(rt.pictures.GetCount(), 0);
    EXPECT_EQ(PixMemoryManager::GetCount(), refs - 1);
    EXPECT_EQ(rt.GetText(), "abéf");

    // The hint is the byte offset of position 2, which is also 2 because "a" and "b" take one byte
    // each.
    rt.DeleteRange(2, 50, 2);  // clamped to the end; the byte hint is used
    EXPECT_EQ(rt.GetText(), "ab");
    // A negative start becomes 0 and the count stays 1, so "a" goes. A start past the end deletes
    // nothing.
    rt.DeleteRange(-5, 1, -1);
    EXPECT_EQ(rt.GetText(), "b");
    rt.DeleteRange(9, 1, -1);
    EXPECT_EQ(rt.GetText(), "b");
}

TEST(RichText, CopyRangeCopiesEverythingInsideTheRange) {
    RichText rt;
    rt.SetText("αβγδε");
    rt.pictures.Push(picture(3));  // α β γ [pic] δ ε: length 6
    rt.links.Add(link(1, "βγ"), 0);
    rt.links.Add(link(5, "ε"), 0);
    rt.anchors.Add(anchor(5, "end"), 0);

    RichText target;
    {
        LogCapture log(4);
        // Unlike a text range or a deletion, a copy reaching past the end is refused as a whole:
        // it logs the range and copies nothing, where clamping would have copied four positions.
        rt.CopyRange(target, 2, 5);
        EXPECT_TRUE(log.Contains("Trying to copy from 2 to 7 in the text with 6 characters."));
        EXPECT_EQ(target.GetLength(), 0);
    }
    const int refs = PixMemoryManager::GetRefCount(rt.pictures[0].pixbuf);
    // Takes γ, the picture and δ. Offsets become relative to the start of the range, so the
    // picture moves from 3 to 1, and the link over "βγ" loses its first character and begins at 0.
    rt.CopyRange(target, 2, 3);
    EXPECT_EQ(target.GetText(), "γδ");
    EXPECT_EQ(pic_offsets(target), "1");
    EXPECT_EQ(PixMemoryManager::GetRefCount(rt.pictures[0].pixbuf), refs + 1);
    ASSERT_EQ(target.links.GetCount(), 2);
    EXPECT_EQ(target.links[0].text, "γ");  // cut by characters
    EXPECT_EQ(target.links[0].offset, 0);
    EXPECT_EQ(target.links[1].offset, 3);  // begins at the range's end: length 0
    EXPECT_EQ(target.links[1].length, 0);
    ASSERT_EQ(target.anchors.GetCount(), 1);
    EXPECT_EQ(target.anchors[0].offset, 3);  // at the end: copied at count

    // The target still holds the earlier copy here. A refused range empties it, so a caller cannot
    // mistake old content for the new copy.
    rt.CopyRange(target, -1, 2);
    EXPECT_EQ(target.GetLength(), 0);
}

TEST(RichText, CopyRangeInsideABulletedLineGetsTheBullet) {
    // "•αβγ\n•δεζ": one list of two lines, bold over [1, 7].
    RichText rt;
    rt.SetText("•αβγ\n•δεζ");
    for (auto [kind, offset] : std::initializer_list<std::pair<int, int>>{
             {11, 0}, {13, 0}, {1, 1}, {14, 5}, {13, 5}, {2, 7}, {14, 9}, {12, 9}}) {
        rt.formatting.Add(tag(kind, offset));
    }
    RichText target;
    // The range β, γ, line feed, bullet, δ starts behind the first bullet, so one is put in front
    // and the length becomes 6. The first line's end goes from 5 to 3 by the cut, then to 4 by the
    // bullet. Tags that began before the range open at 0, and those that ended after it close at
    // 6.
    rt.CopyRange(target, 2, 5);
    EXPECT_EQ(target.GetText(), "•βγ\n•δ");
    EXPECT_EQ(show(target.formatting), "1@0 11@0 13@0 14@4 13@4 2@6 14@6 12@6");

    // Pictures, links and anchors of the copy move behind the bullet too.
    RichText mixed;
    mixed.SetText("•ab");
    mixed.pictures.Push(picture(2));  // • a [pic] b
    mixed.links.Add(link(3, "b"), 0);
    mixed.anchors.Add(anchor(3, "b"), 0);
    for (auto [kind, offset] :
         std::initializer_list<std::pair<int, int>>{{11, 0}, {13, 0}, {14, 4}, {12, 4}}) {
        mixed.formatting.Add(tag(kind, offset));
    }
    // The range holds a, the picture and b at 0, 1 and 2. The added bullet shifts each by one, so
    // the picture is at 2 and both the link and the anchor are at 3.
    mixed.CopyRange(target, 1, 3);
    EXPECT_EQ(target.GetText(), "•ab");
    EXPECT_EQ(pic_offsets(target), "2");
    EXPECT_EQ(target.links[0].offset, 3);
    EXPECT_EQ(target.GetTextRange(target.links[0].offset, 1), "b");
    EXPECT_EQ(target.anchors[0].offset, 3);
}

TEST(RichText, InsertMovesEveryListAndAddsTheOthers) {
    RichText rt;
    rt.SetText("αβγδ");
    rt.pictures.Push(picture(3));  // α β γ [pic] δ
    rt.links.Add(link(1, "βγ"), 0);
    rt.anchors.Add(anchor(4, "a"), 0);
    rt.formatting.Add(tag(kFmtItalicBegin, 0));
    rt.formatting.Add(tag(kFmtItalicEnd, 5));

    RichText other;
    other.SetText("xÿ");
    other.pictures.Push(picture(0));
    other.anchors.Add(anchor(1, "b"), 0);
    other.formatting.Add(tag(kFmtBoldBegin, 1));
    other.formatting.Add(tag(kFmtBoldEnd, 3));
    // The inserted content is three positions long, its picture included. Items behind position 2
    // move by three, such as the anchor from 4 to 7, and the other content's items move by two,
    // such as its anchor from 1 to 3. The italic end goes from 5 to 8, so the italic range takes
    // in the insertion.
    rt.Insert(other, 2);  // α β [pic] x ÿ γ [pic] δ
    EXPECT_EQ(rt.GetText(), "αβxÿγδ");
    EXPECT_EQ(pic_offsets(rt), "2 6");
    EXPECT_EQ(rt.links[0].text, "βxÿγ");  // the link took the inserted text in
    EXPECT_EQ(rt.anchors[0].offset, 3);
    EXPECT_EQ(rt.anchors[1].offset, 7);
    EXPECT_EQ(show(rt.formatting), "3@0 1@3 2@5 4@8");

    LogCapture log(4);
    RichText tail;
    tail.SetText("!");
    // An offset past the end is logged, but the content is still added, at the end.
    rt.Insert(tail, 99);
    EXPECT_TRUE(log.Contains("ERROR: trying to insert data at offset 99 in text having len 8"));
    EXPECT_EQ(rt.GetText(), "αβxÿγδ!");
    rt.InsertPicture(-3, picture(0));  // clamped to the start
    EXPECT_EQ(pic_offsets(rt), "0 3 7");
}

TEST(RichText, BulletedContentInsertedInAListStartsANewLine) {
    RichText rt;
    rt.SetText("•ab");
    for (auto [kind, offset] :
         std::initializer_list<std::pair<int, int>>{{11, 0}, {13, 0}, {14, 3}, {12, 3}}) {
        rt.formatting.Add(tag(kind, offset));
    }
    RichText line;
    line.SetText("•c");
    line.formatting.Add(tag(13, 0));
    line.formatting.Add(tag(14, 2));
    // The insertion point is the end of a bulleted line and the new content brings a bullet of its
    // own. A line feed goes between them, as otherwise two bullets would stand on one line.
    rt.Insert(line, 3);
    EXPECT_EQ(rt.GetText(), "•ab\n•c");
    EXPECT_EQ(line.GetText(), "•c");  // the inserted content itself is not changed
}

TEST(RichText, ReplaceMatchesWorksFromTheLastMatch) {
    RichText rt;
    rt.SetText("axbx");
    rt.pictures.Push(picture(0));  // [pic] a x b x
    rt.formatting.Add(tag(kFmtBoldBegin, 3));
    rt.formatting.Add(tag(kFmtBoldEnd, 4));
    // Matches are located by byte index, the third value, and may come unsorted. Byte 40 lies
    // outside the four bytes of text, so that match is dropped.
    std::vector<TextMatch> matches = {{3, 1, 3, 1}, {1, 1, 1, 1}, {0, 1, 40, 1}};
    RichText replacement;
    replacement.SetText("ÿÿ");
    std::vector<std::string> removed;
    rt.ReplaceMatches(matches, replacement, &removed);
    EXPECT_EQ(rt.GetText(), "aÿÿbÿÿ");
    ASSERT_EQ(matches.size(), 2u);  // the match outside the text is dropped
    // The matches come back sorted, with character indexes that count the picture and refer to the
    // content before replacement: picture, a, x at 2, b, x at 4. Working from the last match keeps
    // the earlier places valid.
    EXPECT_EQ(matches[0].char_index, 2);
    EXPECT_EQ(matches[1].char_index, 4);
    EXPECT_EQ(removed, (std::vector<std::string>{"x", "x"}));
    EXPECT_EQ(pic_offsets(rt), "0");
    // Only the first replacement lies before "b" and adds one character, so the tags move from 3
    // and 4 to 4 and 5. The second begins right at the bold end and does not widen it.
    EXPECT_EQ(show(rt.formatting), "1@4 2@5");  // still around "b"
    EXPECT_EQ(rt.GetTextLength(), 6);

    // A replacement with a picture moves what follows by its whole length.
    RichText text;
    text.SetText("ñ-ñ");
    text.formatting.Add(tag(kFmtUnderlineBegin, 1));
    text.formatting.Add(tag(kFmtUnderlineEnd, 2));
    RichText with_pic;
    with_pic.SetText("z");
    with_pic.pictures.Push(picture(1));
    std::vector<TextMatch> both = {{0, 1, 0, 2}, {2, 1, 3, 2}};
    // Each match of one character becomes "z" and a picture, two positions. The result is z,
    // picture, "-", z, picture, so the underline around "-" moves from 1 to 2.
    text.ReplaceMatches(both, with_pic, nullptr);
    EXPECT_EQ(text.GetText(), "z-z");
    EXPECT_EQ(pic_offsets(text), "1 4");
    EXPECT_EQ(show(text.formatting), "5@2 6@3");
    EXPECT_EQ(text.GetLength(), 5);
}

TEST(RichText, TextOnlyEditsLeaveTheListsAlone) {
    RichText rt;
    rt.SetText("añb");
    rt.formatting.Add(tag(kFmtBoldBegin, 1));
    rt.InsertTextAt("€", 1);
    EXPECT_EQ(rt.GetText(), "a€ñb");
    // An offset past the end appends, while a negative one inserts nothing; InsertPicture, by
    // contrast, moves a negative offset to the start.
    rt.InsertTextAt("!", 99);
    rt.InsertTextAt("?", -1);
    EXPECT_EQ(rt.GetText(), "a€ñb!");
    EXPECT_EQ(rt.GetTextLength(), 5);
    rt.InsertTextAtByte("<", 0);
    rt.InsertTextAtByte(">", 999);
    EXPECT_EQ(rt.GetText(), "<a€ñb!>");
    // Four bytes are one for "a" and three for "€".
    rt.EraseTextBytes(1, 4);  // "a" and "€"
    EXPECT_EQ(rt.GetText(), "<ñb!>");
    // A count of 0 means up to the end: byte 3 follows "<" and the two bytes of "ñ", so "b!>"
    // goes.
    rt.EraseTextBytes(3, 0);
    EXPECT_EQ(rt.GetText(), "<ñ");
    rt.EraseTextBytes(50, 2);
    rt.SetText("a-b-c");
    // Text put in by a replacement is not searched again; otherwise the "-" inside "--" would
    // match without end.
    rt.ReplaceAllText("-", "--");
    EXPECT_EQ(rt.GetText(), "a--b--c");
    EXPECT_EQ(rt.GetTextLength(), 7);
    // After all these edits the tag still stands at 1. These methods change the text only, so a
    // caller with lists to keep must move them itself.
    EXPECT_EQ(show(rt.formatting), "1@1");
}

TEST(AnchorList, SearchesAndEdits) {
    AnchorList list;
    // Insert places each anchor by offset whatever the order of calls, giving 2, 4, 7; the
    // searches below depend on that order.
    list.Insert(anchor(7, "c"));
    list.Insert(anchor(2, "a"));
    list.Insert(anchor(4, "b"));
    EXPECT_EQ(list[0].name, "a");
    EXPECT_EQ(list.FindByOffset(4), 1);
    EXPECT_EQ(list.FindByOffset(5), -1);
    EXPECT_EQ(list.LowerBound(3), 1);
    // When no anchor lies at or after the offset, the result is the count, one past the last
    // index.
    EXPECT_EQ(list.LowerBound(8), 3);
    EXPECT_EQ(list.CountLeadingInRange(2, 5), 2);
    // Counting begins at the first anchor and stops at one outside the range. The anchor at 2
    // comes before 3, so the result is 0 although the one at 4 lies inside.
    EXPECT_EQ(list.CountLeadingInRange(3, 9), 0);

    AnchorList copy = list;
    EXPECT_FALSE(copy.Differs(list));
    // An anchor exactly at the insertion point moves with the text behind it: 4 becomes 6, 7
    // becomes 9, and 2 stays.
    copy.OnTextInserted(4, 2);
    EXPECT_EQ(copy[1].offset, 6);
    EXPECT_TRUE(copy.Differs(list));
    copy.OnTextDeleted(3, 4);  // takes the anchor at 6, moves the one at 9
    ASSERT_EQ(copy.GetCount(), 2);
    EXPECT_EQ(copy[1].offset, 5);
    copy.Remove(5);
    copy.Remove(0);
    EXPECT_EQ(copy.GetCount(), 1);
}

// Offsets and lengths read from a document can be anything: edits stay
// inside the text and the int range.
TEST(RichText, ExtremeOffsetsFromDocumentsStaySafe) {
    RichText rt;
    rt.SetText("añb€c");
    for (int offset : {INT_MIN, -1, 2, INT_MAX}) {
        PixInfo pic;
        pic.offset = offset;
        rt.pictures.Push(pic);
        rt.anchors.Add(anchor(offset, "a"), 0);
        LinkInfo l = link(offset, "ñb");
        rt.links.Add(l, 0);
        rt.formatting.Add(tag(kFmtBoldBegin, offset));
        // INT_MAX serves as a tag kind that is not one of the named ones, so the edits also meet
        // unknown kinds.
        rt.formatting.Add(tag(INT_MAX, offset));
    }
    rt.links[1].length = INT_MAX;
    int start = 0;
    int end = 0;
    for (int position : {INT_MIN, -1, 0, 3, rt.GetLength(), INT_MAX}) {
        // Results are ignored in this loop; what counts is that the calls return for every
        // position.
        rt.GetLineRange(position, start, end);
        rt.GetTextRange(position, INT_MAX);
        int at = position;
        std::string text;
        GdkPixbuf* pic = nullptr;
        FmtState state;
        bool line_break = false;
        // The limit of 20 ends the walk even if a position stopped advancing. Negative positions
        // skip it, since -1 already means that no run is left.
        for (int n = 0; n < 20 && at >= 0; ++n) {
            if (!rt.GetFormattingAt(at, text, pic, state, line_break, true)) {
                break;
            }
        }
    }
    RichText copy;
    rt.CopyRange(copy, 1, 3);
    // Start and count cannot be added as int here, and signed overflow is undefined in C++, so the
    // range check must not depend on the plain sum.
    rt.CopyRange(copy, INT_MAX, INT_MAX);
    rt.Insert(copy, INT_MAX);
    rt.Insert(copy, INT_MIN);
    rt.DeleteRange(INT_MIN, INT_MAX, -1);
    rt.DeleteRange(2, INT_MAX, INT_MAX);
    std::vector<TextMatch> matches = {{0, 1, 0, 1}, {INT_MAX, INT_MAX, INT_MAX, INT_MAX}};
    rt.ReplaceMatches(matches, copy, nullptr);
    rt.EraseTextBytes(INT_MIN, INT_MAX);
    rt.InsertTextAtByte("x", INT_MAX);
    // Pictures can only add to the length, so this holds whatever the edits left behind.
    EXPECT_LE(rt.GetTextLength(), rt.GetLength());
}

// Random edits keep every list of a rich text consistent with its text:
// pictures strictly increasing inside the content, tags and anchors in
// order inside it, and every link's text equal to the text it covers. (A
// link's length counts the characters of its text only, so once a picture
// lands inside a link its range is no longer its text: every other seed
// inserts no pictures and checks the link texts.)
TEST(RichText, RandomEditsKeepListsInStepWithTheText) {
    // The characters take one to four bytes in UTF-8, so mixing up byte and character offsets
    // shows quickly.
    static const char* const kChars[] = {"a", "ñ", "€", "𝄞", "\n", "z"};
    for (unsigned seed = 1; seed <= 80; ++seed) {
        std::mt19937 random(seed);
        // The engine's sequence is fixed by the standard and the remainder is taken directly, so a
        // seed replays the same edits. The argument must be above 0, which is why lengths are
        // passed plus one; that also lets the end be chosen as a position.
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        const bool with_pictures = seed % 2 == 0;
        auto random_text = [&](int n) {
            std::string text;
            for (int i = 0; i < n; ++i) {
                text += kChars[pick(6)];
            }
            return text;
        };
        RichText rt;
        rt.SetText(random_text(20));
        // The link takes its text from the content itself, so text and covered range agree before
        // the first edit.
        rt.links.Add(link(3, rt.GetTextRange(3, 5)), 0);
        rt.formatting.AddFormat(2, 9, kFmtBoldBegin, NoteColor{0, 0, 0, 0}, nullptr, 100);
        rt.anchors.Add(anchor(7, "a"), 0);

        for (int step = 0; step < 60; ++step) {
            const int length = rt.GetLength();
            int a = pick(length + 1);
            int b = pick(length + 1);
            // With a not above b, the range from a to b always lies inside the content and its
            // count is never negative.
            if (a > b) {
                std::swap(a, b);
            }
            const int op = pick(4);
            // Recorded before the edit, because a failing check runs when the old content is
            // already gone.
            std::string before = "\"" + rt.GetText() + "\" pictures";
            for (const PixInfo& pic : rt.pictures) {
                before += " " + std::to_string(pic.offset);
            }
            for (const LinkInfo& l : rt.links) {
                before += " link " + std::to_string(l.offset) + "+" + std::to_string(l.length);
            }
            switch (op) {
                case 0: {
                    RichText piece;
                    piece.SetText(random_text(pick(4)));
                    if (with_pictures && pick(3) == 0) {
                        piece.InsertPicture(pick(piece.GetLength() + 1), PixInfo());
                    }
                    if (piece.GetLength() > 1 && pick(2) == 0) {
                        piece.formatting.AddFormat(0, piece.GetLength(), kFmtItalicBegin,
                                                   NoteColor{0, 0, 0, 0}, nullptr, 100);
                    }
                    rt.Insert(piece, a);
                    break;
                }
                case 1:
                    rt.DeleteRange(a, b - a, -1);
                    break;
                case 2: {
                    RichText piece;
                    // The cap of 8 keeps repeated copying of the content into itself from growing
                    // it too fast. The target position may lie inside the range just copied.
                    rt.CopyRange(piece, a, std::min(b - a, 8));
                    rt.Insert(piece, pick(length + 1));
                    break;
                }
                case 3: {
                    std::vector<TextMatch> matches;
                    const std::string& text = rt.GetText();
                    // Searching on from the second byte of "ñ" cannot give a false hit, because a
                    // continuation byte never begins a character. Only the byte index and byte
                    // length are filled in properly; the character index is left at 0 for
                    // ReplaceMatches to work out.
                    for (size_t at = text.find("ñ"); at != std::string::npos;
                         at = text.find("ñ", at + 1)) {
                        matches.push_back({0, 1, static_cast<int>(at), 2});
                    }
                    RichText replacement;
                    // Each match either grows from one character to two, and from two bytes to
                    // six, or disappears.
                    replacement.SetText(pick(2) ? "€€" : "");
                    rt.ReplaceMatches(matches, replacement, nullptr);
                    break;
                }
            }
            const std::string where = "seed " + std::to_string(seed) + " step " +
                                      std::to_string(step) + " op " + std::to_string(op) + " " +
                                      std::to_string(a) + "-" + std::to_string(b) + " on " + before;
            const int total = rt.GetLength();
            // Compares the reported length with a fresh count by GLib, so a stale count shows
            // right after the edit that caused it.
            ASSERT_EQ(rt.GetTextLength(), g_utf8_strlen(rt.GetText().c_str(), -1)) << where;
            for (int i = 0; i < rt.pictures.GetCount(); ++i) {
                ASSERT_GE(rt.pictures[i].offset, 0) << where;
                ASSERT_LT(rt.pictures[i].offset, total) << where;
                if (i > 0) {
                    // Strictly less, because two pictures cannot share a position. Tags may share
                    // one and may stand at the very end, hence the weaker comparisons for them.
                    ASSERT_LT(rt.pictures[i - 1].offset, rt.pictures[i].offset) << where;
                }
            }
            for (int i = 0; i < rt.formatting.GetCount(); ++i) {
                ASSERT_GE(rt.formatting[i].offset, 0) << where;
                ASSERT_LE(rt.formatting[i].offset, total) << where;
                if (i > 0) {
                    ASSERT_LE(rt.formatting[i - 1].offset, rt.formatting[i].offset) << where;
                }
                if (fmt_is_begin(rt.formatting[i].kind)) {
                    // An edit that drops one tag of a pair must drop or renew the other, or the
                    // format would run on without an end.
                    ASSERT_GE(rt.formatting.FindMatchingEnd(i), 0) << where << show(rt.formatting);
                }
            }
            for (const AnchorInfo& anc : rt.anchors) {
                ASSERT_GE(anc.offset, 0) << where;
                ASSERT_LE(anc.offset, total) << where;
            }
            for (const LinkInfo& l : rt.links) {
                ASSERT_GE(l.offset, 0) << where;
                ASSERT_LE(l.offset + l.length, total) << where;
                if (!with_pictures) {
                    ASSERT_EQ(rt.GetTextRange(l.offset, l.length), l.text)
                        << where << "\ngives \"" << rt.GetText() << "\" link at " << l.offset;
                }
            }
        }
    }
}
