/*
 * Tests the bookmark list and the browse history through their public calls, with no files or
 * windows involved. The bookmark tests compare the titles joined in list order, so one string
 * checks content, order and count together. The history tests walk one list through visits and
 * steps, where each expectation depends on the calls before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document/bookmark_list.h"
#include "document/history_list.h"

namespace {

std::string titles(const BookmarkList& list) {
    std::string out;
    for (const Bookmark& b : list) {
        if (!out.empty()) {
            out += '|';
        }
        out += b.title;
    }
    return out;
}

}  // namespace

// A title alone decides what counts as a duplicate: "one" is refused although its note differs.
// Position -1 appends, 0 inserts at the front, and 99, past the end, appends too.
TEST(BookmarkList, AddCleansTitlesAndRefusesExactDuplicates) {
    BookmarkList list;
    EXPECT_TRUE(list.Add("one", "N1", -1));
    EXPECT_TRUE(list.Add("One", "N1", -1));  // differs in case only
    EXPECT_FALSE(list.Add("one", "N2", -1));
    EXPECT_TRUE(list.Add("two\r\nlines", "N2", 0));
    EXPECT_EQ(titles(list), "two lines|one|One");
    // The comparison uses the title as given, so the same text passes again.
    EXPECT_TRUE(list.Add("two\r\nlines", "N3", 99));
    EXPECT_EQ(titles(list), "two lines|one|One|two lines");
    EXPECT_EQ(list.FindByTitle("One"), 2);
    // The refused "one" with N2 left nothing behind, so the first N2 is the entry inserted at the
    // front.
    EXPECT_EQ(list.FindByNoteID("N2"), 0);
    EXPECT_EQ(list.FindByNoteID("none"), -1);
}

TEST(BookmarkList, EditsByIndexIgnoreIndexesOutOfRange) {
    BookmarkList list;
    list.Add("a", "1", -1);
    list.Add("b", "2", -1);
    // With two entries, 2 is the first index past the end. Swap gets the bad index on either side,
    // since both arguments need the check.
    for (int bad : {-1, 2, 100}) {
        list.Remove(bad);
        list.SetTitle(bad, "x");
        list.Swap(bad, 0);
        list.Swap(0, bad);
    }
    EXPECT_EQ(titles(list), "a|b");
    list.SetTitle(1, "b\nc");
    list.Swap(0, 1);
    EXPECT_EQ(titles(list), "b c|a");
    list.Remove(0);
    EXPECT_EQ(titles(list), "a");
}

TEST(BookmarkList, NoteIdsAreReplacedAndRemoved) {
    BookmarkList list;
    list.Add("a", "X", -1);
    list.Add("b", "Y", -1);
    list.Add("c", "X", -1);
    EXPECT_TRUE(list.ReplaceNoteID("X", "Z"));
    EXPECT_FALSE(list.ReplaceNoteID("X", "Z"));
    // The third entry changed as well, so replacing does not stop at the first match.
    EXPECT_EQ(list[2].note_id, "Z");
    EXPECT_TRUE(list.RemoveNoteID("Z"));
    EXPECT_EQ(titles(list), "b");
    EXPECT_FALSE(list.RemoveNoteID("Z"));
}

TEST(BookmarkList, TitlesThatLeaveTheListCanComeBack) {
    BookmarkList list;
    list.Add("a", "X", -1);
    list.Add("b", "Y", -1);
    list.Add("a b", "Y", -1);
    list.SetTitle(0, "c");  // "a" is free again, "c" taken
    EXPECT_TRUE(list.Add("a", "Z", -1));
    EXPECT_FALSE(list.Add("c", "Z", -1));
    // Index 0 is the renamed "c", so its title becomes free. Removing note Y next takes out "b"
    // and "a b" and leaves "a" and "c", which is why "b" is accepted and "a" still refused.
    list.Remove(0);
    EXPECT_TRUE(list.Add("c", "Z", -1));
    EXPECT_TRUE(list.RemoveNoteID("Y"));
    EXPECT_TRUE(list.Add("b", "Y", -1));
    EXPECT_FALSE(list.Add("a", "Y", -1));
    list.Clear();
    EXPECT_TRUE(list.Add("a", "X", -1));
    EXPECT_EQ(titles(list), "a");
}

TEST(BookmarkList, SortsByTitleWithoutUnderscoresAndCase) {
    BookmarkList list;
    list.Add("b", "1", -1);
    list.Add("_a", "2", -1);
    list.Add("A_c", "3", -1);
    list.Sort(true);
    // The compared forms are "a", "ac" and "b". Plain byte order would put "A_c" before "_a".
    EXPECT_EQ(titles(list), "_a|A_c|b");
    list.Sort(false);
    EXPECT_EQ(titles(list), "b|A_c|_a");
}

TEST(BrowseHistoryList, VisitBackForward) {
    BrowseHistoryList h;
    h.Visit("A");
    h.Visit("B");
    h.Visit("C");
    EXPECT_EQ(h.Back(), "B");
    EXPECT_EQ(h.GetForwardList(), std::vector<std::string>{"C"});
    h.Visit("D");
    EXPECT_TRUE(h.GetForwardList().empty());
    EXPECT_EQ(h.GetBackList(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(h.Back(), "B");
    EXPECT_EQ(h.Forward(), "D");
    EXPECT_EQ(h.GetCurrentID(), "D");

    // Visiting the current note changes nothing, the forward list included.
    h.Back();
    h.Visit("B");
    EXPECT_TRUE(h.CanGoForward());
    h.Visit("");
    EXPECT_EQ(h.GetCurrentID(), "B");

    // Too large a step returns an empty id but still moves, here to A, leaving B and D ahead. Two
    // steps forward then reach D.
    EXPECT_EQ(h.Step(10, true), "");  // past the oldest entry
    EXPECT_FALSE(h.CanGoBack());
    EXPECT_EQ(h.GetCurrentID(), "A");
    EXPECT_EQ(h.Step(2, false), "D");
    EXPECT_EQ(h.Step(0, true), "");
}

TEST(BrowseHistoryList, KeepsTwentyBackEntries) {
    BrowseHistoryList h;
    for (int i = 1; i <= 22; ++i) {
        h.Visit(std::to_string(i).insert(0, 1, 'N'));
    }
    // After 22 visits N22 is current and 21 notes lie behind it, so the oldest, N1, is dropped.
    ASSERT_EQ(h.GetBackList().size(), 20u);
    EXPECT_EQ(h.GetBackList().front(), "N2");
    EXPECT_EQ(h.GetBackList().back(), "N21");
}

TEST(BrowseHistoryList, RemoveAndReplaceIds) {
    BrowseHistoryList h;
    h.RemoveID("X");
    h.Visit("X");
    h.RemoveID("X");  // both lists empty: stays current
    EXPECT_EQ(h.GetCurrentID(), "X");

    for (const char* id : {"A", "X", "B", "X", "C"}) {
        h.Visit(id);
    }
    h.Back();  // current X, forward C
    // Before this call the back list is X, A, X, B. Without the X entries it is A, B, and B moves
    // up to replace the removed current note.
    h.RemoveID("X");
    EXPECT_EQ(h.GetBackList(), (std::vector<std::string>{"A"}));
    EXPECT_EQ(h.GetCurrentID(), "B");
    h.ReplaceID("C", "Q");
    h.ReplaceID("", "Q");
    EXPECT_EQ(h.GetForwardList(), std::vector<std::string>{"Q"});
    h.ReplaceID("B", "R");
    EXPECT_EQ(h.GetCurrentID(), "R");
    h.Clear();
    EXPECT_TRUE(h.GetCurrentID().empty());
    EXPECT_FALSE(h.CanGoBack());
}
