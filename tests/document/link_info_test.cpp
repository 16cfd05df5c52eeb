/*
 * Checks how links stay attached to their text while that text is edited. A link covers the
 * characters from its offset up to offset plus length and carries a copy of the text it covers, so
 * an edit has to keep all three in step. The helpers build links from Greek letters; the tests
 * then apply an insertion, a deletion, a replacement or the removal of a link range, and compare
 * what is left. Positions count characters, not bytes. The remaining tests cover remote links,
 * equality, searches by position and offsets near the largest int.
 */
#include "document/link_info.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Characters [from, to) of a UTF-8 text, cut by GLib.
std::string chars(const std::string& text, long from, long to) {
    // GLib counts in characters here and returns a new string, which has to be released with
    // g_free after it is copied.
    gchar* part = g_utf8_substring(text.c_str(), from, to);
    std::string result(part);
    g_free(part);
    return result;
}

// The letters are all different, so a cut text shows exactly which characters survived. With two
// bytes per letter, code that counted bytes would give wrong lengths. A link built from it can
// have at most 15 characters.
const std::string kGreek = "αβγδεζηθικλμνξο";  // 15 characters of 2 bytes

// A link over [offset, offset + n) whose text is the first n Greek letters.
LinkInfo link_at(int offset, int n, const std::string& url = "https://example.org/") {
    LinkInfo link;
    link.text = chars(kGreek, 0, n);
    link.url = url;
    link.offset = offset;
    // The length is worked out from the text and the remote flag from the address, so both have to
    // be set before this call.
    link.UpdateLength(true);
    return link;
}

LinkInfoList list_of(std::initializer_list<LinkInfo> links) {
    LinkInfoList list;
    for (const LinkInfo& link : links) {
        list.Add(link, 0);
    }
    return list;
}

}  // namespace

TEST(LinkInfo, NewLinkLengthAndRemoteFlag) {
    LinkInfo link;
    EXPECT_EQ(link.offset, -1);
    EXPECT_EQ(link.length, -1);
    EXPECT_FALSE(link.remote);
    EXPECT_FALSE(link.HasTarget());

    struct Case {
        const char* url;
        bool remote;
    } cases[] = {{"file:///home/x.txt", false},
                 {"lua:///script", false},
                 {"", true},
                 {"https://example.org", true},
                 {"file://host/x", true}};
    for (const Case& c : cases) {
        link.url = c.url;
        // These four characters take 1, 2, 3 and 4 bytes in UTF-8, so a length of 4 rules out
        // counting the 10 bytes.
        link.text = "añ€𝄞";
        link.UpdateLength(true);
        EXPECT_EQ(link.remote, c.remote) << c.url;
        EXPECT_EQ(link.length, 4);
    }
    link.note_id = "abc";
    link.url.clear();
    EXPECT_TRUE(link.HasTarget());
    link.Clear();
    EXPECT_EQ(link.offset, -1);
    EXPECT_TRUE(link.text.empty());
}

TEST(LinkInfo, EqualityWithAndWithoutTheOffset) {
    LinkInfo a = link_at(3, 4);
    LinkInfo b = link_at(8, 4);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a.IsSameLink(b));
    b.note_id = "x";
    EXPECT_FALSE(a.IsSameLink(b));
    // Lists compare their links without the offsets: the same links at other places are equal,
    // while a different text makes them unequal.
    EXPECT_TRUE(list_of({link_at(0, 2), link_at(5, 3)}) == list_of({link_at(1, 2), link_at(9, 3)}));
    EXPECT_FALSE(list_of({link_at(0, 2)}) == list_of({link_at(0, 3)}));
}

TEST(LinkInfoList, PositionSearches) {
    LinkInfoList list = list_of({link_at(0, 5), link_at(7, 0), link_at(8, 2)});
    struct Case {
        int position, at, from;
    } cases[] = {{0, 0, 0}, {4, 0, 1}, {5, -1, 1}, {6, -1, 1},
                 {7, 1, 1}, {8, 2, 2}, {9, 2, -1}, {10, -1, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(list.FindAtOffset(c.position), c.at) << c.position;
        EXPECT_EQ(list.FindFromOffset(c.position), c.from) << c.position;
    }
    LinkInfoList ranges = list_of({link_at(0, 5)});
    EXPECT_TRUE(ranges.IsRangeLinked(5, 2));  // a link ending at the range's start meets it
    EXPECT_FALSE(list_of({link_at(8, 2)}).IsRangeLinked(5, 2));
    EXPECT_TRUE(list_of({link_at(6, 4)}).IsRangeLinked(5, 2));
}

TEST(LinkInfoList, DeletionCutsLinksByCharacters) {
    // In the first row the link covers [4, 10) and [3, 6) is deleted. It loses its first two
    // letters, moves to 3 and keeps letters 2 to 6. In the fourth row the link lies behind the
    // range and moves from 12 to 12 - 7 = 5 with its text untouched.
    struct Case {
        int link_offset, link_length, position, length;
        int offset, length_after;  // length_after -1: the link is gone
        std::string text;
    } cases[] = {
        {4, 6, 3, 3, 3, 4, chars(kGreek, 2, 6)},                        // begins inside
        {2, 8, 5, 2, 2, 6, chars(kGreek, 0, 3) + chars(kGreek, 5, 8)},  // range inside
        {2, 8, 5, 7, 2, 3, chars(kGreek, 0, 3)},                        // ends inside
        {12, 3, 5, 7, 5, 3, chars(kGreek, 0, 3)},                       // after the range
        {3, 2, 5, 7, 3, 2, chars(kGreek, 0, 2)},                        // ends at the start
        {5, 4, 5, 4, 0, -1, ""},                                        // wholly inside
        {5, 4, 3, 0, 5, 4, chars(kGreek, 0, 4)},                        // nothing deleted
    };
    for (const Case& c : cases) {
        LinkInfoList list = list_of({link_at(c.link_offset, c.link_length)});
        list.OnTextDeleted(c.position, c.length);
        if (c.length_after < 0) {
            EXPECT_EQ(list.GetCount(), 0);
            continue;
        }
        ASSERT_EQ(list.GetCount(), 1);
        EXPECT_EQ(list[0].offset, c.offset) << c.link_offset << " del " << c.position;
        EXPECT_EQ(list[0].length, c.length_after);
        EXPECT_EQ(list[0].text, c.text);
    }
}

TEST(LinkInfoList, InsertionGrowsOnlyTheLinkItFallsInto) {
    LinkInfoList list = list_of({link_at(4, 4), link_at(2, 6), link_at(1, 3)});
    // The inserted text has 3 characters in 6 bytes. The link over [2, 8) takes it in after its
    // second letter and grows from 6 to 9.
    list.OnTextInserted(4, 3, "ñ€x");
    EXPECT_EQ(list[0].offset, 7);  // begins at the insertion point: moves
    EXPECT_EQ(list[0].length, 4);
    EXPECT_EQ(list[1].offset, 2);
    EXPECT_EQ(list[1].text, chars(kGreek, 0, 2) + "ñ€x" + chars(kGreek, 2, 6));
    EXPECT_EQ(list[1].length, 9);
    EXPECT_EQ(list[2].offset, 1);  // ends at the insertion point: unchanged
    EXPECT_EQ(list[2].length, 3);
}

TEST(LinkInfoList, ReplacementTakesTheNewTextIntoTheLinkAroundIt) {
    LinkInfoList list = list_of({link_at(9, 3), link_at(8, 2), link_at(2, 8), link_at(0, 5)});
    // The second argument is the end of the range, not its length: three characters become one, so
    // what follows moves back by 2. The link over [2, 10) keeps three letters, takes the new one
    // and keeps two more, which makes 6. The two links that just touch the range are removed.
    list.OnTextReplaced(5, 8, "ж");
    ASSERT_EQ(list.GetCount(), 2);  // [8, 10) begins at the end, [0, 5) ends at the start
    EXPECT_EQ(list[0].offset, 7);
    EXPECT_EQ(list[0].length, 3);
    EXPECT_EQ(list[1].offset, 2);
    EXPECT_EQ(list[1].length, 6);
    EXPECT_EQ(list[1].text, chars(kGreek, 0, 3) + "ж" + chars(kGreek, 6, 8));

    // An empty link at the range's end moves with the text behind it.
    LinkInfoList empty_at_end = list_of({link_at(5, 0)});
    empty_at_end.OnTextReplaced(2, 5, "ab");
    EXPECT_EQ(empty_at_end[0].offset, 4);

    // An empty range at a link's end leaves it alone.
    LinkInfoList touching = list_of({link_at(0, 5)});
    touching.OnTextReplaced(5, 5, "ab");
    ASSERT_EQ(touching.GetCount(), 1);
    EXPECT_EQ(touching[0].length, 5);
}

TEST(LinkInfoList, RemoveRangeSplitsALinkReachingOverBothEnds) {
    LinkInfoList list = list_of({link_at(2, 8), link_at(20, 2)});
    // Here the second argument is a length, so [4, 6) loses its link. The text itself stays, which
    // is why the link at 20 does not move.
    list.RemoveRange(4, 2);
    ASSERT_EQ(list.GetCount(), 3);
    EXPECT_EQ(list[0].offset, 6);
    EXPECT_EQ(list[0].text, chars(kGreek, 4, 8));
    EXPECT_EQ(list[1].offset, 20);
    EXPECT_EQ(list[2].offset, 2);  // the first part, appended
    EXPECT_EQ(list[2].text, chars(kGreek, 0, 2));
    list.Sort();
    EXPECT_EQ(list[0].offset, 2);

    LinkInfoList cut = list_of({link_at(0, 5), link_at(5, 5), link_at(12, 2)});
    // The range is [3, 13). The first link keeps [0, 3), the second lies wholly inside and goes,
    // and the third keeps its last character at 13.
    cut.RemoveRange(3, 10);
    ASSERT_EQ(cut.GetCount(), 2);
    EXPECT_EQ(cut[0].length, 3);  // cut after three characters
    EXPECT_EQ(cut[1].offset, 13);
    EXPECT_EQ(cut[1].text, chars(kGreek, 1, 2));
}

TEST(LinkInfoList, HugeOffsetsFromDocumentsDoNotOverflow) {
    LinkInfoList list;
    LinkInfo link = link_at(0, 3);
    link.offset = 2147483646;
    list.Add(link, 0);
    list.OnTextInserted(5, 100, "x");
    // 2147483646 + 100 does not fit into an int, so the offset stops at the largest value. Adding
    // the link's length to it would overflow as well, which the range check and the deletion below
    // have to avoid. The deleted range ends just where the link begins, so the link remains.
    EXPECT_EQ(list[0].offset, 2147483647);
    EXPECT_FALSE(list.IsRangeLinked(0, 10));
    list.OnTextDeleted(0, 2147483647);
    EXPECT_EQ(list.GetCount(), 1);
}
