/*
 * Covers the single tag, FmtInfo, and the calls of FmtInfoList that order, search and read a list
 * of them. Searches take and return list indexes, not text offsets, and report -1 when nothing
 * fits. The tests build small lists by hand and check the index or state that comes back. Two of
 * them use seeded random input instead: one shuffles tags to test the sort order, the other
 * compares the combined search for span ends with the search for a single one.
 */
#include "document/fmt_info_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <random>

#include "document_test_support.h"

using doctest::color_tag;
using doctest::show;
using doctest::tag;
using doctest::tags;

TEST(FmtInfo, NewTagComparisonAndNames) {
    FmtInfo fresh;
    EXPECT_EQ(fresh.kind, -1);
    EXPECT_EQ(fresh.offset, -1);
    EXPECT_EQ(fresh.value, 100);
    EXPECT_TRUE(fresh.font.empty());

    // Equality ignores the pixel and the reserved int, not the channels.
    FmtInfo a = color_tag(kFmtColorBegin, 4, 1, 2, 3);
    FmtInfo b = a;
    b.color.pixel = 99;
    b.reserved = 7;
    EXPECT_TRUE(a == b);
    b.color.blue = 4;
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(tag(kFmtFontBegin, 1, "Sans 10") == tag(kFmtFontBegin, 1, "Sans 11"));

    // Names exist for kinds 0 to 34; one step outside on either side gives the fallback.
    EXPECT_STREQ(FmtInfo::GetTagName(0), "remove formatting");
    EXPECT_STREQ(FmtInfo::GetTagName(14), "bullet line end");
    EXPECT_STREQ(FmtInfo::GetTagName(34), "text indent end");
    EXPECT_STREQ(FmtInfo::GetTagName(35), "unknown");
    EXPECT_STREQ(FmtInfo::GetTagName(-1), "unknown");
    // The font is shown for the begin tag and left out for the end tag, even if the end holds one.
    EXPECT_EQ(tag(kFmtFontBegin, 0, "Sans Bold 12").GetDebugText(), "font begin[Sans Bold 12]");
    EXPECT_EQ(tag(kFmtFontEnd, 0, "Sans").GetDebugText(), "font end");

    EXPECT_TRUE(FmtInfo::IsParamBeginTag(31));
    EXPECT_FALSE(FmtInfo::IsParamBeginTag(33));  // indent carries a value, no parameter
    EXPECT_TRUE(FmtInfo::IsParamEndTag(18));
    EXPECT_FALSE(FmtInfo::IsParamEndTag(17));
}

// The kind decides which argument counts and the others are ignored: the colour for 7, 8 and 16,
// the font for 17, the value for 31 and 34, and none for 1. So 16 matches on blue despite font "x"
// and value 5. A font end matches whatever its font, which lets an end written without a font
// still close a span.
TEST(FmtInfo, IsSameFormatComparesTheParameterOfTheKind) {
    const NoteColor red = {0, 65535, 0, 0};
    const NoteColor blue = {0, 0, 0, 65535};
    struct Case {
        FmtInfo tag;
        int kind;
        NoteColor color;
        std::string font;
        int value;
        bool same;
    } cases[] = {
        {color_tag(7, 0, 65535, 0, 0), 7, red, "", 100, true},
        {color_tag(8, 0, 65535, 0, 0), 8, blue, "", 100, false},
        {color_tag(16, 0, 0, 0, 65535), 16, blue, "x", 5, true},
        {tag(17, 0, ""), 17, red, "", 100, true},  // both fonts empty
        {tag(17, 0, "Sans 9"), 17, red, "", 100, false},
        {tag(17, 0, "Sans 9"), 17, red, "Sans 9", 1, true},
        {tag(18, 0, "Sans 9"), 18, red, "Serif 3", 1, true},  // ends match on the kind
        {tag(31, 0, "", 150), 31, red, "", 150, true},
        {tag(34, 0, "", 20), 34, red, "", 30, false},
        {tag(1, 0), 1, red, "x", 7, true},
        {tag(1, 0), 3, red, "", 100, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.tag.IsSameFormat(c.kind, c.color, c.font, c.value), c.same)
            << c.tag.kind << " vs " << c.kind;
    }
}

TEST(FmtInfoList, SortRanksEveryKindAtOneOffset) {
    // The documented order: end kinds by descending kind, then begin kinds by
    // ascending kind; so 18 before 8 before 2, 1 before 7 before 17, a list
    // begin before a line begin and a line end before a list end.
    std::vector<int> expected;
    // Builds the 36 kinds in sorted order: 18 even ones from 34 down to 0, then -1, then 17 odd
    // ones from 1 up to 33. Ends come first so that a span closing at an offset is closed before
    // another opens there.
    for (int k = 34; k >= 0; k -= 2) {
        expected.push_back(k);
    }
    expected.push_back(-1);
    for (int k = 1; k <= 33; k += 2) {
        expected.push_back(k);
    }

    std::mt19937 random(5);
    for (int round = 0; round < 20; ++round) {
        std::vector<int> kinds = expected;
        std::shuffle(kinds.begin(), kinds.end(), random);
        FmtInfoList list;
        // Added first, so it can only reach the last place through the sort.
        list.Add(tag(1, 9));  // a later offset always sorts last
        for (int k : kinds) {
            list.Add(tag(k, 3));
        }
        list.Sort();
        ASSERT_EQ(list.GetCount(), static_cast<int>(expected.size()) + 1);
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(list[static_cast<int>(i)].kind, expected[i]) << "round " << round;
        }
        EXPECT_EQ(list[list.GetCount() - 1].offset, 9);
    }
}

// The two font begins have the same kind and offset and differ in font alone, so A must stay ahead
// of B while the bold end moves to the front.
TEST(FmtInfoList, SortIsStableForEqualTags) {
    FmtInfoList list;
    list.Add(tag(kFmtFontBegin, 2, "A"));
    list.Add(tag(kFmtBoldEnd, 2));
    list.Add(tag(kFmtFontBegin, 2, "B"));
    list.Sort();
    EXPECT_EQ(show(list), "2@2 17@2[A] 17@2[B]");
}

TEST(FmtInfoList, InsertSortedPlacesAfterOrBeforeTagsAtTheOffset) {
    FmtInfoList list = tags({{1, 2}, {3, 5}, {4, 5}, {2, 8}});
    // The second argument is added to the tag's offset before the place is looked up. Only the
    // offset decides the place; the kind ranking of Sort is not applied, as the end inserted next
    // shows.
    EXPECT_EQ(list.InsertSorted(tag(5, 2), 3), 3);  // 2 + 3 = 5, after both tags at 5
    EXPECT_EQ(show(list), "1@2 3@5 4@5 5@5 2@8");
    EXPECT_EQ(list.InsertSortedBefore(tag(6, 5)), 1);
    EXPECT_EQ(show(list), "1@2 6@5 3@5 4@5 5@5 2@8");
    const int at_end = list.InsertSorted(tag(9, 40), 0);
    EXPECT_EQ(at_end, list.GetCount() - 1);

    list.InsertAt(-4, tag(9, 99));  // outside: appended
    EXPECT_EQ(list[list.GetCount() - 1].offset, 99);
    // An index equal to the count is the first one outside.
    int before = list.GetCount();
    list.Remove(before);  // outside: nothing
    list.Remove(-1);
    EXPECT_EQ(list.GetCount(), before);
}

TEST(FmtInfoList, SearchesStopWhereTheyShould) {
    //                          0       1       2       3        4       5       6
    FmtInfoList list = tags({{11, 0}, {13, 0}, {1, 1}, {14, 4}, {13, 4}, {2, 5}, {14, 8}, {12, 8}});
    // The start is an index into the list above, and the tag there is examined too. That is why
    // {13, 4} with stop_at_same fails at once, while {13, 2} reaches the line end at 3 before
    // meeting another 13. A start outside the list is pulled to the nearer end if the search runs
    // inwards from there: -100 forward starts at the first tag, 100 backward at the last.
    struct Case {
        int kind, start;
        bool forward, stop_at_same;
        int stop_kind, expected;
    } partner[] = {
        {13, 1, true, false, -1, 3},  // the first line end
        {14, 6, false, false, -1, 4},
        {14, 6, false, false, 11, 4},
        {14, 2, false, false, 11, 1},
        {13, 1, true, false, 14, -1},  // stop kind equal to the partner kind: never found
        {13, 2, true, true, -1, 3},
        {13, 4, true, true, -1, -1},  // the tag at start is of the
                                      // kind itself
        {0, 0, true, false, -1, -1},  // kind 0 has no partner
        {1, 100, true, false, -1, -1},
        {1, -100, true, false, -1, 5},
        {2, 100, false, false, -1, 2},
    };
    for (const Case& c : partner) {
        EXPECT_EQ(list.FindPartner(c.kind, c.start, c.forward, c.stop_at_same, c.stop_kind),
                  c.expected)
            << c.kind << " from " << c.start;
    }
    // The third argument is a kind that ends the search, with -1 for none.
    EXPECT_EQ(list.FindTagFrom(13, 2, 12), 4);
    EXPECT_EQ(list.FindTagFrom(13, 5, 12), -1);  // the list end comes first
    EXPECT_EQ(list.FindTagFrom(12, 0, -1), 7);
    EXPECT_EQ(list.FindTagAtOffset(14, 4, 0), 3);
    EXPECT_EQ(list.FindTagAtOffset(14, 5, 0), -1);
    // A line end does sit at offset 8, but at index 6, and this search starts at index 7.
    EXPECT_EQ(list.FindTagAtOffset(14, 8, 7), -1);
    EXPECT_EQ(list.CountTag(13), 2);
}

TEST(FmtInfoList, MatchingEndsFollowTheFormat) {
    FmtInfoList list;
    list.Add(color_tag(7, 0, 1, 1, 1));
    list.Add(color_tag(8, 3, 2, 2, 2));  // another colour's end
    list.Add(color_tag(8, 5, 1, 1, 1));
    list.Add(tag(1, 6));
    list.Add(tag(1, 7));  // a nested begin of the same format
    list.Add(tag(2, 9));
    // The end at index 1 has another colour and is stepped over, so the span closes at index 2.
    EXPECT_EQ(list.FindMatchingEnd(0), 2);
    EXPECT_EQ(list.FindMatchingBegin(2), 0);
    EXPECT_EQ(list.FindMatchingBegin(1), -1);
    // The same format opens again at index 4 before any end, so the outer begin has no match and
    // the end at 5 belongs to the inner one.
    EXPECT_EQ(list.FindMatchingEnd(3), -1);
    EXPECT_EQ(list.FindMatchingEnd(4), 5);
    EXPECT_EQ(list.FindMatchingEnd(5), -1);  // not a begin
    EXPECT_EQ(list.FindMatchingEnd(17), -1);
}

// The one-pass form against the walk it stands for, on random lists that mix
// kinds with and without parameters, equal and different parameters, kinds
// out of range and the kind at the top of the range (its own partner).
TEST(FmtInfoList, AllMatchingEndsAtOnceEqualEachWalk) {
    std::mt19937 random(7);
    const int kinds[] = {1, 2, 7, 8, 15, 16, 17, 18, 31, 32, 33, 34, 0, -3, 99, INT_MAX};
    const char* fonts[] = {"", "Sans 10", "Serif Bold 12"};
    for (int round = 0; round < 200; ++round) {
        FmtInfoList list;
        // Can be 0, so the empty list is tested as well. The tags are left unsorted: matching goes
        // by position in the list, not by offset.
        const int count = static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) {
            FmtInfo t =
                color_tag(kinds[random() % std::size(kinds)], static_cast<int>(random() % 9),
                          static_cast<uint16_t>(random() % 2), 0, 0);
            t.font = fonts[random() % std::size(fonts)];
            t.value = random() % 2 == 0 ? 100 : 150;
            list.Add(t);
        }
        const std::vector<int> ends = list.MatchingEnds();
        ASSERT_EQ(ends.size(), static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(ends[i], list.FindMatchingEnd(i)) << "round " << round << " tag " << i;
        }

        std::vector<bool> drop(static_cast<size_t>(count));
        // The tags to keep are collected before the call, since removing shifts the indexes that
        // the flags refer to.
        FmtInfoList expected;
        for (int i = 0; i < count; ++i) {
            drop[i] = random() % 3 == 0;
            if (!drop[i]) {
                expected.Add(list[i]);
            }
        }
        list.RemoveMarked(drop);
        ASSERT_EQ(list.GetCount(), expected.GetCount());
        for (int i = 0; i < list.GetCount(); ++i) {
            EXPECT_TRUE(list[i] == expected[i]);
        }
    }
}

TEST(FmtInfoList, StateAtAPositionAndContinuedScans) {
    FmtInfoList list;
    list.Add(tag(1, 0));
    list.Add(color_tag(7, 2, 10, 20, 30));
    list.Add(tag(17, 2, "Mono 8"));
    list.Add(tag(2, 4));
    list.Add(color_tag(15, 4, 1, 2, 3));
    list.Add(tag(18, 6));
    list.Add(color_tag(8, 6, 10, 20, 30));

    FmtState state;
    state.italic = true;  // reset by a scan from 0
    // The last argument says whether tags exactly at the offset count. Without them only the bold
    // begin at 0 is read, with them also the colour and font at 2. The result is the index of the
    // last tag read.
    EXPECT_EQ(list.GetStateAt(2, state, 0, false), 0);
    EXPECT_TRUE(state.bold);
    EXPECT_FALSE(state.italic);
    EXPECT_TRUE(state.font.empty());

    int last = list.GetStateAt(2, state, 0, true);
    EXPECT_EQ(last, 2);
    EXPECT_EQ(state.font, "Mono 8");
    EXPECT_EQ(state.fg.green, 20);

    // Starting at last + 1 keeps the state gathered so far and reads on from there; starting at 0
    // resets it first.
    last = list.GetStateAt(5, state, last + 1, true);  // continues the scan
    EXPECT_EQ(last, 4);
    EXPECT_FALSE(state.bold);
    EXPECT_EQ(state.bg.blue, 3);

    last = list.GetStateAt(100, state, last + 1, false);
    EXPECT_EQ(last, 6);
    EXPECT_TRUE(state.font.empty());
    // A closed colour falls back to the default, black for text and, as checked below, white for
    // the background.
    EXPECT_TRUE(same_color(state.fg, kFmtBlack));
    EXPECT_EQ(list.GetStateAt(100, state, 7, false), 6);  // past the end: nothing changes

    FmtInfoList empty;
    // The background was still open in the state, so white here shows that a scan from 0 resets it
    // even when there is no tag to read.
    EXPECT_EQ(empty.GetStateAt(3, state, 0, true), -1);
    EXPECT_TRUE(same_color(state.bg, kFmtWhite));
}

// A range is covered when one stretch of the format spans it without a gap: 2-5 fits the first
// bold span exactly, but 4-9 crosses the hole between 5 and 8. The empty range 12-12 counts as
// bold because it touches the end of a span. From 20 on, the boldness comes from the font text
// alone.
TEST(FmtInfoList, RangeCoverageByTagsAndFontStyleWords) {
    FmtInfoList list;
    list.Add(tag(1, 2));
    list.Add(tag(2, 5));
    list.Add(tag(1, 8));
    list.Add(tag(2, 12));
    list.Add(tag(17, 20, "Sans Bold 12"));
    list.Add(tag(18, 30));
    struct Case {
        int start, end;
        bool bold;
    } cases[] = {
        {2, 5, true},  {3, 4, true},   {4, 9, false},   {9, 12, true},
        {0, 1, false}, {21, 29, true}, {20, 31, false}, {12, 12, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list.IsRangeBold(c.start, c.end), c.bold) << c.start << "-" << c.end;
    }
    std::string font;
    EXPECT_TRUE(list.IsRangeFormatted(22, 25, 17, &font));
    EXPECT_EQ(font, "Sans Bold 12");
    EXPECT_FALSE(list.IsRangeItalic(22, 25));
    EXPECT_FALSE(list.IsRangeFormatted(3, 4, 2, nullptr));  // not a begin kind

    // A begin without an end covers nothing.
    FmtInfoList unclosed = tags({{3, 1}});
    EXPECT_FALSE(unclosed.IsRangeItalic(1, 2));
}

// The order of the tags does not matter either: b holds the same two tags reversed and with
// another colour. Code that needs to compare colours, fonts or values has to compare tag by tag.
TEST(FmtInfoList, EqualityComparesKindsAndOffsetsOnly) {
    FmtInfoList a;
    a.Add(color_tag(7, 1, 1, 1, 1));
    a.Add(tag(8, 4));
    FmtInfoList b;
    b.Add(tag(8, 4));
    b.Add(color_tag(7, 1, 9, 9, 9));
    EXPECT_TRUE(a == b);
    b.Add(tag(1, 1));
    EXPECT_FALSE(a == b);
    FmtInfoList c = tags({{7, 1}, {8, 5}});
    EXPECT_FALSE(a == c);
}
