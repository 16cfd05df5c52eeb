#include <gtest/gtest.h>

#include <climits>

#include "document/fmt_info_list.h"
#include "document_test_support.h"

using doctest::show;
using doctest::tag;
using doctest::tags;

TEST(FmtInfoListTextEdits, DeletionShrinksCutSpansAndDropsSpansInside) {
    struct Case {
        FmtInfoList before;
        int position, length;
        std::string after;
    } cases[] = {
        {tags({{1, 4}, {2, 5}}), 3, 3, ""},         // the whole span goes
        {tags({{1, 4}, {2, 9}}), 3, 3, "1@3 2@6"},  // begin inside, end after
        {tags({{1, 1}, {2, 4}}), 3, 3, "1@1 2@3"},  // end inside
        {tags({{1, 1}, {2, 9}}), 3, 3, "1@1 2@6"},  // range inside the span
        {tags({{1, 4}, {2, 6}}), 3, 3, ""},         // end exactly at the range's end
        {tags({{1, 0}, {2, 2}, {3, 7}, {4, 8}}), 3, 3, "1@0 2@2 3@4 4@5"},
        {tags({{1, 1}, {2, 4}}), 3, 0, "1@1 2@4"},  // nothing to delete
        {tags({{1, 1}, {2, 4}}), 3, -2, "1@1 2@4"},
    };
    for (Case& c : cases) {
        c.before.OnTextDeleted(c.position, c.length);
        EXPECT_EQ(show(c.before), c.after) << c.position << "+" << c.length;
    }
}

TEST(FmtInfoListTextEdits, InsertionMovesTagsAtAndAfterThePosition) {
    FmtInfoList list = tags({{1, 2}, {14, 5}, {12, 5}, {2, 5}, {1, 5}, {2, 9}});
    FmtInfoList kept = list;
    list.OnTextInserted(5, 3, "äöü", false);
    EXPECT_EQ(show(list), "1@2 14@8 12@8 2@8 1@8 2@12");
    kept.OnTextInserted(5, 3, nullptr, true);  // list and line ends stay, in order
    EXPECT_EQ(show(kept), "1@2 14@5 12@5 2@8 1@8 2@12");
}

TEST(FmtInfoListTextEdits, ReplacementIsADeletionOrInsertionOfTheDifference) {
    const FmtInfoList base = tags({{1, 1}, {2, 3}, {3, 4}, {4, 9}});
    FmtInfoList same = base;
    same.OnTextReplaced(2, 5, "äöü");  // three characters for three
    EXPECT_EQ(show(same), show(base));

    FmtInfoList shorter = base;
    shorter.OnTextReplaced(2, 5, "€");
    FmtInfoList deleted = base;
    deleted.OnTextDeleted(3, 2);
    EXPECT_EQ(show(shorter), show(deleted));

    FmtInfoList longer = base;
    longer.OnTextReplaced(2, 5, "añb€x");
    FmtInfoList inserted = base;
    inserted.OnTextInserted(5, 2, nullptr, false);
    EXPECT_EQ(show(longer), show(inserted));
}

// Bulleted lists: a list (11/12) holds lines (13/14); every line starts with
// the bullet character, and a line ends where the next one begins.
TEST(FmtInfoListTextEdits, DeletingABulletTakesTheLineOutOfItsList) {
    struct Case {
        const char* what;
        FmtInfoList before;
        int position, length;
        std::string after;
    } cases[] = {
        // "•abcd": the only line loses its bullet, the list goes.
        {"only line", tags({{11, 0}, {13, 0}, {14, 5}, {12, 5}}), 0, 1, ""},
        // "•ab\n•cd": the list now begins with the second line.
        {"first line", tags({{11, 0}, {13, 0}, {14, 4}, {13, 4}, {14, 7}, {12, 7}}), 0, 1,
         "11@3 13@3 14@6 12@6"},
        // "•a\n•b\n•c": the list is split around the middle paragraph.
        {"middle line",
         tags({{11, 0}, {13, 0}, {14, 3}, {13, 3}, {14, 6}, {13, 6}, {14, 8}, {12, 8}}), 3, 1,
         "11@0 13@0 14@2 12@2 11@5 13@5 14@7 12@7"},
        // "•a\n•b": the list ends with the first line.
        {"last line", tags({{11, 0}, {13, 0}, {14, 3}, {13, 3}, {14, 5}, {12, 5}}), 3, 1,
         "11@0 13@0 14@3 12@3"},
        // "•ab\n•cd" without "•a": the list begins where the second line now
        // begins, not where it began before the deletion.
        {"first line, bullet and more",
         tags({{11, 0}, {13, 0}, {14, 4}, {13, 4}, {14, 7}, {12, 7}}), 0, 2, "11@2 13@2 14@5 12@5"},
        // "•a\nXY•b" without "X": a list that now ends one position before the
        // next list begins joins it.
        {"lists join",
         tags({{11, 0}, {13, 0}, {14, 3}, {12, 3}, {11, 5}, {13, 5}, {14, 7}, {12, 7}}), 3, 1,
         "11@0 13@0 14@4 13@4 14@6 12@6"},
        // "•ab\n•cd" without "b\n•": the two lines become one.
        {"across lines", tags({{11, 0}, {13, 0}, {14, 4}, {13, 4}, {14, 7}, {12, 7}}), 2, 3,
         "11@0 13@0 14@4 12@4"},
    };
    for (Case& c : cases) {
        c.before.OnTextDeleted(c.position, c.length);
        EXPECT_EQ(show(c.before), c.after) << c.what;
    }
}

// Kinds and offsets read from a document can be any int: every operation
// stays within the int range (the sanitizers fail the test otherwise).
TEST(FmtInfoListTextEdits, ExtremeKindsAndOffsetsStaySafe) {
    constexpr int kExtremes[] = {INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX - 1, INT_MAX};
    FmtInfoList list;
    for (int kind : kExtremes) {
        for (int offset : kExtremes) {
            list.Add(tag(kind, offset));
        }
    }
    const NoteColor none = {0, 0, 0, 0};
    FmtInfoList copy = list;
    copy.Sort();
    for (int i = 0; i < copy.GetCount(); ++i) {
        copy.FindMatchingEnd(i);
        copy.FindMatchingBegin(i);
    }
    copy.OnTextInserted(0, INT_MAX, nullptr, true);
    copy.OnTextDeleted(INT_MIN, INT_MAX);
    copy.OnTextDeleted(1, INT_MAX);
    copy.OnTextReplaced(INT_MIN, INT_MAX, "x");
    copy.ClearRange(INT_MIN, INT_MAX, INT_MAX, true);
    copy.AddFormat(INT_MIN, INT_MAX, INT_MAX, none, nullptr, 100);
    copy.AddFormat(0, INT_MAX, kFmtBoldBegin, none, nullptr, 100);
    copy.IsRangeBold(INT_MIN, INT_MAX);
    FmtInfoList piece;
    copy.CopyRange(piece, INT_MAX - 5, 5);
    copy.InsertList(list, INT_MAX, INT_MAX);
    copy.SplitParamSpans();
    copy.Normalize();
    for (int i = 1; i < copy.GetCount(); ++i) {
        EXPECT_LE(copy[i - 1].offset, copy[i].offset);
    }
}
